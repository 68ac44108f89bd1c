// Engine preparation, run parts and the run start, with a fake engine
// program that records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/batch.hpp"
#include "app/jobs.hpp"
#include "app/main.hpp"
#include "app/state.hpp"
#include "platform/process.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data root, a resource folder and an app state in one scratch folder, new for each fixture. The
// order of the members matters: scratch comes first because the paths below are built from it, and
// the state is made in the constructor body, after its folders exist.
struct Fixture {
  support::Scratch scratch;
  fs::path root = scratch / "data";
  fs::path resources = scratch / "resources";
  fs::path args_file = scratch / "args.txt";
  std::shared_ptr<state::AppState> state;

  Fixture() {
    fs::create_directories(root / "config");
    fs::create_directories(resources);
    fs::create_directories(scratch / "cfg");
    state = std::make_shared<state::AppState>(root, resources, scratch / "cfg", false);
  }

  // A fake engine in the resource folder: prints its arguments one a line.
  void engine(const std::string& extra = "") {
    // The script appends, so the arguments of several runs pile up in one file unless a test
    // removes it. The extra commands come after the recording, so even an engine that then sleeps
    // has written its arguments.
    auto path = scratch.write("resources/bin/quillmoor",
                              "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> '" + args_file.string() + "'\n" +
                                  extra + "\n");
    ::chmod(path.c_str(), 0755);
  }

  // A clip with a work-folder record that gives its duration.
  std::string clip(const std::string& slug, double seconds) {
    // The file holds a single byte and no real video; the record is what supplies the duration for
    // the space estimate.
    auto path = scratch.write("rec/" + slug + ".mp4", "x");
    scratch.write("data/work/" + slug + "/probe.json",
                  R"({"source":")" + path.string() + R"(","duration":)" + std::to_string(seconds) + "}");
    return path.string();
  }

  // Waits (a minute at most) until the run's log holds `line`.
  void wait_logged(const std::string& line) {
    // 3000 turns of 20 ms make the minute. Running out of time is not reported here, so the
    // caller's later checks have to notice it.
    for (int i = 0; i < 3000; ++i) {
      auto lines = jobs::log_lines(*state->jobs);
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return;
      std::this_thread::sleep_for(20ms);
    }
  }

  // A timeout marks the test as failed but still returns the status, so the caller's own checks
  // run too.
  jobs::JobStatus wait_finished() {
    if (!jobs::wait_ended(*state->jobs, 120s)) ADD_FAILURE() << "run did not finish";
    return jobs::status(*state->jobs);
  }
};

// Counts in decimal gigabytes, 1 GB = 1e9 bytes, as the warning text does. The result is a reading
// even for 0, unlike the empty answer of unmeasured().
main::FreeSpace free_gb(double gb) {
  return [gb](const fs::path&) { return std::optional<uint64_t>(static_cast<uint64_t>(gb * 1e9)); };
}

// The volume could not be asked.
main::FreeSpace unmeasured() {
  return [](const fs::path&) { return std::optional<uint64_t>(); };
}

// ---------------------------------------------------------------- preparation

TEST(PrepareEngine, CandidatesInOrderAndMissingText) {
  // The candidates are added from the last choice to the first, so each new file has to win over
  // those already there: the debug build, then the release build, then the one in the resource
  // folder. An empty file is enough to be found.
  Fixture f;
  auto missing = main::prepare_engine(*f.state);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "quillmoor.exe not found; build it first");
  EXPECT_TRUE(fs::exists(f.root / "config" / "local.toml"));  // written before the lookup

  f.scratch.write("data/target/debug/quillmoor", "");
  auto debug = main::prepare_engine(*f.state);
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->program, f.root / "target" / "debug" / "quillmoor");

  f.scratch.write("data/target/release/quillmoor", "");
  EXPECT_EQ(main::prepare_engine(*f.state)->program, f.root / "target" / "release" / "quillmoor");
  f.engine();
  EXPECT_EQ(main::prepare_engine(*f.state)->program, f.resources / "bin" / "quillmoor");
}

