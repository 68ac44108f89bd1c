// Progress of engine work as the page sees it.
#pragma once

#include <chrono>
#include <functional>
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

// ---------------------------------------------------------------------------
// The process-wide reporter: engine code reports the stage it is in; the
// application installs the one listener. Fractions run from 0 to 1 over the
// whole piece of work and never fall between two resets.

// Called with the fraction reported and the stage's text, while the
// reporter's own lock is held: it must not call back into this module, and
// any lock it takes comes after this one.
using Reporter = std::function<void(double fraction, const std::string& text)>;

// Installs `reporter` (an empty function: none), dropping the one in place,
// and resets the stage as reset() does. Reports nothing.
void set_reporter(Reporter reporter);

// Back to stage 0..1, no text, nothing reported yet. The reporter stays.
void reset();

// Starts a stage from `lo` to the larger of `lo` and `hi` (a bound that is
// not a number yields to the other) with `text`, then reports `lo`.
void begin_stage(double lo, double hi, const std::string& text);

// Reports a fraction of the whole work: clamped to 0..1, never below what
// was reported since the last reset (a value that is not a number repeats
// that); the reporter, if any, gets it with the stage's text.
void report(double fraction);

}  // namespace progress
