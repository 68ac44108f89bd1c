// The command dispatcher: command selection, argument decoding and its
// failure texts, the asynchronous road, reply records and `open_path`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include "app/main.hpp"
#include "app/runtime.hpp"
#include "engine/strict_json.hpp"
#include "tests/support/invoke.hpp"

namespace fs = std::filesystem;

namespace {

using support::json_string;

// The reply is JSON text, so a failure message starts with its opening quote, which belongs to the
// prefix. rfind with position 0 matches only at the start.
bool is_argument_failure(const support::Answer& a) {
  return !a.ok && a.json.rfind("\"invalid args", 0) == 0;
}

TEST(CommandTable, HoldsTheFiftyThreeCommandsOnce) {
  const auto& table = main::commands();
  EXPECT_EQ(table.size(), 53u);
  // Collects the names to find duplicates: a name used twice would leave the set smaller than the
  // table.
  std::set<std::string_view> names;
  for (const auto& c : table) {
    names.insert(c.name);
    // Both length limits are inclusive; account_change_password has exactly 23 characters. A
    // command with a name outside them needs the limits changed here too.
    EXPECT_GE(c.name.size(), 4u) << c.name;
    EXPECT_LE(c.name.size(), 23u) << c.name;
    // Checked both ways: an account_ command without the flag fails, and so does the flag on
    // another command.
    EXPECT_EQ(c.account, c.name.rfind("account_", 0) == 0) << c.name;
  }
  EXPECT_EQ(names.size(), 53u);
}

TEST(CommandTable, NamesMatchExactly) {
  auto app = support::test_app();
  for (const std::string name : {"Boot", " boot", "boot ", "boot_", "", "BOOT", "boo", "nope"}) {
    // Unhandled means that no command took the name, which is different from a command that
    // answers with a failure. Names are not trimmed, case-folded or completed, so "boo" and
    // "boot_" both miss.
    EXPECT_FALSE(support::invoke(app, name, "{}").handled) << '[' << name << ']';
  }
  // The shell's handler answers the not-found text with the name as sent.
  std::optional<shell::Reply> reply;
  // The reply is checked right after the call without waiting, so the handler has to answer an
  // unknown name before it returns.
  main::command_handler(app)(" boot", "{}", [&](shell::Reply r) { reply = r; });
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  // The two spaces are one from the message and one from the name, which is repeated unchanged.
  EXPECT_EQ(reply->json, json_string("Command  boot not found"));
}

// Asynchronous commands decode their arguments before they look up a state,
// so decoding can be seen without any state registered.
struct ArgumentCase {
  const char* command;
  const char* args;
  const char* failure;  // the whole failure text, or nullptr when the arguments decode
};

// Has no state of its own; each ArgumentCase in the list below becomes a separate test. To cover
// another argument, add a case there.
class ArgumentDecoding : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentDecoding, AnswersTheFirstFailureOrRunsOn) {
  const auto& c = GetParam();
  // The app has no states registered, so a command whose arguments decode can still fail
  // afterwards, for another reason.
  auto answer = support::invoke(support::test_app(), c.command, c.args);
  ASSERT_TRUE(answer.handled);
  if (c.failure) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, json_string(c.failure));
  } else {
    // Arguments that decode say nothing about the command's own success, so only the kind of
    // failure is checked and ok is left open.
    EXPECT_FALSE(is_argument_failure(answer)) << answer.json;
  }
}

// A fragment without the outer braces, to be joined with further keys into one object.
constexpr const char* kClips = R"("clips":["/c/a.mp4","/c/b.mp4"])";

