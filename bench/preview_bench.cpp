// The framing proxy and the preview still on a generated 60 s 1080p60 clip,
// each against its yardstick, run side by side. Every yardstick runs as a
// user would run it: plain ffmpeg, ffprobe and python processes, never
// through the app's process keeper.
//   frame_proxy, first open of the clip: probe of    vs  the ffmpeg cut alone        bound 1.1
//     the clip, cut, check of the result's video
//     track in-process
//   make_preview with a cached vision record, the    vs  the plain ffmpeg command    bound 1.0
//     clip probed earlier in the session (the frame      a user writes for the same
//     editor's previews after its proxy or a first       still: the moment reached
//     preview)                                           by seeking before "-i" (the
//                                                        same picture, checked)
//   make_preview of a clip seen for the first time   vs  the same three steps run    bound 0.70
//     (no vision record, its probe not remembered)       plainly: frames sampled from
//                                                        the clip, the sidecar on
//                                                        them, the still seeked as
//                                                        above (the same picture,
//                                                        checked)
// Both previews are also printed against the bare commands they issue now.
// Before each "first" run the clip's status-change time is moved, so the
// remembered probe no longer matches it, as after any change to the file,
// and the proxy's vision record is removed. Medians of interleaved runs.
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
#include <iterator>
#include <string>
#include <vector>

#include "app/framing.hpp"
#include "bench/yardstick.hpp"
#include "engine/config.hpp"
#include "engine/ffcmd.hpp"
#include "engine/preview.hpp"
#include "engine/probe.hpp"
#include "engine/strict_json.hpp"
#include "engine/vision.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 7;



bool run_ffmpeg(const std::vector<std::string>& args) {
  auto run = ffcmd::run_tool(ffcmd::ffmpeg_path(), args);
  if (!run) std::fprintf(stderr, "ffmpeg: %s\n", run.chain().c_str());
  return run.ok();
}

// A yardstick command: the program as a user starts it.
bool bare(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  const bool ran = yardstick::run(args);
  if (!ran) std::fprintf(stderr, "%s failed\n", program.c_str());
  return ran;
}

