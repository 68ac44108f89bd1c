// Progress of engine work as the page sees it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace progress {

// The progress of the preview being made: one per application, shared by the
// preview command, its progress sink and the polling command; guarded by
// `mutex`. Idle: not running, fraction 0, empty step, no start.
struct PreviewProgress {
  std::mutex mutex;
  bool running = false;
  double fraction = 0.0;  // 0..1
  std::string step;
  std::optional<std::chrono::steady_clock::time_point> started;
};

}  // namespace progress
