// What a child's keeper costs an application with a large heap. The
// application holds 400 MB of written memory, starts a program (under its
// keeper, as every child runs), then writes its whole heap again. Measured:
// the keeper's private dirty memory (/proc/<keeper>/smaps_rollup) after that
// rewrite, and the time of a 100 MB rewrite right after a child's start
// against the same rewrite with no child (best of several runs each). A keeper
// that shared the application's pages copy-on-write would hold a private copy
// of every page the application wrote, and each first write would fault.
// Passes when the keeper's private dirty memory stays below 16 MB and the
// rewrite right after a start takes at most five times the one without a
// child (the page faults of a shared copy make it over a hundred times).
// Also printed, without a bound: what one short child costs through the
// process layer (its keeper's start and end included) against the same
// program started bare.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "yardstick.hpp"

namespace {

constexpr size_t kHeapBytes = 400u << 20;
constexpr size_t kRewriteBytes = 100u << 20;

// Private_Dirty of a process in kB, or -1 when it cannot be read.
long private_dirty_kb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Private_Dirty:", 0) == 0) return std::strtol(line.c_str() + 14, nullptr, 10);
  }
  return -1;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(text.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

// The best time of `runs` rewrites of the first `bytes` of the heap, in ms.
double best_rewrite_ms(std::vector<char>& heap, size_t bytes, int runs, char& value) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    ++value;
    auto start = std::chrono::steady_clock::now();
    std::memset(heap.data(), value, bytes);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int bench_main(int, char**) {
  std::vector<char> heap(kHeapBytes);
  char value = 1;
  std::memset(heap.data(), value, heap.size());
  const double before_ms = best_rewrite_ms(heap, kRewriteBytes, 5, value);

  // Each round starts a child and rewrites right away: the first write after
  // a start is the one a shared copy would pay for.
  double first_ms = 1e18;
  long keeper_kb = -1, program_kb = -1;
  pid_t keeper = 0;
  for (int round = 0; round < 5; ++round) {
    process::Options options;
    options.program = "/bin/sleep";
    options.args = {"120"};
    auto child = process::start(options, nullptr, nullptr);
    if (!child) {
      std::printf("could not start the child: %s\n", child.error().c_str());
      return 2;
    }
    ++value;
    auto start = std::chrono::steady_clock::now();
    std::memset(heap.data(), value, kRewriteBytes);
    first_ms = std::min(first_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (round == 0) {
      keeper = parent_of(child.value()->pid());
      std::memset(heap.data(), ++value, heap.size());
      keeper_kb = private_dirty_kb(keeper);
      program_kb = private_dirty_kb(child.value()->pid());
    }
    child.value()->kill_tree();
    child.value()->wait();
  }

  const double ratio = first_ms / std::max(before_ms, 0.001);
  std::printf("heap %zu MB written again with a child running: keeper private dirty %ld kB, program %ld kB\n",
              kHeapBytes >> 20, keeper_kb, program_kb);
  std::printf("100 MB rewrite: %.1f ms without a child, %.1f ms right after a child's start; ratio %.2f\n",
              before_ms, first_ms, ratio);

  // A program that does nothing, run whole (the heap made small again first,
  // as it would be in most callers).
  heap.clear();
  heap.shrink_to_fit();
  bool ran = true;
  std::vector<double> layer, bare;
  for (int i = 0; i < 41; ++i) {
    layer.push_back(yardstick::seconds(
        [] {
          process::Options options;
          options.program = "/bin/true";
          auto out = process::run(options);
          return out.ok() && out.value().exit.success();
        },
        ran));
    bare.push_back(yardstick::seconds([] { return yardstick::run({"/bin/true"}); }, ran));
  }
  if (ran) {
    std::printf("a child through the process layer: %.1f ms, the same program by posix_spawn %.1f ms (medians of 41, "
                "no bound)\n",
                yardstick::median(layer) * 1000, yardstick::median(bare) * 1000);
  } else {
    std::printf("/bin/true did not run\n");
  }

  const bool ok = keeper_kb >= 0 && keeper_kb < 16 * 1024 && ratio <= 5.0 && ran;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
