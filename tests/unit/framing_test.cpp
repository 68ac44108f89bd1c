// The preview and framing commands through the dispatcher and their bodies:
// proxy names, the proxy itself, the vision record cache, automatic
// framing, snapping and the framing boxes in the settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/framing.hpp"
#include "app/main.hpp"
#include "app/state.hpp"
#include "engine/config.hpp"
#include "engine/strict_json.hpp"
#include "platform/process.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/media.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;

namespace {

// Python's own SipHash-1-3 (its hash of bytes with the seed fixed to 0;
// Python answers 0 for empty bytes without hashing).
uint64_t python_hash(const std::string& bytes) {
  // The bytes travel as hex digits, since a raw NUL would end the shell argument early and a quote
  // in a path would close the quoted text.
  std::string hex;
  char two[3];
  for (unsigned char c : bytes) {
    // The unsigned loop variable matters: where char is signed, the byte 0xc3 would be widened to
    // ffffffc3 and cut by the small buffer to "ff" instead of "c3".
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  // Python's hash is a signed number. Taken modulo 2**64 it becomes the unsigned value with the
  // same bits, so -2 is printed as 18446744073709551614, which std::stoull can read.
  const std::string command =
      "PYTHONHASHSEED=0 /usr/bin/python3 -c 'import sys; print(hash(bytes.fromhex(sys.argv[1])) % 2**64)' '" + hex + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // A shell that does not start, like a run that prints nothing, gives 0, so the trouble shows up
  // as a mismatch in the caller's comparison.
  if (!pipe) return 0;
  // The largest 64-bit value has 20 digits, so the line fits with its newline and terminator.
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::stoull(line) : 0;
}

// Goes through the JSON writer so that quotes and backslashes in a path are escaped and the result
// can be pasted into hand-built argument text.
std::string json_text(const std::string& text) { return strict_json::write_compact(nlohmann::ordered_json(text)); }

TEST(ProxyName, HashMatchesAnIndependentSipHash13) {
  // SipHash reads eight bytes at a time and puts the remainder and the length in a last block. One
  // and seven bytes leave no full block and eight leave an empty remainder; the two path inputs,
  // 39 and 40 bytes long, meet the same edges after four and five full blocks.
  for (const std::string& bytes :
       {std::string("a"), std::string("1234567"), std::string("12345678"),
        main::proxy_hash_input("/clips/a b.mp4", 123456789, 133'000'000'000'000'000ULL),
        main::proxy_hash_input("D:\\Clips\\ä.mp4", 0, 0)}) {
    EXPECT_EQ(main::siphash13(bytes), python_hash(bytes)) << bytes.size() << " bytes";
  }
}

TEST(ProxyName, ByteLayoutAndFiletime) {
  // Unix time zero maps to the distance between FILETIME's start in 1601 and the Unix epoch,
  // counted in steps of 100 ns.
  EXPECT_EQ(main::filetime(0, 0), 116'444'736'000'000'000ULL);
  // One second is 10,000,000 steps and 999,999,999 ns hold 9,999,999 whole ones, so 19,999,999 is
  // added to the offset. The last 99 ns are dropped, not rounded up.
  EXPECT_EQ(main::filetime(1, 999'999'999), 116'444'736'019'999'999ULL);
  const std::string bytes = main::proxy_hash_input("ab", 0x0102, 7);
  // The layout is the path's bytes, 0xff, then three little-endian 64-bit numbers: the size
  // (0x0102 is stored as 02 01), a constant 1 and the file time. That makes 2 + 1 + 3 * 8 = 27
  // bytes. The length is passed because the literal would otherwise end at its first NUL.
  EXPECT_EQ(bytes, std::string("ab\xff\x02\x01\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x07\0\0\0\0\0\0\0", 27));
}

TEST(ProxyName, FollowsPathTextSizeAndModificationTime) {
  support::Scratch scratch;
  // Ten bytes of content: the expected name below is built with the literal size 10, so the two
  // must change together.
  const fs::path clip = scratch.write("clips/a.mp4", "0123456789");
  const config::Config config;
  const fs::path root = scratch / "root";

  auto first = main::proxy_path(root, config, clip.string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->parent_path(), config.previews_dir(root));
  EXPECT_TRUE(main::proxy_name(first->filename().string())) << *first;

  // Independently: the name is Python's hash of the same bytes.
  struct stat info {};
  // The time is read back from the file with its nanoseconds, because the hash input keeps steps
  // of 100 ns and whole seconds could give another name.
  ASSERT_EQ(::stat(clip.c_str(), &info), 0);
  char name[40];
  // The hash is padded to 16 lower-case digits. Without the padding a small hash would give a
  // shorter name that proxy_name and checked_proxy are not made for.
  std::snprintf(name, sizeof name, "frame_%016llx.mp4",
                static_cast<unsigned long long>(python_hash(main::proxy_hash_input(
                    clip.string(), 10, main::filetime(info.st_mtim.tv_sec, info.st_mtim.tv_nsec)))));
  EXPECT_EQ(first->filename(), name);

  // Both spellings reach the same file, but the hash covers the path text as given, so normalising
  // a path before the call changes the name and misses an existing proxy.
  EXPECT_NE(main::proxy_path(root, config, (scratch / "clips/./a.mp4").string())->filename(), first->filename());
  // Just the modification time moves; the path and the ten bytes stay. The new name therefore
  // comes from the time alone, which is how a clip replaced in place gets a fresh proxy.
  ASSERT_EQ(std::system(("touch -m -d '2001-02-03 04:05:06' '" + clip.string() + "'").c_str()), 0);
  EXPECT_NE(main::proxy_path(root, config, clip.string())->filename(), first->filename());

  // The name needs the clip's size and time, so a clip that cannot be looked up has no name and
  // the system's own error text comes back.
  auto missing = main::proxy_path(root, config, (scratch / "nope.mp4").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ProxyName, StartOfTheProxyCut) {
  // The start is a fifth of the duration, but no later than 30 s before the end and not below 0.
  // At 35 s the fifth is 7 and the limit 5, so 5 wins; at 37.5 s both are 7.5; at 40 s the fifth,
  // 8, is the smaller; at 20 s the limit is -10 and the start is 0.
  const std::vector<std::pair<double, double>> cases = {{0, 0},   {20, 0},    {35, 5},   {37.5, 7.5},
                                                        {40, 8},  {100, 20},  {600, 120}, {-1, 0}};
  for (auto [duration, start] : cases) EXPECT_DOUBLE_EQ(main::proxy_start(duration), start) << duration;
}

TEST(ProxyName, OnlyRealProxyFilesInThePreviewsFolderPass) {
  support::Scratch scratch;
  const fs::path root = scratch / "root";
  const config::Config config;
  const fs::path previews = config.previews_dir(root);
  const fs::path good = scratch.write(fs::relative(previews / "frame_0123456789abcdef.mp4", scratch.path()), "x");
  // The entries from here on break one rule apiece: upper-case digits, the wrong folder, a
  // directory, a link, a subfolder. A check that dropped one of these rules would let its entry
  // through.
  scratch.write(fs::relative(previews / "frame_0123456789ABCDEF.mp4", scratch.path()), "x");
  scratch.write("elsewhere/frame_0123456789abcdef.mp4", "x");
  fs::create_directories(previews / "frame_1111111111111111.mp4");
  fs::create_symlink(scratch / "elsewhere/frame_0123456789abcdef.mp4", previews / "frame_2222222222222222.mp4");
  fs::create_directories(previews / "sub");
  scratch.write(fs::relative(previews / "sub/frame_3333333333333333.mp4", scratch.path()), "x");

  auto accepted = main::checked_proxy(root, config, good.string());
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  // Besides the entries made above, the list holds a name with a trailing x, a name that was not
  // created, a bare file name without its folder and a still's name.
  for (const std::string& refused : {
           (scratch / "elsewhere/frame_0123456789abcdef.mp4").string(),
           (previews / "frame_0123456789ABCDEF.mp4").string(),
           (previews / "frame_1111111111111111.mp4").string(),
           (previews / "frame_2222222222222222.mp4").string(),
           (previews / "sub/frame_3333333333333333.mp4").string(),
           (previews / "sub/../frame_0123456789abcdef.mp4").string() + "x",
           (previews / "frame_4444444444444444.mp4").string(),
           std::string("frame_0123456789abcdef.mp4"),
           (previews / "still_1.jpg").string(),
       }) {
    auto answer = main::checked_proxy(root, config, refused);
    ASSERT_FALSE(answer.ok()) << refused;
    // The refusal repeats the argument exactly as it was passed, not a resolved form of it.
    EXPECT_EQ(answer.error(), "not a framing proxy: " + refused);
  }
}

TEST(VisionCache, FilesDerivedFromTheProxyPath) {
  const config::Config config;
  const fs::path root = "/data";
  const fs::path proxy = config.previews_dir(root) / "frame_0123456789abcdef.mp4";
  // The record sits beside the proxy with .mp4 replaced by .vision.json, so the proxy path alone
  // is enough to find it. Nothing here touches the disk, and /data need not exist.
  EXPECT_EQ(main::vision_file(proxy), config.previews_dir(root) / "frame_0123456789abcdef.vision.json");
  EXPECT_EQ(main::vision_work_dir(root, config, proxy),
            config.previews_dir(root) / "frame_work/frame_0123456789abcdef");
  // A path without an extension has nothing to replace, so the new ending is appended.
  EXPECT_EQ(main::vision_file("/x/clip"), fs::path("/x/clip.vision.json"));

  // Equal path text must give the same lock, or two commands on one proxy would not wait for each
  // other. The comparison is case-sensitive: /A/b gets a lock of its own.
  EXPECT_EQ(main::path_lock("/a/b"), main::path_lock("/a/b"));
  EXPECT_NE(main::path_lock("/a/b"), main::path_lock("/A/b"));
}

TEST(VisionCache, LoadConfigDropsDrawnBoxesAndReferences) {
  support::Scratch scratch;
  state::Settings settings;
  // The boxes and the reference are set on purpose, so that their absence below comes from
  // load_config and not from empty settings.
  settings.scenes.facecam.cam_box = config::Box{0.1, 0.1, 0.2, 0.2};
  settings.scenes.facecam.frame_ref = config::LayoutRef{};
  settings.scenes.game.solo_box = config::Box{0, 0, 1, 1};
  auto config = main::load_config(scratch / "root", settings);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_FALSE(config->layout.cam_box);
  EXPECT_FALSE(config->layout.frame_ref);
  EXPECT_FALSE(config->layout.solo_box);
}

// A data root with the vision sidecar, an application state over it and a
// wrapper around ffmpeg that logs every run.
class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_ / "root";
    // The support helpers used here answer an empty text on success and the reason otherwise, so
    // the comparison prints the reason. A fatal failure in SetUp also keeps the test body from
    // running.
    ASSERT_EQ(support::install_vision(root_), "");
    state_ = std::make_shared<state::AppState>(root_, scratch_ / "resources", scratch_ / "config", false);
    app_ = support::test_app();
    app_->manage(state_);
    // The folder comes from the same configuration the commands load, so a changed default moves
    // the tests along with the code.
    previews_ = config::Config::load(root_)->previews_dir(root_);
  }
  // The variable is shared by the whole process, so a later test would otherwise run this test's
  // wrapper.
  void TearDown() override { process::clear_shared_env("QUILLMOOR_FFMPEG"); }

  // Every ffmpeg run appends its arguments as one line to the log.
  fs::path log_ffmpeg() {
    const fs::path log = scratch_ / "ffmpeg.log";
    // The quoted "$*" joins the arguments with spaces into one line per run, while "$@" hands them
    // on unchanged. exec finds the real ffmpeg on PATH, not through the variable, so the wrapper
    // does not call itself, and ffmpeg's exit code reaches the program.
    const fs::path wrapper = scratch_.write("bin/ffmpeg", "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                                                              "'\nexec ffmpeg \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    process::set_shared_env("QUILLMOOR_FFMPEG", wrapper.string());
    return log;
  }

  std::vector<std::string> log_lines(const fs::path& log) {
    std::vector<std::string> lines;
    // A log that was not created reads as no lines, so "ffmpeg did not run" needs no special case.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  nlohmann::ordered_json call(const std::string& name, const std::string& args, bool expect_ok = true) {
    // The checks are EXPECT and not ASSERT because a fatal check needs a function that returns
    // void. Failures are parsed too: a plain error arrives as a JSON string that compares directly
    // with text.
    auto answer = support::invoke(app_, name, args);
    EXPECT_TRUE(answer.handled);
    EXPECT_EQ(answer.ok, expect_ok) << name << " " << answer.json;
    return nlohmann::ordered_json::parse(answer.json);
  }

  std::string args_with(const std::string& key, const std::string& value, const std::string& rest = "") {
    return "{" + json_text(key) + ":" + json_text(value) + rest + "}";
  }

  // The third folder given to AppState is where settings are saved, so this file's existence tells
  // whether a command stored anything.
  bool settings_written() const { return fs::exists(scratch_ / "config/settings.json"); }

  // Members are destroyed in reverse order, so the application and its state are released before
  // the scratch folder they work in.
  support::Scratch scratch_;
  fs::path root_;
  fs::path previews_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<main::App> app_;
};

TEST_F(Framing, ProxySeeksAFifthInAndIsMadeOnce) {
  const fs::path log = log_ffmpeg();
  const fs::path long_clip = scratch_ / "long.mp4";
  const fs::path odd_clip = scratch_ / "odd.mp4";
  ASSERT_EQ(support::make_lavfi_clip(long_clip, "testsrc2=size=640x360:rate=5", 100), "");
  // At four frames a second 37.5 s is exactly 150 frames, so the clip really has the half second
  // that the start of 7.50 depends on.
  ASSERT_EQ(support::make_lavfi_clip(odd_clip, "testsrc2=size=160x90:rate=4", 37.5), "");

  // Two calls at once for one clip: one ffmpeg run, one answer.
  auto a = std::async(std::launch::async, [&] { return call("frame_proxy", args_with("clip", long_clip.string())); });
  auto b = std::async(std::launch::async, [&] { return call("frame_proxy", args_with("clip", long_clip.string())); });
  const auto first = a.get();
  // The second caller must get the first one's result; the line count further down shows that it
  // did not start a run of its own.
  EXPECT_EQ(first, b.get());
  // The source is 640x360 and is scaled up to the fixed width: 360 * 960 / 640 = 540.
  EXPECT_EQ(first["width"], 960);
  EXPECT_EQ(first["height"], 540);
  const std::string path = first["path"];
  EXPECT_EQ(fs::path(path).parent_path(), previews_);
  // The proxy is written under the .part.mp4 name and takes its final name when complete, so a
  // file with the final name can be reused without another run.
  EXPECT_FALSE(fs::exists(fs::path(path).replace_extension("part.mp4")));

  call("frame_proxy", args_with("clip", odd_clip.string()));
  const auto lines = log_lines(log);
  // Two runs for three calls: one shared by the long clip's two calls and one for the odd clip.
  ASSERT_EQ(lines.size(), 2u);
  // The -ss stands before -i, which makes ffmpeg seek in the input instead of decoding up to the
  // start. A fifth of 100 s is 20.00.
  EXPECT_NE(lines[0].find("-ss 20.00 -t 30 -i " + long_clip.string() + " -an -vf scale=960:-2"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("-ss 7.50 -t 30 "), std::string::npos) << lines[1];
}

TEST_F(Framing, ProxyFailures) {
  // A clip that is gone answers a code beside the sentence: the page offers
  // to pick another by the code, whatever the system's words for it.
  const auto missing = call("frame_proxy", args_with("clip", (scratch_ / "gone.mp4").string()), false);
  EXPECT_EQ(missing, (nlohmann::ordered_json{{"error", "clip not found: " + (scratch_ / "gone.mp4").string()},
                                             {"code", "clip_missing"}}));

  const fs::path silent = scratch_ / "audio.m4a";
  ASSERT_EQ(support::make_clip(silent, {.seconds = 1, .video = false}), "");
  // This failure is a bare string, unlike the object with a code above, so a caller has to expect
  // both shapes.
  EXPECT_EQ(call("frame_proxy", args_with("clip", silent.string()), false), "clip has no video stream");

  process::set_shared_env("QUILLMOOR_FFMPEG", (scratch_ / "no-ffmpeg").string());
  const fs::path clip = scratch_ / "c.mp4";
  ASSERT_EQ(support::make_clip(clip, {.seconds = 1}), "");
  const std::string launch = call("frame_proxy", args_with("clip", clip.string()), false);
  // rfind with position 0 is a starts-with test. The system's reason follows the prefix and is
  // left out of the comparison.
  EXPECT_EQ(launch.rfind("failed to launch `" + (scratch_ / "no-ffmpeg").string() + "` - is it on PATH?: ", 0), 0u)
      << launch;
  // None of the failures may leave a file with a finished proxy's name, since a later call would
  // take it for a usable proxy.
  for (const auto& entry : fs::directory_iterator(previews_)) {
    EXPECT_FALSE(main::proxy_name(entry.path().filename().string())) << entry.path();
  }
}

TEST_F(Framing, ProxyWithoutAPictureIsNeverCached) {
  auto files_in_previews = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(previews_)) names.push_back(entry.path().filename().string());
    return names;
  };

  // 5 s of pictures under 60 s of sound: the cut starts at 12 s, past the
  // last frame, and ffmpeg succeeds with a movie that has no track.
  const fs::path clip = scratch_ / "talk.mp4";
  // The sound makes the clip 60 s long, so the start is the smaller of 60 / 5 = 12 and 60 - 30 =
  // 30, well past the 5 s of pictures.
  ASSERT_EQ(support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=5:duration=5", "-f", "lavfi", "-i",
                             "sine=duration=60", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                             clip.string()}),
            "");
  const fs::path log = log_ffmpeg();
  // An exit code of 0 is not enough: the output is inspected as well, and a result without a video
  // track gets the same sentence as a clip without one.
  EXPECT_EQ(call("frame_proxy", args_with("clip", clip.string()), false), "clip has no video stream");
  ASSERT_EQ(log_lines(log).size(), 1u);
  EXPECT_NE(log_lines(log)[0].find("-ss 12.00 -t 30 "), std::string::npos) << log_lines(log)[0];
  EXPECT_EQ(files_in_previews(), std::vector<std::string>{});

  // An ffmpeg that answers success over a file that is no MP4 at all.
  const fs::path fake =
      scratch_.write("bin/fake-ffmpeg", "#!/bin/sh\nfor last; do :; done\necho garbage > \"$last\"\n");
  ::chmod(fake.c_str(), 0755);
  // This replaces the logging wrapper. The script's loop walks through its arguments and so ends
  // with the last one, the output path, which it fills with text before exiting with 0.
  process::set_shared_env("QUILLMOOR_FFMPEG", fake.string());
  const std::string broken = call("frame_proxy", args_with("clip", clip.string()), false);
  EXPECT_EQ(broken.rfind("not a readable MP4 file: " + previews_.string() + "/frame_", 0), 0u) << broken;
  // The message names the partial file, which shows that the check happens before the file gets
  // its final name.
  EXPECT_NE(broken.find(".part.mp4: box "), std::string::npos) << broken;
  EXPECT_EQ(files_in_previews(), std::vector<std::string>{});
}

TEST_F(Framing, PartialProxiesDoNotPileUp) {
  // An ffmpeg that writes part of its file and then fails.
  const fs::path fake =
      scratch_.write("bin/failing-ffmpeg", "#!/bin/sh\nfor last; do :; done\necho half > \"$last\"\nexit 1\n");
  ::chmod(fake.c_str(), 0755);
  process::set_shared_env("QUILLMOOR_FFMPEG", fake.string());
  const fs::path clip = scratch_ / "c.mp4";
  ASSERT_EQ(support::make_clip(clip, {.seconds = 1}), "");
  // The fake ffmpeg left "half" in its output before failing, so the empty folder expected below
  // proves that the failed call removed its own partial file.
  EXPECT_EQ(call("frame_proxy", args_with("clip", clip.string()), false), main::kClipUnreadable);
  process::clear_shared_env("QUILLMOOR_FFMPEG");
  EXPECT_TRUE(fs::is_empty(previews_));

  // What a killed session left: only the proxies' own partial names go.
  for (const char* name : {"frame_0123456789abcdef.part.mp4", "frame_fedcba9876543210.part.mp4",
                           "frame_0123456789abcdef.mp4", "frame_0123456789ABCDEF.part.mp4", "notes.part.mp4"}) {
    scratch_.write(fs::relative(previews_ / name, scratch_.path()), "x");
  }
  // Two names match frame_, 16 lower-case hex digits and .part.mp4. The finished proxy, the
  // upper-case name and the unrelated partial file stay.
  EXPECT_EQ(main::remove_partial_proxies(root_), 2u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(previews_)) left.push_back(entry.path().filename().string());
  // A folder lists its entries in no fixed order, so they are sorted; in byte order the upper-case
  // "A" comes before the lower-case "a".
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"frame_0123456789ABCDEF.part.mp4", "frame_0123456789abcdef.mp4",
                                             "notes.part.mp4"}));
}