// Null counts as absent for an optional key, but is a type failure for a required one: save_frame
// takes a null cam, snap_box does not. Integers are tried at their limits: variants takes
// 18446744073709551615, the largest u64, while 9223372036854775808 is one too many for the i64
// dismiss. 1e0 is a float although it is whole, and is shown as 1.0. Unknown keys are ignored, so
// stop_job may hold text. An array passes for inbox_mark, where both keys may be missing, but not
// for regenerate, which needs slug.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentDecoding,
    ::testing::Values(
        ArgumentCase{"start_run", R"({"clips":["/c/a.mp4"],"variants":-1})",
                     "invalid args `variants` for command `start_run`: invalid value: integer `-1`, expected u64"},
        ArgumentCase{"start_run", R"({"clips":["/c/a.mp4"],"variants":1.5})",
                     "invalid args `variants` for command `start_run`: invalid type: floating point `1.5`, "
                     "expected u64"},
        ArgumentCase{"start_run", R"({"clips":["/c/a.mp4"],"variants":"2"})",
                     "invalid args `variants` for command `start_run`: invalid type: string \"2\", expected u64"},
        ArgumentCase{"start_run", R"({"clips":["/c/a.mp4"],"variants":1e0})",
                     "invalid args `variants` for command `start_run`: invalid type: floating point `1.0`, "
                     "expected u64"},
        ArgumentCase{"start_run", R"({"clips":["/c/a.mp4"],"variants":0})", nullptr},
        ArgumentCase{"start_run", R"({"clips":["/c/a.mp4"],"variants":18446744073709551615})", nullptr},
        ArgumentCase{"start_run", R"({"clips":["/c/a.mp4"],"variants":2,"slugs":null,"force":null})", nullptr},
        // Decoding stops at the first failing key, in table order.
        ArgumentCase{"start_run", R"({"variants":"x"})",
                     "invalid args `clips` for command `start_run`: command start_run missing required key clips"},
        ArgumentCase{"start_run", R"({"clips":[1],"variants":1})",
                     "invalid args `clips` for command `start_run`: invalid type: integer `1`, expected a string"},
        ArgumentCase{"start_run", R"({"clips":[],"variants":1,"force":"yes"})",
                     "invalid args `force` for command `start_run`: invalid type: string \"yes\", expected a "
                     "boolean"},
        ArgumentCase{"inbox_mark", R"({"dismiss":7})", nullptr},
        ArgumentCase{"inbox_mark", R"({"dismiss":-7,"tab":"news"})", nullptr},
        ArgumentCase{"inbox_mark", R"({"tab":null})", nullptr},
        ArgumentCase{"inbox_mark", R"({"dismiss":7.5})",
                     "invalid args `dismiss` for command `inbox_mark`: invalid type: floating point `7.5`, "
                     "expected i64"},
        ArgumentCase{"inbox_mark", R"({"dismiss":9223372036854775808})",
                     "invalid args `dismiss` for command `inbox_mark`: invalid value: integer "
                     "`9223372036854775808`, expected i64"},
        ArgumentCase{"save_frame", R"({"proxy":"/p/frame.mp4","cam":null})", nullptr},
        ArgumentCase{"save_frame", R"({"proxy":"/p/frame.mp4","cam":[0,0,1,1]})", nullptr},
        ArgumentCase{"save_frame", R"({"proxy":"/p/frame.mp4","cam":[0.1,0.2,0.3]})",
                     "invalid args `cam` for command `save_frame`: invalid length 3, expected an array of "
                     "length 4"},
        ArgumentCase{"save_frame", R"({"proxy":"/p/frame.mp4","game":[0,0,1,1,1]})",
                     "invalid args `game` for command `save_frame`: invalid length 5, expected fewer elements in "
                     "array"},
        ArgumentCase{"snap_box", R"({"proxy":"/p/frame.mp4","cam":null})",
                     "invalid args `cam` for command `snap_box`: invalid type: null, expected an array of "
                     "length 4"},
        ArgumentCase{"regenerate", R"({"slug":"a","other":5})", nullptr},
        ArgumentCase{"regenerate", R"({"slug":null})",
                     "invalid args `slug` for command `regenerate`: invalid type: null, expected a string"},
        // An array is an object without keys.
        ArgumentCase{"regenerate", R"(["a"])",
                     "invalid args `slug` for command `regenerate`: command regenerate missing required key slug"},
        ArgumentCase{"inbox_mark", R"([7, "news"])", nullptr},
        // Argument text that is not JSON counts as a payload of raw bytes.
        ArgumentCase{"regenerate", "\x01\x02",
                     "invalid args `slug` for command `regenerate`: command regenerate expected a value for key "
                     "slug but the IPC call used a bytes payload"},
        // Only the exact mixed-case key counts.
        ArgumentCase{"account_delete", R"({"password":"pw","stop_job":"not a bool"})", nullptr},
        ArgumentCase{"account_delete", R"({"password":"pw","stopJob":1})",
                     "invalid args `stopJob` for command `account_delete`: invalid type: integer `1`, expected a "
                     "boolean"},
        ArgumentCase{"account_change_password", R"({"current":"a"})",
                     "invalid args `new` for command `account_change_password`: command account_change_password "
                     "missing required key new"}));

