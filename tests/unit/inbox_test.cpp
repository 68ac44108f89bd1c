// The inbox: its file and records, the installation id, the sync with the
// portal, the view and marks, sending, and the three commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/account.hpp"
#include "app/inbox.hpp"
#include "app/main.hpp"
#include "app/state.hpp"
#include "platform/files.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/portal_fake.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using inbox::Announcement;
using inbox::Inbox;
using inbox::Msg;
using Json = nlohmann::ordered_json;
using testsupport::PortalFake;

namespace {

// Comparing bare ids lets a single EXPECT_EQ check both which entries are present and their order.
std::vector<int64_t> ids(const std::vector<Msg>& thread) {
  std::vector<int64_t> out;
  for (const auto& m : thread) out.push_back(m.id);
  return out;
}

std::vector<int64_t> ids(const std::vector<Announcement>& list) {
  std::vector<int64_t> out;
  for (const auto& a : list) out.push_back(a.id);
  return out;
}

// One message in the shape the portal sends. Its body "hi" and time 100 differ from the "old" and
// 1 of stored(), so an entry from an answer never equals a stored one with the same id.
Json msg(int64_t id, bool from_dev = false, const std::string& body = "hi") {
  return Json{{"id", id}, {"from_dev", from_dev}, {"body", body}, {"created_at", 100}};
}

Json messages(std::initializer_list<int64_t> list) {
  Json out = Json::array();
  for (int64_t id : list) out.push_back(msg(id));
  return out;
}

Msg stored(int64_t id, bool from_dev = false) { return Msg{id, from_dev, "old", 1}; }

// An expires_at of 0 means the announcement never expires, so by default a note stays visible at
// any clock.
Announcement note(int64_t id, bool important = false, int64_t expires_at = 0) {
  return Announcement{id, "t" + std::to_string(id), "b", important, 10, expires_at};
}

// The file must be written before load_store runs, because the text is read at load time. The
// scratch folder has to outlive the store, since later saves go back to the same place.
std::shared_ptr<inbox::Store> store_with(const support::Scratch& scratch, const std::string& file_text) {
  scratch.write("config/inbox.json", file_text);
  return inbox::load_store(scratch / "config");
}

// ---------------------------------------------------------------- file and records

TEST(InboxFile, LoadsByTheReadingRules) {
  // Loading is all or nothing: one value of the wrong type gives the empty inbox, not a partly
  // filled one. A synced of 7 is the probe: it reads back as 7 when the text was accepted and as 0
  // when it was dropped.
  struct Case {
    const char* name;
    const char* text;
    bool empty;  // loads as the empty inbox
  };
  // A record may also be an array of its values in the order save writes the keys, ten for the
  // inbox with synced last. Numbers must be whole and fit in 64 signed bits: 7.0 fails, and so
  // does 9223372036854775808, one past the maximum. Unknown keys are ignored, but a repeated known
  // key is refused.
  const Case cases[] = {
      {"only synced", R"({"synced":7})", false},
      {"text id in the thread", R"({"synced":7,"thread":[{"id":"1"}]})", true},
      {"extra key", R"({"synced":7,"future":[1,2]})", false},
      {"repeated key", R"({"synced":7,"synced":8})", true},
      {"fraction", R"({"synced":7.0})", true},
      {"null", R"({"synced":7,"contact_email":null})", true},
      {"beyond 64 bits", R"({"synced":7,"offset":9223372036854775808})", true},
      {"record as an array", R"([[],[[3,true,"x"]],false,false,"",0,0,[],0,7])", false},
      {"array with a surplus value", R"([[],[],false,false,"",0,0,[],0,7,1])", true},
      {"not JSON", "{", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"synced\":7}", true},
  };
  for (const auto& c : cases) {
    support::Scratch scratch;
    auto store = store_with(scratch, c.text);
    EXPECT_EQ(store->inbox.synced, c.empty ? 0 : 7) << c.name;
    if (c.empty) {
      EXPECT_EQ(store->inbox, Inbox{}) << c.name;
    }
  }
  // An array may stop early, and the values left out keep their defaults. Here the inbox has two
  // of its ten values and the message three of its four, so created_at comes back as 0.
  support::Scratch scratch;
  auto store = store_with(scratch, R"([[],[[3,true,"x"]]])");
  ASSERT_EQ(store->inbox.thread.size(), 1u);
  EXPECT_EQ(store->inbox.thread[0], (Msg{3, true, "x", 0}));
}

TEST(InboxFile, UnreadableFileIsKeptAsideBeforeTheNextSave) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text still holds a contact address a person could recover by hand, which is what the copy
  // preserves. The nested case passes 200 levels of arrays, which the reader refuses although the
  // brackets balance.
  const Case cases[] = {
      {"cut short", R"({"contact_email":"me@example.com","seen_reply":9)"},
      {"one bad entry", R"({"contact_email":"me@example.com","thread":[{"id":"1"}]})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"contact_email\":\"me@example.com\"}"},
      {"nested too deep", R"({"contact_email":"me@example.com","dismissed":)" + std::string(200, '[') +
                              std::string(200, ']') + "}"},
  };
  for (const auto& c : cases) {
    support::Scratch scratch;
    auto store = store_with(scratch, c.text);
    EXPECT_EQ(store->inbox, Inbox{}) << c.name;
    EXPECT_EQ(files::read_all(scratch / "config/inbox.json.bad").value_or("<none>"), c.text) << c.name;
    // Dismissing 5 is a change, so this call saves and writes over the main file. The copy must
    // survive that with its exact bytes, and the main file must load again with the new dismissal
    // in it.
    inbox::mark(*store, "news", 5);
    EXPECT_EQ(files::read_all(scratch / "config/inbox.json.bad").value_or("<none>"), c.text) << c.name;
    EXPECT_EQ(inbox::load_store(scratch / "config")->inbox.dismissed, (std::vector<int64_t>{5})) << c.name;
  }
  support::Scratch scratch;
  store_with(scratch, R"({"synced":7})");
  EXPECT_FALSE(fs::exists(scratch / "config/inbox.json.bad")) << "a readable file is not copied";
}

