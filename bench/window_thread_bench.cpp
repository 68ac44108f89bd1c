// How long each command holds the window's thread with 2,000 made clips in
// the library: the time the dispatcher call takes on the caller's thread
// (the whole body on the synchronous road; decoding and the hand-over on
// the asynchronous one), through the real dispatcher. There is no plain
// command a user would run for this: the yardstick is the bound itself, the
// ~50 ms past which a window that waits is seen to stall. Best of 5 calls
// of each command, the answers awaited between them. Passes when every
// command stays within the bound.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/main.hpp"
#include "app/state.hpp"
#include "bench/yardstick.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

constexpr const char* kTranscript =
    R"({"engine":"e","model":"m","device":"d","compute_type":"c","language":"en","language_probability":1,)"
    R"("duration":3,"segments":[{"id":0,"start":0,"end":1,"text":"hi there","avg_logprob":0,"no_speech_prob":0,)"
    R"("words":[{"start":0,"end":0.5,"word":"hi","probability":0.9},{"start":0.5,"end":1,"word":"there",)"
    R"("probability":0.9}]}]})";

}  // namespace

int bench_main(int argc, char** argv) {
  const fs::path build = fs::absolute(argc > 1 ? argv[1] : "build");
  char pattern[] = "/tmp/quillmoor-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path base = pattern;
  const fs::path root = base / "root";
  constexpr int kClips = 2000;
  for (int i = 0; i < kClips; ++i) {
    const std::string slug = "clip_" + std::to_string(i);
    const fs::path clip = base / "Replays" / ("Game " + std::to_string(i % 7)) / ("Clip " + std::to_string(i) + ".mp4");
    write(clip, "x");
    const std::string out = (root / "out" / (slug + "_9x16.mp4")).string();
    write(out, "");
    write(root / "work" / slug / "manifest.json",
          R"({"clip":")" + clip.string() + R"(","created":"2026-01-01T00:00:)" + std::to_string(i % 60) +
              R"(Z","outputs":[")" + out + R"("],"hooks":[{"title":"Hook )" + std::to_string(i) +
              R"("}],"media":{"size_bytes":1,"duration":31.5}})");
    write(root / "work" / slug / "transcript.json", kTranscript);
  }

  main::Host host;
  host.run_on_main = [](std::function<void()> fn) { fn(); };
  host.open_path = [](const fs::path&) { return std::string(); };
  host.emit = [](const std::string&, const std::string&) {};
  auto app = std::make_shared<main::App>(host, QUILLMOOR_VERSION, QUILLMOOR_IDENTIFIER);
  main::build_states(app, root, build / "resources", base / "config");

  // Every command a page sends in ordinary use, with ordinary arguments; the
  // ones that start setup, a run or a dialog are left out.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"boot", "{}"},
      {"skip_guide", R"({"name":"frame"})"},
      {"preview_progress", "{}"},
      {"restore_old_frame", "{}"},
      {"clear_frame", R"({"set":"game"})"},
      {"job_status", "{}"},
      {"job_log", "{}"},
      {"stop_run", "{}"},
      {"out_dir", "{}"},
      {"history", "{}"},
      {"get_captions", R"({"slug":"clip_5"})"},
      {"save_captions", R"({"slug":"clip_5","lines":["hello there"]})"},
      {"revert_captions", R"({"slug":"clip_5"})"},
      {"caption_font_gaps", R"({"font":"Arial Black","lines":["hi there"]})"},
      {"setup_suggest", "{}"},
      {"setup_progress", "{}"},
      {"setup_cancel", "{}"},
      {"account_get", "{}"},
      {"list_clips", R"({"folder":")" + (base / "Replays").string() + R"(","deep":true})"},
      {"delete_clip", R"({"slug":"clip_1999"})"},
  };
  bool ok = true;
  double worst = 0;
  std::string worst_name;
  for (const auto& [name, args] : calls) {
    double best = 1e18;
    const int runs = name == "delete_clip" ? 1 : 5;
    for (int i = 0; i < runs; ++i) {
      auto answered = std::make_shared<std::promise<void>>();
      const auto start = std::chrono::steady_clock::now();
      main::invoke_handler(app, name, args, [answered](shell::Reply) { answered->set_value(); });
      const double held = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      answered->get_future().wait();
      best = std::min(best, held);
    }
    if (best > worst) {
      worst = best;
      worst_name = name;
    }
    const bool met = best <= 50;
    ok = ok && met;
    std::printf("  %-20s holds the window's thread %8.3f ms (bound 50 ms) %s\n", name.c_str(), best,
                met ? "met" : "MISSED");
  }
  std::printf("window's thread with %d made clips: longest %s, %.3f ms (bound 50 ms) %s\n", kClips,
              worst_name.c_str(), worst, ok ? "met" : "MISSED");
  main::on_exit(app);
  fs::remove_all(base);
  return ok ? 0 : 1;
}
