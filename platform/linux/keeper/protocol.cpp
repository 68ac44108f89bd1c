/*
 * Reads process facts out of /proc, walks them into trees, and keeps such a tree on disk so that
 * it can be ended later. Each lookup goes through one parser of the stat line, which supplies the
 * pid and start pair that the record lines hold and the killing code checks again before it
 * signals. Nothing is kept in memory between calls, so a result is only a look at one moment, and
 * a process in it may be gone by the time it is used.
 */
#include "platform/linux/keeper/protocol.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

namespace keeper {

namespace {

// "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt
// cmajflt utime stime cutime cstime priority nice threads itrealvalue
// starttime ..."; the name may hold spaces and ")".
std::optional<Proc> parse_stat(pid_t pid, const char* text) {
  // The last ")" ends the name: for "42 (a) b) S 7 ..." the scan starts at " S 7 ...", where the
  // first one would leave " b) S 7 ...".
  const char* close_paren = std::strrchr(text, ')');
  if (!close_paren) return std::nullopt;
  Proc proc;
  proc.pid = pid;
  char state = 0;
  long ppid = 0;
  unsigned long long start = 0;
  // Starred fields are skipped and not counted, so 3 means that state, parent and start were all
  // read; a line cut off before the start time is refused.
  if (std::sscanf(close_paren + 1,
                  " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &ppid, &start) != 3) {
    return std::nullopt;
  }
  proc.parent = static_cast<pid_t>(ppid);
  proc.start = start;
  proc.zombie = state == 'Z' || state == 'X';
  return proc;
}

}  // namespace

std::optional<Proc> proc_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  return parse_stat(pid, buffer);
}

std::vector<Proc> all_processes() {
  std::vector<Proc> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Entries such as "self" give 0 and are skipped, as is a name with anything after its digits.
    if (pid <= 0 || *end != '\0') continue;
    if (auto proc = proc_of(static_cast<pid_t>(pid))) found.push_back(*proc);
  }
  ::closedir(dir);
  return found;
}

std::vector<Proc> children_of(pid_t parent) {
  std::vector<Proc> found;
  for (const Proc& proc : all_processes()) {
    if (proc.parent == parent) found.push_back(proc);
  }
  return found;
}

std::vector<Proc> tree_of(pid_t root) {
  // One pass over /proc is indexed by parent, so the walk below reads nothing more and sees one
  // set of parent links.
  std::unordered_multimap<pid_t, Proc> children;
  for (const Proc& proc : all_processes()) children.emplace(proc.parent, proc);
  std::vector<Proc> found;
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    pid_t parent = queue.back();
    queue.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      // A zombie is left out of the result but still walked, so processes listed under it are not
      // lost.
      if (!it->second.zombie) found.push_back(it->second);
      queue.push_back(it->second.pid);
    }
  }
  return found;
}

std::vector<Proc> tree_by_children(pid_t root) {
  std::vector<Proc> found;
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    char tasks_path[64];
    std::snprintf(tasks_path, sizeof tasks_path, "/proc/%d/task", static_cast<int>(parent));
    DIR* tasks = ::opendir(tasks_path);
    if (!tasks) continue;
    // The kernel lists a child under the thread that created it, so the lists of all threads are
    // needed to find every child.
    while (dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
      const std::string path = std::string(tasks_path) + "/" + task->d_name + "/children";
      FILE* file = std::fopen(path.c_str(), "re");
      if (!file) {
        if (parent != root) continue;  // a thread or process that just ended
        ::closedir(tasks);
        return tree_of(root);  // no children lists on this system
      }
      long pid = 0;
      while (std::fscanf(file, "%ld", &pid) == 1) {
        // The list gives only ids; a child that ended since then has no stat to read and is
        // dropped.
        if (auto proc = proc_of(static_cast<pid_t>(pid))) {
          if (!proc->zombie) found.push_back(*proc);
          queue.push_back(proc->pid);
        }
      }
      std::fclose(file);
    }
    ::closedir(tasks);
  }
  return found;
}

std::string record_line(const Proc& proc) {
  return std::to_string(proc.pid) + " " + std::to_string(proc.start) + "\n";
}

std::vector<Proc> read_record(const std::string& path) {
  std::vector<Proc> recorded;
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return recorded;
  long pid = 0;
  unsigned long long start = 0;
  while (std::fscanf(file, "%ld %llu", &pid, &start) == 2) {
    // Parent and zombie state are not in the record and get placeholders; still_running compares
    // only pid and start. A malformed line ends the reading, with the entries before it kept.
    if (pid > 0) recorded.push_back(Proc{static_cast<pid_t>(pid), 0, start, false});
  }
  std::fclose(file);
  return recorded;
}

bool write_record(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t at = 0;
  // A write may take only part of the text, so the loop goes on from `at`; an error leaves `at`
  // short, which the check below sees.
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  // The rename replaces the old record in one step, so a reader finds the old text or the new,
  // never half of one. On failure the old record stays.
  if (at != text.size() || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool still_running(const Proc& proc) {
  auto now = proc_of(proc.pid);
  // With "500 9000" recorded, a process 500 that now starts at 12000 is another one and gives
  // false.
  return now && !now->zombie && now->start == proc.start;
}

size_t end_recorded(const std::vector<Proc>& recorded) {
  size_t signalled = 0;
  // By id, with the start that tells the process apart from a later one.
  std::map<pid_t, uint64_t> roots;
  for (const Proc& proc : recorded) {
    if (still_running(proc)) roots.emplace(proc.pid, proc.start);
  }
  auto is_same = [](pid_t pid, uint64_t start) { return still_running(Proc{pid, 0, start, false}); };
  // Stopped first, so that none of them starts another process between the
  // look at the tree and the kill; then killed, until no round finds one.
  for (int round = 0; round < 100 && !roots.empty(); ++round) {
    std::map<pid_t, uint64_t> targets = roots;
    auto add_trees = [&] {
      for (const auto& [root, start] : roots) {
        // Without this check, an id given to a new process would bring that stranger's whole tree
        // into the targets.
        if (!is_same(root, start)) continue;
        for (const Proc& below : tree_of(root)) targets.emplace(below.pid, below.start);
      }
    };
    add_trees();
    for (const auto& [pid, start] : targets) {
      if (is_same(pid, start)) ::kill(pid, SIGSTOP);
    }
    // Looks again for children started between the first look and the stop; emplace leaves targets
    // already known as they are.
    add_trees();
    for (const auto& [pid, start] : targets) {
      // Counts successful kills, so a process that still shows as alive in the next round is
      // counted again.
      if (is_same(pid, start) && ::kill(pid, SIGKILL) == 0) ++signalled;
    }
    // Survivors from anywhere in the tree become roots, because once a parent dies its children
    // move to another parent and can't be found below it.
    roots.clear();
    for (const auto& [pid, start] : targets) {
      if (is_same(pid, start)) roots.emplace(pid, start);
    }
    // Gives killed processes time to go before the next look; over 100 rounds these pauses come to
    // about 0.2 seconds, after which the loop gives up.
    if (!roots.empty()) ::usleep(2000);
  }
  return signalled;
}

}  // namespace keeper