TEST(InboxFile, SaveWritesEveryKeyInOrderAndDropsUnknownOnes) {
  support::Scratch scratch;
  auto store = store_with(scratch, R"({"future":1,"synced":7})");
  {
    // The lock covers the edits and the save together, so the file shows one consistent state.
    std::lock_guard lock(store->inbox_mutex);
    store->inbox.announcements.push_back(note(4, true, 99));
    store->inbox.thread.push_back(Msg{2, true, "é \"q\"", 5});
    store->inbox.dismissed = {4};
    inbox::save(*store);
  }
  // The whole text is compared, so key order, the two-space indent, the missing final line end and
  // the unescaped é are all part of the format. The key "future" was accepted on load but is not
  // carried over.
  EXPECT_EQ(support::read_file(scratch / "config/inbox.json"), R"({
  "announcements": [
    {
      "id": 4,
      "title": "t4",
      "body": "b",
      "important": true,
      "created_at": 10,
      "expires_at": 99
    }
  ],
  "thread": [
    {
      "id": 2,
      "from_dev": true,
      "body": "é \"q\"",
      "created_at": 5
    }
  ],
  "blocked": false,
  "paused": false,
  "contact_email": "",
  "seen_announcement": 0,
  "seen_reply": 0,
  "dismissed": [
    4
  ],
  "offset": 0,
  "synced": 7
})");
  // The temporary name replaces the extension, so it is inbox.tmp and not inbox.json.tmp.
  EXPECT_FALSE(fs::exists(scratch / "config/inbox.tmp"));
  EXPECT_EQ(inbox::load_store(scratch / "config")->inbox, store->inbox);
}

TEST(InboxFile, PortalEntriesAreReadOneByOne) {
  // Unlike the stored file, a list from the portal loses only its bad entries. The text id, the
  // bare 7, the from_dev of 1 and the id of 1.5 are dropped. Id 3 stays, with defaults for its
  // missing fields, and so does the array form with id 5.
  auto got = inbox::parse_msgs(Json::parse(R"([{"id":"1"},{"id":3,"body":"x","extra":null},7,{"id":4,"from_dev":1},
                                                [5,true,"y",6],{"id":1.5}])"));
  EXPECT_EQ(got, (std::vector<Msg>{{3, false, "x", 0}, {5, true, "y", 6}}));
  auto notes = inbox::parse_announcements(Json::parse(R"([{"id":2,"title":"a"},{"id":3,"important":"yes"}])"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].expires_at, 0);  // never expires
  // A value that is not an array gives an empty list, even when it would be a valid single
  // message.
  EXPECT_TRUE(inbox::parse_msgs(Json::parse(R"({"id":1})")).empty());
}

TEST(InboxFile, WriteAtomicReplacesThroughATemporarySibling) {
  support::Scratch scratch;
  const auto target = scratch.write("inbox.json", "old");
  EXPECT_TRUE(inbox::write_atomic(target, "new"));
  EXPECT_EQ(support::read_file(target), "new");
  EXPECT_FALSE(fs::exists(scratch / "inbox.tmp"));

  // A target that cannot be replaced (a folder that is not empty): three
  // tries, then false, and no temporary file is left.
  fs::create_directories(scratch / "busy.json/inside");
  // Renaming a file over a folder with content fails, which makes this a dependable way to reach
  // the failure path without touching permissions.
  EXPECT_FALSE(inbox::write_atomic(scratch / "busy.json", "x"));
  EXPECT_FALSE(fs::exists(scratch / "busy.tmp"));
  EXPECT_TRUE(fs::is_directory(scratch / "busy.json/inside"));

  // A temporary file that cannot be made leaves the target as it was.
  EXPECT_FALSE(inbox::write_atomic(scratch / "missing/inbox.json", "x"));
}

TEST(InboxFile, FlagsAreSetOnceAndNeverCleared) {
  support::Scratch scratch;
  auto store = inbox::load_store(scratch.path());
  inbox::set_paused(*store);
  EXPECT_TRUE(store->inbox.paused);
  ASSERT_TRUE(fs::exists(scratch / "inbox.json"));
  // Deleting the file is the probe for the next call: if it does not come back, nothing was saved.
  fs::remove(scratch / "inbox.json");
  inbox::set_paused(*store);  // already paused: nothing is written
  EXPECT_FALSE(fs::exists(scratch / "inbox.json"));
  inbox::set_blocked(*store);
  // Setting one flag leaves the other alone. These setters can only turn a flag on; it is
  // apply_sync that turns them off again, from the portal's answer.
  EXPECT_TRUE(store->inbox.blocked && store->inbox.paused);
  EXPECT_TRUE(fs::exists(scratch / "inbox.json"));
}

// ---------------------------------------------------------------- installation id

bool fresh_id_form(const std::string& id) {
  // The form is a UUID without its dashes, in lower case. Position 12 holds the version digit, 4,
  // and position 16 the variant, whose top two bits are 10, which leaves only 8, 9, a or b.
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[12] == '4' && std::string("89ab").find(id[16]) != std::string::npos;
}

TEST(InstallId, NewIdsAreRandomVersionFourUuids) {
  // A generator that forgot the variant bits would still give a fitting digit in 4 of 16 draws, so
  // one id proves little and fifty make the mistake show.
  for (int i = 0; i < 50; ++i) {
    auto a = inbox::new_install_id();
    auto b = inbox::new_install_id();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(fresh_id_form(*a)) << *a;
    EXPECT_NE(*a, *b);
  }
}

