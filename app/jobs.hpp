// Batch runs of the engine program: the shared run state and its operations.
// This header is included by app/state.hpp; it must not include it back
// (declare `namespace state { struct AppState; }` where a function needs it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace jobs {

// The engine process of the part being made; defined with the job runner.
struct ChildHandle;

// The state of the current or last run. One per application, shared between
// the run commands, the job thread and the readers; guarded by `mutex`.
struct JobState {
  std::mutex mutex;
  bool running = false;  // a run is active
  bool stop = false;     // a stop was asked for the active run
  uint64_t total = 0;    // parts of the run
  uint64_t done = 0;     // parts finished, whatever their outcome
  uint64_t failed = 0;   // parts that did not succeed while no stop was asked
  std::string current;   // label of the part being made
  std::string step;      // latest step text of the engine
  double item_fraction = 0.0;
  std::optional<std::chrono::steady_clock::time_point> eta_mark_at;
  double eta_mark_fraction = 0.0;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<std::chrono::steady_clock::time_point> finished_at;
  std::shared_ptr<ChildHandle> child;
  std::vector<std::string> log;  // oldest first, at most 300 lines
  std::string reason;            // why the application stopped the run; empty: none
};

}  // namespace jobs
