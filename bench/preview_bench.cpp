// The framing proxy and the preview still on a generated 60 s 1080p60 clip,
// each against the bare ffmpeg command it issues, run side by side:
//   frame_proxy, first open of the clip: probe of    vs  the ffmpeg cut alone
//     the clip, cut, check of the result's video
//     track in-process
//   make_preview with a cached vision record, the    vs  the ffmpeg still render alone
//     clip probed earlier in the session (the frame
//     editor's previews after its proxy or a first
//     preview)
// The first preview of a clip in a session (its probe not remembered) is
// printed as well. Before each "first" run the clip's status-change time is
// moved, so the remembered probe no longer matches it, as after any change
// to the file. Medians of several interleaved runs. Passes when frame_proxy
// takes at most 1.1× and make_preview at most 1.3× its bare command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/framing.hpp"
#include "engine/config.hpp"
#include "engine/ffcmd.hpp"
#include "engine/probe.hpp"
#include "engine/strict_json.hpp"
#include "engine/vision.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 7;

double seconds_of(const std::function<bool()>& work, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = work() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool run_ffmpeg(const std::vector<std::string>& args) {
  auto run = ffcmd::run_tool(ffcmd::ffmpeg_path(), args);
  if (!run) std::fprintf(stderr, "ffmpeg: %s\n", run.chain().c_str());
  return run.ok();
}

// The arguments of the ffmpeg runs the body makes, caught by a wrapper
// that writes them one per line.
std::vector<std::vector<std::string>> captured_runs(const fs::path& base, const std::function<void()>& body) {
  const fs::path log = base / "ffmpeg.args";
  const fs::path wrapper = base / "ffmpeg-wrapper";
  fs::remove(log);
  std::ofstream(wrapper) << "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo '<end>'; } >> '" << log.string()
                         << "'\nexec ffmpeg \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
  process::set_shared_env("QUILLMOOR_FFMPEG", wrapper.string());
  body();
  process::clear_shared_env("QUILLMOOR_FFMPEG");
  std::vector<std::vector<std::string>> runs(1);
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line == "<end>") {
      runs.emplace_back();
    } else {
      runs.back().push_back(line);
    }
  }
  runs.pop_back();
  return runs;
}

// Writes the clip's own times back: nothing in it changes but its
// status-change time, which is enough for a remembered probe not to match.
bool touch_status(const fs::path& clip) {
  struct stat info {};
  if (::stat(clip.c_str(), &info) != 0) return false;
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  return ::utimensat(AT_FDCWD, clip.c_str(), times, 0) == 0;
}

bool report(const char* what, double ours, double bare, double bound) {
  const double ratio = ours / bare;
  const bool ok = ratio <= bound;
  std::printf("%-34s %8.3f s   bare ffmpeg %8.3f s   ratio %.3f (bound %.1f) %s\n", what, ours, bare, ratio, bound,
              ok ? "met" : "MISSED");
  return ok;
}

}  // namespace

int bench_main(int, char**) {
  char pattern[] = "/tmp/quillmoor-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path base = pattern;
  const fs::path root = base / "root";
  const fs::path clip = base / "clip.mp4";
  bool ok = true;

  std::printf("making a 60 s 1920x1080 60 fps clip...\n");
  if (!run_ffmpeg({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60:duration=60", "-c:v",
                   "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()})) {
    return 2;
  }
  const config::Config config;
  const fs::path proxy = *main::proxy_path(root, config, clip.string());

  // ---- frame_proxy
  auto proxy_runs = captured_runs(base, [&] { main::frame_proxy_blocking(clip.string(), root); });
  if (proxy_runs.size() != 1) {
    std::fprintf(stderr, "expected one ffmpeg run of frame_proxy, saw %zu\n", proxy_runs.size());
    return 2;
  }
  std::vector<std::string> bare_proxy = proxy_runs[0];
  bare_proxy.back() = (base / "bare_proxy.mp4").string();
  // What the checks cost on their own: one ffprobe of the clip (frame_proxy
  // and make_preview make one each) and the in-process read of the proxy's
  // video track that frame_proxy makes before it keeps a new proxy.
  std::vector<double> ours, bare, probes, track_reads;
  for (int i = 0; i < kRuns; ++i) {
    fs::remove(proxy);
    ok = touch_status(clip) && ok;
    ours.push_back(seconds_of([&] { return main::frame_proxy_blocking(clip.string(), root).ok(); }, ok));
    bare.push_back(seconds_of([&] { return run_ffmpeg(bare_proxy); }, ok));
    probes.push_back(seconds_of([&] { return probe::probe_media(clip).ok(); }, ok));
    track_reads.push_back(seconds_of([&] { return probe::read_mp4_video(proxy).ok(); }, ok));
  }
  const bool proxy_fast = report("frame_proxy (first open of the clip)", median(ours), median(bare), 1.1);

  // ---- make_preview with the proxy's vision record cached: a face in the
  // bottom right corner and motion elsewhere, 2 samples a second.
  vision::Vision record;
  for (int i = 0; i < 60; ++i) {
    vision::Sample sample;
    sample.t = i * 0.5;
    sample.faces.push_back(vision::Face{0.80, 0.62, 0.08, 0.14, 0.9});
    sample.motion_energy = 0.2;
    sample.motion_cx = 0.4;
    sample.motion_cy = 0.5;
    record.samples.push_back(sample);
  }
  record.motion_cols = 4;
  record.motion_rows = 3;
  record.motion_grid = {{0.5, 0.6, 0.5, 0.1}, {0.6, 0.8, 0.6, 0.1}, {0.5, 0.6, 0.5, 0.1}};
  std::ofstream(main::vision_file(proxy)) << strict_json::write_compact(vision::to_json(record));

  const state::Settings settings;
  auto progress_record = std::make_shared<progress::PreviewProgress>();
  auto preview_runs = captured_runs(base, [&] {
    auto made = main::preview_blocking(settings, root, clip.string(), progress_record);
    if (!made) std::fprintf(stderr, "make_preview: %s\n", made.error().c_str());
  });
  if (preview_runs.size() != 1) {
    std::fprintf(stderr, "expected one ffmpeg run of make_preview, saw %zu\n", preview_runs.size());
    for (const auto& run : preview_runs) {
      for (const auto& arg : run) std::fprintf(stderr, "%s ", arg.c_str());
      std::fprintf(stderr, "\n");
    }
    return 2;
  }
  std::vector<std::string> bare_still = preview_runs[0];
  bare_still.back() = (base / "bare_still.jpg").string();
  ours.clear();
  bare.clear();
  std::vector<double> first_previews;
  const auto preview = [&] { return main::preview_blocking(settings, root, clip.string(), progress_record).ok(); };
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(seconds_of(preview, ok));
    bare.push_back(seconds_of([&] { return run_ffmpeg(bare_still); }, ok));
    ok = touch_status(clip) && ok;
    first_previews.push_back(seconds_of(preview, ok));
  }
  const bool preview_fast = report("make_preview (cached vision record)", median(ours), median(bare), 1.3);
  std::printf("  first preview of the clip in a session %.3f s, ratio %.3f (its probe not remembered yet)\n",
              median(first_previews), median(first_previews) / median(bare));
  std::printf("  medians of %d interleaved runs each; one ffprobe of the clip takes %.3f s (a first open of a\n"
              "  clip makes one); reading the proxy's video track in-process takes %.6f s\n",
              kRuns, median(probes), median(track_reads));

  std::error_code ignored;
  fs::remove_all(base, ignored);
  if (!ok) std::fprintf(stderr, "a run failed\n");
  return ok && proxy_fast && preview_fast ? 0 : 1;
}