TEST(PrepareEngine, UnchangedSettingsLeaveTheFileAlone) {
  Fixture f;
  f.engine();
  auto first = main::prepare_engine(*f.state);
  ASSERT_TRUE(first);
  auto local = f.root / "config" / "local.toml";
  EXPECT_EQ(first->config.path, local);
  // Age the file so a rewrite would show in its time.
  auto old = fs::file_time_type::clock::now() - 1h;
  // An hour back is far more than the resolution of file times, so a rewrite cannot go unnoticed.
  fs::last_write_time(local, old);
  ASSERT_TRUE(main::prepare_engine(*f.state));
  EXPECT_EQ(fs::last_write_time(local), old);
}

TEST(PrepareEngine, UnreadableLocalFileIsSetAsideAndTheRunGoesOn) {
  // Three ways to be unreadable as TOML: a table header that is not closed, a line break inside a
  // single-quoted string, and a byte that is not UTF-8. The set-aside copy must hold the same
  // bytes, and the new file must load.
  for (const std::string bad : {"[render\nbroken", "font = 'one\ntwo'\n", "x = \"\xff\"\n"}) {
    Fixture f;
    f.engine();
    f.scratch.write("data/config/local.toml", bad);
    auto clip = f.clip("a", 10);
    auto started = main::start_run(*f.state, {clip}, 1, std::nullopt, true, unmeasured());
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->started);
    f.wait_finished();
    EXPECT_EQ(support::read_file(f.root / "config" / "local.toml.bad"), bad);
    auto reloaded = config::Config::load(f.root);
    EXPECT_TRUE(reloaded) << reloaded.cause();
  }
}

TEST(PrepareEngine, ConfigurationThatDoesNotFitKeepsTheFile) {
  Fixture f;
  f.engine();
  // This is valid TOML with a value the schema does not accept. Unlike the unreadable files above,
  // it stops the preparation, and the user's text stays in place with no copy set aside.
  auto local = f.scratch.write("data/config/local.toml", "[render]\nwidth = -1\n");
  auto prepared = main::prepare_engine(*f.state);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "config/local.toml does not fit the config schema");
  EXPECT_EQ(support::read_file(local), "[render]\nwidth = -1\n");
  EXPECT_FALSE(fs::exists(f.root / "config" / "local.toml.bad"));
}

TEST(PrepareEngine, HandMadeLineBreaksSurviveAndReadBackEqual) {
  Fixture f;
  f.engine();
  // Line breaks arrive in several forms: as an escape in a plain string, as a real CR LF in a
  // multi-line string, in a literal block whose first line break TOML drops, and inside a quoted
  // key. The [mine] table is not part of the settings checked here, yet it has to survive the
  // rewrite.
  f.scratch.write("data/config/local.toml",
                  "[asr]\nhotwords = \"gg\\nwp\"\nlanguage = \"\"\"\nen\r\nfr\"\"\"\n"
                  "[mine]\nnote = '''\nline one\nline two'''\n\"odd\\nkey\" = 'x'\n");
  auto before = config::Config::load(f.root);
  ASSERT_TRUE(before) << before.cause();
  ASSERT_EQ(before->asr.hotwords, "gg\nwp");
  // A setting with both kinds of quote and a closing backslash, so the writer has to escape it for
  // the file to be read back.
  f.state->settings.captions.font = "O'Brien \"Sans\" \\";
  for (int i = 0; i < 2; ++i) {  // the second start reads what the first wrote
    auto prepared = main::prepare_engine(*f.state);
    ASSERT_TRUE(prepared) << prepared.error();
    auto after = config::Config::load(f.root);
    ASSERT_TRUE(after) << after.cause() << "\n" << support::read_file(f.root / "config" / "local.toml");
    EXPECT_EQ(after->asr, before->asr);
    EXPECT_EQ(after->captions.font, "O'Brien \"Sans\" \\");
    auto table = toml::parse_file((f.root / "config" / "local.toml").string());
    EXPECT_EQ(table["mine"]["note"].value<std::string>(), "line one\nline two");
    EXPECT_EQ(table["mine"]["odd\nkey"].value<std::string>(), "x");
  }
  EXPECT_FALSE(fs::exists(f.root / "config" / "local.toml.bad"));
}

// ---------------------------------------------------------------- parts

