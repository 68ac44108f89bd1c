// What the keeper program and the process layer share: the messages on the
// status pipe and the record of a tree of processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keeper {

struct Message {
  int32_t kind;   // kStarted (value: pid), kExecFailed (value: errno), kEnded (value: wait status)
  int32_t value;
};
constexpr int32_t kStarted = 1, kExecFailed = 2, kEnded = 3;

// One process as /proc shows it; `start` (clock ticks after boot) tells it
// apart from a later process that got the same id.
struct Proc {
  pid_t pid = 0;
  pid_t parent = 0;
  uint64_t start = 0;
  bool zombie = false;
};

// The process now, or nothing when it is gone.
std::optional<Proc> proc_of(pid_t pid);
// Every live process.
std::vector<Proc> all_processes();
// The direct children of `parent` now.
std::vector<Proc> children_of(pid_t parent);
// Everything below `root` now, zombies left out.
std::vector<Proc> tree_of(pid_t root);
// The same, found through the children lists of `root` and its descendants
// (/proc/<pid>/task/<tid>/children) instead of a look at every process: cheap
// enough to repeat often. Falls back to tree_of when the lists are missing.
std::vector<Proc> tree_by_children(pid_t root);

// A record file: one "pid start" line per process, the keeper's own first.
std::string record_line(const Proc& proc);
std::vector<Proc> read_record(const std::string& path);
// Written whole through a sibling and a rename; false when that failed.
bool write_record(const std::string& path, const std::string& text);

// Whether the process recorded as `proc` is still that same process, alive.
bool still_running(const Proc& proc);

// Ends every process of a record that is still the recorded process, and
// everything now below them, until none is left. Answers how many were
// signalled.
size_t end_recorded(const std::vector<Proc>& recorded);

}  // namespace keeper