TEST_F(Framing, CommandsRefuseProxiesOutsideThePreviewsFolder) {
  // A real video with a valid proxy name: the folder is the one thing wrong with it, so the
  // refusals below cannot come from the name or the content.
  const fs::path outside = scratch_ / "frame_0123456789abcdef.mp4";
  ASSERT_EQ(support::make_clip(outside, {.seconds = 1}), "");
  const std::string refused = "not a framing proxy: " + outside.string();
  const std::string proxy = json_text(outside.string());

  EXPECT_EQ(call("auto_frame", "{\"proxy\":" + proxy + "}", false), refused);
  EXPECT_EQ(call("snap_box", "{\"proxy\":" + proxy + ",\"cam\":[0.1,0.1,0.3,0.3]}", false), refused);
  EXPECT_EQ(call("save_frame", "{\"proxy\":" + proxy + ",\"cam\":[0.1,0.1,0.3,0.3],\"game\":null}", false), refused);
  // The refusal has to come before any side effect: no settings saved, no box in memory, no record
  // beside the foreign file and no work folder.
  EXPECT_FALSE(settings_written());
  EXPECT_FALSE(state_->settings_copy().scenes.facecam.cam_box);
  EXPECT_FALSE(fs::exists(scratch_ / "frame_0123456789abcdef.vision.json"));
  EXPECT_FALSE(fs::exists(previews_ / "frame_work"));
}