TEST(InstallId, MadeOnceWithoutALineEndAndThenKept) {
  support::Scratch scratch;
  // Neither new nor new/config exists yet, so making the id also has to create the folders.
  auto store = inbox::load_store(scratch / "new/config");
  auto id = inbox::install_id(*store);
  ASSERT_TRUE(id);
  EXPECT_TRUE(fresh_id_form(*id));
  EXPECT_EQ(support::read_file(scratch / "new/config/install-id"), *id);
  // With the file gone, the same id can only come from the store's memory. The missing file must
  // not lead to a second id, nor be written again.
  fs::remove(scratch / "new/config/install-id");
  EXPECT_EQ(inbox::install_id(*store), id);  // not read again
  EXPECT_FALSE(fs::exists(scratch / "new/config/install-id"));
}

TEST(InstallId, StoredIdsAreTrimmedOrReplaced) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string content;
    std::string expected;  // "" when the file must be replaced by a new id
  };
  // A stored id is trimmed of surrounding blanks and must then have 32 to 64 characters: 31 and 65
  // are refused, while 64 letters z pass, so it need not be hexadecimal. Dashes and upper case are
  // kept as they are. An underscore or a byte-order mark makes the file unusable.
  const Case cases[] = {
      {hex32 + "\n", hex32},
      {"  " + hex32 + "  ", hex32},
      {"0123ABCD-89AB-4DEF-8123-456789ABCDEF", "0123ABCD-89AB-4DEF-8123-456789ABCDEF"},
      {std::string(64, 'z'), std::string(64, 'z')},
      {hex32.substr(0, 31), ""},
      {std::string(65, 'a'), ""},
      {hex32.substr(0, 31) + "_", ""},
      {"\xEF\xBB\xBF" + hex32, ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    support::Scratch scratch;
    const auto file = scratch.write("install-id", c.content);
    auto store = inbox::load_store(scratch.path());
    auto id = inbox::install_id(*store);
    ASSERT_TRUE(id) << c.content;
    if (!c.expected.empty()) {
      EXPECT_EQ(*id, c.expected);
      // An accepted id is trimmed only in memory; the file keeps its blanks and line end.
      EXPECT_EQ(support::read_file(file), c.content);  // not rewritten
    } else {
      EXPECT_TRUE(fresh_id_form(*id)) << c.content;
      EXPECT_EQ(support::read_file(file), *id);
      EXPECT_FALSE(fs::exists(scratch / "install-id.tmp"));
    }
    EXPECT_EQ(store->id(), id);
  }
}

TEST(InstallId, UnreadableFileGivesNoneAndNothingIsKept) {
  support::Scratch scratch;
  // A folder under the file's name makes the path exist while reading it fails. That must be told
  // apart from a missing file: Missing leads to a new id, but Failed gives none, so an id that may
  // still be there is not replaced.
  fs::create_directories(scratch / "install-id");  // exists but cannot be read
  auto store = inbox::load_store(scratch.path());
  EXPECT_EQ(inbox::install_id(*store), std::nullopt);
  EXPECT_EQ(store->id(), std::nullopt);
  EXPECT_EQ(inbox::read_install_id(scratch / "install-id").outcome, inbox::IdRead::Failed);
  EXPECT_EQ(inbox::read_install_id(scratch / "absent").outcome, inbox::IdRead::Missing);
}

// ---------------------------------------------------------------- merge and apply

Json answer_with(Json extra) {
  // The empty announcements array is needed because apply_sync ignores an answer without one. A
  // key in extra with the same name replaces it.
  Json answer{{"announcements", Json::array()}};
  for (auto& [key, value] : extra.items()) answer[key] = value;
  return answer;
}

TEST(InboxSync, ThreadAndSyncedFollowTheAnswer) {
  struct Case {
    const char* name;
    std::vector<int64_t> thread;  // stored before
    int64_t synced;
    Json answer;
    std::vector<int64_t> thread_after;
    int64_t synced_after;
  };
  // Without a usable last_id, synced becomes the largest message id, as in the first sync, where 5
  // and 3 are sorted and give 5. A last_id below the id asked from, 4 against 9, means the
  // portal's numbering went back: the stored thread is dropped, so 9 vanishes, and rebuilt from
  // the answer. A reset does the same, and with nothing else in the answer leaves an empty thread
  // and synced at 0.
  const Case cases[] = {
      {"first sync", {}, 0, answer_with({{"messages", messages({5, 3})}}), {3, 5}, 5},
      {"new messages", {4, 5}, 5, answer_with({{"messages", messages({6, 7})}}), {4, 5, 6, 7}, 7},
      {"nothing new", {4, 5}, 5, answer_with({}), {4, 5}, 5},
      {"last id below after", {1, 2, 9}, 9, answer_with({{"last_id", 4}, {"messages", messages({1, 2, 3, 4})}}),
       {1, 2, 3, 4}, 4},
      {"reset with last id", {1, 50}, 50,
       answer_with({{"reset", true}, {"last_id", 12}, {"messages", messages({10, 11, 12})}}), {10, 11, 12}, 12},
      {"reset alone", {1, 2}, 2, answer_with({{"reset", true}}), {}, 0},
      {"ids of 0 and below dropped", {}, 0, answer_with({{"messages", messages({0, -3, 2})}}), {2}, 2},
      {"fractional last id counts as missing", {4}, 4, answer_with({{"last_id", 9.0}, {"messages", messages({5})}}),
       {4, 5}, 5},
      {"negative last id on a first sync", {}, 0, answer_with({{"last_id", -5}}), {}, 0},
  };
  for (const auto& c : cases) {
    Inbox box;
    for (int64_t id : c.thread) box.thread.push_back(stored(id));
    box.synced = c.synced;
    // The third argument is the id the request asked from. It equals the stored synced here, as it
    // does when no other sync came between.
    inbox::apply_sync(box, c.answer, c.synced, 1000);
    EXPECT_EQ(ids(box.thread), c.thread_after) << c.name;
    EXPECT_EQ(box.synced, c.synced_after) << c.name;
  }
}

