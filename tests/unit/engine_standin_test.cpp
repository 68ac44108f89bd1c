// The engine program's stand-in on real clips: runs through the run start,
// captions from a transcript fixture, a remake from the edited transcript,
// failing slugs and a stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/history.hpp"
#include "app/jobs.hpp"
#include "app/main.hpp"
#include "app/state.hpp"
#include "engine/probe.hpp"
#include "engine/vision.hpp"
#include "platform/linux/keeper/protocol.hpp"
#include "platform/process.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/media.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// QUILLMOOR_BUILD_DIR is a compile-time macro, so these paths point into the build tree. SetUp
// hands the same folder to AppState, while everything the tests write goes to a scratch folder.
const fs::path kResources = fs::path(QUILLMOOR_BUILD_DIR) / "resources";
const fs::path kEngine = kResources / "bin" / "quillmoor";
// Clips made with a face need this photograph on the machine. If it is absent, ffmpeg fails on its
// third input and clip() records that as a test failure.
const fs::path kFacePhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// One segment of three words, with "WORDS" spoken from 0.9 to 1.3 s. The tests compare the frame
// at 1.0 s, which falls inside that word, and count "1 lines, 3 words" in the log, so a change to
// the times or the words must be carried into those checks.
const char* kWords = R"({"engine":"fixture","model":"none","device":"cpu","compute_type":"none","language":"en",
"language_probability":1,"duration":2,"segments":[{"id":0,"start":0.2,"end":1.8,"text":"BIG WORDS HERE",
"avg_logprob":0,"no_speech_prob":0,"words":[{"start":0.2,"end":0.9,"word":"BIG","probability":1},
{"start":0.9,"end":1.3,"word":"WORDS","probability":1},{"start":1.3,"end":1.8,"word":"HERE","probability":1}]}]})";

// Gives each test its own data folder and two ways to drive the engine: in the application's
// manner, through main::start_run and wait_finished(), or as a direct child through engine(). Both
// leave their results in root_/out and root_/work, where the tests look. GoogleTest builds a new
// fixture object per test, so files and fields do not carry over, but the shared environment
// belongs to the process, and tests that set it clear it again.
class EngineStandin : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so a build without the engine
  // gives one clear message. The data folder and its config are complete before AppState is built
  // on them.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kEngine)) << "the build installs the stand-in at " << kEngine;
    root_ = scratch_ / "data";
    fs::create_directories(root_ / "sidecars/vision");
    fs::copy_file(fs::path(QUILLMOOR_SOURCE_DIR) / "resources/sidecars/vision/analyze.py",
                  root_ / "sidecars/vision/analyze.py");
    // copy_file creates no parent folders, so the target folder of the models has to exist before
    // the loop below.
    fs::create_directories(root_ / "models/vision");
    for (const std::string_view model : {vision::kFaceModel, vision::kConfirmModel, vision::kTurnedModel}) {
      fs::copy_file(kResources / "models" / model, root_ / "models" / model);
    }
    // Since root_ is the scratch folder's "data", this is the data folder's own config. The face
    // finding test later overwrites the same file to swap the interpreter.
    scratch_.write("data/config/local.toml", "[asr]\npython = \"/usr/bin/python3\"\n");
    fs::create_directories(scratch_ / "cfg");
    state_ = std::make_shared<state::AppState>(root_, kResources, scratch_ / "cfg", false);
  }

  // Two seconds of a moving pattern with a tone; with `face`, a photograph
  // inset bottom right like a face camera.
  fs::path clip(const std::string& name, bool face, int seconds = 2) {
    // Recordings live in "rec", next to the data folder and not in it, so listings of root_/out
    // and root_/work hold only what the engine made.
    auto path = scratch_ / "rec" / name;
    fs::create_directories(path.parent_path());
    const std::string length = std::to_string(seconds);
    // The order of the inputs matters: the pattern is input 0, the tone input 1 and the
    // photograph, when there is one, input 2. The filter and the -map options below refer to these
    // numbers.
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=" + length,
                                     "-f", "lavfi", "-i", "sine=frequency=440:duration=" + length};
    if (face) {
      // The photograph is looped because a still image is a single frame; shortest=1 then ends the
      // overlay with the pattern, or it would run on without end. On the 640x360 picture the
      // 200x200 inset lands at x = 640-200-10 = 430 and y = 360-200-10 = 150.
      args.insert(args.end(), {"-loop", "1", "-i", kFacePhoto.string(), "-filter_complex",
                               "[2:v]scale=200:200[f];[0:v][f]overlay=W-w-10:H-h-10:shortest=1,format=yuv420p[v]",
                               "-map", "[v]", "-map", "1:a"});
    } else {
      args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-pix_fmt", "yuv420p"});
    }
    // ffmpeg applies options to the file that follows them, so the encoder settings come after all
    // the inputs and directly before the output path.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", path.string()});
    // An empty string is the helper's answer for success. The check is not fatal because
    // GoogleTest's ASSERT macros work only in functions that return void; the path is returned
    // either way.
    EXPECT_EQ(support::ffmpeg(args), "");
    return path;
  }

  // Runs the engine to its end without the job machinery. The exit code is left to the caller,
  // since several tests expect a failure; only a run that gave no result at all fails here. The
  // variables in `env` go into this run's options, so they need no clearing afterwards.
  process::Output engine(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    process::Options options;
    options.program = kEngine.string();
    options.args = std::move(args);
    options.env = std::move(env);
    auto run = process::run(options);
    EXPECT_TRUE(run);
    return run ? std::move(run).value() : process::Output{};
  }

  // One grey frame of a video at `seconds`, as raw bytes.
  std::string frame(const fs::path& video, double seconds) {
    // The counter gives each extracted frame a file of its own, so frames taken from the same
    // video before and after a remake do not meet under one name.
    auto out = scratch_ / ("frame" + std::to_string(frames_++) + ".gray");
    // With -ss before -i ffmpeg seeks in the input. Grey raw video is one byte per pixel without a
    // header, so a 1080x1920 frame is 2,073,600 bytes and two frames can be compared as plain
    // strings.
    EXPECT_EQ(support::ffmpeg({"-ss", std::to_string(seconds), "-i", video.string(), "-frames:v", "1", "-f",
                               "rawvideo", "-pix_fmt", "gray", out.string()}),
              "");
    return support::read_file(out);
  }

  std::string log_text() {
    std::string log;
    for (const auto& line : jobs::log_lines(*state_->jobs)) log += line + "\n";
    return log;
  }

  // Polls up to 30000 times with 20 ms between, so it gives up after ten minutes at the earliest.
  // A timeout is recorded as a failure and the latest status is still returned. When `fractions`
  // is given, it receives the progress seen at each poll.
  jobs::JobStatus wait_finished(std::vector<double>* fractions = nullptr) {
    for (int i = 0; i < 30000; ++i) {
      auto s = jobs::status(*state_->jobs);
      // Stored before the running check, so the fraction of the final status is among the values
      // too.
      if (fractions) fractions->push_back(s.fraction);
      if (!s.running) return s;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "run did not finish";
    return jobs::status(*state_->jobs);
  }

  support::Scratch scratch_;
  fs::path root_;
  std::shared_ptr<state::AppState> state_;
  int frames_ = 0;
};

