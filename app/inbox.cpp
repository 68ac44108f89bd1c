#include "app/inbox.hpp"

namespace inbox {

std::shared_ptr<Store> load_store(const std::filesystem::path& folder) {
  auto store = std::make_shared<Store>();
  store->folder = folder;
  return store;
}

InboxView view(Store& store, bool offline) {
  std::lock_guard lock(store.mutex);
  InboxView v;
  v.blocked = store.blocked;
  v.paused = store.paused;
  v.contact_email = store.contact_email;
  v.seen_announcement = store.seen_announcement;
  v.offline = offline;
  return v;
}

nlohmann::ordered_json view_json(const InboxView& view) {
  nlohmann::ordered_json j;
  j["announcements"] = nlohmann::ordered_json::array();
  for (const auto& a : view.announcements) j["announcements"].push_back(a);
  j["thread"] = nlohmann::ordered_json::array();
  for (const auto& m : view.thread) j["thread"].push_back(m);
  j["news_unread"] = view.news_unread;
  j["chat_unread"] = view.chat_unread;
  j["unread"] = view.unread;
  j["banner"] = view.banner;
  j["blocked"] = view.blocked;
  j["paused"] = view.paused;
  j["contact_email"] = view.contact_email;
  j["seen_announcement"] = view.seen_announcement;
  j["offline"] = view.offline;
  return j;
}

}  // namespace inbox