TEST(BuildRunParts, ArgumentsAndLabels) {
  std::vector<std::string> clips, slugs;
  for (int i = 0; i < 60; ++i) {
    clips.push_back("/r/c" + std::to_string(i) + ".mp4");
    slugs.push_back("c" + std::to_string(i));
  }
  // Ranges count from 0 and leave out their end, while labels count from 1 and include it: {50,
  // 60} becomes clips 51 to 60. Clips and slugs are cut by the same range, so the slugs stay in
  // step with their clips.
  auto parts = main::build_run_parts({{0, 50}, {50, 60}}, "/data", clips, 2, slugs, 60);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].label, "Clips 1\u201350 of 60");
  EXPECT_EQ(parts[1].label, "Clips 51\u201360 of 60");
  const auto& args = parts[1].args;
  // Three arguments before the clips, the ten clips of this part, then the two options with their
  // values.
  ASSERT_EQ(args.size(), 3u + 10u + 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"--root", "/data", "run", "/r/c50.mp4"}));
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--variants", "2", "--slugs", "c50,c51,c52,c53,c54,c55,c56,c57,c58,c59"}));

  EXPECT_EQ(main::build_run_parts({{0, 12}}, "/d", std::vector<std::string>(12, "/x.mp4"),
                                  1, std::vector<std::string>(12, "x"), 12)[0]
                .label,
            "12 clips");
  // A lone clip is labelled with its file name instead of a count. The checks below cover paths
  // without a plain last name: "/" stays as it is, and a closing slash is ignored.
  EXPECT_EQ(main::build_run_parts({{0, 1}}, "/d", {"/rec/match.mp4"}, 1, {"match"}, 1)[0].label, "match.mp4");
  EXPECT_EQ(main::clip_label("/"), "/");
  EXPECT_EQ(main::clip_label("rec/dir/"), "dir");
}

TEST(Space, EstimateAndWarning) {
  // The sizes are exact on purpose, so any change to the estimate shows here. Setting the last
  // argument lowers the second example by 6013360000 - 2053360000 = 3960000000 bytes.
  EXPECT_EQ(main::space_needed({60}, 1, false), 1336336000u);
  EXPECT_EQ(main::space_needed({600}, 2, false), 6013360000u);
  EXPECT_EQ(main::space_needed({600}, 2, true), 2053360000u);
  // A need too large for 64 bits ends at the maximum, because converting such a double directly
  // would be undefined.
  EXPECT_EQ(main::space_needed({1e300}, 1, false), UINT64_MAX);
  EXPECT_EQ(main::space_warning(1000000000, 1336336000),
            "Only 1.0 GB free where clips are made. This batch may need about 1.3 GB.");
}

// ---------------------------------------------------------------- start

TEST(StartRun, ShortOfSpaceThenForced) {
  Fixture f;
  f.engine();
  auto clip = f.clip("long", 60);
  // A 60 s clip needs 1336336000 bytes, more than the 1e9 on offer. Being short of space is an
  // answer and not an error: the result holds a value, with started false, no parts and the text
  // to show, so the caller can ask again with force.
  auto refused = main::start_run(*f.state, {clip}, 1, std::vector<std::string>{"long"}, false, free_gb(1));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->started);
  EXPECT_EQ(refused->parts, 0u);
  EXPECT_EQ(refused->space, "Only 1.0 GB free where clips are made. This batch may need about 1.3 GB.");
  EXPECT_FALSE(jobs::status(*f.state->jobs).running);
  EXPECT_FALSE(fs::exists(f.args_file));

  // A full volume is a reading, not a missing one: refused too.
  auto full = main::start_run(*f.state, {clip}, 1, std::vector<std::string>{"long"}, false, free_gb(0));
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->started);
  EXPECT_EQ(full->space, "Only 0.0 GB free where clips are made. This batch may need about 1.3 GB.");

  // Nothing measured: no refusal.
  auto not_measured = main::start_run(*f.state, {clip}, 1, std::vector<std::string>{"long"}, false, unmeasured());
  ASSERT_TRUE(not_measured);
  EXPECT_TRUE(not_measured->started);
  f.wait_finished();

  bool asked = false;
  // Would report a single free byte, but force skips the question altogether, which the flag
  // shows.
  auto forced = main::start_run(*f.state, {clip}, 1, std::vector<std::string>{"long"}, true,
                                [&](const fs::path&) {
                                  asked = true;
                                  return std::optional<uint64_t>(1);
                                });
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->started);
  EXPECT_EQ(forced->parts, 1u);
  EXPECT_FALSE(asked);
  auto s = f.wait_finished();
  EXPECT_EQ(s.failed, 0u);
}