TEST_F(EngineStandin, RunMakesVerticalClipsWithManifests) {
  auto facecam = clip("facecam.mp4", true);
  auto plain = clip("plain.mp4", false);
  // No slugs are given here, so they come from the file names: "facecam" and "plain" are what the
  // checks below look for.
  auto started = main::start_run(*state_, {facecam.string(), plain.string()}, 1, std::nullopt, true);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->started);
  std::vector<double> fractions;
  auto s = wait_finished(&fractions);
  std::string log;
  for (const auto& line : jobs::log_lines(*state_->jobs)) log += line + "\n";
  EXPECT_EQ(s.failed, 0u) << log;
  // Two clips went in but one is expected here: both are made in a single step of the job.
  EXPECT_EQ(s.done, 1u);

  // The checks in the loop would also pass for a bar that jumps from 0 straight to 1. This flag
  // demands at least one value strictly between the two.
  bool between = false;
  for (size_t i = 0; i < fractions.size(); ++i) {
    EXPECT_GE(fractions[i], 0.0);
    EXPECT_LE(fractions[i], 1.0);
    if (i > 0) {
      EXPECT_GE(fractions[i], fractions[i - 1]);
    }
    if (fractions[i] > 0.0 && fractions[i] < 1.0) between = true;
  }
  EXPECT_TRUE(between);

  for (const char* slug : {"facecam", "plain"}) {
    auto video = root_ / "out" / (std::string(slug) + "_9x16.mp4");
    auto media = probe::probe_media(video);
    ASSERT_TRUE(media) << slug << "\n" << log;
    EXPECT_EQ(media->width, 1080u);
    EXPECT_EQ(media->height, 1920u);
    EXPECT_EQ(media->audio.size(), 1u);
    // The partial name must be gone once the video stands under its final name.
    EXPECT_FALSE(fs::exists(root_ / "out" / (std::string(slug) + "_9x16.part.mp4")));
    auto source = history::clip_source(root_, slug);
    ASSERT_TRUE(source) << source.error();
    auto dir = *history::clip_dir(root_, slug);
    auto manifest = history::read_json(dir / "manifest.json");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(history::manifest_outputs(*manifest), std::vector<std::string>{video.string()});
    for (const char* name : {"probe.json", "transcript.json", "transcript_corrected.json", "edit.json"})
      EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  std::vector<std::string> listed;
  for (const auto& item : history::list(root_)) {
    listed.push_back(item.slug);
    EXPECT_EQ(item.outputs, std::vector<std::string>{(root_ / "out" / (item.slug + "_9x16.mp4")).string()});
  }
  // Sorted because the order of the history is not what this test is about.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"facecam", "plain"}));
}

