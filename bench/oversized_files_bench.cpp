// Oversized work and configuration files against the commands that read
// them: a clip's manifest.json, probe.json, transcript.json or edited
// transcript of 1 GiB (sparse, so making it costs nothing), and a 1 GiB
// config/local.toml, with a hundred ordinary made clips beside them. Prints
// each command's answer time and the peak memory it adds, each case in a
// child process of its own. Passes when every case answers as expected
// within a second and adds at most 32 MB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/batch.hpp"
#include "app/clips.hpp"
#include "app/history.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace {

// 1 << 30 is 1073741824 bytes, the size quoted in kTooLarge, so the two have to change together.
constexpr uint64_t kHuge = uint64_t(1) << 30;
// Each case adds four special clips to these, so a full listing has 104 entries.
constexpr int kOrdinaryClips = 100;

// One segment with one word. The captions cases that expect success, clip0 and bigmanifest, read
// this text, so it has to stay a transcript the app accepts.
const std::string kTranscript =
    R"({"engine":"e","model":"m","device":"d","compute_type":"c","language":"en","language_probability":1,)"
    R"("duration":3,"segments":[{"id":0,"start":0,"end":1,"text":"hi","avg_logprob":0,"no_speech_prob":0,)"
    R"("words":[{"start":0,"end":1,"word":"hi","probability":0.9}]}]})";

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  files::write_all(path, bytes);
}

// The empty write creates the folders and the file, because resize_file only works on a file that
// exists. Growing it from nothing leaves 1 GiB that reads as zeros.
void huge(const fs::path& path) {
  write(path, "");
  fs::resize_file(path, kHuge);
}

// A made clip: its recording (beside the data root: the listing never lists
// the program's own folders), its video, its manifest and its transcript.
void made(const fs::path& root, const std::string& slug) {
  const fs::path clip = root.parent_path() / "rec" / (slug + ".mp4");
  const fs::path video = root / "out" / (slug + "_9x16.mp4");
  write(clip, "x");
  write(video, "v");
  // The paths go into the JSON unescaped, which works only while the scratch path and the slugs
  // hold no quotes or backslashes.
  write(root / "work" / slug / "manifest.json",
        R"({"clip":")" + clip.string() + R"(","outputs":[")" + video.string() +
            R"("],"created":"2026-01-01","media":{"size_bytes":1,"duration":7}})");
  write(root / "work" / slug / "transcript.json", kTranscript);
}

struct Case {
  const char* name;
  const char* big;  // the file made 1 GiB, relative to the data root
  std::function<bool(const fs::path& root)> read;  // true when the command answered as expected
};

// The highest resident size the process has reached so far, in kilobytes on Linux. It never falls,
// so a difference of two readings shows only growth beyond the earlier peak.
long peak_kb_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs one case in a forked child, since a peak reached by one case would hide the growth of the
// next in a shared process. The child's exit code carries the verdict back.
bool run(const fs::path& scratch, const Case& c) {
  // Text still buffered here would be copied into the child and printed a second time by its own
  // flush.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const fs::path root = scratch / "root";
    // The cases share one folder on disk, and a command may change it, as when local.toml is
    // renamed to local.toml.bad. Each child therefore builds the tree anew.
    fs::remove_all(root);
    fs::remove_all(scratch / "rec");
    for (int i = 0; i < kOrdinaryClips; ++i) made(root, "clip" + std::to_string(i));
    for (const char* slug : {"bigmanifest", "bigprobe", "bigtranscript", "bigedited"}) made(root, slug);
    // This has to follow made(), which would otherwise write an ordinary manifest or transcript
    // over the big file.
    huge(root / c.big);
    // Read after the setup, so memory used to make the clips is not charged to the command.
    const long before_kb = peak_kb_now();
    const auto start = std::chrono::steady_clock::now();
    const bool expected = c.read(root);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double extra_mb = static_cast<double>(peak_kb_now() - before_kb) / 1e3;
    std::printf("%-58s %7.3f s  peak +%6.1f MB  %s\n", c.name, seconds, extra_mb,
                expected ? "as expected" : "UNEXPECTED ANSWER");
    std::fflush(stdout);
    // _exit skips the parent's exit handlers and does not flush stdio, hence the flush just before
    // it.
    _exit(expected && seconds <= 1.0 && extra_mb <= 32 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal has no exit code, so a crash or an out-of-memory kill counts as a
  // failed case.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool listed(const std::vector<history::HistoryItem>& items, const std::string& slug) {
  for (const auto& item : items)
    if (item.slug == slug) return true;
  return false;
}

// Compared as a whole string, so a change of wording or limit in the app fails the cases. The
// limit is 10 * 1024 * 1024 bytes.
const std::string kTooLarge = "too large: 1073741824 bytes, expected at most 10485760";

}  // namespace

