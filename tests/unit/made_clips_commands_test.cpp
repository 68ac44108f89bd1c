// The page's commands about made clips, through the real dispatcher.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/main.hpp"
#include "app/state.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  support::Scratch root;
  support::Scratch config;
  std::shared_ptr<state::AppState> state =
      std::make_shared<state::AppState>(root.path(), root / "resources", config.path(), true);
  std::shared_ptr<main::App> app = support::test_app();

  Fixture() {
    app->manage(state);
    root.write("work/c/manifest.json", R"({"output":"/o/c.mp4"})");
    root.write("work/c/transcript.json",
               R"({"engine":"e","model":"m","device":"d","compute_type":"c","language":"en",
                   "language_probability":1,"duration":3,"segments":[{"id":0,"start":0,"end":1,"text":"hi",
                   "avg_logprob":0,"no_speech_prob":0,"words":[{"start":0,"end":1,"word":"hi","probability":0.2}]}]})");
  }

  void set_running(bool running) {
    std::lock_guard lock(state->jobs->mutex);
    state->jobs->running = running;
  }

  support::Answer call(const std::string& name, const std::string& args) {
    return support::invoke(app, name, args);
  }
};

using support::json_string;

const std::string kBusy = "Clips are being made right now. Try again once the run is done.";

}  // namespace

TEST(MadeClipsCommands, RunRefusalsComeFirstAndChangeNothing) {
  Fixture f;
  f.root.write("work/c/transcript_edited.json", support::read_file(f.root / "work/c/transcript.json"));
  auto source = f.root.write("rec/d.mp4", "x");
  f.root.write("work/d/manifest.json", R"({"clip":)" + json_string(source.string()) + "}");
  f.set_running(true);

  struct Case {
    const char* name;
    std::string args;
    std::string error;
  } cases[] = {
      {"delete_clip", R"({"slug":"c"})", "Clips are being made right now. Delete once the run is done."},
      {"delete_clip", R"({"slug":"../x"})", "Clips are being made right now. Delete once the run is done."},
      {"save_captions", R"({"slug":"c","lines":["changed"]})", kBusy},
      {"save_captions", R"({"slug":"a/b","lines":[]})", kBusy},
      {"revert_captions", R"({"slug":"c"})", kBusy},
      {"get_captions", R"({"slug":"../c"})", "bad clip id"},
      {"get_captions", R"({"slug":""})", "bad clip id"},
      // A remake looks the clip up first, so a bad one is named as such.
      {"regenerate", R"({"slug":"../d"})", "bad clip id"},
      {"regenerate", R"({"slug":"d/"})", "bad clip id"},
      {"regenerate", R"({"slug":"c"})", "the original clip has moved or been deleted"},
      {"regenerate", R"({"slug":"d"})", kBusy},
  };
  for (const Case& c : cases) {
    auto answer = f.call(c.name, c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.json, json_string(c.error)) << c.name << " " << c.args;
  }
  EXPECT_TRUE(fs::exists(f.root / "work/c/manifest.json"));
  EXPECT_TRUE(fs::exists(f.root / "work/c/transcript_edited.json"));

  // reading is allowed during a run
  auto view = f.call("get_captions", R"({"slug":"c"})");
  ASSERT_TRUE(view.ok) << view.json;
  EXPECT_EQ(view.json,
            R"({"lines":[{"start":0.0,"end":1.0,"text":"hi","low":true,"cut":false}],"body_offset":0.0,)"
            R"("trim_start":0.0,"video":"/o/c.mp4","edited":true})");
}

TEST(MadeClipsCommands, SaveRevertDeleteAndHistoryAfterTheRun) {
  Fixture f;
  f.root.write("out/c_9x16.mp4", "12345");
  EXPECT_EQ(f.call("save_captions", R"({"slug":"c","lines":[" hi "]})").json, "0");
  EXPECT_FALSE(fs::exists(f.root / "work/c/transcript_edited.json"));
  EXPECT_EQ(f.call("save_captions", R"({"slug":"c","lines":["hello you"]})").json, "1");
  EXPECT_TRUE(fs::exists(f.root / "work/c/transcript_edited.json"));
  EXPECT_EQ(f.call("revert_captions", R"({"slug":"c"})").json, "null");
  EXPECT_FALSE(fs::exists(f.root / "work/c/transcript_edited.json"));

  f.root.write("work/c/manifest.json", R"({"clip":"/r/A/c.mp4","outputs":[")" +
                                           (f.root / "out/c_9x16.mp4").string() + R"("]})");
  auto listed = f.call("history", "{}");
  ASSERT_TRUE(listed.ok);
  EXPECT_NE(listed.json.find(R"("name":"c.mp4")"), std::string::npos) << listed.json;

  const uint64_t work_size = fs::file_size(f.root / "work/c/manifest.json") +
                             fs::file_size(f.root / "work/c/transcript.json");
  auto deleted = f.call("delete_clip", R"({"slug":"c"})");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(deleted.json, std::to_string(5 + work_size));
  EXPECT_EQ(f.call("history", "null").json, "[]");
  EXPECT_EQ(f.call("delete_clip", R"({"slug":"c"})").json, json_string("that clip has not been made yet"));
}

TEST(MadeClipsCommands, OutDirIsTheRootsOutFolderWhateverTheConfiguration) {
  Fixture f;
  f.root.write("config/local.toml", "[paths]\nout = \"elsewhere\"\n");
  auto answer = f.call("out_dir", "{}");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, json_string((f.root / "out").string()));
}

TEST(MadeClipsCommands, ReadingEveryClipLeavesTheWindowsThreadFree) {
  // Listing and deleting made clips read every clip's work folder: they
  // answer from another thread, so the window never waits for a library.
  Fixture f;
  for (const char* name : {"history", "delete_clip"}) {
    std::promise<std::thread::id> answered_on;
    const bool handled = main::invoke_handler(f.app, name, R"({"slug":"c"})", [&](shell::Reply) {
      answered_on.set_value(std::this_thread::get_id());
    });
    ASSERT_TRUE(handled) << name;
    auto on = answered_on.get_future();
    ASSERT_EQ(on.wait_for(std::chrono::minutes(1)), std::future_status::ready) << name;
    EXPECT_NE(on.get(), std::this_thread::get_id()) << name;
  }
}