TEST_F(Framing, ProxyVisionAutoFrameSnapSaveAndPreview) {
  // At the proxy's own size, so its lighter encoding keeps the face findable.
  const fs::path clip = scratch_ / "facecam.mp4";
  ASSERT_EQ(support::make_facecam_clip(clip, 6, true, 960), "");
  const std::string proxy = call("frame_proxy", args_with("clip", clip.string()))["path"];

  // Two framing commands at once share one vision build.
  auto a = std::async(std::launch::async, [&] { return call("auto_frame", args_with("proxy", proxy)); });
  auto b = std::async(std::launch::async, [&] { return call("auto_frame", args_with("proxy", proxy)); });
  const auto framed = a.get();
  // Equal answers alone would also come from two separate builds; the record and the missing
  // partial file checked next show that the build was finished and cleaned up.
  EXPECT_EQ(framed, b.get());
  EXPECT_TRUE(fs::exists(main::vision_file(proxy)));
  EXPECT_TRUE(fs::exists(main::vision_work_dir(root_, *config::Config::load(root_), proxy) / "vision.part.json") ==
              false);

  std::vector<std::string> keys;
  for (const auto& [key, value] : framed.items()) keys.push_back(key);
  // ordered_json keeps the order in which keys were written, so this pins the order of the answer
  // as well as its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"cam", "game", "layout", "scene", "drawn_used", "used_cam", "used_game",
                                            "cam_height", "cam_panel", "block_y", "block_height", "background",
                                            "caption_align", "caption_margin", "caption_at"}));
  EXPECT_EQ(framed["layout"], "cam_game_split") << framed.dump();
  // No box has been drawn yet, so the boxes in use are the suggested ones. Once a box is saved the
  // two may differ.
  EXPECT_EQ(framed["cam"], framed["used_cam"]);
  EXPECT_EQ(framed["game"], framed["used_game"]);
  std::vector<std::string> positions;
  for (const auto& [key, value] : framed["caption_at"].items()) positions.push_back(key);
  EXPECT_EQ(positions, (std::vector<std::string>{"auto", "bottom", "middle", "top"}));
  // The "auto" entry is an align and margin pair and must agree with the two separate fields.
  EXPECT_EQ(framed["caption_at"]["auto"], (nlohmann::ordered_json{framed["caption_align"], framed["caption_margin"]}));

  const auto snapped = call("snap_box", "{\"proxy\":" + json_text(proxy) + ",\"cam\":[0.66,0.41,0.33,0.57]}");
  ASSERT_TRUE(snapped.is_array());
  EXPECT_EQ(snapped.size(), 4u);

  // A camera box around the inset face: stored with a reference that found it.
  const auto saved = call("save_frame", "{\"proxy\":" + json_text(proxy) +
                                            ",\"cam\":[0.66,0.41,0.33,0.57],\"game\":[0,0,0.66,1]}");
  EXPECT_TRUE(saved["warning"].is_null()) << saved.dump();
  EXPECT_TRUE(saved["layout_ref"]["face_rel"].is_array()) << saved.dump();
  auto settings = state_->settings_copy();
  EXPECT_TRUE(settings.scenes.facecam.cam_box);
  ASSERT_TRUE(settings.scenes.facecam.frame_ref);
  EXPECT_TRUE(settings.scenes.facecam.frame_ref->face_rel);

  // A camera box away from the face: the warning, and still a reference.
  const auto away = call("save_frame", "{\"proxy\":" + json_text(proxy) + ",\"cam\":[0,0,0.3,0.3],\"game\":null}");
  // The face lies in the lower right, around x 0.66 to 0.99 and y 0.41 to 0.98, while this box
  // ends at 0.3 both ways. The save goes through all the same; the warning is advice, not a
  // refusal.
  EXPECT_EQ(away["warning"], "Your face isn't inside the Facecam box.");
  EXPECT_TRUE(away["layout_ref"]["face_rel"].is_null());
  EXPECT_TRUE(state_->settings_copy().scenes.facecam.frame_ref);

  // The preview reuses the proxy's record: no excerpt is analysed.
  const auto preview = call("make_preview", args_with("clip", clip.string()));
  const fs::path still = std::string(preview["output"]);
  EXPECT_TRUE(fs::exists(still));
  EXPECT_EQ(still.parent_path(), previews_);
  EXPECT_EQ(still.filename().string().rfind("still_", 0), 0u);
  EXPECT_FALSE(fs::exists(root_ / "work/_preview/still_excerpt.mp4"));
  const auto progress = call("preview_progress", "{}");
  // The last step's name stays after the run, so a reader has to look at "running" to know that
  // the preview is done.
  EXPECT_EQ(progress["step"], "Rendering one frame");
  EXPECT_EQ(progress["running"], false);
}

