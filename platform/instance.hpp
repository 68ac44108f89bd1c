// One running instance per user: a lock file held for the life of the
// process and a wake-up channel through which a later start asks the running
// instance to bring its window to the front.
//
// Linux form: flock(LOCK_EX|LOCK_NB) on "quillmoor-{key}.lock" and the FIFO
// "quillmoor-{key}-show", both in a per-user 0700 folder (runtime_folder()).
#pragma once

#include <filesystem>
#include <string>

namespace instance {

// The wake-up channel of the first instance; invalid when it could not be
// made (the instance then runs without a listener).
struct Wakeup {
  int fd = -1;
  bool valid() const { return fd >= 0; }
};

struct Guard {
  bool proceed = true;  // false: another instance runs, end now with exit 0
  Wakeup wakeup;        // meaningful only when proceed
};

// The folder that holds the lock, the FIFO and the records of the process
// trees, decided at the first call and kept for the life of the process:
// $XDG_RUNTIME_DIR when set, absolute and ours; else /tmp/quillmoor-<uid>
// (created 0700; refused when another user owns it or it is not a real
// folder); else, when another user took that name first,
// "quillmoor/runtime-<boot id>" in the user's cache folder
// (${XDG_CACHE_HOME:-~/.cache}), which no other user can make and every
// start of this boot finds; else a fresh private folder from mkdtemp. Empty
// only when none of them can be made.
std::filesystem::path runtime_folder();

// Takes the instance lock in `folder`. When another process holds it: sends
// one wake-up byte, waits up to `wait_ms` for the lock and, when the other
// process has not ended by then, answers proceed = false. The lock stays held
// until the process ends. When the lock cannot be made at all the process
// runs unguarded (proceed = true).
Guard single_instance_guard(const std::string& key, const std::filesystem::path& folder, int wait_ms = 3000);

// Blocks until a later start signals; signals that arrived meanwhile fold
// into one. Answers false when the wait fails (the listener then ends).
bool wait_for_wakeup(const Wakeup& wakeup);

}  // namespace instance
