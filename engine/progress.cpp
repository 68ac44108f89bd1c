/*
 * Passes a progress fraction and the current stage text to one process-wide listener. Each entry
 * point locks the shared state first, then hands it to a helper that expects the lock held.
 * Installing a listener or resetting lets the fraction start low again.
 */
#include "engine/progress.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace progress {

namespace {

struct ProgressState {
  std::mutex mutex;
  Reporter reporter;
  double stage_lo = 0.0;
  double stage_hi = 1.0;
  std::string text;
  double last = -1.0;  // below every fraction that can be reported
};

ProgressState& record() {
  static ProgressState state;
  return state;
}

void reset_locked(ProgressState& state) {
  state.stage_lo = 0.0;
  state.stage_hi = 1.0;
  state.text.clear();
  state.last = -1.0;
}

// The listener runs with the mutex held, so it must not call back into this namespace.
void report_locked(ProgressState& state, double fraction) {
  if (!std::isnan(fraction)) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Never goes backwards between resets: 0.4 after 0.6 sends 0.6 again. NaN skips this, yet the
    // listener still gets the text.
    state.last = std::max(state.last, fraction);
  }
  if (!state.reporter) return;
  try {
    state.reporter(state.last, state.text);
  } catch (...) {
    // A listener's failure must not break the work that reports.
  }
}

}  // namespace

void set_reporter(Reporter reporter) {
  ProgressState& state = record();
  Reporter previous;
  {
    std::lock_guard guard(state.mutex);
    previous = std::exchange(state.reporter, std::move(reporter));
    reset_locked(state);
  }
  // `previous` is destroyed here, outside the lock.
}

void reset() {
  ProgressState& state = record();
  std::lock_guard guard(state.mutex);
  reset_locked(state);
}

void begin_stage(double lo, double hi, const std::string& text) {
  ProgressState& state = record();
  std::lock_guard guard(state.mutex);
  state.stage_lo = lo;
  if (std::isnan(hi)) {
    state.stage_hi = lo;
  } else if (std::isnan(lo)) {
    state.stage_hi = hi;
  } else {
    // An inverted range collapses to its start: 0.5 to 0.3 ends at 0.5.
    state.stage_hi = std::max(lo, hi);
  }
  state.text = text;
  report_locked(state, lo);
}

void report(double fraction) {
  ProgressState& state = record();
  std::lock_guard guard(state.mutex);
  report_locked(state, fraction);
}

}  // namespace progress