TEST_F(Framing, PreviewWithoutProxyAnswersTheSplitLayoutInASingleStill) {
  const fs::path clip = scratch_ / "facecam.mp4";
  ASSERT_EQ(support::make_facecam_clip(clip, 6), "");
  // A folder that shares the stills' prefix, beside an old still: the clean-up has to tell files
  // from folders and not go by the name alone.
  fs::create_directories(previews_ / "still_folder");
  scratch_.write(fs::relative(previews_ / "still_1.jpg", scratch_.path()), "old");

  // Before the first preview the progress is a complete idle answer, so a reader needs no case for
  // "not started".
  EXPECT_EQ(call("preview_progress", "{}"),
            nlohmann::ordered_json::parse(R"({"running":false,"fraction":0.0,"step":"","elapsed":0.0})"));
  const auto preview = call("make_preview", args_with("clip", clip.string()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : preview.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"output", "layout", "scene", "reason", "caption_reason", "words",
                                            "seconds"}));
  EXPECT_EQ(preview["layout"], "cam_game_split");
  EXPECT_EQ(preview["words"], 5);
  EXPECT_FALSE(fs::exists(previews_ / "still_1.jpg"));
  EXPECT_TRUE(fs::is_directory(previews_ / "still_folder"));
  // Analysed from frames sampled straight from the clip, no excerpt encoded.
  EXPECT_TRUE(fs::exists(root_ / "work/_preview/vision.json"));
  EXPECT_FALSE(fs::exists(root_ / "work/_preview/still_excerpt.mp4"));
  const auto progress = call("preview_progress", "{}");
  EXPECT_EQ(progress["step"], "Rendering one frame");
  // The fraction keeps the value it had when the last step began and does not move to 1 at the
  // end, even though the preview succeeded.
  EXPECT_EQ(progress["fraction"], 0.7);

  // Here a missing clip is a bare sentence, while frame_proxy answers it with an object that also
  // carries a code.
  const auto failed = call("make_preview", args_with("clip", (scratch_ / "gone.mp4").string()), false);
  EXPECT_EQ(failed, "clip not found: " + (scratch_ / "gone.mp4").string());

  // A FIFO named like a clip is refused, never waited on.
  const auto fifo = support::make_fifo(scratch_, "fifo.mp4");
  nlohmann::ordered_json refused;
  // Opening a FIFO for reading blocks until someone opens it for writing, so the file's kind has
  // to be checked before anything opens it. The helper reports whether the call came back without
  // a writer.
  EXPECT_TRUE(support::returns_without_a_writer(
      fifo, [&] { refused = call("make_preview", args_with("clip", fifo.string()), false); }));
  EXPECT_EQ(refused, "not a regular file: " + fifo.string());
  const auto after = call("preview_progress", "{}");
  EXPECT_EQ(after["running"], false);
  // The refused call had already reset the earlier run's 0.7 and step name, and it still has to
  // clear "running", or the page would wait for a preview that has ended.
  EXPECT_EQ(after["step"], "Starting");
  EXPECT_EQ(after["fraction"], 0);
}

