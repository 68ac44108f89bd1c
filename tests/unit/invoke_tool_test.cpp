// quillmoor-invoke as a program: one command, a script of commands, and the
// start-up choice of the data root it shares with the real start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/strict_json.hpp"
#include "platform/linux/keeper/protocol.hpp"
#include "platform/process.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

class InvokeTool : public ::testing::Test {
 protected:
  struct Run {
    int code = -1;
    std::string out;
    std::string err;
  };

  // Runs the tool with a private HOME and XDG folders under the scratch folder.
  Run run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    process::Options options;
    options.program = std::string(QUILLMOOR_BUILD_DIR) + "/quillmoor-invoke";
    options.args = {"--config", (scratch_ / "config").string(), "--resources", (scratch_ / "resources").string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {{"HOME", scratch_.path().string()},
                   {"XDG_CONFIG_HOME", (scratch_ / "xdg-config").string()},
                   {"XDG_DATA_HOME", (scratch_ / "data").string()}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.time_limit = std::chrono::seconds(120);
    auto output = process::run(options);
    EXPECT_TRUE(output) << output.error();
    if (!output) return {};
    EXPECT_FALSE(output->exit.timed_out);
    return {output->exit.signalled ? -1 : output->exit.code, output->out, output->err};
  }

  support::Scratch scratch_;
};

TEST_F(InvokeTool, PrintsTheReplyOrTheFailure) {
  auto missing = run({"--root", (scratch_ / "root").string(), "Boot", "{}"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "\"Command Boot not found\"\n");

  // With the data folder in place, a call with a key missing answers the
  // dispatcher's own words.
  std::filesystem::create_directories(scratch_ / "root");
  auto revert = run({"--root", (scratch_ / "root").string(), "revert_captions", "{}"});
  EXPECT_EQ(revert.code, 1);
  EXPECT_EQ(revert.out,
            "\"invalid args `slug` for command `revert_captions`: command revert_captions missing required key "
            "slug\"\n");

  auto skip = run({"--root", (scratch_ / "root").string(), "skip_guide", R"({"name":"obs"})"});
  EXPECT_EQ(skip.code, 0);
  EXPECT_EQ(skip.out, "null\n");
}

TEST_F(InvokeTool, RunsAScriptInOneProcess) {
  auto script = scratch_.write("script.txt",
                               "# two guides, a pause, then the state as boot sees it\n"
                               "skip_guide {\"name\":\"obs\"}\n"
                               "skip_guide {\"name\":\"obs\"}\n"
                               "\n"
                               "wait 10\n"
                               "boot\n"
                               "nope {}\n");
  auto result = run({"--root", (scratch_ / "root").string(), "--script", script.string()});
  EXPECT_EQ(result.code, 1);  // the last command failed
  std::vector<ordered_json> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines[0].dump(), R"({"ok":true,"value":null})");
  EXPECT_EQ(lines[1].dump(), R"({"ok":true,"value":null})");
  EXPECT_EQ(lines[2]["value"]["settings"]["skipped_guides"].dump(), R"(["obs"])");
  EXPECT_EQ(lines[3].dump(), R"({"ok":false,"error":"Command nope not found"})");
}

TEST_F(InvokeTool, BootDoesNotWaitForAHangingGpuQuery) {
  // An nvidia-smi that never answers: boot still answers, as without a GPU.
  auto fake = scratch_.write("bin/nvidia-smi", "#!/bin/sh\nexec sleep 600\n");
  ::chmod(fake.c_str(), 0755);
  const char* path = std::getenv("PATH");
  auto result = run({"--root", (scratch_ / "root").string(), "boot", "{}"},
                    {{"PATH", (scratch_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_EQ(result.code, 0) << result.err;
  auto reply = ordered_json::parse(result.out);
  EXPECT_EQ(reply["setup"]["gpu"], "other");
  EXPECT_EQ(reply["geometry"].dump(), R"({"out_w":1080,"out_h":1920,"cam_fraction":0.4,"caption_style":{"side_margin":60,"safe_margin":20,"outline":7,"shadow":5,"pop_scale":112}})");
}

// The data root when none is given: what "location.json" names, else the
// default root, recorded only when it already holds the marker.
TEST_F(InvokeTool, ChoosesTheDataRootAsAStartDoes) {
  const fs::path location = scratch_ / "config" / "location.json";
  const fs::path default_root = scratch_ / "data" / "quillmoor";
  auto root_of = [&](const Run& r) { return ordered_json::parse(r.out)["setup"]["root"].get<std::string>(); };

  // Fresh: nothing written, the default root is used and not created.
  auto fresh = run({"boot", "{}"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(root_of(fresh), default_root.string());
  EXPECT_FALSE(fs::exists(location));
  EXPECT_FALSE(fs::exists(default_root));

  // A marker folder at the default root: recorded, and the shipped files are
  // refreshed into it.
  fs::create_directories(default_root / ".quillmoor-data");
  scratch_.write("resources/config/default.toml", "[render]\nwidth = 720\n");
  auto marked = run({"boot", "{}"});
  ASSERT_EQ(marked.code, 0) << marked.err;
  EXPECT_EQ(root_of(marked), default_root.string());
  EXPECT_TRUE(fs::exists(location));
  EXPECT_EQ(support::read_file(default_root / "config" / "default.toml"), "[render]\nwidth = 720\n");
  EXPECT_EQ(ordered_json::parse(marked.out)["geometry"]["out_w"], 720);

  // A recorded root that is gone stays the root; the record is left alone.
  const fs::path gone = scratch_ / "gone";
  scratch_.write("config/location.json", "{\n  \"root\": \"" + gone.string() + "\"\n}");
  const auto before = support::read_file(location);
  auto recorded = run({"boot", "{}"});
  EXPECT_EQ(root_of(recorded), gone.string());
  EXPECT_EQ(support::read_file(location), before);
  EXPECT_FALSE(fs::exists(gone));

  // A record that is not a location counts as none.
  scratch_.write("config/location.json", "[1, 2]");
  EXPECT_EQ(root_of(run({"boot", "{}"})), default_root.string());
}

// Without a home folder there is no safe default: no fallback into a folder
// that every user can write. A relative record is no record either.
TEST_F(InvokeTool, NoHomeFolderMeansNoDefaultRoot) {
  auto homeless = run({"boot", "{}"}, {{"HOME", ""}, {"XDG_DATA_HOME", ""}});
  EXPECT_EQ(homeless.code, 1) << homeless.out;
  EXPECT_NE(homeless.err.find("Neither HOME nor XDG_DATA_HOME names a home folder"), std::string::npos)
      << homeless.err;
  EXPECT_EQ(homeless.out, "");
  EXPECT_FALSE(fs::exists(scratch_ / "config" / "location.json"));

  scratch_.write("config/location.json", "{\"root\": \"relroot\"}");
  auto relative = run({"boot", "{}"});
  ASSERT_EQ(relative.code, 0) << relative.err;
  EXPECT_EQ(ordered_json::parse(relative.out)["setup"]["root"], (scratch_ / "data" / "quillmoor").string());
}

// A run's keeper killed together with the program that started it leaves its
// tree's record behind; a window-less start of the commands ends what it
// names, as a window start does.
TEST_F(InvokeTool, EndsWhatAKilledKeeperRecordedBeforeItRuns) {
  const fs::path runtime = scratch_ / "runtime";
  const fs::path trees = runtime / "quillmoor-trees";
  fs::create_directories(trees);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::permissions(trees, fs::perms::owner_all);

  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::setsid();
    ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(sleeper, 0);
  std::optional<keeper::Proc> left;
  for (int i = 0; i < 200 && !(left = keeper::proc_of(sleeper)); ++i) ::usleep(5000);
  ASSERT_TRUE(left);
  const pid_t dead_keeper = ::fork();
  if (dead_keeper == 0) ::_exit(0);
  ::waitpid(dead_keeper, nullptr, 0);
  const fs::path record = trees / "4242-0.tree";
  scratch_.write("runtime/quillmoor-trees/4242-0.tree",
                 keeper::record_line(keeper::Proc{dead_keeper, 0, 1, false}) + keeper::record_line(*left));

  fs::create_directories(scratch_ / "root");
  auto ran = run({"--root", (scratch_ / "root").string(), "out_dir", "{}"}, {{"XDG_RUNTIME_DIR", runtime.string()}});
  EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_FALSE(fs::exists(record));
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = ::waitpid(sleeper, nullptr, WNOHANG) == sleeper;
    if (!ended) ::usleep(10000);
  }
  EXPECT_TRUE(ended) << "the recorded process still runs";
  if (!ended) {
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
  }
}

}  // namespace
