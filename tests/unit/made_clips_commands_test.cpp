// The page's commands about made clips, through the real dispatcher.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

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

namespace {

// The most memory this process has held so far, in bytes.
uint64_t peak_memory() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace

// Work files that a full disk, a broken copy or a hostile hand leave behind.
// Each is measured before it is read, so a 1 GiB file (sparse here) costs
// neither the memory nor the time of reading it: only its own clip fails or
// drops out, and every other clip answers as before. Answer times and peak
// memory are printed by bench/hostile_input_bench.
TEST(MadeClipsCommands, OversizedAndOddWorkFilesFailOnlyTheirOwnClip) {
  Fixture f;
  const std::string transcript = support::read_file(f.root / "work/c/transcript.json");
  auto huge = [&](const std::string& relative) {
    fs::create_directories((f.root / relative).parent_path());
    const fs::path path = f.root / relative;
    std::ofstream(path).close();
    fs::resize_file(path, uint64_t(1) << 30);
  };
  // A made clip: its recording (outside the data root), its video, a
  // manifest and a transcript.
  support::Scratch recordings;
  auto made = [&](const std::string& slug, const std::string& extra) {
    const fs::path clip = recordings.write(slug + ".mp4", "x");
    const fs::path video = f.root.write("out/" + slug + "_9x16.mp4", "v");
    f.root.write("work/" + slug + "/manifest.json",
                 R"({"clip":)" + json_string(clip.string()) + R"(,"outputs":[)" + json_string(video.string()) +
                     R"(],"created":"2026-01-0)" + std::to_string(slug.size() % 9) +
                     R"(","media":{"size_bytes":1,"duration":7})" + extra + "}");
    f.root.write("work/" + slug + "/transcript.json", transcript);
  };
  made("c", "");
  made("bigmanifest", "");
  huge("work/bigmanifest/manifest.json");
  made("bigtranscript", "");
  huge("work/bigtranscript/transcript.json");
  made("bigedited", "");
  huge("work/bigedited/transcript_edited.json");
  made("bigprobe", "");
  huge("work/bigprobe/probe.json");
  made("dirmanifest", "");
  fs::remove(f.root / "work/dirmanifest/manifest.json");
  fs::create_directories(f.root / "work/dirmanifest/manifest.json");
  made("fifotranscript", "");
  fs::remove(f.root / "work/fifotranscript/transcript.json");
  ASSERT_EQ(::mkfifo((f.root / "work/fifotranscript/transcript.json").c_str(), 0600), 0);

  const uint64_t memory_before = peak_memory();
  const std::string too_large = "too large: 1073741824 bytes, expected at most 10485760";

  auto history = f.call("history", "{}");
  ASSERT_TRUE(history.ok) << history.json;
  for (const char* listed : {"c", "bigtranscript", "bigedited", "bigprobe", "fifotranscript"}) {
    EXPECT_NE(history.json.find(std::string(R"("slug":")") + listed + "\""), std::string::npos) << listed;
  }
  for (const char* left_out : {"bigmanifest", "dirmanifest"}) {
    EXPECT_EQ(history.json.find(std::string(R"("slug":")") + left_out + "\""), std::string::npos) << left_out;
  }

  auto listing = f.call("list_clips", nlohmann::json{{"folder", recordings.path().string()}}.dump());
  ASSERT_TRUE(listing.ok) << listing.json;
  const auto clips = nlohmann::json::parse(listing.json).at("clips");
  ASSERT_EQ(clips.size(), 7u) << listing.json;
  for (const auto& clip : clips) {
    const std::string slug = clip.at("slug");
    // A slug folder whose manifest cannot be read holds no record of the
    // clip: the clip is listed as new. An oversized probe record gives way
    // to the manifest's.
    const bool recorded = slug != "bigmanifest" && slug != "dirmanifest";
    EXPECT_EQ(clip.at("done"), recorded) << slug;
    EXPECT_EQ(clip.at("duration"), recorded ? 7.0 : 0.0) << slug;
  }

  struct Case {
    const char* command;
    const char* slug;
    std::string lines;  // save_captions only
    std::string error;  // "" when the command answers
  } cases[] = {
      {"get_captions", "c", "", ""},
      {"get_captions", "bigmanifest", "", ""},  // a manifest that cannot be read counts as empty
      {"get_captions", "bigtranscript", "", too_large},
      {"get_captions", "bigedited", "", too_large},  // the edited file wins even when it is broken
      {"get_captions", "fifotranscript", "", "the file could not be read"},
      {"get_captions", "dirmanifest", "", ""},
      {"save_captions", "bigtranscript", R"(["changed"])", too_large},
      {"save_captions", "bigedited", R"(["changed"])", too_large},
      {"save_captions", "c", R"(["changed"])", ""},
      {"regenerate", "bigmanifest", "", "unreadable manifest"},
  };
  for (const Case& c : cases) {
    std::string args = R"({"slug":")" + std::string(c.slug) + "\"";
    if (!c.lines.empty()) args += R"(,"lines":)" + c.lines;
    auto answer = f.call(c.command, args + "}");
    EXPECT_EQ(answer.ok, c.error.empty()) << c.command << " " << c.slug << ": " << answer.json;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.json, json_string(c.error)) << c.command << " " << c.slug;
    }
  }
  EXPECT_FALSE(fs::exists(f.root / "work/bigtranscript/transcript_edited.json"));
  EXPECT_EQ(fs::file_size(f.root / "work/bigedited/transcript_edited.json"), uint64_t(1) << 30);
  EXPECT_TRUE(fs::exists(f.root / "work/c/transcript_edited.json"));

  // Reading any of the big files whole would have taken a gigabyte.
  EXPECT_LT(peak_memory() - memory_before, uint64_t(200) << 20);
}
