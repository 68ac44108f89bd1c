/*
 * Keeps a local copy of the portal's announcements and message thread and works out what the user
 * sees of it. A Store is loaded from disk once; after that check and send talk to the portal,
 * apply_sync folds an answer into the stored record, and view_of derives unread counts and the
 * banner on demand, so none of these is saved. A change is made under inbox_mutex and saved under
 * the same lock when the record differs. Requests run with that mutex released: `synced` is copied
 * out first as the `after` of the question, and holding `sync` keeps a second exchange from moving
 * it meanwhile.
 */
#include "app/inbox.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "app/state.hpp"
#include "engine/transcript.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"

namespace inbox {

namespace sj = strict_json;

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool contains(const std::vector<int64_t>& ids, int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Sums and differences of clock values wrap in 64 bits, like the portal's.
int64_t wrapping_add(int64_t a, int64_t b) {
  // Unsigned addition wraps by definition, while signed overflow would be undefined behaviour. The
  // largest int64_t plus 1 gives the smallest.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapping_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// ---------------------------------------------------------------- readers

const std::array<sj::Field<Msg>, 4> kMsgFields = {{
    {"id", [](const sj::Value& v, Msg& r) { return sj::read_i64(v, r.id); }},
    {"from_dev", [](const sj::Value& v, Msg& r) { return sj::read_bool(v, r.from_dev); }},
    {"body", [](const sj::Value& v, Msg& r) { return sj::read_string(v, r.body); }},
    {"created_at", [](const sj::Value& v, Msg& r) { return sj::read_i64(v, r.created_at); }},
}};

// The order of the rows matters as well as the keys: a record in array form is read by position,
// so swapping "title" and "body" here would swap the two texts without an error.
const std::array<sj::Field<Announcement>, 6> kAnnouncementFields = {{
    {"id", [](const sj::Value& v, Announcement& r) { return sj::read_i64(v, r.id); }},
    {"title", [](const sj::Value& v, Announcement& r) { return sj::read_string(v, r.title); }},
    {"body", [](const sj::Value& v, Announcement& r) { return sj::read_string(v, r.body); }},
    {"important", [](const sj::Value& v, Announcement& r) { return sj::read_bool(v, r.important); }},
    {"created_at", [](const sj::Value& v, Announcement& r) { return sj::read_i64(v, r.created_at); }},
    {"expires_at", [](const sj::Value& v, Announcement& r) { return sj::read_i64(v, r.expires_at); }},
}};

// These keys must stay in step with inbox_json, which writes the file that this table reads back.
// A key renamed on one side alone no longer reaches its field after a restart.
const std::array<sj::Field<Inbox>, 10> kInboxFields = {{
    {"announcements",
     [](const sj::Value& v, Inbox& r) { return sj::read_list(v, r.announcements, read_announcement); }},
    {"thread", [](const sj::Value& v, Inbox& r) { return sj::read_list(v, r.thread, read_msg); }},
    {"blocked", [](const sj::Value& v, Inbox& r) { return sj::read_bool(v, r.blocked); }},
    {"paused", [](const sj::Value& v, Inbox& r) { return sj::read_bool(v, r.paused); }},
    {"contact_email", [](const sj::Value& v, Inbox& r) { return sj::read_string(v, r.contact_email); }},
    {"seen_announcement", [](const sj::Value& v, Inbox& r) { return sj::read_i64(v, r.seen_announcement); }},
    {"seen_reply", [](const sj::Value& v, Inbox& r) { return sj::read_i64(v, r.seen_reply); }},
    {"dismissed",
     [](const sj::Value& v, Inbox& r) {
       return sj::read_list(v, r.dismissed, [](const sj::Value& x, int64_t& o) { return sj::read_i64(x, o); });
     }},
    {"offset", [](const sj::Value& v, Inbox& r) { return sj::read_i64(v, r.offset); }},
    {"synced", [](const sj::Value& v, Inbox& r) { return sj::read_i64(v, r.synced); }},
}};

// Decodes into a fresh record so a failure leaves `out` untouched.
template <class T, size_t N>
sj::Decoded read_whole(const sj::Value& value, std::string_view name, const std::array<sj::Field<T>, N>& fields,
                       T& out) {
  T scratch{};
  // A Decoded that holds something is the error; an empty one means success.
  if (auto error = sj::read_record<T>(value, name, std::span<const sj::Field<T>>(fields), scratch)) return error;
  out = std::move(scratch);
  return std::nullopt;
}

// Portal entries pass through the same strict readers as the stored file. One bad entry costs only
// itself: of three messages where the second has a text as its "id", two are returned. A value
// that is no array gives the same empty list as an empty array.
template <class T, class Reader>
std::vector<T> parse_entries(const Json& entries, Reader reader) {
  std::vector<T> out;
  if (!entries.is_array()) return out;
  for (const auto& entry : entries) {
    auto value = sj::from_nlohmann(entry);
    if (!value) continue;
    T item{};
    // The reader answers an error or nothing, hence the negation: nothing means the item was
    // filled.
    if (!reader(value.value(), item)) out.push_back(std::move(item));
  }
  return out;
}

// A whole number within the signed 64-bit range under `key`.
std::optional<int64_t> integer_member(const Json& object, const char* key) {
  // A fraction such as 1.0 is stored as a floating-point number and is refused, like a text or
  // null.
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // The JSON library keeps non-negative parsed integers as unsigned, so a value above the signed
  // maximum must be caught here; a plain get<int64_t> would turn it into a negative number.
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  return it->get<int64_t>();
}

// A missing key, null or the number 1 all read as false. In apply_sync this means an answer
// without "blocked" or "paused" clears that flag.
bool bool_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

sj::Decoded read_msg(const sj::Value& value, Msg& out) { return read_whole(value, "struct Msg", kMsgFields, out); }

sj::Decoded read_announcement(const sj::Value& value, Announcement& out) {
  return read_whole(value, "struct Announcement", kAnnouncementFields, out);
}

sj::Decoded read_inbox(const sj::Value& value, Inbox& out) {
  return read_whole(value, "struct Inbox", kInboxFields, out);
}

std::vector<Msg> parse_msgs(const Json& entries) { return parse_entries<Msg>(entries, read_msg); }

std::vector<Announcement> parse_announcements(const Json& entries) {
  return parse_entries<Announcement>(entries, read_announcement);
}

// ---------------------------------------------------------------- writers

Json msg_json(const Msg& msg) {
  // Used for the file and for the view alike, so a changed key affects both, and kMsgFields has to
  // follow it.
  Json j;
  j["id"] = msg.id;
  j["from_dev"] = msg.from_dev;
  j["body"] = msg.body;
  j["created_at"] = msg.created_at;
  return j;
}

Json announcement_json(const Announcement& a) {
  Json j;
  j["id"] = a.id;
  j["title"] = a.title;
  j["body"] = a.body;
  j["important"] = a.important;
  j["created_at"] = a.created_at;
  j["expires_at"] = a.expires_at;
  return j;
}

std::string inbox_json(const Inbox& inbox) {
  Json j;
  // Starting from an explicit array makes an empty list come out as []. A default Json would be
  // written as null, which the strict reader refuses on the next load.
  j["announcements"] = Json::array();
  for (const auto& a : inbox.announcements) j["announcements"].push_back(announcement_json(a));
  j["thread"] = Json::array();
  for (const auto& m : inbox.thread) j["thread"].push_back(msg_json(m));
  j["blocked"] = inbox.blocked;
  j["paused"] = inbox.paused;
  j["contact_email"] = inbox.contact_email;
  j["seen_announcement"] = inbox.seen_announcement;
  j["seen_reply"] = inbox.seen_reply;
  j["dismissed"] = inbox.dismissed;
  j["offset"] = inbox.offset;
  j["synced"] = inbox.synced;
  return sj::write_pretty(j);
}

bool write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // The sibling's name depends on the path alone ("inbox.json" gives "inbox.tmp"), so two writers
  // of one path must not overlap. Saves of the inbox are kept apart by inbox_mutex, writes of the
  // id by `sync`.
  const auto temporary = files::with_extension(path, "tmp");
  // An empty answer means success, here and for replace below. The target is not touched until the
  // complete bytes are in the sibling.
  if (!files::write_all(temporary, bytes, true).empty()) {
    (void)files::remove_file(temporary);
    return false;
  }
  // A reader on another system may hold the target open for a moment.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (files::replace(temporary, path).empty()) return true;
    // The pause also follows the last try, so a lasting failure costs 3 * 40 = 120 ms, spent with
    // inbox_mutex held when the caller is save.
    sleep_ms(40);
  }
  (void)files::remove_file(temporary);
  return false;
}

// ---------------------------------------------------------------- store

Store::Store(std::filesystem::path folder) : dir(std::move(folder)) {}

// The id has a mutex of its own, so it can be read without taking `sync` or inbox_mutex. The
// answer is a copy and stays valid after the lock is released.
std::optional<std::string> Store::id() const {
  std::lock_guard lock(id_mutex_);
  return id_;
}

std::string Store::keep_id(const std::string& id) {
  std::lock_guard lock(id_mutex_);
  // The first id stands for the life of the store. Callers must go on with the returned id, which
  // may differ from the one they passed.
  if (!id_) id_ = id;
  return *id_;
}

std::shared_ptr<Store> load_store(const std::filesystem::path& dir) {
  auto store = std::make_shared<Store>(dir);
  files::ReadError error = files::ReadError::None;
  auto bytes = files::read_all(store->inbox_path(), error, strict_json::kMaxTextBytes);
  // An oversized file is dealt with by its path and is not decoded; the store then starts with the
  // empty inbox.
  if (error == files::ReadError::TooLarge) {
    state::set_aside_oversized(store->inbox_path(), store->bad_inbox_path());
  } else if (bytes) {
    auto loaded = sj::decode_text<Inbox>(*bytes, read_inbox);
    if (loaded) {
      // No lock is needed while the store is still local to this function. If decoding fails
      // instead, `synced` stays 0, so the next sync asks from the beginning and the thread is
      // rebuilt from the portal.
      store->inbox = std::move(loaded).value();
    } else {
      // The next save replaces the file; its read marks and address stay
      // recoverable by hand. A failed copy is ignored like a failed save.
      (void)files::write_all(store->bad_inbox_path(), *bytes);
    }
  }
  return store;
}

void save(Store& store) { (void)write_atomic(store.inbox_path(), inbox_json(store.inbox)); }

namespace {
// Takes inbox_mutex itself, so the caller must not hold it: the mutex is not recursive. A flag
// that is already on causes no write.
void set_flag(Store& store, bool Inbox::*flag) {
  std::lock_guard lock(store.inbox_mutex);
  if (store.inbox.*flag) return;
  store.inbox.*flag = true;
  save(store);
}
}  // namespace

// The flag holds until the next applied sync, which overwrites both flags with what the portal
// says then.
void set_blocked(Store& store) { set_flag(store, &Inbox::blocked); }
void set_paused(Store& store) { set_flag(store, &Inbox::paused); }

// ---------------------------------------------------------------- installation id

bool valid_install_id(std::string_view text) {
  // The range admits the 32 digits that new_install_id makes as well as a UUID written with
  // hyphens, which has 36 characters.
  if (text.size() < 32 || text.size() > 64) return false;
  // Explicit ranges keep the test to ASCII whatever the locale is, and avoid passing a negative
  // char to isalnum.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

IdReading read_install_id(const std::filesystem::path& path) {
  for (int attempt = 1; attempt <= 4; ++attempt) {
    files::ReadError error = files::ReadError::None;
    if (auto bytes = files::read_all(path, error)) {
      const std::string text = files::lossy_text(*bytes);
      // Trimming lets an id file that ends in a line break pass: 32 digits plus a newline are read
      // as the 32 digits.
      const std::string_view trimmed = util::trim(text);
      if (valid_install_id(trimmed)) return {IdRead::Valid, std::string(trimmed)};
      return {IdRead::Invalid, {}};
    }
    // A missing file and readable but invalid content are answered at once; other read errors are
    // tried again. Four failed tries wait 50 + 100 + 150 + 200 = 500 ms in total.
    if (error == files::ReadError::Missing) return {IdRead::Missing, {}};
    sleep_ms(50 * attempt);
  }
  return {IdRead::Failed, {}};
}

std::optional<std::string> new_install_id() {
  // sodium_init answers 1 when the library is already initialised, so just a negative value is a
  // failure.
  if (sodium_init() < 0) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Byte 6 supplies digits 13 and 14, and its upper half is forced to 4: 0xAB becomes 0x4B. Byte 8
  // supplies digits 17 and 18, and its top two bits become 10: 0xFF becomes 0xBF. The other 122
  // bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 10
  static const char* const kHex = "0123456789abcdef";
  std::string id;
  // High half first, two digits a byte: 16 bytes give 32 digits, exactly the shortest length
  // valid_install_id accepts.
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

// Looks in memory, then in the file, and makes a new id last. An id is kept in memory only once it
// is known to be in the file, so a failure here leaves nothing behind in the store and a later
// call starts over.
std::optional<std::string> install_id(Store& store) {
  if (auto known = store.id()) return known;
  const auto path = store.id_path();
  auto first = read_install_id(path);
  if (first.outcome == IdRead::Valid) return store.keep_id(first.id);
  // The file exists but could not be read, so it may hold a good id. Making a new one now would
  // give this installation a second identity.
  if (first.outcome == IdRead::Failed) return std::nullopt;

  const auto fresh = new_install_id();
  if (!fresh) return std::nullopt;
  (void)files::create_folders(store.dir);
  // create_new does not overwrite, so of two processes starting together one creates the file and
  // the other gets Exists and adopts the winner's id below.
  switch (files::create_new(path, *fresh)) {
    case files::CreateResult::Created: return store.keep_id(*fresh);
    case files::CreateResult::Failed: return std::nullopt;
    case files::CreateResult::Exists: break;
  }

  // Another writer was first, or the file holds no id: give a writer that is
  // still busy time to finish before the content counts as broken.
  for (int read = 0; read < 3; ++read) {
    auto again = read_install_id(path);
    if (again.outcome == IdRead::Valid) return store.keep_id(again.id);
    // The file vanished or became unreadable between the tries; give up for now rather than
    // replace it.
    if (again.outcome != IdRead::Invalid) return std::nullopt;
    sleep_ms(100);
  }
  // The content was invalid in three more readings, so it counts as broken and is replaced.
  if (write_atomic(path, *fresh)) return store.keep_id(*fresh);
  // The replacement failed, perhaps because another process was writing the same file; its id is
  // taken if it is valid by now.
  auto last = read_install_id(path);
  if (last.outcome == IdRead::Valid) return store.keep_id(last.id);
  return std::nullopt;
}

// ---------------------------------------------------------------- view and marks

int64_t portal_time(int64_t local_now, int64_t offset) { return wrapping_add(local_now, offset); }

// The moment of expiry itself is already hidden: with expires_at 100 an announcement shows at 99
// and not at 100.
bool visible(const Announcement& announcement, int64_t portal_now) {
  return announcement.expires_at == 0 || announcement.expires_at > portal_now;
}

const Announcement& pick_banner(const std::vector<const Announcement*>& rest, const std::vector<int64_t>& dismissed,
                                const Announcement& first) {
  const Announcement* best = &first;
  for (const Announcement* a : rest) {
    // The comparison uses >=, so of equal ids the later one wins. With first at id 5 and
    // important, undismissed ids 9 and 7 after it, 9 is chosen. In a list sorted largest id first,
    // `first` loses only to an equal id. The answer refers to the caller's element and is no copy.
    if (a->important && !contains(dismissed, a->id) && a->id >= best->id) best = a;
  }
  return *best;
}

InboxView view_of(const Inbox& inbox, int64_t local_now, bool offline) {
  InboxView v;
  const int64_t now = portal_time(local_now, inbox.offset);
  // These pointers lead into inbox.announcements, so the inbox must not change while the view is
  // built; view() holds inbox_mutex for that.
  std::vector<const Announcement*> shown;
  for (const auto& a : inbox.announcements) {
    if (visible(a, now)) shown.push_back(&a);
  }
  for (const Announcement* a : shown) {
    v.announcements.push_back(*a);
    // A closed banner counts as read even above the read mark. With the mark at 10, visible ids
    // 12, 11 and 9, and 11 dismissed, one is unread.
    if (a->id > inbox.seen_announcement && !contains(inbox.dismissed, a->id)) ++v.news_unread;
  }
  for (const auto& m : inbox.thread) {
    if (m.from_dev && m.id > inbox.seen_reply) ++v.chat_unread;
  }
  v.unread = v.news_unread + v.chat_unread;

  // The read mark plays no part here: an important announcement stays the banner after the news
  // tab was opened, until it is dismissed or expires.
  auto first = std::find_if(shown.begin(), shown.end(), [&](const Announcement* a) {
    return a->important && !contains(inbox.dismissed, a->id);
  });
  if (first != shown.end()) {
    const std::vector<const Announcement*> rest(first + 1, shown.end());
    // The view stores a copy, so it can be used after the lock is gone.
    v.banner = pick_banner(rest, inbox.dismissed, **first);
  }
  v.thread = inbox.thread;
  v.blocked = inbox.blocked;
  v.paused = inbox.paused;
  v.contact_email = inbox.contact_email;
  v.seen_announcement = inbox.seen_announcement;
  v.offline = offline;
  return v;
}

// Locks inbox_mutex, so callers must have released it; that is why the functions below close their
// locked block before they call this.
InboxView view(Store& store, bool offline) {
  std::lock_guard lock(store.inbox_mutex);
  return view_of(store.inbox, store.clock(), offline);
}

Json view_json(const InboxView& view) {
  Json j;
  j["announcements"] = Json::array();
  for (const auto& a : view.announcements) j["announcements"].push_back(announcement_json(a));
  j["thread"] = Json::array();
  for (const auto& m : view.thread) j["thread"].push_back(msg_json(m));
  j["news_unread"] = view.news_unread;
  j["chat_unread"] = view.chat_unread;
  j["unread"] = view.unread;
  // The key is present even without a banner, with null as its value.
  j["banner"] = view.banner ? announcement_json(*view.banner) : Json(nullptr);
  j["blocked"] = view.blocked;
  j["paused"] = view.paused;
  j["contact_email"] = view.contact_email;
  j["seen_announcement"] = view.seen_announcement;
  j["offline"] = view.offline;
  return j;
}

bool apply_mark(Inbox& inbox, const std::string& tab, std::optional<int64_t> dismiss) {
  // The copy is what decides at the end whether a save is needed; marking a tab twice changes
  // nothing the second time.
  const Inbox before = inbox;
  if (tab == "news") {
    int64_t largest = 0;
    if (!inbox.announcements.empty()) {
      largest = std::max_element(inbox.announcements.begin(), inbox.announcements.end(),
                                 [](const auto& a, const auto& b) { return a.id < b.id; })
                    ->id;
    }
    // The mark moves forward only. If it stands at 8 and the largest stored id is now 5, it stays
    // at 8. Expired announcements still in the list count too.
    inbox.seen_announcement = std::max(inbox.seen_announcement, largest);
  } else if (tab == "chat") {
    int64_t largest = 0;
    bool any = false;
    for (const auto& m : inbox.thread) {
      // The user's own messages are never unread, so they must not move the mark; view_of counts
      // the maker's messages alone.
      if (!m.from_dev) continue;
      largest = any ? std::max(largest, m.id) : m.id;
      any = true;
    }
    inbox.seen_reply = std::max(inbox.seen_reply, largest);
  }
  // Independent of the tab: an unknown tab with an id still dismisses. Ids of 0 or less and
  // repeats are dropped.
  if (dismiss && *dismiss > 0 && !contains(inbox.dismissed, *dismiss)) inbox.dismissed.push_back(*dismiss);
  return inbox != before;
}

InboxView mark(Store& store, const std::string& tab, std::optional<int64_t> dismiss) {
  {
    std::lock_guard lock(store.inbox_mutex);
    if (apply_mark(store.inbox, tab, dismiss)) save(store);
  }
  return view(store, false);
}

// ---------------------------------------------------------------- sync

PortalAnswer post_sync(const std::string& base, const std::string& id, int64_t after) {
  Json body;
  body["install_id"] = id;
  body["after"] = after;
  return account::portal_request("POST", base + "/api/inbox", std::nullopt, body);
}

bool merge_thread(Inbox& inbox, const std::vector<Msg>& messages) {
  const std::vector<Msg> before = inbox.thread;
  auto& thread = inbox.thread;
  for (const Msg& m : messages) {
    if (m.id <= 0) continue;
    // Replacing by id makes a repeated delivery harmless, such as a sent message that comes once
    // as the echo and again with the next sync. Within one batch the last message of an id wins.
    auto same = std::find_if(thread.begin(), thread.end(), [&](const Msg& t) { return t.id == m.id; });
    if (same != thread.end()) {
      *same = m;
    } else {
      thread.push_back(m);
    }
  }
  std::stable_sort(thread.begin(), thread.end(), [](const Msg& a, const Msg& b) { return a.id < b.id; });
  // The sort must come first, so that the cut takes the smallest ids: with 203 messages the first
  // 3 go.
  if (thread.size() > kThreadLimit) thread.erase(thread.begin(), thread.end() - kThreadLimit);
  return thread != before;
}

bool apply_sync(Inbox& inbox, const account::Json& answer, int64_t after, int64_t now) {
  if (!answer.is_object()) return false;
  auto listed = answer.find("announcements");
  // An answer without an "announcements" array is refused whole, before anything in the inbox is
  // touched.
  if (listed == answer.end() || !listed->is_array()) return false;
  const Inbox before = inbox;

  if (auto portal_now = integer_member(answer, "now")) {
    const int64_t d = wrapping_sub(*portal_now, now);
    const int64_t change = wrapping_sub(d, inbox.offset);
    // A difference of up to 60 seconds is ignored, so that request delays do not shift the offset
    // and cause a save at each sync. With offset 0 and local time 1000, a portal time of 1030
    // leaves it at 0, and 1090 sets it to 90.
    if (change > 60 || change < -60) inbox.offset = d;
  }

  // The announcements are replaced as a whole, so one the portal no longer sends disappears; the
  // thread below is merged instead.
  inbox.announcements = parse_announcements(*listed);
  std::stable_sort(inbox.announcements.begin(), inbox.announcements.end(),
                   [](const Announcement& a, const Announcement& b) { return a.id > b.id; });

  auto messages_member = answer.find("messages");
  const std::vector<Msg> messages =
      messages_member != answer.end() ? parse_msgs(*messages_member) : std::vector<Msg>{};
  const bool reset = bool_member(answer, "reset");
  int64_t max_id = 0;
  if (!messages.empty()) {
    max_id = std::max_element(messages.begin(), messages.end(), [](const Msg& a, const Msg& b) {
               return a.id < b.id;
             })->id;
  }
  const auto last_id = integer_member(answer, "last_id");
  // The portal's own "last_id" is preferred. Without it, the largest received id counts, but not
  // less than `after` unless the thread was reset: asked with 40, messages 41 and 42 give 42, and
  // no messages give 40.
  const int64_t candidate = last_id ? *last_id : reset ? max_id : std::max(max_id, after);

  // The local thread is dropped when the portal says so, when everything was asked for, or when
  // the portal's last id lies below ours. Asked with 40, a "last_id" of 12 means the stored
  // messages belong to a thread that no longer stands.
  const bool emptied = reset || after <= 0 || candidate < after;
  // Must come before the merge, or the new messages would be removed with the old ones.
  if (emptied) inbox.thread.clear();
  merge_thread(inbox, messages);
  // After a restart of the thread the mark may go down, though not below 0; otherwise it never
  // does.
  inbox.synced = emptied ? std::max<int64_t>(candidate, 0) : std::max(inbox.synced, candidate);

  inbox.blocked = bool_member(answer, "blocked");
  inbox.paused = bool_member(answer, "paused");

  // Needs the new announcement list from above. Forgetting ids whose announcement is gone keeps
  // this list from growing without end.
  std::erase_if(inbox.dismissed, [&](int64_t id) {
    return std::none_of(inbox.announcements.begin(), inbox.announcements.end(),
                        [&](const Announcement& a) { return a.id == id; });
  });
  return inbox != before;
}

InboxView check(Store& store, const std::string& base) {
  // Does not wait: while another sync or a send runs, the caller gets the stored view with the
  // last known offline state.
  std::unique_lock running(store.sync, std::try_to_lock);
  if (!running.owns_lock()) return view(store, store.offline.load());

  const auto id = install_id(store);
  if (!id) return view(store, true);

  int64_t after = 0;
  {
    std::lock_guard lock(store.inbox_mutex);
    after = store.inbox.synced;
  }
  auto answer = post_sync(base, *id, after);
  // Any error counts as offline here, a refusal by the portal included; send tells the two apart.
  if (!answer.ok()) {
    store.offline = true;
    return view(store, true);
  }
  {
    std::lock_guard lock(store.inbox_mutex);
    // `after` must be the value the question was asked with, since apply_sync judges the answer by
    // it. The clock is read after the request, so the time spent waiting does not enter the
    // offset.
    if (apply_sync(store.inbox, answer.value(), after, store.clock())) save(store);
  }
  store.offline = false;
  return view(store, false);
}

// ---------------------------------------------------------------- sending

PortalAnswer post_message(const std::string& base, const std::string& id, const std::string& token,
                          const std::string& email, const std::string& message, const std::string& version) {
  Json body;
  body["install_id"] = id;
  body["token"] = token;
  body["email"] = email;
  body["body"] = message;
  body["version"] = version;
  return account::portal_request("POST", base + "/api/messages", std::nullopt, body);
}

std::string send_error_text(const std::string& code, const std::string& message) {
  static const std::pair<const char*, const char*> kTexts[] = {
      {"server error", "Something went wrong. Try again later."},
      {"invalid email", "That email address doesn't look right."},
      {"empty message", kWriteSomething},
      {"bad install id", "Restart quillmoor and try again."},
      {"messages paused", "Messages are paused. Try again later."},
      {"message too long", kTooLong},
      {"messages blocked", "Messages are turned off for this app."},
      {"too many messages", "Too many messages. Try again in a few minutes."},
  };
  // Codes must match exactly. For an unknown code the portal's own message is shown.
  for (const auto& [known, text] : kTexts) {
    if (code == known) return text;
  }
  return message;
}

result::Result<InboxView> send(Store& store, const std::string& base, const std::string& token,
                               const std::string& email, const std::string& message, const std::string& version) {
  // The text is checked before `sync` is taken, so an empty or overlong message is answered at
  // once even during a sync.
  const std::string text(util::trim(message));
  if (text.empty()) return result::fail(kWriteSomething);
  // A text of exactly 2000 by char_count still passes. The surrounding white space is already gone
  // and does not count.
  if (transcript::char_count(text) > kMessageLimit) return result::fail(kTooLong);
  const std::string address(util::trim(email));

  // Waits for a running sync, unlike check, because a message must not be skipped.
  std::lock_guard running(store.sync);
  const auto id = install_id(store);
  if (!id) return result::fail(kCouldNotSend);

  auto answer = post_message(base, *id, token, address, text, version);
  if (!answer.ok()) {
    const auto& error = answer.error();
    if (error.is_unreachable()) {
      store.offline = true;
      return result::fail(kCouldNotSend);
    }
    // The refusal is stored at once, so views show the state before the next sync. The offline
    // flag is left alone, as the portal did answer.
    if (error.code == "messages paused") set_paused(store);
    if (error.code == "messages blocked") set_blocked(store);
    return result::fail(send_error_text(error.code, error.message));
  }

  std::vector<Msg> echo;
  if (auto it = answer.value().find("message"); it != answer.value().end()) {
    auto value = sj::from_nlohmann(*it);
    Msg msg;
    // A missing or unreadable echo is no failure: the portal has accepted the message, and `echo`
    // just stays empty.
    if (value && !read_msg(value.value(), msg)) echo.push_back(std::move(msg));
  }
  int64_t after = 0;
  {
    std::lock_guard lock(store.inbox_mutex);
    bool changed = merge_thread(store.inbox, echo);
    // An empty address, as used for a signed-in user, keeps the stored one.
    if (!address.empty() && address != store.inbox.contact_email) {
      store.inbox.contact_email = address;
      changed = true;
    }
    if (changed) save(store);
    // Merging the echo does not advance `synced`, and that matters: with 40 synced, a reply 41
    // written meanwhile and the echo 42, asking after 40 still brings 41. Asking after 42 would
    // miss it.
    after = store.inbox.synced;
  }
  // Whatever the maker wrote meanwhile arrives with the answer; a failure
  // here leaves the accepted message as it is.
  auto synced = post_sync(base, *id, after);
  if (synced.ok()) {
    std::lock_guard lock(store.inbox_mutex);
    if (apply_sync(store.inbox, synced.value(), after, store.clock())) save(store);
  }
  {
    std::lock_guard lock(store.inbox_mutex);
    // Sending counts as having read the chat. This runs after the sync, so replies that arrived
    // with it are marked too.
    if (apply_mark(store.inbox, "chat", std::nullopt)) save(store);
  }
  // Reached even if the follow-up sync failed, since the message itself got through.
  store.offline = false;
  return view(store, false);
}

result::Result<InboxView> send_as_account(account::Accounts& accounts, const std::optional<std::string>& email,
                                          Store& store, const std::string& base, const std::string& message,
                                          const std::string& version) {
  // Taken before send locks `sync`, as the lock order demands.
  std::lock_guard portal(accounts.portal_lock);
  const auto credential = accounts.credential();
  // An empty credential is treated like none. With a credential, a given address is ignored and an
  // empty one is sent.
  if (credential && !credential->empty()) return send(store, base, *credential, "", message, version);
  return send(store, base, "", email.value_or(""), message, version);
}

}  // namespace inbox