TEST(ArgumentDecoding, UnregisteredStateIsNamedAfterDecoding) {
  auto app = support::test_app();
  // These arguments decode, so the call gets as far as the state lookup. The failure there has its
  // own wording without "invalid args", which is how the cases above tell the two apart.
  auto answer = support::invoke(app, "start_run", std::string("{") + kClips + R"(,"variants":1})");
  EXPECT_EQ(answer.json, json_string("state not managed for field `state` on command `start_run`"));
}

TEST(AsyncRoad, CallsOfOneCommandRunSideBySide) {
  // A snap_box takes no state; both calls are answered although neither
  // waits for the other.
  auto app = support::test_app();
  auto a = support::invoke(app, "snap_box", R"({"proxy":"/x","cam":[0,0,1,1]})");
  auto b = support::invoke(app, "snap_box", R"({"proxy":"/x","cam":[0,0,1,1]})");
  // Only the fact of an answer counts; what snap_box says about the path /x is not checked.
  EXPECT_TRUE(a.handled && b.handled);
}

TEST(Runtime, GrowsWhenEveryThreadIsBusy) {
  // Eight bodies that each wait for all eight to have started: this only
  // finishes when the pool gives every task a thread of its own.
  constexpr int kTasks = 8;
  // The mutex guards both counters, and the bodies reach all of these locals by reference. That is
  // why the test waits for finished, not just started, before it returns.
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0, finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    runtime::spawn(
        [&] {
          std::unique_lock lock(mutex);
          ++started;
          cv.notify_all();
          // Waiting releases the mutex, so the other bodies can enter and count themselves; the
          // eighth makes the condition true and wakes the rest. With fewer than eight threads, the
          // waiting bodies would keep theirs busy while the others queue, until the time limit
          // ends the wait.
          cv.wait_for(lock, std::chrono::seconds(60), [&] { return started == kTasks; });
          // The lock is held again once the wait returns, so this count needs no further guarding.
          ++finished;
          cv.notify_all();
        },
        nullptr);
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kTasks; }));
  // At least, not exactly: the pool belongs to the whole process and may already hold more
  // threads. Threads must still be counted after their tasks have ended.
  EXPECT_GE(runtime::thread_count(), static_cast<size_t>(kTasks));
}

TEST(Runtime, AThrowingBodyIsReportedByItsTaskNumber) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> texts;
  // Receives the report of a body that ended by an exception. Both tasks share it and may report
  // from different threads, hence the lock around the list.
  auto record = [&](const runtime::Abnormal& a) {
    std::lock_guard lock(mutex);
    texts.push_back(a.text);
    cv.notify_all();
  };
  // An exception derived from std::exception has a message to pass on. The int thrown below has
  // none, so its report ends after "panicked".
  const auto first = runtime::spawn([] { throw std::runtime_error("boom"); }, record);
  const auto second = runtime::spawn([] { throw 42; }, record);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return texts.size() == 2; }));
  // The two reports may arrive in either order, so they are looked up in a set by the task numbers
  // that spawn returned.
  std::set<std::string> got(texts.begin(), texts.end());
  EXPECT_TRUE(got.count("task " + std::to_string(first) + " panicked with message boom"));
  EXPECT_TRUE(got.count("task " + std::to_string(second) + " panicked"));
  // Only builds the text from the number; no task has to be started or cancelled for it.
  EXPECT_EQ(runtime::cancelled(3), "task 3 was cancelled");
}

