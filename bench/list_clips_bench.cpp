// The list_clips command, through the real dispatcher (argument decoding,
// the scan on the pool, the JSON reply), against what a user would run for
// the same answer: one plain shell that walks the replay tree with find(1)
// (each clip's size and time), reads the listed clips' records (cat of their
// probe.json and manifest.json) and looks their outputs up (ls). Two trees:
//   - 2,728 clips at depths 1 to 4, below the listing's caps, half of them
//     sharing a file name with clips in other folders (as recorders number
//     them), 3 in 4 made. The first listing is measured cold (the files'
//     cached pages dropped before each side, the app's record memory empty)
//     and warm (medians of interleaved runs).
//   - 6,000 clips, twice the clip cap, every one made: the listing stops at
//     3,000; the shell stops its find there too (head) and reads only the
//     listed clips' records and outputs, so work and output folders twice
//     that size are no excuse.
// Both answers are compared: the same clips with the same sizes and times,
// and a duration for exactly the clips whose records the shell read.
// Passes when the warm listing takes at most 1.5 times the shell and the
// cold one at most 2 times, every answer equals the shell's and ffprobe
// never starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/main.hpp"
#include "bench/yardstick.hpp"
#include "engine/util.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Drops the cached pages of every file below `folder`, so that the next
// reader meets them on the disk (only these files: the machine is shared).
void drop_cached_pages(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// What identifies a clip in both answers: path, size in bytes, whole
// seconds, and whether a record gave it a duration.
using Facts = std::map<std::string, std::tuple<long long, long long, bool>>;

struct Library {
  fs::path root;   // data root: work and out
  fs::path tree;   // the replay folder
  fs::path script; // the user's shell command
  size_t expected = 0;
  std::vector<fs::path> kept;  // the clips a listing answers: the first ones in path order
};

// Writes `clips` into the tree, gives them the app's slugs (as the engine
// program names their work folders) and makes every one that `made` picks.
// The shell's lists name the records and outputs of the first `listed`
// clips in path order, the ones a capped listing keeps.
Library make_library(const fs::path& base, const std::string& name, const std::vector<fs::path>& clips,
                     const std::function<bool(size_t)>& made, size_t listed) {
  Library lib{base / (name + "-root"), base / (name + "-Replays"), base / (name + ".sh"), std::min(listed, clips.size()), {}};
  std::vector<fs::path> paths;
  for (size_t i = 0; i < clips.size(); ++i) {
    paths.push_back(lib.tree / clips[i]);
    write(paths.back(), std::string(1 + i % 7, 'x'));
  }
  std::vector<fs::path> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  lib.kept.assign(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(lib.expected));
  const auto slugs = util::sync_library(sorted, lib.root / "work");
  std::ofstream records(base / (name + "-records")), outputs(base / (name + "-outputs"));
  std::map<fs::path, size_t> index;
  for (size_t i = 0; i < paths.size(); ++i) index[paths[i]] = i;
  for (size_t k = 0; k < sorted.size(); ++k) {
    const size_t i = index[sorted[k]];
    if (!made(i)) continue;
    const std::string source = nlohmann::json(sorted[k].string()).dump();
    const std::string size = std::to_string(1 + i % 7);
    const fs::path folder = lib.root / "work" / slugs[k];
    write(folder / "probe.json", "{\"source\":" + source + ",\"size_bytes\":" + size + ",\"duration\":31.5}");
    write(folder / "manifest.json",
          "{\"clip\":" + source + ",\"media\":{\"size_bytes\":" + size + ",\"duration\":31.5}}");
    write(lib.root / "out" / (slugs[k] + "_9x16.mp4"), "");
    if (k < listed) {
      records << (folder / "probe.json").string() << '\n' << (folder / "manifest.json").string() << '\n';
      outputs << (lib.root / "out" / (slugs[k] + "_9x16.mp4")).string() << '\n';
    }
  }
  // The listing keeps the clips nearest the tree's top; these trees put
  // every clip at one depth per branch, so path order and that agree.
  std::string head = listed < clips.size() ? " | head -n " + std::to_string(listed) : "";
  write(lib.script, "find '" + lib.tree.string() + "' -maxdepth 5 -type f -name '*.mp4' -printf '%s %T@ %p\\n'" +
                        head + " > '" + (base / (name + "-found")).string() + "'\n" +
                        "xargs -d '\\n' cat < '" + (base / (name + "-records")).string() + "' > /dev/null\n" +
                        "xargs -d '\\n' ls -d < '" + (base / (name + "-outputs")).string() + "' > /dev/null\n");
  return lib;
}

// The shell's answer: what find printed, with a duration for the clips whose
// records it read.
Facts shell_facts(const fs::path& base, const std::string& name, const Library& lib) {
  std::set<std::string> with_record;
  {
    std::ifstream records(base / (name + "-records"));
    for (std::string line; std::getline(records, line);) {
      std::ifstream probe(line);
      if (line.size() > 10 && line.compare(line.size() - 10, 10, "probe.json") == 0) {
        auto j = nlohmann::json::parse(probe, nullptr, false);
        if (j.is_object() && j.contains("source")) with_record.insert(j["source"].get<std::string>());
      }
    }
  }
  Facts facts;
  std::ifstream found(base / (name + "-found"));
  for (std::string line; std::getline(found, line);) {
    std::istringstream in(line);
    long long size = 0;
    double time = 0;
    in >> size >> time;
    std::string path;
    std::getline(in >> std::ws, path);
    facts[path] = std::make_tuple(size, static_cast<long long>(time), with_record.count(path) > 0);
  }
  if (facts.size() == lib.kept.size() && lib.kept.size() == lib.expected) {
    bool all_kept = true;
    for (const auto& clip : lib.kept) all_kept = all_kept && facts.count(clip.string());
    if (all_kept) return facts;
  }
  // find stopped by head keeps the clips in the order the system lists
  // them: compare with the kept clips' own facts instead.
  facts.clear();
  for (const auto& clip : lib.kept) {
    struct stat info {};
    if (::stat(clip.c_str(), &info) != 0) continue;
    facts[clip.string()] = std::make_tuple(static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtime),
                                           with_record.count(clip.string()) > 0);
  }
  return facts;
}