// The vision sidecar and its face models in the data root, as setup puts
// them there, run with the distribution's python.
bool install_vision(const fs::path& build, const fs::path& root) {
  std::error_code ec;
  const char* source = std::getenv("QUILLMOOR_SOURCE_DIR");
  const fs::path sources = source ? fs::path(source) : build.parent_path();
  fs::create_directories(root / "sidecars/vision", ec);
  fs::create_directories(root / "models/vision", ec);
  fs::create_directories(root / "config", ec);
  fs::copy_file(sources / "resources" / vision::kSidecarScript, root / vision::kSidecarScript,
                fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  for (const std::string_view name : {vision::kFaceModel, vision::kConfirmModel, vision::kTurnedModel}) {
    fs::copy_file(build / "resources/models" / name, root / "models" / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  std::ofstream(root / "config/local.toml") << "[asr]\npython = \"/usr/bin/python3\"\n";
  return true;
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

// The plain still command for the app's: the same graph with the moment
// reached by an output seek ("-ss" after the input), as a user writes it and
// as the app issued it before, in place of the trim that feeds the app's
// graph from that moment on. Empty when the command has no such trim.
std::vector<std::string> output_seek_form(std::vector<std::string> args) {
  const auto graph_at = std::find_if(args.begin(), args.end(),
                                     [](const std::string& a) { return a == "-filter_complex" || a == "-vf"; });
  const auto input_at = std::find(args.begin(), args.end(), "-i");
  if (graph_at == args.end() || graph_at + 1 == args.end() || input_at == args.end() || input_at + 1 == args.end()) {
    return {};
  }
  std::string& graph = *(graph_at + 1);
  const bool complex = *graph_at == "-filter_complex";
  const std::string head = complex ? "[0:v]trim=start=" : "trim=start=";
  if (graph.rfind(head, 0) != 0) return {};
  const size_t end = graph.find_first_of(complex ? ",[" : ",", head.size());
  if (end == std::string::npos) return {};
  const std::string moment = graph.substr(head.size(), end - head.size());
  if (complex) {
    // "[0:v]trim=start=T[,split=N][in0]...;" then the graph on [in0]... .
    const size_t body = graph.find(';');
    if (body == std::string::npos) return {};
    std::string rest = graph.substr(body + 1);
    for (size_t at; (at = rest.find("[in")) != std::string::npos;) {
      const size_t close = rest.find(']', at);
      if (close == std::string::npos) return {};
      rest.replace(at, close + 1 - at, "[0:v]");
    }
    graph = rest;
  } else {
    graph = graph.substr(end + 1);
  }
  args.insert(input_at + 2, {"-ss", moment});
  return args;
}

// The still command a user writes for the app's: the same graph with the
// moment reached by seeking the input ("-ss" before "-i").
std::vector<std::string> input_seek_form(const std::vector<std::string>& args) {
  std::vector<std::string> seeked = output_seek_form(args);
  const auto ss = std::find(seeked.begin(), seeked.end(), "-ss");
  if (ss == seeked.end() || ss + 1 == seeked.end()) return {};
  const std::string moment = *(ss + 1);
  seeked.erase(ss, ss + 2);
  const auto input_at = std::find(seeked.begin(), seeked.end(), "-i");
  seeked.insert(input_at, {"-ss", moment});
  return seeked;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  const std::string one{std::istreambuf_iterator<char>(x), {}}, two{std::istreambuf_iterator<char>(y), {}};
  return !one.empty() && one == two;
}

// Writes the clip's own times back: nothing in it changes but its
// status-change time, which is enough for a remembered probe not to match.
bool touch_status(const fs::path& clip) {
  struct stat info {};
  if (::stat(clip.c_str(), &info) != 0) return false;
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  return ::utimensat(AT_FDCWD, clip.c_str(), times, 0) == 0;
}


}  // namespace

int bench_main(int argc, char** argv) {
  const fs::path build = fs::absolute(argc > 1 ? argv[1] : "build");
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
  if (!install_vision(build, root)) {
    std::fprintf(stderr, "the build holds no face models under %s\n", (build / "resources/models").c_str());
    return 2;
  }
  const config::Config config = *config::Config::load(root);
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
  std::vector<double> ours, bares, probes, track_reads;
  for (int i = 0; i < kRuns; ++i) {
    fs::remove(proxy);
    ok = touch_status(clip) && ok;
    ours.push_back(yardstick::seconds([&] { return main::frame_proxy_blocking(clip.string(), root).ok(); }, ok));
    bares.push_back(yardstick::seconds([&] { return bare("ffmpeg", bare_proxy); }, ok));
    probes.push_back(yardstick::seconds([&] { return probe::probe_media(clip).ok(); }, ok));
    track_reads.push_back(yardstick::seconds([&] { return probe::read_mp4_video(proxy).ok(); }, ok));
  }
  const bool proxy_fast = yardstick::report("frame_proxy (first open of the clip)", yardstick::median(ours),
                                            "bare ffmpeg cut", yardstick::median(bares), 1.1);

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
  std::vector<std::string> own_still = preview_runs[0];
  own_still.back() = (base / "own_still.jpg").string();
  std::vector<std::string> bare_still = input_seek_form(own_still);
  if (bare_still.empty()) {
    std::fprintf(stderr, "the still's command does not start its graph with the trim of its moment\n");
    return 2;
  }
  bare_still.back() = (base / "bare_still.jpg").string();
  ours.clear();
  bares.clear();
  std::vector<double> owns;
  const auto preview = [&] { return main::preview_blocking(settings, root, clip.string(), progress_record).ok(); };
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(yardstick::seconds(preview, ok));
    bares.push_back(yardstick::seconds([&] { return bare("ffmpeg", bare_still); }, ok));
    owns.push_back(yardstick::seconds([&] { return bare("ffmpeg", own_still); }, ok));
  }
  const bool same_still = same_file(base / "bare_still.jpg", base / "own_still.jpg");
  std::printf("make_preview (cached record): the app's still and the plain command's are the same picture: %s\n",
              same_still ? "yes" : "NO");
  ok = same_still && ok;
  const bool preview_fast = yardstick::report("make_preview (cached record, probe known)", yardstick::median(ours),
                                              "ffmpeg -ss before -i", yardstick::median(bares), 1.0);
  yardstick::report("make_preview (cached record, probe known)", yardstick::median(ours), "its own bare command",
                    yardstick::median(owns), 1.1);

  // ---- the first preview of a clip: no vision record, probe not remembered.
  const fs::path record_file = main::vision_file(proxy);
  fs::remove(record_file);
  auto first_runs = captured_runs(base, [&] {
    ok = touch_status(clip) && ok;
    auto made = main::preview_blocking(settings, root, clip.string(), progress_record);
    if (!made) std::fprintf(stderr, "first make_preview: %s\n", made.error().c_str());
  });
  if (first_runs.size() != 2) {
    std::fprintf(stderr, "expected two ffmpeg runs of a first make_preview (frames, still), saw %zu\n",
                 first_runs.size());
    return 2;
  }
  // What a first preview issues now, as bare commands: the frames sampled
  // from the clip, the sidecar on them, the still.
  const fs::path bare_frames = base / "bare_frames";
  const fs::path bare_record = base / "bare_vision.json";
  std::vector<std::string> now_frames = first_runs[0];
  now_frames.back() = (bare_frames / "%05d.jpg").string();
  std::vector<std::string> now_still = first_runs[1];
  now_still.back() = (base / "bare_first_still.jpg").string();
  std::vector<std::string> user_still = input_seek_form(now_still);
  if (user_still.empty()) {
    std::fprintf(stderr, "the first still's command does not start its graph with the trim of its moment\n");
    return 2;
  }
  user_still.back() = (base / "user_first_still.jpg").string();
  const std::vector<std::string> sidecar = {
      (root / vision::kSidecarScript).string(), "--frames", bare_frames.string(), "--fps", "2", "--model",
      (root / "models" / vision::kFaceModel).string(), "--out", bare_record.string()};
  const auto fresh_frames = [&] {
    fs::remove_all(bare_frames);
    fs::create_directories(bare_frames);
    return true;
  };
  std::vector<double> firsts, user_bares, now_bares;
  std::string first_still;
  const auto first_preview = [&] {
    auto made = main::preview_blocking(settings, root, clip.string(), progress_record);
    if (made) first_still = made.value().value("output", "");
    return made.ok();
  };
  for (int i = 0; i < kRuns; ++i) {
    fs::remove(record_file);
    ok = touch_status(clip) && ok;
    firsts.push_back(yardstick::seconds(first_preview, ok));
    if (!first_still.empty()) fs::copy_file(first_still, base / "app_first_still.jpg",
                                            fs::copy_options::overwrite_existing);
    user_bares.push_back(yardstick::seconds(
        [&] {
          return fresh_frames() && bare("ffmpeg", now_frames) && bare("/usr/bin/python3", sidecar) &&
                 bare("ffmpeg", user_still);
        },
        ok));
    now_bares.push_back(yardstick::seconds(
        [&] {
          return fresh_frames() && bare("ffmpeg", now_frames) && bare("/usr/bin/python3", sidecar) &&
                 bare("ffmpeg", now_still);
        },
        ok));
  }
  const bool same_first = same_file(base / "app_first_still.jpg", base / "user_first_still.jpg");
  std::printf("make_preview (first of the clip): the app's still and the plain steps' are the same picture: %s\n",
              same_first ? "yes" : "NO");
  ok = same_first && ok;
  const bool first_fast = yardstick::report("make_preview (first of the clip)", yardstick::median(firsts),
                                            "sample + sidecar + still", yardstick::median(user_bares), 0.70);
  yardstick::report("make_preview (first of the clip)", yardstick::median(firsts), "its own bare commands",
                    yardstick::median(now_bares), 1.1);
  std::printf("  medians of %d interleaved runs each; one ffprobe of the clip takes %.3f s; reading the proxy's\n"
              "  video track in-process takes %.6f s\n",
              kRuns, yardstick::median(probes), yardstick::median(track_reads));

  std::error_code ignored;
  fs::remove_all(base, ignored);
  if (!ok) std::fprintf(stderr, "a run failed\n");
  return ok && proxy_fast && preview_fast && first_fast ? 0 : 1;
}
