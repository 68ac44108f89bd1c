// The list_clips command, through the real dispatcher (argument decoding,
// the scan on the pool, the JSON reply), on a replay tree of 3,000 clips four
// folder levels deep, each clip with its work-folder records (probe,
// manifest) and most with an output, against a plain recursive walk of the
// same tree by find(1), started as a user starts it (a plain process, not
// through the app's process keeper). Medians of interleaved runs. Passes
// when the command takes at most 1.5 times the walk, lists every clip and
// never starts ffprobe.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/main.hpp"
#include "bench/yardstick.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

int bench_main(int argc, char** argv) {
  const fs::path build = fs::absolute(argc > 1 ? argv[1] : "build");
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

  // The application as the window has it, with its data root in the tree's
  // base: the clips' work folders and outputs are found there.
  main::Host host;
  host.run_on_main = [](std::function<void()> fn) { fn(); };
  auto app = std::make_shared<main::App>(host, QUILLMOOR_VERSION, QUILLMOOR_IDENTIFIER);
  main::build_states(app, root, build / "resources", base / "config");

  // A stand-in ffprobe that leaves a mark if anything starts it.
  const fs::path mark = base / "ffprobe-started";
  write(base / "ffprobe", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 1\n");
  fs::permissions(base / "ffprobe", fs::perms::owner_all);
  process::set_shared_env("QUILLMOOR_FFPROBE", (base / "ffprobe").string());

  const std::string args = nlohmann::json{{"folder", tree.string()}, {"deep", true}}.dump();
  const int runs = 7;
  shell::Reply last;
  size_t walked = 0;
  bool ran = true;
  std::vector<double> list_runs, find_runs;
  for (int i = 0; i < runs; ++i) {  // interleaved, so both see the same load
    list_runs.push_back(1000 * yardstick::seconds(
                                   [&] {
                                     std::promise<shell::Reply> replied;
                                     main::invoke_handler(app, "list_clips", args, [&](shell::Reply reply) {
                                       replied.set_value(std::move(reply));
                                     });
                                     last = replied.get_future().get();
                                     return last.ok;
                                   },
                                   ran));
    find_runs.push_back(1000 * yardstick::seconds(
                                   [&] {
                                     std::string listing;
                                     const bool found = yardstick::run({"find", tree.string()}, &listing);
                                     walked = static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n'));
                                     return found;
                                   },
                                   ran));
  }
  // The reply is read outside the timing: decoding it is the page's work.
  const auto value = nlohmann::json::parse(last.json, nullptr, false);
  const size_t listed = last.ok && value.is_object() ? value["clips"].size() : 0;
  const bool truncated = !last.ok || !value.is_object() || value["truncated"] != false;
  const double list_ms = yardstick::median(list_runs);
  const double find_ms = yardstick::median(find_runs);

  const bool started_ffprobe = fs::exists(mark);
  const bool fast = yardstick::report("list_clips (3,000 clips, 4 levels)", list_ms, "plain find", find_ms, 1.5, "ms");
  const bool ok = ran && listed == 3000 && !truncated && !started_ffprobe && fast;
  std::printf("  listed %zu clips (truncated: %s), find walked %zu entries, ffprobe started: %s; medians of %d "
              "interleaved runs\n",
              listed, truncated ? "yes" : "no", walked, started_ffprobe ? "YES" : "no", runs);
  main::on_exit(app);
  fs::remove_all(base);
  return ok ? 0 : 1;
}