// The page's road: a caption correction is saved, then the clip is made
// again from its subtitle stage; a revert and a second remake bring the
// engine's own words back.
TEST_F(EngineStandin, SavedCaptionsAreBurnedInByARemake) {
  auto talk = clip("talk.mp4", false);
  // The fixture is tied to its recording by name: the full file name, extension included, followed
  // by ".transcript.json", in the same folder.
  scratch_.write("rec/talk.mp4.transcript.json", kWords);
  auto started = main::start_run(*state_, {talk.string()}, 2, std::vector<std::string>{"talk"}, true);
  ASSERT_TRUE(started && started->started);
  auto made = wait_finished();
  ASSERT_EQ(made.failed, 0u) << log_text();

  // The first cut carries no number in its name; the second has "_v2" before the aspect ratio.
  const fs::path videos[] = {root_ / "out/talk_9x16.mp4", root_ / "out/talk_v2_9x16.mp4"};
  std::vector<std::string> before;
  // The inode tells whether a path now leads to another file. Together with the frames it
  // separates a video that was made again from one that was left alone.
  std::vector<ino_t> inodes;
  for (const auto& video : videos) {
    before.push_back(frame(video, 1.0));
    struct stat info {};
    ASSERT_EQ(::stat(video.c_str(), &info), 0) << video;
    inodes.push_back(info.st_ino);
  }
  // Kept to show below that saving a correction and remaking the clip leave the engine's own
  // transcript untouched. The revert depends on that, as it has to bring these words back.
  const std::string engine_words = support::read_file(root_ / "work/talk/transcript.json");

  auto app = support::test_app();
  // The commands get the fixture's own state, so wait_finished() and log_text() follow the job
  // that "regenerate" starts.
  app->manage(state_);
  auto saved = support::invoke(app, "save_captions", R"({"slug":"talk","lines":["tiny"]})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "1");
  auto remade = support::invoke(app, "regenerate", R"({"slug":"talk"})");
  ASSERT_TRUE(remade.ok) << remade.json;
  EXPECT_EQ(remade.json, "null");
  auto s = wait_finished();
  std::string log = log_text();
  EXPECT_EQ(s.total, 1u);
  EXPECT_EQ(s.failed, 0u) << log;
  // The remake's heading has to be the very first line, so the log of the run before it must not
  // stand in front.
  EXPECT_EQ(jobs::log_lines(*state_->jobs).front(), "-- talk.mp4 (captions)");
  // The edited transcript's one word, not the fixture's three.
  EXPECT_NE(log.find("captions: 1 lines, 1 words"), std::string::npos) << log;
  for (size_t i = 0; i < 2; ++i) {
    struct stat info {};
    ASSERT_EQ(::stat(videos[i].c_str(), &info), 0) << videos[i];
    EXPECT_NE(info.st_ino, inodes[i]) << videos[i] << " was not made again";
    EXPECT_NE(frame(videos[i], 1.0), before[i]) << videos[i];
  }
  EXPECT_EQ(support::read_file(root_ / "work/talk/transcript.json"), engine_words);
  // The remake keeps the clip's number of cuts: two were made, and no third appears.
  EXPECT_FALSE(fs::exists(root_ / "out/talk_v3_9x16.mp4"));

  auto reverted = support::invoke(app, "revert_captions", R"({"slug":"talk"})");
  ASSERT_TRUE(reverted.ok) << reverted.json;
  ASSERT_TRUE(support::invoke(app, "regenerate", R"({"slug":"talk"})").ok);
  s = wait_finished();
  log = log_text();
  EXPECT_EQ(s.failed, 0u) << log;
  EXPECT_NE(log.find("captions: 1 lines, 3 words"), std::string::npos) << log;
  // Byte equality holds only if the same source and the same words render to the same pixels, so
  // the render has to stay deterministic for this check.
  EXPECT_EQ(frame(videos[0], 1.0), before[0]);
}

// Both recordings come from the same pattern with the same settings, so their pictures are alike
// and a difference between the two results at 1 s comes from the captions. This test drives the
// engine directly, without the job layer.
TEST_F(EngineStandin, CaptionsFromTheFixtureAndFromTheEditedTranscript) {
  auto with_words = clip("talk.mp4", false);
  scratch_.write("rec/talk.mp4.transcript.json", kWords);
  auto silent = clip("quiet.mp4", false);
  auto run = engine({"--root", root_.string(), "run", with_words.string(), silent.string(), "--variants", "1",
                     "--slugs", "talk,quiet"});
  ASSERT_EQ(run.exit.code, 0) << run.out << run.err;
  auto talk = frame(root_ / "out/talk_9x16.mp4", 1.0);
  auto quiet = frame(root_ / "out/quiet_9x16.mp4", 1.0);
  // Checking the size first keeps an empty or cropped frame from passing the inequality below by
  // accident.
  ASSERT_EQ(talk.size(), 1080u * 1920u);
  EXPECT_NE(talk, quiet);  // the word at 1 s is burned in
  ASSERT_TRUE(history::load_transcript(root_ / "work/talk"));
  EXPECT_EQ(history::load_transcript(root_ / "work/talk")->transcript.segments.size(), 1u);

  // The user's corrections for the quiet clip: a remake burns them in.
  std::string edited = kWords;
  // Written straight into the clip's work folder, in the transcript's own format, without the
  // caption commands. The quiet clip had no fixture, so these words can reach its picture only
  // through this file.
  scratch_.write("data/work/quiet/transcript_edited.json", edited);
  run = engine({"--root", root_.string(), "run", silent.string(), "--from", "subtitle", "--variants", "1", "--slugs",
                "quiet"});
  ASSERT_EQ(run.exit.code, 0) << run.out << run.err;
  EXPECT_NE(frame(root_ / "out/quiet_9x16.mp4", 1.0), quiet);
}

TEST_F(EngineStandin, FailingSlugFailsThePartButTheOthersAreMade) {
  auto a = clip("a.mp4", false);
  auto b = clip("b.mp4", false);
  // The slug "a" is told to fail while "b" gets both of its cuts. The exit code still reports the
  // failure, so a caller has to look at the files to know which clips were made.
  auto run = engine({"--root", root_.string(), "run", a.string(), b.string(), "--variants", "2", "--slugs", "a,b"},
                    {{"QUILLMOOR_ENGINE_FAIL_SLUGS", "a"}});
  EXPECT_NE(run.exit.code, 0);
  EXPECT_FALSE(fs::exists(root_ / "out/a_9x16.mp4"));
  EXPECT_TRUE(fs::exists(root_ / "out/b_9x16.mp4"));
  EXPECT_TRUE(fs::exists(root_ / "out/b_v2_9x16.mp4"));
  EXPECT_TRUE(fs::exists(root_ / "work/b/edit_2.json"));
}

// A sidecar interpreter that runs nothing and exits 0 (a broken Python
// environment): the clip is not made with a centred picture as if its faces
// had been looked for; it fails and says why.
TEST_F(EngineStandin, FaceFindingThatFailsFailsTheClipAndSaysSo) {
  auto a = clip("a.mp4", true);
  const fs::path silent = scratch_.write("bin/python", "#!/bin/sh\nexit 0\n");
  // The kernel runs a script only if its execute bit is set; owner_all makes the mode 0700.
  fs::permissions(silent, fs::perms::owner_all);
  // Replaces the config from SetUp. AppState already exists by now, but this test starts the
  // engine as a new process with --root, and that process finds the new interpreter in the file.
  scratch_.write("data/config/local.toml", "[asr]\npython = \"" + silent.string() + "\"\n");
  auto run = engine({"--root", root_.string(), "run", a.string(), "--variants", "1", "--slugs", "a"});
  EXPECT_NE(run.exit.code, 0) << run.out;
  EXPECT_FALSE(fs::exists(root_ / "out/a_9x16.mp4"));
  EXPECT_NE((run.out + run.err).find("face finding failed"), std::string::npos) << run.out << run.err;
}

// Fewer variants, then the user's corrections and a fresh run: the history,
// the caption editor and the files agree after each run.
TEST_F(EngineStandin, ReRunsLeaveNothingStaleAndKeepTheCorrections) {
  auto talk = clip("talk.mp4", false);
  scratch_.write("rec/talk.mp4.transcript.json", kWords);
  // Makes the same clip under the same slug each time, so each call works on what the one before
  // it left. `extra` holds further options such as --from, and a failed run is recorded here for
  // all callers.
  auto make = [&](const std::string& variants, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--root", root_.string(), "run", talk.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--variants", variants, "--slugs", "talk"});
    auto run = engine(args);
    EXPECT_EQ(run.exit.code, 0) << run.out << run.err;
    return run;
  };
  make("3");
  ASSERT_TRUE(fs::exists(root_ / "out/talk_v3_9x16.mp4"));
  ASSERT_TRUE(fs::exists(root_ / "work/talk/edit_1.json"));
  // Going from three cuts to one must take the second and third videos away, as well as the
  // numbered edit files: a clip with several cuts has edit_1.json and onwards, one with a single
  // cut has edit.json.
  make("1");
  std::vector<std::string> outs, works;
  for (const auto& e : fs::directory_iterator(root_ / "out")) outs.push_back(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(root_ / "work/talk")) works.push_back(e.path().filename().string());
  // Compares the whole folder, so a leftover under any other name, partial files included, fails
  // the test as well.
  EXPECT_EQ(outs, std::vector<std::string>{"talk_9x16.mp4"});
  for (const char* stale : {"edit_1.json", "edit_2.json", "edit_3.json"}) {
    EXPECT_EQ(std::count(works.begin(), works.end(), stale), 0) << stale;
  }
  auto view = history::captions(root_, "talk");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->video, (root_ / "out/talk_9x16.mp4").string());

  // Corrected captions, then a fresh run (not a remake): it burns them too.
  ASSERT_EQ(*history::save_captions(root_, "talk", {"tiny"}), 1u);
  auto fresh = make("1");
  EXPECT_NE(fresh.out.find("captions: 1 lines, 1 words"), std::string::npos) << fresh.out;
  const std::string burned = frame(root_ / "out/talk_9x16.mp4", 1.0);
  // The fresh run and the remake from the subtitle stage must give the same picture at 1 s, which
  // shows that both took the corrected words.
  make("1", {"--from", "subtitle"});
  EXPECT_EQ(frame(root_ / "out/talk_9x16.mp4", 1.0), burned);
  auto items = history::list(root_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].edited);
  EXPECT_EQ(history::captions(root_, "talk")->lines[0].text, "tiny");
}

