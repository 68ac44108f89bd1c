// What a run costs beyond the media commands it issues, per clip, for runs
// of 1, 10 and 50 clips: the run started as the page starts it (start_run,
// the engine program under its keeper, its progress read back) timed to its
// end, less the time of every ffmpeg and ffprobe command that same run
// issued (each timed by a small wrapper around the real tool, so the load of
// the moment falls on both alike). The difference over the clip count is the
// per-clip overhead; it must stay flat as runs grow: at 10 and at 50 clips
// at most 1.2 times the overhead of a one-clip run (which carries the whole
// start of the engine program alone). Medians of several runs.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/jobs.hpp"
#include "app/main.hpp"
#include "app/state.hpp"
#include "bench/yardstick.hpp"
#include "engine/ffcmd.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 3;
constexpr double kFlatBound = 1.2;

// A wrapper for `tool` that appends the start and end of each run of the
// tool, in seconds, to `log` ("<start> <end>" lines), and answers its exit.
// bash's own clock: no further process is started to read the time. The
// wrapper's own start (a few ms per command) counts as overhead.
fs::path write_wrapper(const fs::path& base, const std::string& tool, const fs::path& log) {
  const fs::path wrapper = base / (tool + "-timed");
  std::ofstream(wrapper) << "#!/bin/bash\nstarted=$EPOCHREALTIME\n" << tool << " \"$@\"\nstatus=$?\necho \"$started $EPOCHREALTIME\" >> '"
                         << log.string() << "'\nexit $status\n";
  ::chmod(wrapper.c_str(), 0755);
  return wrapper;
}

// The commands logged, and their time in seconds.
std::pair<size_t, double> command_time(const fs::path& log) {
  size_t count = 0;
  double total = 0;
  std::ifstream in(log);
  for (double started = 0, ended = 0; in >> started >> ended;) {
    ++count;
    total += ended - started;
  }
  return {count, total};
}

// Starts a run of `clips` and waits for its end. True when every part was
// made.
bool timed_run(state::AppState& state, const std::vector<std::string>& clips) {
  auto started = main::start_run(state, clips, 1, std::nullopt, true);
  if (!started || !started->started) {
    std::fprintf(stderr, "start_run: %s\n", started ? "not started" : started.error().c_str());
    return false;
  }
  {
    std::unique_lock lock(state.jobs->mutex);
    state.jobs->ended.wait(lock, [&] { return !state.jobs->thread_active; });
  }
  const auto status = jobs::status(*state.jobs);
  if (status.failed != 0) {
    for (const auto& line : jobs::log_lines(*state.jobs)) std::fprintf(stderr, "  %s\n", line.c_str());
  }
  return status.failed == 0;
}

}  // namespace

int bench_main(int argc, char** argv) {
  const fs::path build = fs::absolute(argc > 1 ? argv[1] : "build");
  char pattern[] = "/tmp/quillmoor-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path base = pattern;
  const fs::path root = base / "root";
  const fs::path clips_dir = base / "rec";
  fs::create_directories(clips_dir);
  fs::create_directories(base / "cfg");

  // One short clip with sound, copied under 50 names: every clip of a run
  // is the same work for the engine.
  const fs::path first = clips_dir / "clip_0.mp4";
  auto made = ffcmd::run_tool(ffcmd::ffmpeg_path(),
                              {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:duration=0.4",
                               "-f", "lavfi", "-i", "sine=frequency=440:duration=0.4", "-map", "0:v", "-map", "1:a",
                               "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                               "-shortest", first.string()});
  if (!made) {
    std::fprintf(stderr, "making the clip: %s\n", made.chain().c_str());
    return 2;
  }
  std::vector<std::string> all{first.string()};
  for (int i = 1; i < 50; ++i) {
    const fs::path copy = clips_dir / ("clip_" + std::to_string(i) + ".mp4");
    fs::copy_file(first, copy);
    all.push_back(copy.string());
  }

  auto state = std::make_shared<state::AppState>(root, build / "resources", base / "cfg", false);
  const fs::path log = base / "commands.log";
  process::set_shared_env("QUILLMOOR_FFMPEG", write_wrapper(base, "ffmpeg", log).string());
  process::set_shared_env("QUILLMOOR_FFPROBE", write_wrapper(base, "ffprobe", log).string());

  // A first run makes every clip's work folder: the timed runs make the
  // clips again, as a user's later runs do.
  bool ok = timed_run(*state, all);
  std::vector<double> per_clip;
  for (const size_t count : {1, 10, 50}) {
    const std::vector<std::string> clips(all.begin(), all.begin() + static_cast<long>(count));
    std::vector<double> overheads;
    double run = 0, commands = 0;
    size_t issued = 0;
    for (int i = 0; i < kRuns; ++i) {
      fs::remove(log);
      run = yardstick::seconds([&] { return timed_run(*state, clips); }, ok);
      std::tie(issued, commands) = command_time(log);
      overheads.push_back(1000 * (run - commands) / static_cast<double>(count));
    }
    per_clip.push_back(yardstick::median(overheads));
    std::printf("run of %2zu clip(s): %8.3f s, its %zu media commands %8.3f s, overhead %.1f ms per clip (last run)\n",
                count, run, issued, commands, overheads.back());
  }
  bool flat = true;
  flat = yardstick::report("run overhead per clip, 10 clips", per_clip[1], "the same, 1 clip", per_clip[0],
                           kFlatBound, "ms") && flat;
  flat = yardstick::report("run overhead per clip, 50 clips", per_clip[2], "the same, 1 clip", per_clip[0],
                           kFlatBound, "ms") && flat;
  std::printf("  medians of %d runs each\n", kRuns);

  std::error_code ignored;
  fs::remove_all(base, ignored);
  if (!ok) std::fprintf(stderr, "a run failed\n");
  return ok && flat ? 0 : 1;
}
