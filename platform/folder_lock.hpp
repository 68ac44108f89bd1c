// An exclusive lock that processes take on a file, so that two processes
// working on one folder (two windows of different log-in sessions, a
// command-line tool beside a window) do not change it at the same time.
//
// Linux form: flock(LOCK_EX|LOCK_NB) on the file, opened O_CLOEXEC so that
// no child holds the lock after this process has gone; the system releases
// it when the process ends, however it ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace folder_lock {

// A lock this process holds; released when the last share of it goes.
struct Held {
  int fd = -1;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();
};

enum class Outcome {
  Taken,     // `held` holds the lock now
  Elsewhere, // another process (or another open of the file) holds it
  Failed,    // the file could not be opened or locked: `error` says why
};

struct Attempt {
  Outcome outcome = Outcome::Failed;
  std::shared_ptr<Held> held;
  std::string error;
};

// Takes the lock on `file` (created 0600 when missing, never through a
// link) without waiting.
Attempt try_take(const std::filesystem::path& file);

}  // namespace folder_lock