Facts app_facts(const nlohmann::json& value) {
  Facts facts;
  if (!value.is_object()) return facts;
  for (const auto& clip : value["clips"]) {
    facts[clip["path"].get<std::string>()] =
        std::make_tuple(static_cast<long long>(std::llround(clip["size_mb"].get<double>() * 1048576)),
                        clip["modified"].get<long long>(), clip["duration"].get<double>() > 0);
  }
  return facts;
}

struct Figures {
  double cold_app = 0, cold_shell = 0, warm_app = 0, warm_shell = 0;
  bool same = false;
  size_t listed = 0;
  bool truncated = false;
  bool ran = true;
};

Figures measure(const std::shared_ptr<main::App>& app, const fs::path& base, const std::string& name,
                const Library& lib, int runs) {
  Figures f;
  const std::string args = nlohmann::json{{"folder", lib.tree.string()}, {"deep", true}}.dump();
  std::string last;
  auto list = [&] {
    std::promise<shell::Reply> replied;
    main::invoke_handler(app, "list_clips", args, [&](shell::Reply reply) { replied.set_value(std::move(reply)); });
    auto reply = replied.get_future().get();
    last = reply.json;
    return reply.ok;
  };
  auto shell = [&] { return yardstick::run({"sh", lib.script.string()}); };
  auto drop = [&] {
    drop_cached_pages(lib.tree);
    drop_cached_pages(lib.root);
  };
  drop();
  f.cold_shell = 1000 * yardstick::seconds(shell, f.ran);
  drop();
  f.cold_app = 1000 * yardstick::seconds(list, f.ran);
  std::vector<double> app_runs, shell_runs;
  for (int i = 0; i < runs; ++i) {  // interleaved, so both see the same load
    app_runs.push_back(1000 * yardstick::seconds(list, f.ran));
    shell_runs.push_back(1000 * yardstick::seconds(shell, f.ran));
  }
  f.warm_app = yardstick::median(app_runs);
  f.warm_shell = yardstick::median(shell_runs);
  // The reply is read outside the timing: decoding it is the page's work.
  const auto value = nlohmann::json::parse(last, nullptr, false);
  f.listed = value.is_object() ? value["clips"].size() : 0;
  f.truncated = value.is_object() && value["truncated"] == true;
  f.same = f.listed == lib.expected && app_facts(value) == shell_facts(base, name, lib);
  return f;
}

}  // namespace