// ---------------------------------------------------------------- replies

TEST(Replies, RecordsKeepEveryKeyInOrder) {
  // Values that are not set are written as null instead of being left out. The comparison is on
  // the whole text, so the order of the keys counts as well.
  main::SaveFrameResult nothing;
  EXPECT_EQ(strict_json::write_compact(main::to_json(nothing)), R"({"warning":null,"layout_ref":null})");

  // The fields are filled by position, so a change in their order in the struct has to be followed
  // here.
  main::StartRunResult refused{false, "Only 1.0 GB free where clips are made. This batch may need about 2.0 GB.", 0};
  EXPECT_EQ(strict_json::write_compact(main::to_json(refused)),
            R"({"started":false,"space":"Only 1.0 GB free where clips are made. This batch may need about 2.0 GB.","parts":0})");

  // Floating point fields keep their decimal point even at zero: 0.0, not 0.
  EXPECT_EQ(strict_json::write_compact(main::to_json(main::PreviewProgressView{})),
            R"({"running":false,"fraction":0.0,"step":"","elapsed":0.0})");

  // JSON has no form for NaN or infinity; both become null, so the reply stays valid JSON.
  main::PreviewProgressView odd{true, std::numeric_limits<double>::quiet_NaN(), "x",
                                std::numeric_limits<double>::infinity()};
  EXPECT_EQ(strict_json::write_compact(main::to_json(odd)),
            R"({"running":true,"fraction":null,"step":"x","elapsed":null})");

  // Quotes inside the path are escaped, and whole-number fields are written without a decimal
  // point.
  EXPECT_EQ(strict_json::write_compact(main::to_json(main::FrameProxyResult{"/p/a \"b\".mp4", 960, 540})),
            R"({"path":"/p/a \"b\".mp4","width":960,"height":540})");

  // A list without items is written as [], not null, so a reader can go through it without a
  // special case.
  main::ClipList empty;
  EXPECT_EQ(strict_json::write_compact(main::to_json(empty)), R"({"clips":[],"truncated":false})");
}

TEST(Replies, AutoFrameWritesCaptionPlacesInByteOrder) {
  // Sets only some of the fields, so the text below also fixes what the others start as: null for
  // the missing boxes and the scene, 0 for cam_height and block_y, 2 for caption_align.
  main::AutoFrameResult r;
  r.game = main::Box{0, 0, 1, 1};
  r.layout = "game_only";
  r.used_game = main::Box{0, 0.25, 1, 0.5};
  r.cam_panel = "fill_game";
  r.block_height = 1920;
  r.background = "blur";
  r.caption_margin = 420;
  // Given out of order on purpose: the reply must list auto, bottom, middle, top. Each pair
  // becomes an array of two numbers.
  r.caption_at = {{"top", {8, 300}}, {"bottom", {2, 420}}, {"middle", {5, 0}}, {"auto", {2, 420}}};
  EXPECT_EQ(strict_json::write_compact(main::to_json(r)),
            R"({"cam":null,"game":[0.0,0.0,1.0,1.0],"layout":"game_only","scene":null,"drawn_used":false,)"
            R"("used_cam":null,"used_game":[0.0,0.25,1.0,0.5],"cam_height":0,"cam_panel":"fill_game","block_y":0,)"
            R"("block_height":1920,"background":"blur","caption_align":2,"caption_margin":420,)"
            R"("caption_at":{"auto":[2,420],"bottom":[2,420],"middle":[5,0],"top":[8,300]}})");
}

// ---------------------------------------------------------------- open_path