int bench_main(int, char**) {
  char pattern[] = "/tmp/quillmoor-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 2;
  const fs::path scratch = pattern;
  const std::vector<Case> cases = {
      {"history, 1 GiB manifest.json", "work/bigmanifest/manifest.json",
       [](const fs::path& root) {
         auto items = history::list(root);
         // 104 clips less the one whose manifest is refused gives 103.
         return items.size() == kOrdinaryClips + 3 && !listed(items, "bigmanifest");
       }},
      {"list_clips, 1 GiB manifest.json", "work/bigmanifest/manifest.json",
       [](const fs::path& root) {
         auto listing = main::scan_clips(root, root.parent_path() / "rec", false);
         // Unlike the history, this listing keeps the clip with the refused manifest, so all 104
         // are expected.
         return listing.clips.size() == kOrdinaryClips + 4;
       }},
      {"list_clips, 1 GiB probe.json", "work/bigprobe/probe.json",
       [](const fs::path& root) {
         auto listing = main::scan_clips(root, root.parent_path() / "rec", false);
         for (const auto& clip : listing.clips)
           if (!clip.done) return false;
         return listing.clips.size() == kOrdinaryClips + 4;
       }},
      {"get_captions, 1 GiB transcript.json", "work/bigtranscript/transcript.json",
       [](const fs::path& root) {
         auto view = history::captions(root, "bigtranscript");
         // clip0 is the control: an ordinary transcript must still open after the big one is
         // refused.
         return !view && view.error() == kTooLarge && history::captions(root, "clip0").ok();
       }},
      {"get_captions, 1 GiB transcript_edited.json", "work/bigedited/transcript_edited.json",
       [](const fs::path& root) {
         auto view = history::captions(root, "bigedited");
         return !view && view.error() == kTooLarge;
       }},
      {"get_captions, 1 GiB manifest.json", "work/bigmanifest/manifest.json",
       [](const fs::path& root) { return history::captions(root, "bigmanifest").ok(); }},
      {"save_captions, 1 GiB transcript.json", "work/bigtranscript/transcript.json",
       [](const fs::path& root) {
         auto saved = history::save_captions(root, "bigtranscript", {"changed"});
         return !saved && saved.error() == kTooLarge;
       }},
      {"regenerate (its clip lookup), 1 GiB manifest.json", "work/bigmanifest/manifest.json",
       [](const fs::path& root) {
         auto source = history::clip_source(root, "bigmanifest");
         return !source && source.error() == "unreadable manifest";
       }},
      {"history, 1 GiB config/local.toml", "config/local.toml",
       [](const fs::path& root) {
         // The big configuration must be moved aside, not just ignored, and no clip may drop out
         // of the history.
         return history::list(root).size() == kOrdinaryClips + 4 &&
                fs::exists(root / "config/local.toml.bad") && !fs::exists(root / "config/local.toml");
       }},
      {"list_clips, 1 GiB config/local.toml", "config/local.toml",
       [](const fs::path& root) {
         return main::scan_clips(root, root.parent_path() / "rec", false).clips.size() == kOrdinaryClips + 4 &&
                fs::exists(root / "config/local.toml.bad");
       }},
  };
  bool ok = true;
  // run() stands before ok, so the remaining cases still run after a failure.
  for (const auto& c : cases) ok = run(scratch, c) && ok;
  fs::remove_all(scratch);
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
