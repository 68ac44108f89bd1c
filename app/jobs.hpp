// Batch runs of the engine program: the shared run state, the job runner that
// makes a run's parts one after another, and the status, log and stop.
// This header is included by app/state.hpp; it must not include it back
// (declare `namespace state { struct AppState; }` where a function needs it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace jobs {

using Clock = std::chrono::steady_clock;

// The engine process of the part being made, shared between the part's
// runner and a concurrent stop.
struct ChildHandle {
  std::shared_ptr<process::Child> process;
  uint32_t pid = 0;
};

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
  std::optional<Clock::time_point> eta_mark_at;
  double eta_mark_fraction = 0.0;
  std::optional<Clock::time_point> started_at;
  std::optional<Clock::time_point> finished_at;
  std::shared_ptr<ChildHandle> child;
  std::vector<std::string> log;  // oldest first, at most LOG_LINES lines
  std::string reason;            // why the application stopped the run; empty: none
  bool thread_active = false;    // a job thread still works on this state
  std::condition_variable ended;  // notified when the job thread is done with the run
};

inline constexpr size_t LOG_LINES = 300;

// One engine invocation of a run.
struct RunPart {
  std::string label;              // shown while the part is made; logged as "-- " + label
  std::vector<std::string> args;  // the engine program's arguments, in order
};

// The run configuration the engine reads ("config/local.toml"): put back
// before every part, so a settings change during the run cannot reach the
// parts still to come.
struct RunConfigText {
  std::filesystem::path path;
  std::string text;
};

// What the caller of a run does as the run goes, each answering lines for
// the log: after each part, once its processes are gone (`ok`: the engine
// succeeded), and once after the last part or the stop. The hooks, and what
// they hold (a lock), are let go before the run is seen to have ended.
struct RunHooks {
  std::function<std::vector<std::string>(size_t part, bool ok)> part_ended;
  std::function<std::vector<std::string>()> run_ended;
};

// ---------------------------------------------------------------- the runner

// Starts a run on a thread of its own and returns at once. Errors: "nothing
// to do" (no parts; the state is untouched), "already running".
result::Status start(const std::shared_ptr<JobState>& state, const std::filesystem::path& program,
                     std::vector<RunPart> parts, std::optional<RunConfigText> config, RunHooks hooks = {});

// The job thread's body: the parts in order until a stop, with the machine
// kept awake throughout.
void run_parts(std::vector<RunPart> parts, std::filesystem::path program, std::optional<RunConfigText> config,
               std::shared_ptr<JobState> state, RunHooks hooks = {});

// Runs the engine once with `args` and waits until its process tree is gone;
// true when it exited with status 0.
bool run_child(const std::shared_ptr<JobState>& state, const std::filesystem::path& program,
               const std::vector<std::string>& args);

// Ends the process tree of a part; failures are ignored.
void kill_tree(const ChildHandle& child);

// One output line of the engine (or one of the runner's own messages) into
// the state: "@progress <fraction>\t<step>" lines move the progress, every
// other non-blank line goes to the log.
void handle_line(JobState& state, std::string_view line, Clock::time_point now = Clock::now());

// ---------------------------------------------------------------- status and stop

// The run as the page sees it.
struct JobStatus {
  bool running = false;
  std::string current;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t failed = 0;
  std::string last;  // the newest log line that is not a part heading
  double fraction = 0.0;
  std::string step;
  std::optional<uint64_t> eta_secs;
  uint64_t elapsed_secs = 0;
  std::string reason;
};

// A snapshot of the run, taken under its lock; `now` is the clock's reading
// the times are measured against.
JobStatus status(JobState& state, Clock::time_point now);
JobStatus status(JobState& state);

// The keys in the page's order; `eta_secs` null when there is no estimate.
nlohmann::ordered_json to_json(const JobStatus& status);

// A copy of the kept output lines, oldest first.
std::vector<std::string> log_lines(JobState& state);

// Asks the active run to stop and ends the engine process tree of the part
// being made (after releasing the lock). Harmless without a run; may be
// called any number of times, from any thread.
void stop(JobState& state);

// Waits until no job thread works on the state any more, at most `bound`;
// true when none does. The job thread ends its run by releasing what it held
// and then publishing the end, so after a true answer it touches nothing
// shared (the application waits for it before exiting).
bool wait_ended(JobState& state, Clock::duration bound);

// Stops an active run on the system's behalf: the reason the page shows is
// `text` followed by " Finished clips are kept." (only the first reason is
// kept). Does nothing without an active run.
void stop_with_reason(JobState& state, const std::string& text);

}  // namespace jobs