// Names whose slugs hold dots in a row go the whole road through the
// commands: made, listed, captions read and saved, remade and deleted.
TEST_F(EngineStandin, SlugsWithDotsInARowAreManagedThroughout) {
  auto best = clip("best..moment.mp4", false);
  // Only the last ".mp4" is the extension, so "wow...mp4" splits into the slug "wow.." and ".mp4".
  // A slug may thus hold or end in two dots without being a path to the parent folder.
  auto wow = clip("wow...mp4", false);
  scratch_.write("rec/best..moment.mp4.transcript.json", kWords);
  scratch_.write("rec/wow...mp4.transcript.json", kWords);
  auto started = main::start_run(*state_, {best.string(), wow.string()}, 1, std::nullopt, true);
  ASSERT_TRUE(started && started->started) << (started ? "" : started.error());
  ASSERT_EQ(wait_finished().failed, 0u) << log_text();

  auto app = support::test_app();
  app->manage(state_);
  std::vector<std::string> slugs;
  for (const auto& item : history::list(root_)) slugs.push_back(item.slug);
  std::sort(slugs.begin(), slugs.end());
  ASSERT_EQ(slugs, (std::vector<std::string>{"best..moment", "wow.."}));
  // Each slug goes the whole way, deletion included, before the next begins, so the second one
  // also has to survive the deletion of the first.
  for (const std::string& slug : slugs) {
    // The slug is pasted into the JSON text as it is. That works because these slugs hold no
    // quotes or backslashes; a name with either would need escaping.
    auto view = support::invoke(app, "get_captions", R"({"slug":")" + slug + R"("})");
    ASSERT_TRUE(view.ok) << slug << ": " << view.json;
    auto saved = support::invoke(app, "save_captions", R"({"slug":")" + slug + R"(","lines":["tiny"]})");
    ASSERT_TRUE(saved.ok) << slug << ": " << saved.json;
    EXPECT_EQ(saved.json, "1");
    auto remade = support::invoke(app, "regenerate", R"({"slug":")" + slug + R"("})");
    ASSERT_TRUE(remade.ok) << slug << ": " << remade.json;
    EXPECT_EQ(wait_finished().failed, 0u) << log_text();
    auto deleted = support::invoke(app, "delete_clip", R"({"slug":")" + slug + R"("})");
    ASSERT_TRUE(deleted.ok) << slug << ": " << deleted.json;
    EXPECT_FALSE(fs::exists(root_ / "work" / slug));
    EXPECT_FALSE(fs::exists(root_ / "out" / (slug + "_9x16.mp4")));
  }
  EXPECT_TRUE(history::list(root_).empty());
}

// Recordings with names as long as a file name may be (255 bytes, and 243
// bytes with two cuts) are made through a real run and listed.
TEST_F(EngineStandin, LongestNamesAreMadeWithTwoCutsAndListed) {
  // 251 letters and ".mp4" make 255 bytes, the longest name common Linux file systems take.
  // Appending "_v2_9x16.mp4" (12 bytes) to the 251 would give 263, so the outputs need a shorter
  // stem than the recording.
  auto longest = clip(std::string(251, 'L') + ".mp4", false);
  // With 239 letters the final name of the second cut fits, 239 + 12 = 251 bytes, but its partial
  // name does not: "_v2_9x16.part.mp4" is 17 bytes, which makes 256. This length catches a limit
  // worked out from the final name alone.
  auto two_cuts = clip(std::string(239, 'b') + ".mp4", false);
  auto started = main::start_run(*state_, {longest.string(), two_cuts.string()}, 2, std::nullopt, true);
  ASSERT_TRUE(started && started->started) << (started ? "" : started.error());
  ASSERT_EQ(wait_finished().failed, 0u) << log_text();

  auto items = history::list(root_);
  ASSERT_EQ(items.size(), 2u) << log_text();
  std::set<std::string> names;
  for (const auto& item : items) {
    names.insert(item.name);
    EXPECT_EQ(item.outputs.size(), 2u) << item.slug;
    for (const auto& output : item.outputs) EXPECT_LE(fs::path(output).filename().string().size(), 255u);
  }
  // The history has to show the recordings' full names, even where the output files carry
  // shortened ones.
  EXPECT_EQ(names, (std::set<std::string>{longest.filename().string(), two_cuts.filename().string()}));
  // Nothing half-made is left in the output folder.
  size_t videos = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "out")) {
    EXPECT_EQ(entry.path().string().find(".part."), std::string::npos) << entry.path();
    ++videos;
  }
  // Two recordings with two cuts each.
  EXPECT_EQ(videos, 4u);
}

// A clip whose second cut cannot be written leaves no video of the run
// behind: the first cut goes too, and the clip is not listed.
TEST_F(EngineStandin, AFailedCutRemovesEveryVideoItBegan) {
  auto a = clip("cut.mp4", false);
  // A directory on the partial file's path blocks the second cut and leaves the first free to
  // render, so the failure comes after one cut has already been made.
  fs::create_directories(root_ / "out" / "cut_v2_9x16.part.mp4");  // ffmpeg cannot write here
  auto run = engine({"--root", root_.string(), "run", a.string(), "--variants", "2", "--slugs", "cut"});
  EXPECT_NE(run.exit.code, 0) << run.out;
  EXPECT_FALSE(fs::exists(root_ / "out" / "cut_9x16.mp4"));
  EXPECT_FALSE(fs::exists(root_ / "out" / "cut_9x16.part.mp4"));
  EXPECT_TRUE(history::list(root_).empty());
}

