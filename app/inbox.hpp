// The inbox: announcements and the conversation with the maker, kept in
// "inbox.json" in the per-user configuration folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace inbox {

// The stored inbox, one per process; the folder receives its later writes.
struct Store {
  std::filesystem::path folder;
  std::mutex mutex;
  bool blocked = false;
  bool paused = false;
  std::string contact_email;
  int64_t seen_announcement = 0;
};

// Builds the store for `folder`.
std::shared_ptr<Store> load_store(const std::filesystem::path& folder);

// What the page sees of the inbox.
struct InboxView {
  std::vector<nlohmann::ordered_json> announcements;
  std::vector<nlohmann::ordered_json> thread;
  uint64_t news_unread = 0;
  uint64_t chat_unread = 0;
  uint64_t unread = 0;
  nlohmann::ordered_json banner;  // null or an announcement
  bool blocked = false;
  bool paused = false;
  std::string contact_email;
  int64_t seen_announcement = 0;
  bool offline = false;
};

InboxView view(Store& store, bool offline);
nlohmann::ordered_json view_json(const InboxView& view);

}  // namespace inbox
