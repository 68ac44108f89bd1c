/*
 * Runs the setup downloads and the checks around them against a fake server and a scratch folder.
 * download_file collects bytes in a file ending in .part, resumes from it where it can, and
 * installs the result once length and any digest agree. install_item works through an item's
 * sources, and run_setup judges the free space before it writes anything. They share a progress
 * record and an atomic cancel flag, which tests raise to cause a pause. The last tests put a fake
 * nvidia-smi on PATH to see what gpu::query_nvidia makes of its output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "app/setup.hpp"
#include "app/syscheck.hpp"
#include "engine/gpu.hpp"
#include "platform/files.hpp"
#include "tests/support/download_fake.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using support::Scratch;
using testsupport::DownloadFake;
using testsupport::pattern_bytes;
using testsupport::ServedFile;

namespace {

// Goes through a file because file_sha256 takes a path. The expected digest comes from the setup
// code's own function, so these tests cover the comparison of digests and not the hash algorithm.
std::string sha256_of(const std::string& bytes, const Scratch& scratch) {
  auto path = scratch.write("digest-input", bytes);
  auto digest = setup::file_sha256(path);
  fs::remove(path);
  return *digest;
}

class SetupDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty pause retries follow at once; a download that uses up its six attempts would
    // otherwise wait 45 seconds.
    setup::set_retry_pause([](int) {});
  }
  void TearDown() override {
    // The hook belongs to the setup code and outlives the fixture. Passing nullptr brings back the
    // real wait and drops a lambda that may refer to a finished test's local variables.
    setup::set_retry_pause(nullptr);
  }
  setup::SetupProgress progress;
  std::atomic<bool> cancel{false};
  Scratch scratch;
  DownloadFake server;
};

TEST_F(SetupDownload, ResumesFromThePartialFile) {
  const std::string file = pattern_bytes(300'000);
  server.add_file("/f.bin", ServedFile{file});
  const fs::path dest = scratch / "models/f.bin";
  scratch.write("models/f.bin.part", file.substr(0, 1000));
  auto status = setup::download_file(progress, cancel, server.url() + "/f.bin", dest, file.size(),
                                     sha256_of(file, scratch), 500);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(support::read_file(dest), file);
  EXPECT_FALSE(fs::exists(scratch / "models/f.bin.part"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=1000-");
  // The last argument, 500, is the count from which this file's progress starts. The result is 500
  // + 300,000 = 300,500, so the 1,000 bytes found on disk count as done although they weren't
  // fetched.
  EXPECT_EQ(progress.bytes_done, 500 + file.size());
}

// The false makes the server ignore Range and send the whole body, which must replace the partial
// file. Appended to it, the result would be 201,000 bytes long and begin with 1,000 z characters.
TEST_F(SetupDownload, AServerIgnoringTheRangeRestartsTheFile) {
  const std::string file = pattern_bytes(200'000);
  server.add_file("/f.bin", ServedFile{file, false});
  const fs::path dest = scratch / "f.bin";
  scratch.write("f.bin.part", std::string(1000, 'z'));
  auto status = setup::download_file(progress, cancel, server.url() + "/f.bin", dest, file.size(), std::nullopt, 0);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(support::read_file(dest), file);
}

// 6,000 bytes can't be the beginning of a 5,000-byte file, so no continuation is requested and the
// first request carries no Range header.
TEST_F(SetupDownload, APartialFileLongerThanTheFileStartsOver) {
  const std::string file = pattern_bytes(5'000);
  server.add_file("/f.bin", ServedFile{file});
  scratch.write("f.bin.part", std::string(6'000, 'z'));
  auto status =
      setup::download_file(progress, cancel, server.url() + "/f.bin", scratch / "f.bin", file.size(), std::nullopt, 0);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(support::read_file(scratch / "f.bin"), file);
  EXPECT_FALSE(server.requests().front().has_header("Range"));
}

// Bytes are only spliced onto a partial file where the answer says they
// belong, and a file is only installed at its exact size; without a digest
// nothing else would notice.
TEST_F(SetupDownload, WrongRangesAndWrongLengthsAreNeverInstalled) {
  const std::string file = pattern_bytes(300'000);
  ServedFile from_start{file};
  from_start.range_from_start = true;
  server.add_file("/from-start.bin", from_start);
  server.add_file("/long.bin", ServedFile{file + "x"});
  server.add_file("/long-range.bin", ServedFile{file + "x"});
  struct Case {
    const char* name;
    const char* path;
    uint64_t partial;
    bool installed;  // after its retries, from zero
  } cases[] = {
      // Refused as a continuation; the next attempt asks from byte 0 and gets
      // the whole file.
      {"206 from the wrong offset", "/from-start.bin", 1'000, true},
      {"200 longer than the size", "/long.bin", 0, false},
      {"206 of a longer file", "/long-range.bin", 1'000, false},
  };
  for (const auto& c : cases) {
    const fs::path dest = scratch / (std::string(c.path + 1));
    if (c.partial) scratch.write(std::string(c.path + 1) + ".part", file.substr(0, c.partial));
    // Earlier cases used the same server; clearing its record makes the count of two requests
    // below cover this download alone.
    server.clear_requests();
    auto status =
        setup::download_file(progress, cancel, server.url() + c.path, dest, file.size(), std::nullopt, 0);
    if (c.installed) {
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error();
      EXPECT_EQ(support::read_file(dest), file) << c.name;
      // The two requests show the path taken: the first asks from byte 1000 and its answer is
      // refused, the second has no Range and brings the whole file.
      auto seen = server.requests();
      ASSERT_EQ(seen.size(), 2u) << c.name;
      EXPECT_EQ(seen[0].header("Range"), "bytes=1000-") << c.name;
      EXPECT_FALSE(seen[1].has_header("Range")) << c.name;
    } else {
      // One byte too many, 300,001 against 300,000, is enough to refuse the file. The partial goes
      // as well, since a later run would otherwise start from it.
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_NE(status.error().find("more than the file's 300000 bytes"), std::string::npos)
          << c.name << ": " << status.error();
      EXPECT_FALSE(fs::exists(dest)) << c.name;
      EXPECT_FALSE(fs::exists(dest.string() + ".part")) << c.name;
    }
  }
}

// Feeds hand-written Content-Range headers to the resume step. With 1,000 of 3,000 bytes on disk,
// the rest is bytes 1000 to 2999 inclusive, 2,000 bytes. A total of * is accepted because the
// header may leave it unknown; a missing header, another start, total or unit, or an unreadable
// number is not.
TEST(SetupRanges, AContinuationMustStartWhereThePartialFileEnds) {
  setup::SetupProgress progress;
  std::atomic<bool> cancel{false};
  DownloadFake server;
  Scratch scratch;
  const std::string file = pattern_bytes(3'000);
  struct Case {
    const char* name;
    std::string content_range;
    bool accepted;
  } cases[] = {
      {"exact", "bytes 1000-2999/3000", true},
      {"unknown total", "bytes 1000-2999/*", true},
      {"wrong start", "bytes 0-2999/3000", false},
      {"other file size", "bytes 1000-3999/4000", false},
      {"none", "", false},
      {"not bytes", "items 1000-2999/3000", false},
      {"garbled", "bytes 1000-x/3000", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string path = "/r" + std::to_string(++index) + ".bin";
    testsupport::Scripted answer;
    answer.status = 206;
    answer.content_type = "application/octet-stream";
    answer.body = file.substr(1000);
    if (!c.content_range.empty()) answer.headers.push_back({"Content-Range", c.content_range});
    server.script("GET", path, answer);
    // A refused continuation starts over: unscripted, the fake then answers
    // 404, which ends the download without installing.
    scratch.write("r.bin.part", file.substr(0, 1000));
    setup::set_retry_pause([](int) {});
    auto status = setup::download_file(progress, cancel, server.url() + path, scratch / "r.bin", file.size(),
                                       std::nullopt, 0);
    EXPECT_EQ(status.ok(), c.accepted) << c.name << ": " << (status.ok() ? "" : status.error());
    if (c.accepted) {
      EXPECT_EQ(support::read_file(scratch / "r.bin"), file) << c.name;
    }
    // The cases share r.bin, so an installed or partial file left over would change what the next
    // case starts from.
    fs::remove(scratch / "r.bin");
    fs::remove(scratch / "r.bin.part");
    setup::set_retry_pause(nullptr);
  }
}

// A pause is seen within about a second however still the transfer stands:
// a body that stops arriving, a server that never answers, or the wait
// before the next attempt at a busy server.
TEST_F(SetupDownload, PauseTakesEffectInEveryState) {
  const std::string file = pattern_bytes(400'000);
  ServedFile stalled{file};
  stalled.stall_after = 100'000;
  server.add_file("/stalled.bin", stalled);
  server.add_file("/slow-head.bin", ServedFile{file});
  testsupport::Scripted hang;
  hang.hang_ms = 120'000;
  server.script("GET", "/slow-head.bin", hang);

  // A hundred busy answers far exceed the six attempts, so the server can't recover while the test
  // waits for the pause.
  server.add_file("/busy.bin", ServedFile{file, true, 100});
  setup::set_retry_pause(nullptr);  // the real wait between attempts

  for (const char* path : {"/stalled.bin", "/slow-head.bin", "/busy.bin"}) {
    // The previous round left the flag raised; without the reset the next download would pause
    // before reaching the state under test.
    cancel = false;
    std::optional<result::Status> status;
    std::chrono::steady_clock::time_point paused_at;
    // The download needs its own thread so that this one can raise the flag in the middle. The
    // worker writes status and this thread reads it after join, which orders the two without a
    // lock.
    std::thread worker([&] {
      status = setup::download_file(progress, cancel, server.url() + path, scratch / (std::string(path + 1)),
                                    file.size(), std::nullopt, 0);
    });
    // Long enough to reach the state under test and short enough not to leave it: the first wait
    // at a busy server is 3 seconds, so it is still going on at 1.5.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    paused_at = std::chrono::steady_clock::now();
    cancel = true;
    worker.join();
    const auto took = std::chrono::steady_clock::now() - paused_at;
    ASSERT_TRUE(status);
    EXPECT_EQ(status->error(), "Setup paused. Press Continue to resume.") << path;
    EXPECT_LT(took, std::chrono::seconds(3)) << path;
  }
  // The stalled body's bytes stay for the next run.
  EXPECT_EQ(support::read_file(scratch / "stalled.bin.part"), file.substr(0, 100'000));
}

TEST_F(SetupDownload, DigestsAreComparedWithoutRegardToCase) {
  const std::string file = pattern_bytes(10'000);
  server.add_file("/f.bin", ServedFile{file});
  std::string upper = sha256_of(file, scratch);
  // The cast is needed because toupper is undefined for negative char values. Hex letters change
  // case here, and the digest must still match.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto status = setup::download_file(progress, cancel, server.url() + "/f.bin", scratch / "f.bin", file.size(), upper, 0);
  EXPECT_TRUE(status.ok()) << status.error();
}

// A file of the right length whose digest differs is discarded together with its partial. If the
// partial stayed, the next run would build on corrupted bytes instead of fetching them again as
// the message says.
TEST_F(SetupDownload, AMismatchDeletesThePartialFile) {
  const std::string file = pattern_bytes(10'000);
  server.add_file("/f.bin", ServedFile{file});
  auto status = setup::download_file(progress, cancel, server.url() + "/f.bin", scratch / "f.bin", file.size(),
                                     std::string(64, '0'), 0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "the file was corrupted in transit; it will be fetched again");
  EXPECT_FALSE(fs::exists(scratch / "f.bin.part"));
  EXPECT_FALSE(fs::exists(scratch / "f.bin"));
}

// The flag is already up when the download begins. A pause, unlike a mismatch, says nothing
// against the bytes on disk, so the 100 of them are kept for resuming.
TEST_F(SetupDownload, CancelPausesAndKeepsThePartialFile) {
  const std::string file = pattern_bytes(10'000);
  server.add_file("/f.bin", ServedFile{file});
  scratch.write("f.bin.part", file.substr(0, 100));
  cancel = true;
  auto status =
      setup::download_file(progress, cancel, server.url() + "/f.bin", scratch / "f.bin", file.size(), std::nullopt, 0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Setup paused. Press Continue to resume.");
  EXPECT_EQ(support::read_file(scratch / "f.bin.part"), file.substr(0, 100));
}

// The hook records the waits instead of sitting through them. Waits fall between attempts and grow
// by 3 seconds: two busy answers give 3 and 6 before the third attempt succeeds, and six failed
// attempts give five waits, the last of 15.
TEST_F(SetupDownload, RetriesBusyServersAndGivesUpAfterSixAttempts) {
  const std::string file = pattern_bytes(1'000);
  server.add_file("/busy.bin", ServedFile{file, true, 2});
  std::vector<int> pauses;
  setup::set_retry_pause([&](int seconds) { pauses.push_back(seconds); });
  auto ok = setup::download_file(progress, cancel, server.url() + "/busy.bin", scratch / "busy.bin", file.size(),
                                 std::nullopt, 0);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(pauses, (std::vector<int>{3, 6}));

  pauses.clear();
  server.add_file("/down.bin", ServedFile{file, true, 100});
  auto failed = setup::download_file(progress, cancel, server.url() + "/down.bin", scratch / "down.bin", file.size(),
                                     std::nullopt, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(pauses, (std::vector<int>{3, 6, 9, 12, 15}));
}

// The server does answer here, but the body ends before its full length. Such attempts need a
// limit too, or the download would go on for as long as the server kept cutting it off.
TEST_F(SetupDownload, ABodyThatKeepsStoppingEarlyGivesUp) {
  const std::string file = pattern_bytes(100'000);
  server.add_file("/cut.bin", ServedFile{file, false, 0, 10});
  auto status = setup::download_file(progress, cancel, server.url() + "/cut.bin", scratch / "cut.bin", file.size(),
                                     std::nullopt, 0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "the download kept stopping early");
}

// Describes a file used as it arrives: check equals dest, so the download itself shows that the
// item is installed. For an archive, check names a file that appears after unpacking.
setup::DownloadItem plain_item(const std::string& url, const std::string& dest, const std::string& bytes,
                               std::optional<std::string> digest) {
  setup::DownloadItem item;
  item.label = "Thing";
  item.sources = {{url, std::move(digest)}};
  item.dest = dest;
  item.check = dest;
  item.size = bytes.size();
  return item;
}

// The second source would be served at the right size, so it is the rule for programs that keeps
// it out. With holds_programs set, a source without a digest isn't even requested after the
// verified one has failed.
TEST_F(SetupDownload, AProgramArchiveNeverFallsBackToAnUnverifiedSource) {
  const std::string file = pattern_bytes(1'000);
  server.add_file("/unverified.zip", ServedFile{file});
  setup::DownloadItem item;
  item.label = "FFmpeg";
  item.sources = {{server.url() + "/missing.zip", std::string(64, 'a')}, {server.url() + "/unverified.zip", std::nullopt}};
  item.dest = "tools/downloads/ffmpeg.zip";
  item.check = "tools/ffmpeg/bin/ffprobe";
  item.size = file.size();
  item.unpack_dir = "tools/ffmpeg/bin";
  item.holds_programs = true;
  auto status = setup::install_item(progress, cancel, scratch.path(), item);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("Couldn't download FFmpeg: ", 0), 0u) << status.error();
  for (const auto& request : server.requests()) EXPECT_NE(request.path, "/unverified.zip");
}

TEST_F(SetupDownload, ARunInstallsItsItemsAndEndsReady) {
  std::vector<setup::DownloadItem> items;
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(pattern_bytes(20'000 + i, static_cast<char>('a' + i)));
    server.add_file("/item" + std::to_string(i), ServedFile{bodies.back()});
    items.push_back(plain_item(server.url() + "/item" + std::to_string(i), "models/item" + std::to_string(i),
                               bodies.back(), sha256_of(bodies.back(), scratch)));
  }
  setup::SetupContext context;
  context.root = scratch / "root";
  context.resources = scratch / "resources";
  // A ready environment, so the run needs only the three downloads; its
  // interpreter stands in for one whose sidecar check passes.
  scratch.write("resources/runtime/requirements.txt", "");
  scratch.write("resources/models/vision/haarcascade_frontalface_default.xml", "face");
  scratch.write("resources/models/vision/face_detection_front_128x128_barracuda.onnx", "confirm");
  scratch.write("resources/models/vision/haarcascade_profileface.xml", "turned");
  // The script walks through its arguments, remembers the one after --model and prints it back in
  // its JSON answer, so the reply names the model it was asked about.
  const auto python = scratch.write("root/sidecars/.venv/bin/python",
                                    "#!/bin/sh\n"
                                    "while [ $# -gt 0 ]; do [ \"$1\" = --model ] && model=$2; shift; done\n"
                                    "printf '{\"ready\":true,\"opencv\":\"4.6.0\",\"models\":[\"%s\"]}\\n' \"$model\"\n");
  fs::permissions(python, fs::perms::owner_all);
  scratch.write("root/sidecars/.venv/.quillmoor-requirements", setup::requirements_hash(context));

  auto progress_ptr = std::make_shared<setup::SetupProgress>();
  auto cancel_ptr = std::make_shared<std::atomic<bool>>(false);
  setup::start_setup_thread(progress_ptr, cancel_ptr, context, items);
  // Polls up to 600 times at 50 ms, about 30 seconds. The lock is released before each sleep so
  // the run can update the record. The loop stops at the first false running, so
  // start_setup_thread must have set it before returning.
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard guard(progress_ptr->mutex);
      if (!progress_ptr->running) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto json = setup::progress_json(*progress_ptr);
  EXPECT_EQ(json["done"], true) << json.dump();
  EXPECT_EQ(json["step"], "Ready");
  EXPECT_EQ(json["error"], nullptr);
  EXPECT_EQ(json["bytes_done"], json["bytes_total"]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(support::read_file(scratch / ("root/models/item" + std::to_string(i))), bodies[i]);
  EXPECT_FALSE(fs::exists(scratch / "root/tools/downloads"));
  EXPECT_EQ(support::read_file(scratch / "root/.quillmoor-data"), "quillmoor data folder\n");
  EXPECT_TRUE(setup::sidecar_ready(context)) << "the check passed, so its record was written";
}

// Replacements for the measurement of free space. Zero means a volume measured as full, while
// nullopt means that no figure could be had, and setup treats the two differently.
std::optional<uint64_t> three_gigabytes(const fs::path&) { return 3'000'000'000; }
std::optional<uint64_t> full(const fs::path&) { return 0; }
std::optional<uint64_t> unknown(const fs::path&) { return std::nullopt; }

// The space is judged before anything is requested or written into the
// root. A full volume is refused; one that cannot be measured is not.
TEST_F(SetupDownload, NotEnoughSpaceIsSaidBeforeAnythingIsWritten) {
  setup::SetupContext context;
  context.root = scratch / "root";
  context.resources = scratch / "resources";
  context.nvidia = true;
  scratch.write("resources/config/default.toml", "[render]\n");
  auto status = setup::run_setup(context, progress, cancel, setup::windows_download_items(), three_gigabytes);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Not enough space: needs 13.0 GB, 3.0 GB free. Pick another folder.");
  // The total is filled in even though the run is refused. The need in the message is the larger
  // figure: 12,874,047,943 bytes would round to 12.9 GB, not 13.0.
  EXPECT_EQ(progress.bytes_total, 12'874'047'943u);
  EXPECT_TRUE(server.requests().empty());

  status = setup::run_setup(context, progress, cancel, {}, full);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Not enough space: needs 125 MB, 0 MB free. Pick another folder.");
  EXPECT_FALSE(fs::exists(scratch / "root")) << "something was written before the space was judged";

  // Unmeasurable: setup goes on (here as far as the pause before the Python
  // step).
  cancel = true;
  status = setup::run_setup(context, progress, cancel, {}, unknown);
  EXPECT_EQ(status.error(), "Setup paused. Press Continue to resume.");
  // Both files are written after the space is judged and before the Python step, so they show how
  // far the unmeasured run got.
  EXPECT_TRUE(fs::exists(scratch / "root/.quillmoor-data"));
  EXPECT_EQ(support::read_file(scratch / "root/config/default.toml"), "[render]\n");
}

// measured_as_set receives nothing but a path, so each case's amount reaches it through this
// variable, which must be set before run_setup is called.
std::optional<uint64_t> free_as_set;
std::optional<uint64_t> measured_as_set(const fs::path&) { return free_as_set; }

// The system check and setup judge the space by one rule and one figure: for
// every free amount around the line, the check's Space line fails exactly
// when setup refuses, and both name the same need.
TEST_F(SetupDownload, TheSystemCheckAndSetupAgreeOnSpace) {
  setup::SetupContext context;
  context.root = scratch / "root";
  context.resources = scratch / "resources";
  const uint64_t install = setup::install_bytes(context, {});
  ASSERT_EQ(install, setup::kPythonBytes);
  const uint64_t needed = setup::space_needed(install);
  EXPECT_EQ(needed, 125'000'000u);
  // The values beside needed catch a wrong comparison: 124,999,999 is refused and 125,000,000
  // accepted. An amount that couldn't be measured isn't counted as too small.
  const std::optional<uint64_t> frees[] = {std::nullopt, 0,      1,           needed - 1, needed,
                                           needed + 1,   150'000'000, 220'000'000, 64'000'000'000};
  for (const auto& free : frees) {
    const std::string name = free ? std::to_string(*free) + " bytes free" : "not measured";
    free_as_set = free;
    cancel = true;  // an accepted run stops before the Python step
    auto status = setup::run_setup(context, progress, cancel, {}, measured_as_set);
    // An accepted run ends in an error too, namely the pause, so a refusal is recognised by its
    // message and not by the failure alone.
    const bool refused = !status && status.error().starts_with("Not enough space");
    auto check = syscheck::rate(syscheck::Probe{}, gpu::HardwareInfo{}, install, free);
    const auto space = std::find_if(check.lines.begin(), check.lines.end(),
                                    [](const syscheck::CheckLine& l) { return l.label == "Space"; });
    ASSERT_NE(space, check.lines.end()) << name;
    EXPECT_EQ(refused, space->state == "fail") << name << ": setup says " << (status ? "fine" : status.error())
                                               << ", the check says " << space->value << " " << space->state;
    // Without this line setup and the check could agree on a wrong answer. The test for a value
    // comes first, so nullopt gives false and isn't dereferenced.
    EXPECT_EQ(refused, free && *free < needed) << name;
    EXPECT_EQ(space->value.rfind("needs 125 MB · ", 0), 0u) << name << ": " << space->value;
    if (refused) {
      EXPECT_EQ(status.error().rfind("Not enough space: needs 125 MB, ", 0), 0u) << status.error();
    }
  }
}

// A fake nvidia-smi first on the search path.
class FakeNvidiaSmi {
 public:
  // Puts the script's folder at the front of PATH, so a search by name finds it before a real
  // tool; the old entries stay behind it for programs the script calls, such as sleep. PATH
  // belongs to the whole process, so the destructor puts it back.
  FakeNvidiaSmi(const Scratch& scratch, const std::string& script) {
    auto program = scratch.write("bin/nvidia-smi", "#!/bin/sh\n" + script);
    fs::permissions(program, fs::perms::owner_all);
    // Copied into a string before setenv, as the pointer from getenv may not survive the change.
    // An unset PATH is treated as empty.
    saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((scratch / "bin").string() + ":" + saved_).c_str(), 1);
  }
  ~FakeNvidiaSmi() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(GpuQuery, ReadsTheFirstCardOfTheTool) {
  Scratch scratch;
  // The shell's printf turns the escapes into a carriage return and a line feed. Getting exactly
  // 12288 and 551.86 shows that the line ending and the spaces around the values are trimmed.
  FakeNvidiaSmi fake(scratch, "printf 'RTX 3060 , 12288 , 551.86\\r\\n'\n");
  auto info = gpu::query_nvidia();
  ASSERT_TRUE(info.nvidia.has_value());
  EXPECT_EQ(info.nvidia->memory_mib, 12288u);
  EXPECT_EQ(info.nvidia->driver, "551.86");
  EXPECT_GE(info.threads, 1u);
}

TEST(GpuQuery, AFailingOrHangingToolMeansNoCard) {
  Scratch scratch;
  {
    // The line itself could be read as a card, but exit code 3 overrules it: output of a failing
    // tool isn't used.
    FakeNvidiaSmi fake(scratch, "echo 'A, 1, 2'\nexit 3\n");
    EXPECT_FALSE(gpu::query_nvidia().nvidia.has_value());
  }
  {
    // exec replaces the shell with sleep, so ending the started process ends the sleep too and no
    // child is left behind. The 30 seconds allowed are half of its 60, so the query has to give up
    // by itself.
    FakeNvidiaSmi fake(scratch, "exec sleep 60\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(gpu::query_nvidia().nvidia.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

}  // namespace