// The bar moves while ffmpeg renders: the stand-in passes on ffmpeg's own
// progress instead of one jump per render.
TEST_F(EngineStandin, ProgressMovesThroughEachRender) {
  auto path = scratch_ / "rec" / "long.mp4";
  fs::create_directories(path.parent_path());
  // Twenty seconds of video keep each render going long enough for ffmpeg to report its progress
  // several times.
  ASSERT_EQ(support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=20", "-f", "lavfi", "-i",
                             "sine=duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                             "-pix_fmt", "yuv420p", path.string()}),
            "");
  auto run = engine({"--root", root_.string(), "run", path.string(), "--variants", "2", "--slugs", "long"},
                    {{"QUILLMOOR_PROGRESS", "1"}});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  std::map<std::string, std::vector<double>> by_step;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("@progress ")) continue;
    auto tab = line.find('\t');
    // "@progress " is 10 characters long, and the number runs from there to the tab. In a line
    // such as "@progress 0.42", tab, "Rendering variant 1", the tab is at 14, so substr(10, 4)
    // gives "0.42" and the step's name starts at 15.
    by_step[line.substr(tab + 1)].push_back(std::stod(line.substr(10, tab - 10)));
  }
  for (const char* step : {"Rendering variant 1", "Rendering variant 2"}) {
    // A step that was not reported gets an empty list from operator[], and so fails the count
    // below instead of throwing.
    const auto& values = by_step[step];
    // Distinct values are counted, so repeats of one number do not pass for movement. A bar with
    // only a start and an end would give two.
    EXPECT_GE(std::set<double>(values.begin(), values.end()).size(), 4u) << step << "\n" << run.out;
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << step;
  }
}