class OpenPath : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time apart. Anything left
  // under that name is removed first, because creating a symlink or a pipe fails where one already
  // exists.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("open_path_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "folder");
    // The temporary stream closes at the end of the statement, so the file is written before a
    // test looks at it. One letter is no real video or picture, so the cases that open cannot
    // depend on the content.
    std::ofstream(dir_ / "clip.mp4") << "x";
    std::ofstream(dir_ / "still.JPG") << "x";
    std::ofstream(dir_ / "run.sh") << "#!/bin/sh\n";
    // A media name that leads to a script: the extension alone would let it through. The link
    // below leads to a media file and must open. The pipe has a media name too, but is not a
    // regular file.
    fs::create_symlink(dir_ / "run.sh", dir_ / "looks.mp4");
    fs::create_symlink(dir_ / "clip.mp4", dir_ / "link.mp4");
    ::mkfifo((dir_ / "pipe.mp4").c_str(), 0600);
  }
  // Symlinks are removed themselves, not followed.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OpenPath, OpensOnlyFoldersAndMediaFiles) {
  std::vector<fs::path> opened;
  main::Host host;
  // Stands in for the system's opener: it notes the path and starts no program. The empty string
  // reports success.
  host.open_path = [&](const fs::path& p) {
    opened.push_back(p);
    return std::string();
  };
  auto app = support::test_app(host);
  struct Case {
    // still.JPG shows that the case of the extension does not matter. A bare file name, an empty
    // path and a web address are refused although two of them end in .mp4.
    std::string path;
    bool opens;
  } cases[] = {
      {(dir_ / "folder").string(), true},     {(dir_ / "clip.mp4").string(), true},
      {(dir_ / "still.JPG").string(), true},  {(dir_ / "link.mp4").string(), true},
      {(dir_ / "run.sh").string(), false},    {(dir_ / "looks.mp4").string(), false},
      {(dir_ / "pipe.mp4").string(), false},  {(dir_ / "missing.mp4").string(), false},
      {"clip.mp4", false},                    {"", false},
      {"https://example.com/a.mp4", false},
  };
  for (const auto& c : cases) {
    opened.clear();
    // Building the arguments through the JSON library escapes whatever the temporary folder's path
    // contains.
    auto answer = support::invoke(app, "open_path", nlohmann::json{{"path", c.path}}.dump());
    // An opened path and a refused one get the same answer, ok with null, so only the recorded
    // list tells them apart.
    EXPECT_TRUE(answer.ok) << c.path;
    EXPECT_EQ(answer.json, "null") << c.path;
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.path;
    if (c.opens && !opened.empty()) {
      // The host gets the path as it was sent: link.mp4 arrives as link.mp4, not as the clip.mp4
      // it leads to.
      EXPECT_EQ(opened[0], fs::path(c.path));
    }
  }
}

// The system found nothing to open the file with: the page hears why, and
// where the file is, so it can be found by hand.
TEST_F(OpenPath, ASystemThatCannotOpenItAnswersWhyAndWhere) {
  main::Host host;
  // A text that is not empty counts as the reason why opening failed, and is built into the
  // answer.
  host.open_path = [&](const fs::path&) { return std::string("no program on this computer opens this kind of file"); };
  auto app = support::test_app(host);
  auto clip = support::invoke(app, "open_path", nlohmann::json{{"path", (dir_ / "clip.mp4").string()}}.dump());
  EXPECT_FALSE(clip.ok);
  // The reply is parsed first because it is a JSON string; the comparison is then on the plain
  // text. For a file the message gives the name, the reason and the folder that holds it.
  EXPECT_EQ(nlohmann::json::parse(clip.json),
            "Couldn't open “clip.mp4”: no program on this computer opens this kind of file. The file is in " +
                dir_.string() + ".");
  auto folder = support::invoke(app, "open_path", nlohmann::json{{"path", (dir_ / "folder").string()}}.dump());
  EXPECT_FALSE(folder.ok);
  // A folder's message already carries the full path, so it has no closing sentence about where to
  // find it.
  EXPECT_EQ(nlohmann::json::parse(folder.json), "Couldn't open the folder " + (dir_ / "folder").string() +
                                                    ": no program on this computer opens this kind of file.");
  // What may not be opened is still passed over without a word.
  auto refused = support::invoke(app, "open_path", nlohmann::json{{"path", (dir_ / "run.sh").string()}}.dump());
  // This host fails whatever it is handed, so an ok answer shows that the script was turned away
  // before the host was asked.
  EXPECT_TRUE(refused.ok);
  EXPECT_EQ(refused.json, "null");
}

}  // namespace