int bench_main(int argc, char** argv) {
  const fs::path build = fs::absolute(argc > 1 ? argv[1] : "build");
  char pattern[] = "/tmp/quillmoor-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path base = pattern;

  // Below the caps: 8 games x (1 + 3 + 9 + 45 folders); 7 clips in each day
  // folder, 2 in each other; "Clip N" repeats in every folder.
  std::vector<fs::path> small;
  int unique = 0;
  for (int g = 0; g < 8; ++g) {
    const fs::path game = "Game " + std::to_string(g);
    std::vector<fs::path> folders{game};
    for (int s = 0; s < 3; ++s) {
      folders.push_back(game / ("S" + std::to_string(s)));
      for (int w = 0; w < 3; ++w) {
        folders.push_back(game / ("S" + std::to_string(s)) / ("W" + std::to_string(w)));
        for (int d = 0; d < 5; ++d)
          folders.push_back(game / ("S" + std::to_string(s)) / ("W" + std::to_string(w)) / ("D" + std::to_string(d)));
      }
    }
    for (const auto& folder : folders) {
      const int count = std::distance(folder.begin(), folder.end()) == 4 ? 7 : 2;
      for (int i = 0; i < count; ++i) {
        const std::string stem = i % 2 == 0 ? "Clip " + std::to_string(i) : "Replay " + std::to_string(unique++);
        small.push_back(folder / (stem + ".mp4"));
      }
    }
  }
  // Twice the cap: 6,000 clips, 10 in each of 600 day folders.
  std::vector<fs::path> large;
  for (int g = 0; g < 6; ++g)
    for (int s = 0; s < 10; ++s)
      for (int w = 0; w < 10; ++w)
        for (int i = 0; i < 10; ++i)
          large.push_back(fs::path("Game " + std::to_string(g)) / ("S" + std::to_string(s)) /
                          ("W" + std::to_string(w)) / ("D0") / ("Clip " + std::to_string(i) + ".mp4"));

  const Library a = make_library(base, "a", small, [](size_t i) { return i % 4 != 0; }, small.size());
  const Library b = make_library(base, "b", large, [](size_t) { return true; }, 3000);

  // A stand-in ffprobe that leaves a mark if anything starts it.
  const fs::path mark = base / "ffprobe-started";
  write(base / "ffprobe", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 1\n");
  fs::permissions(base / "ffprobe", fs::perms::owner_all);
  process::set_shared_env("QUILLMOOR_FFPROBE", (base / "ffprobe").string());

  bool ok = true;
  for (const auto& [name, lib] : {std::pair{std::string("a"), a}, std::pair{std::string("b"), b}}) {
    // The application as the window has it, its data root beside the tree.
    main::Host host;
    host.run_on_main = [](std::function<void()> fn) { fn(); };
    auto app = std::make_shared<main::App>(host, QUILLMOOR_VERSION, QUILLMOOR_IDENTIFIER);
    main::build_states(app, lib.root, build / "resources", base / "config");
    const Figures f = measure(app, base, name, lib, 7);
    const std::string what = name == "a" ? "list_clips, " + std::to_string(small.size()) + " clips"
                                         : "list_clips, 6,000 clips (cap 3,000)";
    std::printf("%s: answers equal: %s (%zu clips listed, truncated: %s)\n", what.c_str(), f.same ? "yes" : "NO",
                f.listed, f.truncated ? "yes" : "no");
    const bool cold = yardstick::report("  cold first listing", f.cold_app, "find + cat + ls, cold", f.cold_shell, 2.0,
                                        "ms");
    const bool warm = yardstick::report("  warm listing (median of 7)", f.warm_app, "find + cat + ls", f.warm_shell,
                                        1.5, "ms");
    ok = ok && f.ran && f.same && cold && warm && f.truncated == (name == "b");
    main::on_exit(app);
  }
  const bool started_ffprobe = fs::exists(mark);
  std::printf("  ffprobe started: %s\n", started_ffprobe ? "YES" : "no");
  fs::remove_all(base);
  return ok && !started_ffprobe ? 0 : 1;
}