TEST(StartRun, ZeroVariantsRunAsOneAndBadSlugsAreReplaced) {
  Fixture f;
  f.engine();
  auto a = f.clip("a", 10);
  auto b = f.clip("b", 10);
  // The slug with a capital and a space is replaced by "b", the name of its clip, while the valid
  // one is kept. The order matters, since slugs and clips are matched by position.
  auto started = main::start_run(*f.state, {a, b}, 0, std::vector<std::string>{"a", "Bad Slug"}, false, unmeasured());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->parts, 1u);
  auto s = f.wait_finished();
  EXPECT_EQ(s.failed, 0u);
  auto args = support::read_file(f.args_file);
  EXPECT_NE(args.find("--variants\n1\n--slugs\na,b\n"), std::string::npos) << args;
  EXPECT_EQ(jobs::log_lines(*f.state->jobs).front(), "-- 2 clips");
}

TEST(StartRun, PartialVideosOfAnEarlierRunAreGoneBeforeTheEngineStarts) {
  Fixture f;
  // The engine records what it finds in the output folder.
  f.engine("ls '" + (f.root / "out").string() + "' > '" + (f.scratch / "seen.txt").string() + "'");
  auto clip = f.clip("a", 10);
  f.scratch.write("data/out/a_9x16.part.mp4", "killed mid-render");
  f.scratch.write("data/out/other_v2_9x16.part.mp4", "an earlier run's");
  f.scratch.write("data/out/a_9x16.mp4", "made");
  f.scratch.write("data/work/a/manifest.json", R"({"outputs":[")" + (f.root / "out/a_9x16.mp4").string() + R"("]})");
  // Looking at the folder after the run could not tell when the partial files went; the engine's
  // own listing shows that they were gone before it started. Both are swept, this clip's and the
  // other one's.
  ASSERT_TRUE(main::start_run(*f.state, {clip}, 1, std::vector<std::string>{"a"}, false, unmeasured()));
  f.wait_finished();
  EXPECT_EQ(support::read_file(f.scratch / "seen.txt"), "a_9x16.mp4\n");
}

TEST(StartRun, RefusalsLeaveTheRunAlone) {
  Fixture f;
  // No engine exists yet either, so this text shows that the empty list is tested before the
  // engine lookup.
  auto none = main::start_run(*f.state, {}, 1, std::nullopt, false, unmeasured());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no clips to process");

  auto clip = f.clip("a", 10);
  auto missing = main::start_run(*f.state, {clip}, 1, std::nullopt, false, unmeasured());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "quillmoor.exe not found; build it first");

  // With exec the sleep takes the place of the shell, so there is a single process to stop. Its
  // "ready" line shows that the engine is really running before the stop is sent.
  f.engine("echo ready\nexec sleep 600");
  ASSERT_TRUE(main::start_run(*f.state, {clip}, 1, std::nullopt, false, unmeasured()));
  auto busy = main::start_run(*f.state, {clip}, 1, std::nullopt, false, unmeasured());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Clips are being made right now. Try again once the run is done.");
  f.wait_logged("ready");
  jobs::stop(*f.state->jobs);
  auto s = f.wait_finished();
  // A part that was stopped counts as done and not as failed.
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.done, 1u);
}

TEST(StartRun, ClipTextThatLooksLikeAnOptionIsNamedThroughItsFolder) {
  Fixture f;
  f.engine();
  auto started = main::start_run(*f.state, {"--root"}, 1, std::vector<std::string>{"x"}, false, unmeasured());
  ASSERT_TRUE(started);
  f.wait_finished();
  auto args = support::read_file(f.args_file);
  EXPECT_NE(args.find("run\n./--root\n--variants"), std::string::npos) << args;
}

}  // namespace

