// What the benchmarks share: yardsticks run as a user runs them (a plain
// child process, never through the app's process keeper, whose own start
// and reading threads would slow the yardstick and flatter the ratio),
// medians of interleaved runs, and each ratio printed beside its bound.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace yardstick {

// Runs `argv` (the program looked up on the search path) with standard
// input and error on /dev/null and standard output into `out` when given,
// else /dev/null. True when it ran and exited with 0.
inline bool run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int pipe_ends[2] = {-1, -1};
  if (out && ::pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    ::close(pipe_ends[1]);
    out->clear();
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out->append(buffer, static_cast<size_t>(n));
    ::close(pipe_ends[0]);
  }
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How long `work` takes, in seconds; a failed run clears `ok`.
inline double seconds(const std::function<bool()>& work, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = work() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One line: our figure, the yardstick's, the ratio beside its bound. True
// when the bound is met.
inline bool report(const std::string& what, double ours, const std::string& yardstick, double bare, double bound,
                   const char* unit = "s") {
  const double ratio = bare > 0 ? ours / bare : 0;
  const bool met = bare > 0 && ratio <= bound;
  std::printf("%-40s %9.3f %s   %-26s %9.3f %s   ratio %.2f (bound %.2f) %s\n", what.c_str(), ours, unit,
              yardstick.c_str(), bare, unit, ratio, bound, met ? "met" : "MISSED");
  return met;
}

}  // namespace yardstick
