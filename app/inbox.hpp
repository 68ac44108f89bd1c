// The inbox: the maker's announcements and this installation's thread of
// messages with the maker, synchronised with the portal and kept in
// "inbox.json" in the per-user configuration folder, with the user's read
// marks and closed banners.
//
// Lock order: `portal_lock` of the account state, then `Store::sync`, then
// `Store::inbox_mutex`. `Store::inbox_mutex` is never held during a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/account.hpp"
#include "base/result.hpp"
#include "engine/strict_json.hpp"

namespace inbox {

using Json = nlohmann::ordered_json;

// ------------------------------------------------------------------ records

// One message of the thread.
struct Msg {
  int64_t id = 0;
  bool from_dev = false;  // written by the maker
  std::string body;
  int64_t created_at = 0;  // Unix seconds
  bool operator==(const Msg&) const = default;
};

struct Announcement {
  int64_t id = 0;
  std::string title;
  std::string body;
  bool important = false;  // may be shown as the banner
  int64_t created_at = 0;
  int64_t expires_at = 0;  // portal seconds from which it is hidden; 0: never
  bool operator==(const Announcement&) const = default;
};

// The whole stored inbox; field order is the key order of "inbox.json".
struct Inbox {
  std::vector<Announcement> announcements;  // largest id first
  std::vector<Msg> thread;                  // smallest id first, ids > 0, at most 200
  bool blocked = false;
  bool paused = false;
  std::string contact_email;
  int64_t seen_announcement = 0;
  int64_t seen_reply = 0;
  std::vector<int64_t> dismissed;  // closed banners, in closing order
  int64_t offset = 0;              // portal clock minus local clock, seconds
  int64_t synced = 0;              // largest thread id received
  bool operator==(const Inbox&) const = default;
};

inline constexpr size_t kThreadLimit = 200;

// Strict readers: an object by key or an array of values in field order;
// a wrong type, null, or (in an object) a repeated key makes the record
// unreadable.
strict_json::Decoded read_msg(const strict_json::Value& value, Msg& out);
strict_json::Decoded read_announcement(const strict_json::Value& value, Announcement& out);
strict_json::Decoded read_inbox(const strict_json::Value& value, Inbox& out);

// The entries of a portal array that read as records, in order; the others
// are skipped.
std::vector<Msg> parse_msgs(const Json& entries);
std::vector<Announcement> parse_announcements(const Json& entries);

Json msg_json(const Msg& msg);
Json announcement_json(const Announcement& announcement);
// The file form: pretty JSON, two-space indent.
std::string inbox_json(const Inbox& inbox);

// Replaces `path` through a ".tmp" sibling (its extension replaced):
// written, synced, renamed over the path with three tries 40 ms apart.
// Answers true when the path now holds the bytes; on failure the temporary
// file is removed and the path keeps its former content.
bool write_atomic(const std::filesystem::path& path, std::string_view bytes);

// ------------------------------------------------------------------ store

struct Store {
  explicit Store(std::filesystem::path dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The configuration folder as it was at start; never changes.
  const std::filesystem::path dir;

  std::mutex inbox_mutex;  // guards `inbox`
  Inbox inbox;

  // Held for the whole of one sync or one send; guards no data.
  std::mutex sync;

  // Whether the portal could not be reached at the last attempt.
  std::atomic<bool> offline{false};

  // The local wall clock in whole Unix seconds; replace only before the
  // store is shared.
  account::WallClock clock = account::unix_now;

  // The installation id once known: set at most once.
  std::optional<std::string> id() const;
  // Keeps `id` unless one is kept already; answers the one that stands.
  std::string keep_id(const std::string& id);

  std::filesystem::path inbox_path() const { return dir / "inbox.json"; }
  // Where an "inbox.json" that could not be read is kept before a save replaces it.
  std::filesystem::path bad_inbox_path() const { return dir / "inbox.json.bad"; }
  std::filesystem::path id_path() const { return dir / "install-id"; }

 private:
  mutable std::mutex id_mutex_;
  std::optional<std::string> id_;
};

// Loads "inbox.json" from `dir`; a missing or unreadable file gives the
// empty inbox, and an unreadable one is first copied to "inbox.json.bad"
// (replacing an earlier copy). Never fails.
std::shared_ptr<Store> load_store(const std::filesystem::path& dir);

// Writes the inbox to "inbox.json"; the caller holds `inbox_mutex`. A failed
// save is ignored: the record in memory stays and the next save writes it.
void save(Store& store);

// Turn the flag on and save; never turn it off.
void set_blocked(Store& store);
void set_paused(Store& store);

// ------------------------------------------------------------------ installation id

enum class IdRead { Valid, Missing, Invalid, Failed };

struct IdReading {
  IdRead outcome = IdRead::Missing;
  std::string id;  // Valid: the trimmed id
};

// Reads "install-id": up to four tries 50, 100, 150, 200 ms apart when the
// file exists but cannot be read.
IdReading read_install_id(const std::filesystem::path& path);

// Whether trimmed text is an id: 32 to 64 ASCII letters, digits or "-".
bool valid_install_id(std::string_view text);

// A new random version-4 UUID as 32 lower-case hexadecimal digits, from the
// system's cryptographic random source; nothing when that source fails.
std::optional<std::string> new_install_id();

// The installation id, made and stored on first use; nothing when none can
// be had now. Callers hold `store.sync`.
std::optional<std::string> install_id(Store& store);

// ------------------------------------------------------------------ view and marks

struct InboxView {
  std::vector<Announcement> announcements;  // visible now, stored order
  std::vector<Msg> thread;
  uint64_t news_unread = 0;
  uint64_t chat_unread = 0;
  uint64_t unread = 0;
  std::optional<Announcement> banner;
  bool blocked = false;
  bool paused = false;
  std::string contact_email;
  int64_t seen_announcement = 0;
  bool offline = false;
};

// The local clock plus the offset, wrapping in 64 bits.
int64_t portal_time(int64_t local_now, int64_t offset);
bool visible(const Announcement& announcement, int64_t portal_now);

// The banner among `rest` (visible announcements after `first`, the first
// important undismissed one): each later important undismissed one with an
// id at least the best so far wins.
const Announcement& pick_banner(const std::vector<const Announcement*>& rest, const std::vector<int64_t>& dismissed,
                                const Announcement& first);

// The view of an inbox at a local time.
InboxView view_of(const Inbox& inbox, int64_t local_now, bool offline);
// The view of the stored inbox, under its lock.
InboxView view(Store& store, bool offline);
Json view_json(const InboxView& view);

// Applies a read mark ("news", "chat"; anything else marks nothing) and a
// dismissal; answers whether the inbox changed.
bool apply_mark(Inbox& inbox, const std::string& tab, std::optional<int64_t> dismiss);
// Applies the marks to the stored inbox, saves when it changed, answers the
// view (not offline).
InboxView mark(Store& store, const std::string& tab, std::optional<int64_t> dismiss);

// ------------------------------------------------------------------ sync

using PortalAnswer = account::Outcome<account::Json, account::PortalError>;

// POST {base}/api/inbox with {"install_id", "after"}, no credential.
PortalAnswer post_sync(const std::string& base, const std::string& id, int64_t after);

// Merges messages into the thread (ids <= 0 dropped, same id replaced, sorted
// by id, the last 200 kept); answers whether the thread changed.
bool merge_thread(Inbox& inbox, const std::vector<Msg>& messages);

// Applies one sync answer that was asked with `after`, at local time `now`;
// answers whether any field of the inbox changed.
bool apply_sync(Inbox& inbox, const account::Json& answer, int64_t after, int64_t now);

// One sync with the portal; never fails: an unreachable portal answers the
// stored view marked offline, and a sync or send already running answers the
// stored view at once.
InboxView check(Store& store, const std::string& base);

// ------------------------------------------------------------------ sending

inline constexpr size_t kMessageLimit = 2000;
inline constexpr const char* kWriteSomething = "Write something first.";
inline constexpr const char* kTooLong = "That's too long. Keep it under 2000 characters.";
inline constexpr const char* kCouldNotSend = "Couldn't send. Try again later.";

// POST {base}/api/messages with {"install_id", "token", "email", "body",
// "version"}, no bearer credential.
PortalAnswer post_message(const std::string& base, const std::string& id, const std::string& token,
                          const std::string& email, const std::string& message, const std::string& version);

// The user's sentence for a refusal code of the portal.
std::string send_error_text(const std::string& code, const std::string& message);

// Sends one message and answers the view, or the sentence for the user.
result::Result<InboxView> send(Store& store, const std::string& base, const std::string& token,
                               const std::string& email, const std::string& message, const std::string& version);

// Sends as the signed-in user (the portal credential as token, no address)
// or with the given address; holds the account's `portal_lock` throughout.
result::Result<InboxView> send_as_account(account::Accounts& accounts, const std::optional<std::string>& email,
                                          Store& store, const std::string& base, const std::string& message,
                                          const std::string& version);

}  // namespace inbox