TEST(InboxSync, MergeReplacesInPlaceAndKeepsTheLastTwoHundred) {
  Inbox box;
  box.thread = {stored(1), stored(2)};
  // Both entries have id 2, so they are applied in turn to the same place and the last one wins.
  // The result tells whether anything changed, which is why the identical entry and the empty list
  // below give false.
  EXPECT_TRUE(inbox::merge_thread(box, {Msg{2, true, "new", 7}, Msg{2, false, "newer", 8}}));
  EXPECT_EQ(box.thread[1], (Msg{2, false, "newer", 8}));
  EXPECT_FALSE(inbox::merge_thread(box, {Msg{2, false, "newer", 8}}));
  EXPECT_FALSE(inbox::merge_thread(box, {}));

  Json many = Json::array();
  // The ids come in falling order on purpose. Sorting has to happen before the cut to 200: cutting
  // first would keep 200 down to 1, while the right result is 51 to 250.
  for (int64_t id = 250; id >= 1; --id) many.push_back(msg(id));
  Inbox first;
  inbox::apply_sync(first, answer_with({{"messages", many}}), 0, 1000);
  ASSERT_EQ(first.thread.size(), 200u);
  EXPECT_EQ(first.thread.front().id, 51);
  EXPECT_EQ(first.thread.back().id, 250);
  EXPECT_EQ(first.synced, 250);
}