// A tool that fails on a clip is told to the page as a sentence; its own
// words (the program, its exit, its last output) go to the preview log.
TEST_F(Framing, ToolFailuresAreSentencesWithTheToolsWordsInTheLog) {
  const fs::path clip = scratch_ / "c.mp4";
  ASSERT_EQ(support::make_clip(clip, {.seconds = 3}), "");
  const fs::path damaged = scratch_.write("damaged.mp4", std::string(4096, 'x'));
  const fs::path fake = scratch_.write("bin/refusing-ffmpeg",
                                       "#!/bin/sh\necho 'Invalid duration for ss: 0,00' >&2\nexit 1\n");
  ::chmod(fake.c_str(), 0755);
  const fs::path log = main::preview_log(root_);

  // Each row pairs a clip and an ffmpeg with the sentence for the page and the tool's words for
  // the log. The commands differ on a good clip with a failing ffmpeg: frame_proxy calls the clip
  // unreadable, make_preview says that the preview failed.
  struct Case {
    const char* command;
    fs::path clip;
    bool refusing_ffmpeg;
    std::string_view sentence;
    const char* logged;  // what the log holds of the tool's words
  } cases[] = {
      {"frame_proxy", damaged, false, main::kClipUnreadable, "Invalid data found when processing input"},
      {"frame_proxy", clip, true, main::kClipUnreadable, "Invalid duration for ss: 0,00"},
      {"make_preview", damaged, false, main::kClipUnreadable, "Invalid data found when processing input"},
      {"make_preview", clip, true, main::kPreviewFailed, "Invalid duration for ss: 0,00"},
  };
  for (const Case& c : cases) {
    // Removed before every case, so the words found below were logged by this case and not by an
    // earlier one.
    fs::remove(log);
    if (c.refusing_ffmpeg) process::set_shared_env("QUILLMOOR_FFMPEG", fake.string());
    EXPECT_EQ(call(c.command, args_with("clip", c.clip.string()), false), c.sentence) << c.command;
    process::clear_shared_env("QUILLMOOR_FFMPEG");
    const std::string logged = support::read_file(log);
    EXPECT_NE(logged.find(c.clip.string()), std::string::npos) << c.command << ": " << logged;
    // The entry gives the exit code first and the captured output after it, so both parts must be
    // there, in this order.
    EXPECT_NE(logged.find(" exited with exit code: 1\n--- last output ---\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.command << ": " << logged;
  }

  // Anything that is not a tool's failure stays as it was, and is not logged.
  fs::remove(log);
  EXPECT_EQ(call("frame_proxy", args_with("clip", (scratch_ / "gone.mp4").string()), false),
            (nlohmann::ordered_json{{"error", "clip not found: " + (scratch_ / "gone.mp4").string()},
                                    {"code", "clip_missing"}}));
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(Framing, SoloSaveWithNoBoxesStoresAnEmptyReference) {
  // A proxy file with a cached record: the solo save neither probes nor decides.
  const fs::path proxy = scratch_.write(fs::relative(previews_ / "frame_00000000000000aa.mp4", scratch_.path()), "x");
  // The proxy's content is a single "x", which no probe could read, so success depends on the save
  // using this record alone. Its eight samples lie at 0 to 3.5 s without a face.
  vision::Vision record;
  for (int i = 0; i < 8; ++i) record.samples.push_back(vision::Sample{i * 0.5, {}, 0, 0.5, 0.5});
  scratch_.write(fs::relative(main::vision_file(proxy), scratch_.path()),
                 strict_json::write_compact(vision::to_json(record)));

  // Calls invoke directly rather than through call, because the raw text is compared below, with
  // its key order and its explicit nulls.
  const auto saved = support::invoke(app_, "save_frame", "{\"proxy\":" + json_text(proxy.string()) +
                                                             ",\"cam\":null,\"game\":null}");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json,
            R"({"warning":null,"layout_ref":{"face_rel":null,"face_scale":null,"game_motion":null,"game_face":null}})");
  const auto settings = state_->settings_copy();
  EXPECT_FALSE(settings.scenes.game.solo_box);
  // An empty reference is not the same as no reference: its presence records that the solo framing
  // was saved with no box, and clearing the frame takes it away again.
  EXPECT_EQ(settings.scenes.game.solo_ref, config::LayoutRef{});
  EXPECT_FALSE(settings.scenes.facecam.frame_ref);
}

TEST_F(Framing, ClearFrameKnowsTwoSetsExactly) {
  {
    // The braces release the mutex before the commands run; a command that takes it would
    // otherwise wait for its own caller.
    std::lock_guard lock(state_->settings_mutex);
    state_->settings.scenes.facecam.cam_box = config::Box{0.1, 0.1, 0.2, 0.2};
    state_->settings.scenes.game.solo_box = config::Box{0, 0, 1, 1};
    state_->settings.scenes.game.solo_ref = config::LayoutRef{};
  }
  // Names are compared exactly, so a capital letter or an empty name is refused, and no name
  // stands for both sets.
  for (const std::string set : {"Split", "", "both"}) {
    EXPECT_EQ(call("clear_frame", args_with("set", set), false), "no frame called " + set);
  }
  EXPECT_FALSE(settings_written());

  EXPECT_TRUE(call("clear_frame", args_with("set", "solo")).is_null());
  auto settings = state_->settings_copy();
  EXPECT_FALSE(settings.scenes.game.solo_box);
  EXPECT_FALSE(settings.scenes.game.solo_ref);
  // Clearing the solo set leaves the split set's camera box alone.
  EXPECT_TRUE(settings.scenes.facecam.cam_box);
  EXPECT_TRUE(settings_written());
}

TEST_F(Framing, RestoreOldFrameClampsTheSplitOnce) {
  // An old fraction is limited to the range 0.2 to 0.65: 0.7 becomes 0.65, 0.1 becomes 0.2 and 0.5
  // stays. An old 0 is treated as not set, so the scene keeps its own 0.33 instead of being raised
  // to 0.2.
  const std::vector<std::pair<double, double>> cases = {{0.7, 0.65}, {0.1, 0.2}, {0.5, 0.5}, {0, 0.33}};
  for (auto [old_fraction, expected] : cases) {
    {
      std::lock_guard lock(state_->settings_mutex);
      auto& s = state_->settings;
      // The scene's box is removed on each pass, because restoring does nothing once the scene has
      // one and the later cases would then test nothing.
      s.scenes.facecam.cam_box.reset();
      s.scenes.facecam.split_fraction = 0.33;
      s.cam_box = config::Box{0.5, 0.5, 0.2, 0.2};
      s.game_box.reset();
      s.frame_ref = config::LayoutRef{};
      s.split_fraction = old_fraction;
    }
    const auto restored = call("restore_old_frame", "{}");
    EXPECT_DOUBLE_EQ(restored["scenes"]["facecam"]["split_fraction"].get<double>(), expected) << old_fraction;
    EXPECT_EQ(restored["scenes"]["facecam"]["cam_box"], (nlohmann::ordered_json{0.5, 0.5, 0.2, 0.2}));
    EXPECT_TRUE(state_->settings_copy().scenes.facecam.frame_ref);
  }
  // Once the scene has a box, nothing changes any more.
  fs::remove(scratch_ / "config/settings.json");
  {
    std::lock_guard lock(state_->settings_mutex);
    // An old box that differs from the scene's, so a second restore would be visible in the
    // answer.
    state_->settings.cam_box = config::Box{0.1, 0.1, 0.1, 0.1};
  }
  const auto again = call("restore_old_frame", "{}");
  EXPECT_EQ(again["scenes"]["facecam"]["cam_box"], (nlohmann::ordered_json{0.5, 0.5, 0.2, 0.2}));
  // The settings file was removed just before, so its absence shows that the refused restore did
  // not write the unchanged settings again.
  EXPECT_FALSE(settings_written());
}

}  // namespace
