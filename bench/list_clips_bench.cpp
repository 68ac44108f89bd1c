// list_clips on a replay tree of 3,000 clips, four folder levels deep, each
// clip with its work-folder records (probe, manifest) and most with an
// output, against a plain recursive walk of the same tree by find(1).
// Passes when the listing takes at most three times the walk (best of
// several runs each) and never starts ffprobe.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/clips.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int bench_main(int, char**) {
  char pattern[] = "/tmp/quillmoor-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path base = pattern;
  const fs::path tree = base / "Replays";
  const fs::path root = base / "root";

  // 3,000 clips spread over four levels: 6 x 5 x 5 x 4 leaf folders, 5 each.
  int n = 0;
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 5; ++b)
      for (int c = 0; c < 5; ++c)
        for (int d = 0; d < 4; ++d)
          for (int e = 0; e < 5; ++e, ++n) {
            fs::path clip = tree / ("Game " + std::to_string(a)) / ("S" + std::to_string(b)) /
                            ("W" + std::to_string(c)) / ("D" + std::to_string(d)) /
                            ("Clip " + std::to_string(n) + ".mp4");
            write(clip, "x");
            const std::string slug = "clip_" + std::to_string(n);
            const std::string source = "\"" + clip.string() + "\"";
            write(root / "work" / slug / "probe.json",
                  "{\"source\":" + source + ",\"size_bytes\":1,\"duration\":31.5}");
            write(root / "work" / slug / "manifest.json",
                  "{\"clip\":" + source + ",\"media\":{\"size_bytes\":1,\"duration\":31.5}}");
            if (n % 4 != 0) write(root / "out" / (slug + "_9x16.mp4"), "");
          }

  // A stand-in ffprobe that leaves a mark if anything starts it.
  const fs::path mark = base / "ffprobe-started";
  write(base / "ffprobe", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 1\n");
  fs::permissions(base / "ffprobe", fs::perms::owner_all);
  process::set_shared_env("QUILLMOOR_FFPROBE", (base / "ffprobe").string());

  size_t listed = 0;
  bool truncated = true;
  const int runs = 7;
  double list_ms = best_ms(runs, [&] {
    auto listing = main::scan_clips(root, tree, true);
    listed = listing.clips.size();
    truncated = listing.truncated;
  });
  size_t walked = 0;
  double find_ms = best_ms(runs, [&] {
    process::Options find;
    find.program = "find";
    find.args = {tree.string()};
    auto output = process::run(find);
    walked = output ? static_cast<size_t>(std::count(output->out.begin(), output->out.end(), '\n')) : 0;
  });

  const bool started_ffprobe = fs::exists(mark);
  const double ratio = list_ms / find_ms;
  std::printf("list_clips deep over %zu clips: %.1f ms (truncated %s)\n", listed, list_ms, truncated ? "yes" : "no");
  std::printf("find over the same tree (%zu entries): %.1f ms\n", walked, find_ms);
  std::printf("ratio %.2f (limit 3.00); ffprobe started: %s\n", ratio, started_ffprobe ? "yes" : "no");
  fs::remove_all(base);

  const bool ok = listed == 3000 && !truncated && !started_ffprobe && ratio <= 3.0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