TEST_F(EngineStandin, ADetachedChildEndsWithAFinishedPart) {
  auto a = clip("quick.mp4", false);
  auto detached = scratch_ / "setsid.pid";
  // The engine is started by the application code here, not by engine(), so the switch travels
  // through the environment shared with child processes. It is cleared once the pid file exists,
  // because by then the engine has taken it and later runs must not.
  process::set_shared_env("QUILLMOOR_ENGINE_SETSID_CHILD", detached.string());
  auto started = main::start_run(*state_, {a.string()}, 1, std::nullopt, true);
  ASSERT_TRUE(started && started->started);
  for (int i = 0; i < 3000 && !fs::exists(detached); ++i) std::this_thread::sleep_for(20ms);
  process::clear_shared_env("QUILLMOOR_ENGINE_SETSID_CHILD");
  // The run is left to end by itself, without a stop: a normal end, too, has to take the detached
  // child with it.
  auto s = wait_finished();
  EXPECT_EQ(s.failed, 0u) << log_text();
  const pid_t pid = std::stoi(support::read_file(detached));
  // 250 polls of 20 ms give the child the five seconds named in the message below.
  for (int i = 0; i < 250 && support::process_alive(pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(support::process_alive(pid)) << "still running 5 s after its part ended";
  ::kill(pid, SIGKILL);
}

TEST_F(EngineStandin, UsageErrorsExitWithTwo) {
  // In turn: no arguments, no slugs, a slug that climbs out of its folder, two clips with one
  // slug, a count that is not a number, and an unknown stage for --from. The clip paths need not
  // exist, because the arguments are judged first.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--root", root_.string(), "run", "/x.mp4", "--variants", "1"},
      {"--root", root_.string(), "run", "/x.mp4", "--variants", "1", "--slugs", "../up"},
      {"--root", root_.string(), "run", "/x.mp4", "/y.mp4", "--variants", "1", "--slugs", "x"},
      {"--root", root_.string(), "run", "/x.mp4", "--variants", "two", "--slugs", "x"},
      {"--root", root_.string(), "run", "/x.mp4", "--from", "audio", "--variants", "1", "--slugs", "x"},
  };
  for (const auto& args : cases) {
    auto run = engine(args);
    EXPECT_EQ(run.exit.code, 2) << run.err;
    EXPECT_NE(run.err.find("usage:"), std::string::npos);
  }
  EXPECT_NE(engine({"--help"}).out.find("QUILLMOOR_ENGINE_FAIL_SLUGS"), std::string::npos);
}

TEST_F(EngineStandin, NothingOfTheEngineSurvivesAStop) {
  auto a = clip("slow.mp4", false);
  auto left = scratch_ / "left.pid";
  auto detached = scratch_ / "setsid.pid";
  // The delay stretches the run, so the stop arrives while the engine is still at work.
  process::set_shared_env("QUILLMOOR_ENGINE_STAGE_DELAY_MS", "1500");
  process::set_shared_env("QUILLMOOR_ENGINE_LEAVE_CHILD", left.string());
  process::set_shared_env("QUILLMOOR_ENGINE_SETSID_CHILD", detached.string());
  auto started = main::start_run(*state_, {a.string()}, 1, std::nullopt, true);
  ASSERT_TRUE(started && started->started);

  pid_t engine_pid = 0;
  // Waits up to a minute for three things: the engine's pid and the pid files of both children.
  // Stopping earlier could end the engine before the children exist, and the test would then prove
  // nothing.
  for (int i = 0; i < 3000 && (engine_pid == 0 || !fs::exists(left) || !fs::exists(detached)); ++i) {
    {
      // The job's own thread changes `child`, so it is read under the mutex. The inner block
      // releases the lock before the sleep; holding it would keep the run from going on.
      std::lock_guard lock(state_->jobs->mutex);
      if (state_->jobs->child) engine_pid = static_cast<pid_t>(state_->jobs->child->pid);
    }
    std::this_thread::sleep_for(20ms);
  }
  // The engine has started: it took the switches with its environment.
  process::clear_shared_env("QUILLMOOR_ENGINE_STAGE_DELAY_MS");
  process::clear_shared_env("QUILLMOOR_ENGINE_LEAVE_CHILD");
  process::clear_shared_env("QUILLMOOR_ENGINE_SETSID_CHILD");
  ASSERT_NE(engine_pid, 0);
  ASSERT_TRUE(fs::exists(detached));
  jobs::stop(*state_->jobs);
  auto s = wait_finished();
  // A stop the user asked for does not count as a failed run, unlike the killed keeper in the test
  // after this one.
  EXPECT_EQ(s.failed, 0u);
  EXPECT_FALSE(support::process_alive(engine_pid));
  auto left_pid = std::stoi(support::read_file(left));
  for (int i = 0; i < 3000 && support::process_alive(left_pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(support::process_alive(left_pid));
  // A child in a session of its own is still the engine's descendant when
  // the stop comes, so it ends with the tree.
  auto text = support::read_file(detached);
  ASSERT_FALSE(text.empty());
  pid_t detached_pid = std::stoi(text);
  for (int i = 0; i < 3000 && support::process_alive(detached_pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(support::process_alive(detached_pid));
  // Reached with a living process only when the check above has failed; it keeps that process from
  // outliving the tests.
  if (support::process_alive(detached_pid)) ::kill(detached_pid, SIGKILL);
}

// The hardest descendant to end (its own session, its parent gone, deaf to
// SIGTERM) outlives neither its part nor a keeper killed mid-run; and no
// child that already ended waits as a zombie while the run goes on (the
// sleep inhibitor ends at once without a session bus).
TEST_F(EngineStandin, AnOrphanOfTheEngineEndsWhenItsKeeperIsKilledMidRun) {
  auto a = clip("orphan.mp4", false);
  auto orphan = scratch_ / "orphan.pid";
  process::set_shared_env("QUILLMOOR_ENGINE_STAGE_DELAY_MS", "1500");
  process::set_shared_env("QUILLMOOR_ENGINE_ORPHAN_CHILD", orphan.string());
  auto started = main::start_run(*state_, {a.string()}, 1, std::nullopt, true);
  ASSERT_TRUE(started && started->started);
  pid_t engine_pid = 0;
  // The newline marks the pid as completely written. Without it, a read in the middle of the write
  // could turn 1234 into 12 and aim the checks at an unrelated process.
  for (int i = 0; i < 3000 && (engine_pid == 0 || support::read_file(orphan).find('\n') == std::string::npos); ++i) {
    {
      std::lock_guard lock(state_->jobs->mutex);
      if (state_->jobs->child) engine_pid = static_cast<pid_t>(state_->jobs->child->pid);
    }
    std::this_thread::sleep_for(20ms);
  }
  process::clear_shared_env("QUILLMOOR_ENGINE_STAGE_DELAY_MS");
  process::clear_shared_env("QUILLMOOR_ENGINE_ORPHAN_CHILD");
  ASSERT_NE(engine_pid, 0);
  const std::string text = support::read_file(orphan);
  ASSERT_FALSE(text.empty());
  const pid_t orphan_pid = std::stoi(text);
  // Leaves children that ended at the start of the run a moment to be reaped before zombies are
  // counted.
  std::this_thread::sleep_for(300ms);

  size_t zombies = 0;
  for (const keeper::Proc& proc : keeper::children_of(::getpid())) zombies += proc.zombie ? 1 : 0;
  EXPECT_EQ(zombies, 0u) << "children of the application left unreaped during the run";

  // The parent has to be looked up while the keeper lives: once it is dead the engine belongs to
  // another parent, and the keeper could no longer be found this way.
  auto engine = keeper::proc_of(engine_pid);
  ASSERT_TRUE(engine);
  // Without this check, an orphan that had ended for some other reason would make the test pass.
  ASSERT_TRUE(support::process_alive(orphan_pid));
  ::kill(engine->parent, SIGKILL);  // the engine's keeper
  auto s = wait_finished();
  EXPECT_EQ(s.failed, 1u) << log_text();
  for (int i = 0; i < 250 && support::process_alive(orphan_pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(support::process_alive(orphan_pid)) << "an orphan of the part outlived its keeper";
  EXPECT_FALSE(support::process_alive(engine_pid));
  if (support::process_alive(orphan_pid)) ::kill(orphan_pid, SIGKILL);
}


// ---------------------------------------------------------------- made clips survive failures

ino_t inode_of(const fs::path& path) {
  // lstat looks at the entry itself and does not follow a link. 0 stands for "no such file", which
  // lets callers wait for a file to appear by comparing with 0.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The names in the output folder that begin with `prefix`, sorted (hidden
// entries included: the folder holds nothing else of a clip after a run).
std::vector<std::string> out_names(const fs::path& out, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw, so a missing output folder gives an empty list. That
  // matters for first runs that left nothing behind.
  for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) || name.starts_with(".")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Generous: under a full machine one clip of the stand-in takes minutes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 300s) {
  // Asks before the first sleep, so a condition that already holds costs no time. The steady clock
  // keeps the limit independent of changes to the system time. The short 5 ms pause lets callers
  // act on brief states, such as the gap between two cuts.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The process below `top` whose command line holds `needle`; 0 when none.
pid_t process_with_argument(pid_t top, const std::string& needle) {
  for (pid_t pid : process::descendants(top)) {
    std::string cmdline = support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // In /proc the arguments are separated by NUL bytes. As spaces they form one readable line,
    // and a needle may span several arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) return pid;
  }
  return 0;
}

// Adds failures on cue to the fixture. A test makes a clip with made_with_two_cuts(), keeps the
// inodes, then calls run_failing() with an action that waits for a certain moment and kills a
// process. Equal inodes afterwards mean that the very same files are in place, which equal
// contents could not show, since a second render gives the same picture.
class MadeClipsSurvive : public EngineStandin {
 protected:
  pid_t engine_pid() {
    // Read under the job's mutex, as the run changes `child` from its own thread. 0 means that no
    // child is running at the moment.
    std::lock_guard lock(state_->jobs->mutex);
    return state_->jobs->child ? static_cast<pid_t>(state_->jobs->child->pid) : 0;
  }

  // Makes the clip with two cuts; answers the cuts' inodes.
  std::pair<ino_t, ino_t> made_with_two_cuts(const std::string& slug) {
    auto source = clip(slug + ".mp4", false, 1);
    auto started = main::start_run(*state_, {source.string()}, 2, std::vector<std::string>{slug}, true);
    EXPECT_TRUE(started && started->started);
    EXPECT_EQ(wait_finished().failed, 0u) << log_text();
    return {inode_of(out() / (slug + "_9x16.mp4")), inode_of(out() / (slug + "_v2_9x16.mp4"))};
  }

  // Makes the clip (again) with two cuts and `fail` as the run goes.
  jobs::JobStatus run_failing(const std::string& slug, const std::function<void()>& fail, bool slow = false) {
    // Set before the start and cleared as soon as the child exists: a process receives its
    // environment when it is created, so clearing it then does not shorten the delay of this run.
    if (slow) process::set_shared_env("QUILLMOOR_ENGINE_STAGE_DELAY_MS", "1500");
    // The recording is not made here; the caller must have made it under this slug before.
    auto started = main::start_run(*state_, {(scratch_ / "rec" / (slug + ".mp4")).string()}, 2,
                                   std::vector<std::string>{slug}, true);
    EXPECT_TRUE(started && started->started);
    EXPECT_TRUE(wait_for([&] { return engine_pid() != 0; }));
    process::clear_shared_env("QUILLMOOR_ENGINE_STAGE_DELAY_MS");
    // Runs on the test's own thread once the engine has a pid, so the action can look for the
    // engine and its children at once.
    fail();
    return wait_finished();
  }

  // Kills the engine once its first cut of `slug` is in place and differs
  // from `earlier` (the inode of the cut an earlier run made, or 0).
  std::function<void()> kill_between_cuts(const std::string& slug, ino_t earlier) {
    // Captures the slug and the inode by value, because the function runs after
    // kill_between_cuts() has returned and its arguments are gone.
    return [=, this] {
      const fs::path cut = out() / (slug + "_9x16.mp4");
      // On a re-run the old cut is there from the start, so existence alone says nothing; only
      // another inode shows that the new cut has taken its place. Callers pair this with the slow
      // run, whose delay leaves time for the kill before the second cut.
      ASSERT_TRUE(wait_for([&] { return inode_of(cut) != 0 && inode_of(cut) != earlier; })) << log_text();
      ::kill(engine_pid(), SIGKILL);
    };
  }

  // Kills the process `victim(pid)` names while ffmpeg writes the second cut.
  std::function<void()> kill_while_cut_2_renders(const std::string& slug, bool engine_itself) {
    // The partial file's name on a command line below the engine identifies the ffmpeg that writes
    // cut 2. `engine_itself` decides whether that ffmpeg dies or the engine above it.
    return [=, this] {
      pid_t ffmpeg = 0;
      // The assignment inside the condition is intended: the pid is kept for the kill, and a pid
      // of 0 counts as "not yet".
      ASSERT_TRUE(wait_for([&] { return (ffmpeg = process_with_argument(engine_pid(), slug + "_v2_9x16.part.mp4")); }))
          << log_text();
      ::kill(engine_itself ? engine_pid() : ffmpeg, SIGKILL);
    };
  }

  fs::path out() const { return root_ / "out"; }
};

// A re-run whose second cut fails, however it fails, leaves both earlier
// cuts whole, in place and listed: the clip is as it was. One case per test,
// so each has the whole time limit of a test on a full machine.
struct FailedCut {
  // Picks the kind of failure in the test body and also becomes the last part of the test's name,
  // so it must be unique and hold only characters GoogleTest allows there.
  std::string slug;
  std::string how;
};

// The second base gives TEST_P its GetParam(); the first brings the fixture with the failing runs.
class AFailedReRun : public MadeClipsSurvive, public ::testing::WithParamInterface<FailedCut> {};

TEST_P(AFailedReRun, LeavesTheClipAsItWas) {
  const FailedCut& c = GetParam();
  SCOPED_TRACE(c.how);
  auto [first, second] = made_with_two_cuts(c.slug);
  const fs::path work = root_ / "work" / c.slug;
  // The manifest and the edit file are kept as text, because the failed run may not change them
  // either: the clip's records have to go on matching the videos that stayed.
  const std::string manifest = support::read_file(work / "manifest.json");
  const std::string edit = support::read_file(work / "edit_1.json");
  // Does nothing by default, which is right for "unwritable": there the directory made below
  // causes the failure without further help.
  std::function<void()> fail = [] {};
  if (c.slug == "unwritable") fs::create_directories(out() / (c.slug + "_v2_9x16.part.mp4"));
  if (c.slug == "ffkilled") fail = kill_while_cut_2_renders(c.slug, false);
  if (c.slug == "between") fail = kill_between_cuts(c.slug, first);
  // Only "between" needs the stage delay, to hold the moment between the two cuts open. The other
  // cases fail while cut 2 is being written.
  auto s = run_failing(c.slug, fail, c.slug == "between");
  EXPECT_EQ(s.failed, 1u) << log_text();
  // Clears away the directory that blocked the cut, so the listing below holds the clip's videos
  // alone. Where the path does not exist, remove just returns false.
  fs::remove(out() / (c.slug + "_v2_9x16.part.mp4"));

  EXPECT_EQ(inode_of(out() / (c.slug + "_9x16.mp4")), first);
  EXPECT_EQ(inode_of(out() / (c.slug + "_v2_9x16.mp4")), second);
  EXPECT_EQ(out_names(out(), c.slug), (std::vector<std::string>{c.slug + "_9x16.mp4", c.slug + "_v2_9x16.mp4"}));
  EXPECT_EQ(support::read_file(work / "manifest.json"), manifest);
  EXPECT_EQ(support::read_file(work / "edit_1.json"), edit);
  auto items = history::list(root_);
  auto item = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.slug == c.slug; });
  ASSERT_NE(item, items.end());
  EXPECT_EQ(item->outputs.size(), 2u);
}

// The last argument names each case by its slug, so a single one can be run as
// Cut2/AFailedReRun.LeavesTheClipAsItWas/ffkilled.
INSTANTIATE_TEST_SUITE_P(Cut2, AFailedReRun,
                         ::testing::Values(FailedCut{"unwritable", "cut 2 cannot be written (ffmpeg exits 1)"},
                                           FailedCut{"ffkilled", "ffmpeg killed while it writes cut 2"},
                                           FailedCut{"between", "the engine killed between the cuts"}),
                         [](const ::testing::TestParamInfo<FailedCut>& info) { return info.param.slug; });

// A first run killed part way leaves no video of the clip behind: what
// cannot be listed is not kept.
TEST_F(MadeClipsSurvive, AKilledFirstRunLeavesNoVideo) {
  for (bool between : {true, false}) {
    const std::string slug = between ? "fresh" : "halfway";
    SCOPED_TRACE(slug);
    clip(slug + ".mp4", false, 1);
    // There is no earlier cut, so 0 is passed and the first inode that appears triggers the kill.
    // The other round kills the engine itself while ffmpeg is at the second cut.
    auto s = run_failing(slug, between ? kill_between_cuts(slug, 0) : kill_while_cut_2_renders(slug, true), between);
    EXPECT_EQ(s.failed, 1u) << log_text();
    EXPECT_EQ(out_names(out(), slug), std::vector<std::string>{});
    // Deleting has to fail, since the killed run left no clip that the history knows.
    EXPECT_FALSE(history::delete_clip(root_, slug).ok());
  }
}

// quillmoor-invoke as a second process on the same data folder, with a
// runtime folder of its own.
process::Options invoke_options(const support::Scratch& scratch, const fs::path& root, const std::string& runtime,
                                const std::string& script) {
  // The script is named after the runtime folder, so two processes in one test do not overwrite
  // each other's commands.
  const fs::path file = scratch.write(runtime + ".script", script);
  // The runtime folder gets mode 0700 next, because the XDG rules ask for one that only its owner
  // can enter.
  fs::create_directories(scratch / runtime);
  ::chmod((scratch / runtime).c_str(), 0700);
  process::Options options;
  options.program = std::string(QUILLMOOR_BUILD_DIR) + "/quillmoor-invoke";
  options.args = {"--config", (scratch / "cfg").string(), "--root", root.string(), "--script", file.string()};
  // Home, config and data folders all point into the scratch folder, which keeps the tool away
  // from the files of whoever runs the tests.
  options.env = {{"HOME", scratch.path().string()},
                 {"XDG_RUNTIME_DIR", (scratch / runtime).string()},
                 {"XDG_CONFIG_HOME", (scratch / "xdg-config").string()},
                 {"XDG_DATA_HOME", (scratch / "xdg-data").string()}};
  options.time_limit = std::chrono::seconds(600);
  return options;
}

std::string start_line(const fs::path& clip, const std::string& slug, int variants) {
  // The inner braces make one-element arrays. For slug "a" and two variants the line reads:
  // start_run {"clips":["/.../a.mp4"],"force":true,"slugs":["a"],"variants":2}. The newline at its
  // end separates it from the next command of the script.
  return "start_run " + nlohmann::json({{"clips", {clip.string()}},
                                        {"variants", variants},
                                        {"slugs", {slug}},
                                        {"force", true}})
                            .dump() +
         "\n";
}

// A window (here the command tool) killed while it makes clips: the next
// start puts the earlier cuts of a clip made again back, and removes what a
// first run left that nothing lists (whole cuts and partial ones).
TEST_F(MadeClipsSurvive, TheNextStartMendsWhatAKilledWindowLeft) {
  // "again" has two finished cuts before any kill, while "fresh" has only its recording. The two
  // rounds thus cover a clip to be restored and one to be removed.
  auto [first, second] = made_with_two_cuts("again");
  clip("fresh.mp4", false, 1);
  struct Kill {
    std::string slug;
    bool between;  // else while cut 2 renders
  };
  for (const Kill& k : {Kill{"fresh", true}, Kill{"again", false}}) {
    SCOPED_TRACE(k.slug);
    // The long wait after the start keeps the tool alive while the clip is made; it is meant to be
    // killed, not to reach the end of its script.
    auto options = invoke_options(scratch_, root_, "run-a", start_line(scratch_ / "rec" / (k.slug + ".mp4"), k.slug, 2) +
                                                             "wait 120000\n");
    // The pause of one second per stage leaves room to see the first cut in place before the
    // second one is begun.
    options.env.emplace_back("QUILLMOOR_ENGINE_STAGE_DELAY_MS", "1000");
    auto window = process::start(options, {}, {});
    ASSERT_TRUE(window);
    const pid_t pid = (*window)->pid();
    if (k.between) {
      ASSERT_TRUE(wait_for([&] { return inode_of(out() / (k.slug + "_9x16.mp4")) != 0; }));
    } else {
      ASSERT_TRUE(wait_for([&] { return process_with_argument(pid, k.slug + "_v2_9x16.part.mp4") != 0; }));
    }
    ::kill(pid, SIGKILL);
    (*window)->wait();

    // The killed process has been waited for, so it is surely gone when the next one starts. This
    // run only asks for the history; the mending is expected from its start.
    auto next = process::run(invoke_options(scratch_, root_, "run-b", "history\n"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->exit.code, 0) << next->out << next->err;
    if (k.slug == "fresh") {
      EXPECT_EQ(out_names(out(), "fresh"), std::vector<std::string>{});
      // Searched with its quotes, so that only the whole string "fresh" counts and not a longer
      // text containing it.
      EXPECT_EQ(next->out.find("\"fresh\""), std::string::npos) << next->out;
    } else {
      // The same inodes as before the kill: the earlier files themselves are back, not newly
      // rendered ones.
      EXPECT_EQ(inode_of(out() / "again_9x16.mp4"), first);
      EXPECT_EQ(inode_of(out() / "again_v2_9x16.mp4"), second);
      EXPECT_EQ(out_names(out(), "again"), (std::vector<std::string>{"again_9x16.mp4", "again_v2_9x16.mp4"}));
    }
  }
}

// A second process on the same data folder (another runtime folder, so no
// single-instance guard between them) starts while the first renders: its
// start leaves the first run's partial video alone, and it makes, removes
// or sweeps nothing while the run lasts.
TEST_F(MadeClipsSurvive, ASecondProcessNeverBreaksARunningRun) {
  // Twelve seconds instead of two, so that this render is still going while the second process
  // works through its commands.
  auto long_clip = clip("long.mp4", false, 12);
  auto other = clip("other.mp4", false);
  made_with_two_cuts("kept");
  std::string script = start_line(long_clip, "long", 1);
  // 900 rounds of 500 ms keep the first process answering for at least 450 s, longer than the 400
  // s the test later waits for the run to end.
  for (int i = 0; i < 900; ++i) script += "wait 500\njob_status\n";
  // Declared before the process that uses them, so they are destroyed after it and its output
  // callback does not write into something already gone. The lock is needed because the test reads
  // the lines while they are still arriving.
  std::mutex mutex;
  std::vector<std::string> lines;
  auto first = process::start(invoke_options(scratch_, root_, "run-a", script), [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }, {});
  ASSERT_TRUE(first);
  const fs::path partial = out() / "long_9x16.part.mp4";
  ASSERT_TRUE(wait_for([&] { return fs::exists(partial); }));

  auto second = process::run(invoke_options(
      scratch_, root_, "run-b",
      "history\n" + start_line(other, "other", 1) + "delete_clip {\"slug\":\"kept\"}\nregenerate {\"slug\":\"kept\"}\n"));
  ASSERT_TRUE(second);
  // Looked up after the second process has ended. If the render is finished by then, the partial
  // file is rightly gone, so its presence is checked only while an ffmpeg still writes it.
  const bool still_rendering = process_with_argument((*first)->pid(), "long_9x16.part.mp4") != 0;
  if (still_rendering) {
    EXPECT_TRUE(fs::exists(partial)) << "the second start swept the running render's file";
  }
  std::vector<std::string> answers;
  std::istringstream in(second->out);
  for (std::string line; std::getline(in, line);) answers.push_back(line);
  // The script has four commands with one line of answer each: the history, then the three that
  // would change something.
  ASSERT_EQ(answers.size(), 4u) << second->out << second->err;
  // Starts at 1 because the history may be read during a run; the other three have to be turned
  // down with a word about another process.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_NE(answers[i].find("another"), std::string::npos) << answers[i];
  }
  EXPECT_TRUE(fs::exists(out() / "kept_9x16.mp4"));
  // The refused start must not even have made a work folder for its clip.
  EXPECT_FALSE(fs::exists(root_ / "work/other"));

  ASSERT_TRUE(wait_for(
      [&] {
        std::lock_guard lock(mutex);
        // Only the newest line counts, since earlier job_status answers still say that the run
        // goes on.
        return !lines.empty() && lines.back().find("\"running\":false") != std::string::npos;
      },
      400s));
  (*first)->kill_tree();
  (*first)->wait();
  std::string last;
  {
    std::lock_guard lock(mutex);
    last = lines.back();
  }
  // The run of the first process has to end without a failure, which shows that nothing the second
  // one did reached its files.
  EXPECT_NE(last.find("\"failed\":0"), std::string::npos) << last;
  auto items = history::list(root_);
  EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const auto& i) { return i.slug == "long"; }));
}

}  // namespace