namespace {

TEST(RunGuard, RefusesDuringARunUnlessTheCallerAgreed) {
  Fixture f;
  auto app = std::make_shared<main::App>(main::Host{}, "0.2.0", "com.quillmoor.app");
  app->manage(f.state);
  EXPECT_FALSE(main::require_no_run(*app, false, "Sign out?"));
  {
    // Set by hand under the mutex in place of a real run; the lock ends with this block, before
    // the guard is called.
    std::lock_guard lock(f.state->jobs->mutex);
    f.state->jobs->running = true;
  }
  auto refused = main::require_no_run(*app, false, "Sign out and stop the clips?");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "Sign out and stop the clips?");
  EXPECT_EQ(refused->code, "job_running");
  EXPECT_FALSE(main::require_no_run(*app, true, "Sign out?"));
  EXPECT_FALSE(f.state->jobs->stop);  // the guard never stops the run
  // Taken once more to clear the flag before teardown. Locals are destroyed in reverse order, so
  // the lock is released while the state that owns the mutex still exists.
  std::lock_guard lock(f.state->jobs->mutex);
  f.state->jobs->running = false;
}

}  // namespace

namespace {

// ---------------------------------------------------------------- remake

// A made clip: its source recording and a manifest naming it.
void made_clip(Fixture& f, const std::string& slug, const std::string& outputs) {
  auto source = f.scratch.write("rec/" + slug + ".mp4", "x");
  f.scratch.write("data/work/" + slug + "/manifest.json",
                  R"({"clip":")" + source.string() + R"(")" + outputs + "}");
}

// Reads what the fake engine wrote, one argument a line, so it is meant for use after the run has
// ended. An argument with a line break would come back as two.
std::vector<std::string> recorded_args(const Fixture& f) {
  std::vector<std::string> args;
  std::istringstream in(support::read_file(f.args_file));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

TEST(Regenerate, OnePartFromTheSubtitleStageWithTheManifestsVariants) {
  // The variant count is the length of the outputs list, whatever its entries are, so null and 7
  // count as well. An empty list, or a manifest with the single "output" key, gives 1.
  struct Case {
    const char* outputs;
    const char* variants;
  } cases[] = {
      {R"(,"outputs":["/o/a.mp4","/o/b.mp4","/o/c.mp4"])", "3"},
      {R"(,"outputs":[null,"/o/a.mp4",7])", "3"},
      {R"(,"outputs":[])", "1"},
      {R"(,"output":"/o/a.mp4")", "1"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, because the engine appends to its arguments file.
    Fixture f;
    f.engine();
    made_clip(f, "match", c.outputs);
    auto started = main::regenerate(*f.state, "match");
    ASSERT_TRUE(started) << started.error();
    auto s = f.wait_finished();
    EXPECT_EQ(s.total, 1u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(jobs::log_lines(*f.state->jobs).front(), "-- match.mp4 (captions)");
    EXPECT_EQ(recorded_args(f),
              (std::vector<std::string>{"--root", f.root.string(), "run", (f.scratch / "rec/match.mp4").string(),
                                        "--from", "subtitle", "--variants", c.variants, "--slugs", "match"}))
        << c.outputs;
    EXPECT_TRUE(fs::exists(f.root / "config" / "local.toml"));
  }
}

TEST(Regenerate, TheClipIsLookedUpBeforeTheRunTest) {
  Fixture f;
  f.engine("echo ready\nexec sleep 600");
  made_clip(f, "gone", "");
  fs::remove(f.scratch / "rec/gone.mp4");
  made_clip(f, "busy", "");
  auto batch = f.clip("long", 10);
  // Keeps a run going through all the cases below. Force is set, so the real free space of the
  // machine cannot refuse it.
  ASSERT_TRUE(main::start_run(*f.state, {batch}, 1, std::nullopt, true));

  // In the order of the tests: the form of the id, the manifest, the source file, and last the
  // running batch. Just the final case passes the first three, so the others get their own text
  // although a run is going on.
  struct Case {
    const char* slug;
    const char* error;
  } cases[] = {
      {"../busy", "bad clip id"},
      {"", "bad clip id"},
      {"Busy", "bad clip id"},
      {"unmade", "that clip has not been made yet"},
      {"gone", "the original clip has moved or been deleted"},
      {"busy", "Clips are being made right now. Try again once the run is done."},
  };
  for (const Case& c : cases) {
    auto refused = main::regenerate(*f.state, c.slug);
    ASSERT_FALSE(refused) << c.slug;
    EXPECT_EQ(refused.error(), c.error) << c.slug;
  }
  EXPECT_EQ(jobs::status(*f.state->jobs).total, 1u);  // the batch goes on untouched
  f.wait_logged("ready");
  jobs::stop(*f.state->jobs);
  f.wait_finished();

  // Once the run has ended the same request starts its run of one part.
  fs::remove(f.args_file);
  // Replaces the sleeping engine with one that ends at once. The old arguments were removed above,
  // so the last line recorded belongs to the remake.
  f.engine();
  ASSERT_TRUE(main::regenerate(*f.state, "busy"));
  auto s = f.wait_finished();
  EXPECT_EQ(s.total, 1u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(recorded_args(f).back(), "busy");
}

TEST(Regenerate, MissingEngineAndOptionLikeSource) {
  Fixture f;
  made_clip(f, "a", "");
  auto missing = main::regenerate(*f.state, "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "quillmoor.exe not found; build it first");
  EXPECT_FALSE(jobs::status(*f.state->jobs).running);

  // A manifest naming a relative source that begins with "-": the engine
  // gets it through "./" so it is never read as an option.
  f.engine();
  // The relative source is looked up from the current folder, which belongs to the whole process,
  // so it is put back even when an assertion leaves the test early. The old folder is saved before
  // the constructor body changes it, and this object goes before the fixture and its scratch
  // folder.
  struct InFolder {
    fs::path old = fs::current_path();
    explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(old); }
  } in_rec(f.scratch / "rec");
  f.scratch.write("rec/--root", "x");
  f.scratch.write("data/work/b/manifest.json", R"({"clip":"--root"})");
  auto started = main::regenerate(*f.state, "b");
  ASSERT_TRUE(started) << started.error();
  f.wait_finished();
  auto args = recorded_args(f);
  // The source is the fourth argument, after "--root", its value and "run". The label checked
  // below keeps the plain name without "./".
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[3], "./--root");
  EXPECT_EQ(jobs::log_lines(*f.state->jobs).front(), "-- --root (captions)");
}


// Another process making clips from the same data folder holds the folder's
// run lock (here the flock tool does): no run or remake starts here and no
// partial video is swept until it lets go.
TEST(StartRun, TheDataFoldersRunLockHeldElsewhereRefusesRunsAndRemakes) {
  Fixture f;
  f.engine();
  auto clip = f.clip("a", 10);
  made_clip(f, "m", "");
  f.scratch.write("data/out/a_9x16.part.mp4", "being written");
  // The flock tool creates the lock file if needed and runs the command with the lock held, so its
  // first output proves that the lock is taken. The sleep ends by itself after a minute if the
  // test stops early.
  process::Options holder;
  holder.program = "flock";
  holder.args = {"-x", (f.root / "quillmoor-run.lock").string(), "-c", "echo held; exec sleep 60"};
  std::mutex mutex;
  std::condition_variable held;
  bool locked = false;
  auto other = process::start(holder, [&](std::string_view) {
    std::lock_guard lock(mutex);
    locked = true;
    held.notify_all();
  }, {});
  ASSERT_TRUE(other);
  {
    std::unique_lock lock(mutex);
    // The condition is tested before waiting, so output that came earlier is not missed.
    ASSERT_TRUE(held.wait_for(lock, 30s, [&] { return locked; }));
  }
  const std::string refusal =
      "Clips are being made from this data folder by another quillmoor window. Try again once that run is done.";
  // Force is set here and still does not get past the lock; it is about space alone.
  auto run = main::start_run(*f.state, {clip}, 1, std::vector<std::string>{"a"}, true, unmeasured());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), refusal);
  auto remake = main::regenerate(*f.state, "m");
  ASSERT_FALSE(remake);
  EXPECT_EQ(remake.error(), refusal);
  EXPECT_FALSE(jobs::status(*f.state->jobs).running);
  EXPECT_TRUE(fs::exists(f.root / "out/a_9x16.part.mp4"));
  EXPECT_FALSE(fs::exists(f.args_file));

  // The lock lasts as long as a process has the file open, and the sleep inherits it from flock.
  // So the whole tree is ended and waited for before the next start.
  other.value()->kill_tree();
  other.value()->wait();
  ASSERT_TRUE(main::start_run(*f.state, {clip}, 1, std::vector<std::string>{"a"}, true, unmeasured()));
  f.wait_finished();
  EXPECT_FALSE(fs::exists(f.root / "out/a_9x16.part.mp4"));
  EXPECT_TRUE(fs::exists(f.args_file));
}

}  // namespace