TEST(InboxSync, ClockOffsetMovesOnlyPastSixtySeconds) {
  struct Case {
    int64_t stored_offset, portal_now, local_now, offset_after;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The candidate offset is the portal's time minus the local time, and it is taken only when more
  // than 60 away from the stored one. With 100 stored, 1160 gives 160, exactly 60 away, so 100
  // stays; 1039 gives 39, which is 61 away, so it moves.
  const Case cases[] = {
      {0, 1060, 1000, 0},
      {0, 1061, 1000, 61},
      {0, 939, 1000, -61},
      {100, 1160, 1000, 100},
      {100, 1039, 1000, 39},
      // The difference wraps in 64 bits instead of overflowing.
      {0, kMin, 1, kMax},
      {kMin, kMax, 0, kMin},
  };
  for (const auto& c : cases) {
    Inbox box;
    box.offset = c.stored_offset;
    inbox::apply_sync(box, answer_with({{"now", c.portal_now}}), 0, c.local_now);
    EXPECT_EQ(box.offset, c.offset_after) << c.portal_now << " " << c.local_now;
  }
  // A time that is not a whole number counts as missing, though 5000.5 is far enough from 1000 to
  // have moved the offset.
  Inbox box;
  inbox::apply_sync(box, answer_with({{"now", 5000.5}}), 0, 1000);
  EXPECT_EQ(box.offset, 0);
}

TEST(InboxSync, FlagsAnnouncementsAndDismissalsComeFromEachAnswer) {
  Inbox box;
  // Both flags start on. The answer names only paused, so blocked going off shows that a missing
  // flag counts as false and does not keep its old value.
  box.blocked = box.paused = true;
  box.dismissed = {3, 9, 4};
  Json notes = Json::array({Json{{"id", 3}}, Json{{"id", 8}, {"important", true}}, Json{{"id", 4}}, Json{{"id", "x"}},
                            Json{{"id", 8}, {"title", "second"}}});
  EXPECT_TRUE(inbox::apply_sync(box, answer_with({{"announcements", notes}, {"paused", true}}), 0, 1000));
  EXPECT_FALSE(box.blocked);
  EXPECT_TRUE(box.paused);
  // The list is replaced, not merged, and sorted with the largest id first. The entry with the
  // text id is dropped without harming the others.
  EXPECT_EQ(ids(box.announcements), (std::vector<int64_t>{8, 8, 4, 3}));
  EXPECT_EQ(box.announcements[1].title, "second");  // equal ids keep their order
  // Dismissal 9 goes because the answer no longer lists that announcement; the remaining ones keep
  // their order. This stops the list from growing forever.
  EXPECT_EQ(box.dismissed, (std::vector<int64_t>{3, 4}));

  // No announcements array: nothing at all changes, not even the offset.
  const Inbox before = box;
  // The three shapes are a missing array, a value of another type and an answer that is no object.
  // A now of 99999 against a local 1000 would move the offset by 98999, so a field applied too
  // early would show.
  for (const Json& answer : {Json{{"now", 99999}, {"blocked", true}}, Json{{"announcements", 1}, {"now", 99999}},
                             Json::array()}) {
    EXPECT_FALSE(inbox::apply_sync(box, answer, 0, 1000));
    EXPECT_EQ(box, before);
  }
}

// ---------------------------------------------------------------- view and marks

TEST(InboxView, VisibilityFollowsThePortalTime) {
  Inbox box;
  box.offset = 50;
  // Portal time is 1000 + 50 = 1050. An announcement is hidden from the very second it expires, so
  // 1050 is gone while 1051 still shows, and 0 never expires. One more second of offset hides 4 as
  // well.
  box.announcements = {note(4, false, 1051), note(3, false, 1050), note(2, false, 0), note(1, false, 900)};
  auto v = inbox::view_of(box, 1000, false);
  EXPECT_EQ(ids(v.announcements), (std::vector<int64_t>{4, 2}));
  EXPECT_EQ(v.news_unread, 2u);
  box.offset = 51;
  EXPECT_EQ(ids(inbox::view_of(box, 1000, false).announcements), (std::vector<int64_t>{2}));
  // A clock before 1970 counts as 0: the portal time is the offset alone.
  box.offset = 1050;
  EXPECT_EQ(ids(inbox::view_of(box, 0, false).announcements), (std::vector<int64_t>{4, 2}));
  // The sum wraps instead of overflowing.
  box.offset = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(inbox::portal_time(2, box.offset), std::numeric_limits<int64_t>::min() + 1);
}

TEST(InboxView, CountsAndBanner) {
  Inbox box;
  // With 7 as the last one seen, 9 and 8 are unread and 5 has expired, which makes two. Of the
  // replies 1 and 3 only 3 is past seen_reply, and message 2 is the user's own, so the chat adds
  // one and the total is three.
  box.announcements = {note(9, true), note(8, false), note(7, true), note(5, true, 10)};
  box.thread = {stored(1, true), stored(2, false), stored(3, true)};
  box.seen_reply = 1;
  box.seen_announcement = 7;
  auto v = inbox::view_of(box, 1000, true);
  EXPECT_EQ(v.news_unread, 2u);
  EXPECT_EQ(v.chat_unread, 1u);
  EXPECT_EQ(v.unread, 3u);
  ASSERT_TRUE(v.banner);
  EXPECT_EQ(v.banner->id, 9);
  EXPECT_TRUE(v.offline);

  box.dismissed = {9};
  v = inbox::view_of(box, 1000, false);
  // Having been seen does not keep an announcement out of the banner: 7 equals seen_announcement
  // and still moves up once 9 is dismissed. A dismissed one no longer counts as unread either, so
  // only 8 is left.
  EXPECT_EQ(v.banner->id, 7);
  EXPECT_EQ(v.news_unread, 1u);
  EXPECT_EQ(ids(v.announcements), (std::vector<int64_t>{9, 8, 7}));  // still listed

  box.dismissed = {9, 7};
  EXPECT_FALSE(inbox::view_of(box, 1000, false).banner);  // 5 has expired

  // Of two with the same id, the later one in stored order.
  box.dismissed.clear();
  box.announcements = {note(6, true), Announcement{6, "later", "", true, 0, 0}};
  EXPECT_EQ(inbox::view_of(box, 1000, false).banner->title, "later");

  auto j = inbox::view_json(inbox::view_of(Inbox{}, 1000, false));
  // The view leaves out seen_reply, dismissed, offset and synced, and a missing banner is written
  // as null rather than left out.
  EXPECT_EQ(j.dump(), R"({"announcements":[],"thread":[],"news_unread":0,"chat_unread":0,"unread":0,"banner":null,)"
                      R"("blocked":false,"paused":false,"contact_email":"","seen_announcement":0,"offline":false})");
}

TEST(InboxMarks, ApplyMarkTable) {
  struct Case {
    const char* name;
    std::string tab;
    std::optional<int64_t> dismiss;
    bool changed;
    int64_t seen_announcement, seen_reply;
    std::vector<int64_t> dismissed;
  };
  // Marking news takes the largest stored id, 12, even though it has expired. Marking chat takes
  // the largest id from the developer, 6, and passes over the user's own 8. Tab names are
  // case-sensitive, and a dismissal must be above zero and not yet in the list to count as a
  // change.
  const Case cases[] = {
      {"news", "news", std::nullopt, true, 12, -1, {4}},
      {"chat", "chat", std::nullopt, true, -3, 6, {4}},
      {"other tab", "News", std::nullopt, false, -3, -1, {4}},
      {"dismiss", "", 12, true, -3, -1, {4, 12}},
      {"news and dismiss", "news", 12, true, 12, -1, {4, 12}},
      {"dismiss again", "", 4, false, -3, -1, {4}},
      {"dismiss zero", "", 0, false, -3, -1, {4}},
      {"dismiss negative", "", -2, false, -3, -1, {4}},
  };
  for (const auto& c : cases) {
    Inbox box;
    box.announcements = {note(3), note(12, false, 1)};  // the largest has expired
    box.thread = {stored(6, true), stored(8, false)};
    // Negative starting values show a field that was wrongly set to 0, which a default inbox would
    // hide.
    box.seen_announcement = -3;
    box.seen_reply = -1;
    box.dismissed = {4};
    EXPECT_EQ(inbox::apply_mark(box, c.tab, c.dismiss), c.changed) << c.name;
    EXPECT_EQ(box.seen_announcement, c.seen_announcement) << c.name;
    EXPECT_EQ(box.seen_reply, c.seen_reply) << c.name;
    EXPECT_EQ(box.dismissed, c.dismissed) << c.name;
  }
  Inbox empty;
  empty.seen_announcement = -5;
  empty.seen_reply = -5;
  // With no entries the largest id counts as 0, so -5 moves up to 0 and reports a change. The last
  // call finds 0 already there and reports none.
  EXPECT_TRUE(inbox::apply_mark(empty, "news", std::nullopt));
  EXPECT_EQ(empty.seen_announcement, 0);
  EXPECT_TRUE(inbox::apply_mark(empty, "chat", std::nullopt));
  EXPECT_EQ(empty.seen_reply, 0);
  EXPECT_FALSE(inbox::apply_mark(empty, "chat", std::nullopt));
}

TEST(InboxMarks, MarkSavesOnlyOnChange) {
  support::Scratch scratch;
  auto store = inbox::load_store(scratch.path());
  {
    std::lock_guard lock(store->inbox_mutex);
    store->inbox.announcements = {note(5, true)};
  }
  auto v = inbox::mark(*store, "", std::nullopt);
  // The empty tab with no dismissal changes nothing, so the view is answered without creating a
  // file.
  EXPECT_FALSE(fs::exists(scratch / "inbox.json"));
  EXPECT_EQ(v.banner->id, 5);
  v = inbox::mark(*store, "news", 5);
  EXPECT_FALSE(v.banner);
  EXPECT_FALSE(v.offline);
  EXPECT_EQ(v.seen_announcement, 5);
  EXPECT_EQ(inbox::load_store(scratch.path())->inbox.dismissed, (std::vector<int64_t>{5}));
}

// ---------------------------------------------------------------- check

struct Portal : ::testing::Test {
  support::Scratch scratch;
  PortalFake portal;
  std::shared_ptr<inbox::Store> store = inbox::load_store(scratch / "config");

  Json last_body(const std::string& path) {
    // The list is held in one variable so that rbegin and rend belong to the same object. Walking
    // it backwards finds the latest request for the path; with none the result is a JSON null.
    const auto requests = portal.requests();
    for (auto r = requests.rbegin(); r != requests.rend(); ++r) {
      if (r->path == path) return Json::parse(r->body);
    }
    return nullptr;
  }
  size_t count(const std::string& path) {
    size_t n = 0;
    for (const auto& r : portal.requests()) n += r.path == path;
    return n;
  }
};

TEST_F(Portal, CheckMergesSavesAndClearsOffline) {
  // Starting offline makes the clearing visible: one good exchange must reset both the view's flag
  // and the store's.
  store->offline = true;
  portal.announcements = Json::array({Json{{"id", 2}, {"title", "Hello"}, {"important", true}}});
  portal.add_reply("welcome");
  auto v = inbox::check(*store, portal.url());
  EXPECT_FALSE(v.offline);
  EXPECT_FALSE(store->offline);
  ASSERT_EQ(v.thread.size(), 1u);
  EXPECT_EQ(v.thread[0].body, "welcome");
  EXPECT_EQ(v.chat_unread, 1u);
  EXPECT_EQ(v.banner->title, "Hello");

  const auto request = portal.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/inbox");
  EXPECT_FALSE(request.has_header("Authorization"));
  // The id is made during this first check, and after is the stored synced, still 0. The reply
  // gets id 1, so the second check below asks from 1.
  EXPECT_EQ(request.body, R"({"install_id":")" + *store->id() + R"(","after":0})");
  EXPECT_EQ(inbox::load_store(scratch / "config")->inbox, store->inbox);

  inbox::check(*store, portal.url());
  EXPECT_EQ(last_body("/api/inbox")["after"], 1);
}

TEST_F(Portal, FailedExchangesShowTheStoredInboxOffline) {
  {
    std::lock_guard lock(store->inbox_mutex);
    store->inbox.thread = {stored(4)};
    store->inbox.synced = 4;
  }
  const Inbox before = store->inbox;
  // Three ways to fail: a good status whose JSON is not an object, an error status with a proper
  // error body, and an error status with a body that is not JSON. Each must set the flag and leave
  // the stored inbox and its file alone.
  for (auto answer : {testsupport::json_answer(200, "[1,2]"), PortalFake::error_answer(500, "down"),
                      testsupport::json_answer(502, "<html>")}) {
    store->offline = false;
    portal.script("POST", "/api/inbox", answer);
    auto v = inbox::check(*store, portal.url());
    EXPECT_TRUE(v.offline);
    EXPECT_TRUE(store->offline);
    EXPECT_EQ(ids(v.thread), (std::vector<int64_t>{4}));
  }
  EXPECT_EQ(store->inbox, before);
  EXPECT_FALSE(fs::exists(scratch / "config/inbox.json"));

  // An object without announcements is a successful exchange that changes nothing.
  portal.script("POST", "/api/inbox", testsupport::json_answer(200, R"({"messages":[{"id":9}]})"));
  EXPECT_FALSE(inbox::check(*store, portal.url()).offline);
  EXPECT_FALSE(store->offline);
  EXPECT_EQ(store->inbox, before);
  EXPECT_FALSE(fs::exists(scratch / "config/inbox.json"));
}

std::string nested(size_t depth, std::string_view inside) {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

TEST_F(Portal, DeeplyNestedEntriesAreSkippedAndTheReadableOnesKept) {
  const std::string deep = nested(30000, "1");
  // An entry is skipped whether it is itself too deep or only has a body that is. Announcement 2
  // and message 5 therefore go completely instead of losing just their body, while 3 and 4 beside
  // them stay.
  portal.script("POST", "/api/inbox",
                testsupport::json_answer(200, R"({"announcements":[)" + deep + R"(,{"id":2,"title":"ok","body":)" +
                                                  deep + R"(},{"id":3,"title":"kept"}],"messages":[)" + deep +
                                                  R"(,{"id":4,"body":"kept"},{"id":5,"body":)" + deep + "}]}"));
  auto v = inbox::check(*store, portal.url());
  EXPECT_FALSE(v.offline);
  EXPECT_EQ(ids(v.thread), (std::vector<int64_t>{4}));
  EXPECT_EQ(ids(v.announcements), (std::vector<int64_t>{3}));

  // The echo of a sent message in the same shape is skipped the same way.
  portal.script("POST", "/api/messages", testsupport::json_answer(200, R"({"message":{"id":6,"body":)" + deep + "}}"));
  portal.script("POST", "/api/inbox", testsupport::json_answer(200, R"({"messages":[]})"));
  // The follow-up answer has no announcements and so changes nothing, which means message 6 could
  // enter the thread only through the echo. The send still succeeds, because the portal accepted
  // the message.
  auto sent = inbox::send(*store, portal.url(), "", "", "hello", "0.2.0");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(ids(sent->thread), (std::vector<int64_t>{4}));
  EXPECT_EQ(inbox::load_store(scratch / "config")->inbox, store->inbox);
}

TEST_F(Portal, CheckWhileASyncRunsAnswersAtOnce) {
  std::lock_guard running(store->sync);
  // The check runs on another thread because a thread must not try to lock a plain mutex it
  // already holds. If check waited for the running sync instead of answering, get() would block
  // and the test would hang.
  auto check_elsewhere = [&] { return std::async(std::launch::async, [&] { return inbox::check(*store, portal.url()); }).get(); };
  store->offline = true;
  EXPECT_TRUE(check_elsewhere().offline);
  store->offline = false;
  EXPECT_FALSE(check_elsewhere().offline);
  EXPECT_TRUE(portal.requests().empty());
  // The check leaves before it reaches the installation id, so none has been made.
  EXPECT_FALSE(store->id());
}

TEST_F(Portal, NoInstallationIdMeansOfflineWithoutARequest) {
  fs::create_directories(scratch / "config/install-id");
  auto v = inbox::check(*store, portal.url());
  EXPECT_TRUE(v.offline);
  // Only the answered view says offline. The stored flag records failed exchanges, and no request
  // was made here.
  EXPECT_FALSE(store->offline);
  EXPECT_TRUE(portal.requests().empty());
}

// ---------------------------------------------------------------- send

TEST_F(Portal, RefusedBeforeAnyRequest) {
  struct Case {
    std::string message;
    const char* error;
  };
  const Case cases[] = {
      {"  \n\t \u3000 ", "Write something first."},
      {"", "Write something first."},
      {std::string(2001, 'a'), "That's too long. Keep it under 2000 characters."},
  };
  for (const auto& c : cases) {
    auto sent = inbox::send(*store, portal.url(), "", "", c.message, "0.2.0");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
  }
  EXPECT_TRUE(portal.requests().empty());
  // Refusing comes before the installation id is needed, so no id file appears either.
  EXPECT_FALSE(fs::exists(scratch / "config/install-id"));
}

TEST_F(Portal, SendTrimsEchoesSyncsAndMarksTheChatRead) {
  portal.add_reply("earlier answer");
  std::string long_text;
  // The text is 2000 characters but 8000 bytes, so it passes only if the limit counts characters.
  // The blanks added around it below also require trimming before counting.
  for (int i = 0; i < 2000; ++i) long_text += "\U0001F600";  // four bytes each
  store->offline = true;
  auto sent = inbox::send(*store, portal.url(), "", "  me@example.com \n", "\n " + long_text + " \t", "0.2.0");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_FALSE(sent->offline);
  EXPECT_FALSE(store->offline);

  const Json body = last_body("/api/messages");
  // Json keeps its keys in insertion order, so comparing the dumps also fixes the order of the
  // fields in the request.
  EXPECT_EQ(body.dump(), Json({{"install_id", *store->id()}, {"token", ""}, {"email", "me@example.com"},
                               {"body", long_text}, {"version", "0.2.0"}})
                             .dump());
  EXPECT_EQ(portal.request_lines(), (std::vector<std::string>{"POST /api/messages", "POST /api/inbox"}));
  // The earlier reply has id 1 and the sent message id 2. Sending marks the chat read up to the
  // largest reply, which is why seen_reply is 1 and not 2.
  EXPECT_EQ(ids(sent->thread), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(sent->thread[1].body, long_text);
  EXPECT_EQ(sent->contact_email, "me@example.com");
  EXPECT_EQ(sent->chat_unread, 0u);
  EXPECT_EQ(store->inbox.seen_reply, 1);
  EXPECT_EQ(inbox::load_store(scratch / "config")->inbox, store->inbox);

  // The same address again changes nothing for it.
  fs::remove(scratch / "config/inbox.json");
  // The echo repeats message 2 with its stored time, so the merge finds no difference. With the
  // address, the follow-up and seen_reply unchanged too, the deleted file must not come back.
  portal.script("POST", "/api/messages", testsupport::json_answer(200, R"({"message":{"id":2,"body":")" + long_text +
                                                                             R"(","created_at":)" +
                                                                             std::to_string(sent->thread[1].created_at) +
                                                                             "}}"));
  portal.script("POST", "/api/inbox", testsupport::json_answer(200, R"({"messages":[]})"));
  ASSERT_TRUE(inbox::send(*store, portal.url(), "", "me@example.com", long_text, "0.2.0"));
  EXPECT_FALSE(fs::exists(scratch / "config/inbox.json"));
}

TEST_F(Portal, AcceptedWithoutEchoOrFollowUpStillAnswersTheView) {
  portal.script("POST", "/api/messages", testsupport::json_answer(200, R"({"ok":true})"));
  portal.script("POST", "/api/inbox", PortalFake::error_answer(500, "down"));
  auto sent = inbox::send(*store, portal.url(), "", "", "hello", "1");
  ASSERT_TRUE(sent);
  // Once the portal has accepted the message, a failed follow-up sync neither turns the send into
  // an error nor reports offline. It is tried once and not repeated.
  EXPECT_FALSE(sent->offline);
  EXPECT_TRUE(sent->thread.empty());
  EXPECT_EQ(count("/api/inbox"), 1u);
}

TEST_F(Portal, RefusalsAnswerTheirSentences) {
  struct Case {
    const char* code;
    const char* error;
    const char* text;
    bool paused, blocked;
  };
  // The code picks the sentence and must match exactly: "Messages paused" with a capital is
  // unknown, so the portal's own error text is shown. Only the first two codes also set a flag.
  const Case cases[] = {
      {"messages paused", "paused", "Messages are paused. Try again later.", true, false},
      {"messages blocked", "blocked", "Messages are turned off for this app.", false, true},
      {"too many messages", "slow down", "Too many messages. Try again in a few minutes.", false, false},
      {"bad install id", "x", "Restart quillmoor and try again.", false, false},
      {"Messages paused", "Portal's own words", "Portal's own words", false, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own store, so a flag set by one refusal cannot leak into the next, and a
    // file exists only where a flag was saved.
    support::Scratch folder;
    auto box = inbox::load_store(folder.path());
    portal.script("POST", "/api/messages", PortalFake::error_answer(403, c.error, c.code));
    auto sent = inbox::send(*box, portal.url(), "", "", "hello", "1");
    ASSERT_FALSE(sent) << c.code;
    EXPECT_EQ(sent.error(), c.text);
    EXPECT_EQ(box->inbox.paused, c.paused) << c.code;
    EXPECT_EQ(box->inbox.blocked, c.blocked) << c.code;
    EXPECT_EQ(fs::exists(folder / "inbox.json"), c.paused || c.blocked) << c.code;
    EXPECT_TRUE(box->inbox.thread.empty());
  }
  // A refused message is not followed by a sync, over all five cases together.
  EXPECT_EQ(count("/api/inbox"), 0u);
}

TEST_F(Portal, UnreachablePortalCannotSendAndTheNextCheckClearsOffline) {
  auto sent = inbox::send(*store, "https://127.0.0.1:1", "", "", "hello", "1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Couldn't send. Try again later.");
  EXPECT_TRUE(store->offline);
  EXPECT_FALSE(inbox::check(*store, portal.url()).offline);
  EXPECT_FALSE(store->offline);
}

TEST_F(Portal, SignedInSendsTheCredentialAndNoAddress) {
  auto accounts = account::load_accounts(std::nullopt, scratch / "config", "0.2.0");
  ASSERT_TRUE(accounts->store_credential("cred-123"));
  // The address is passed in but must not leave the app: with a stored credential, the token goes
  // out and the email stays empty, and the address is not kept as contact_email either.
  auto sent = inbox::send_as_account(*accounts, std::string("me@example.com"), *store, portal.url(), "hi", "0.2.0");
  ASSERT_TRUE(sent);
  const Json body = last_body("/api/messages");
  EXPECT_EQ(body["token"], "cred-123");
  EXPECT_EQ(body["email"], "");
  EXPECT_EQ(sent->contact_email, "");

  accounts->forget_credential();
  ASSERT_TRUE(inbox::send_as_account(*accounts, std::nullopt, *store, portal.url(), "hi", "0.2.0"));
  EXPECT_EQ(last_body("/api/messages")["token"], "");
  EXPECT_EQ(last_body("/api/messages")["email"], "");
}

// ---------------------------------------------------------------- commands

struct InboxCommands : Portal {
  std::shared_ptr<main::App> app = support::test_app();
  void SetUp() override {
    main::build_states(app, scratch / "root", scratch / "resources", scratch / "config");
    auto& state = *app->state();
    std::lock_guard lock(state.settings_mutex);
    // The added slash checks that joining the address and the path does not double it; last_body
    // matches "/api/messages" exactly.
    state.settings.portal_url = portal.url() + "/";
  }
  // The ok argument is the outcome expected. A refused command answers with a JSON string, so its
  // text is parsed the same way and compared directly.
  Json call(const std::string& name, const std::string& args, bool ok = true) {
    auto answer = support::invoke(app, name, args);
    EXPECT_EQ(answer.ok, ok) << name << " " << args << " " << answer.json;
    return Json::parse(answer.json);
  }
};

TEST_F(InboxCommands, CheckSendAndMarkAnswerTheView) {
  portal.announcements = Json::array({Json{{"id", 7}, {"title", "News"}, {"important", true}}});
  auto checked = call("inbox_check", "{}");
  EXPECT_EQ(checked["banner"]["id"], 7);
  EXPECT_EQ(checked["news_unread"], 1);

  // A null email is treated like none and reaches the portal as an empty string.
  auto sent = call("inbox_send", R"({"body":" hello ","email":null})");
  EXPECT_EQ(sent["thread"][0]["body"], "hello");
  EXPECT_EQ(last_body("/api/messages")["email"], "");
  EXPECT_EQ(last_body("/api/messages")["version"], "0.2.0");

  EXPECT_EQ(call("inbox_send", R"({"body":"   "})", false), "Write something first.");
  EXPECT_EQ(call("inbox_send", R"({"email":"a@b.c"})", false),
            "invalid args `body` for command `inbox_send`: command inbox_send missing required key body");

  // Dismissing alone takes the announcement out of the unread count, although seen_announcement
  // has not moved yet; the later call with the news tab raises it to 7.
  auto marked = call("inbox_mark", R"({"dismiss":7})");
  EXPECT_EQ(marked["banner"], nullptr);
  EXPECT_EQ(marked["news_unread"], 0);
  EXPECT_EQ(marked["offline"], false);
  // A fractional id is refused while the arguments are read, not rounded to 7.
  EXPECT_EQ(call("inbox_mark", R"({"dismiss":7.5})", false),
            "invalid args `dismiss` for command `inbox_mark`: invalid type: floating point `7.5`, expected i64");
  EXPECT_EQ(call("inbox_mark", R"({"tab":"news","dismiss":null})")["seen_announcement"], 7);
  EXPECT_EQ(call("inbox_mark", "{}").dump(), call("inbox_mark", R"({"tab":null})").dump());
}

TEST_F(InboxCommands, CheckAgainstAnUnreachablePortalAnswersOffline) {
  {
    auto& state = *app->state();
    // The lock is released at the end of this block, before the commands run and need the setting.
    std::lock_guard lock(state.settings_mutex);
    state.settings.portal_url = "https://127.0.0.1:1";
  }
  auto checked = call("inbox_check", "{}");
  EXPECT_EQ(checked["offline"], true);
  EXPECT_EQ(call("inbox_send", R"({"body":"x"})", false), "Couldn't send. Try again later.");
}

}  // namespace

TEST(InboxStore, OversizedFileIsSetAsideWithoutBeingRead) {
  support::Scratch scratch;
  // The text is well-formed JSON of more than 11 MiB, so it is its size and not a broken syntax
  // that sets it aside.
  std::string huge = "{\"thread\": [";
  while (huge.size() < 11 * 1024 * 1024) huge += "[],";
  huge += "[]]}";
  auto store = store_with(scratch, huge);
  EXPECT_EQ(store->inbox, inbox::Inbox{});
  // The file is moved, not copied: its old path is empty afterwards and the .bad file has the full
  // size.
  EXPECT_FALSE(fs::exists(scratch / "config/inbox.json"));
  EXPECT_EQ(fs::file_size(scratch / "config/inbox.json.bad"), huge.size());
}
