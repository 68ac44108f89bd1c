/*
 * Runs a list of engine invocations one after another on a detached thread and lets other threads
 * watch or stop them through a shared JobState. start claims the state and launches run_parts,
 * which calls run_child for each part; the child's output and the runner's own messages go through
 * handle_line into the progress fields or the log. status and log_lines copy the state out, while
 * stop sets a flag and kills the child that run_child has published. handle_line, stop and status
 * lock the mutex themselves, so none of them may be called with it held. wait_ended sleeps until
 * the runner clears thread_active.
 */
#include "app/jobs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "app/setup.hpp"
#include "app/state.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"
#include "platform/keep_awake.hpp"

namespace jobs {

namespace {

constexpr std::string_view PROGRESS_PREFIX = "@progress ";
constexpr std::string_view PART_PREFIX = "-- ";

// A progress value; nothing when the text is not a number. NaN counts as not
// a number: it would poison every fraction computed from it.
std::optional<double> read_fraction(std::string_view text) {
  text = util::trim(text);
  // from_chars takes no leading plus sign, so +0.5 would be refused without this.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range && end == text.data() + text.size()) {
    // Beyond what a double holds: an overflow clamps to its end, an
    // underflow is as good as 0.
    bool negative = text.front() == '-';
    // from_chars leaves value untouched when it is out of range, so the direction is read from the
    // text: 1e999 becomes 1, while 1e-999 and -1e999 become 0.
    bool tiny = text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    value = negative || tiny ? 0.0 : 1.0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  // from_chars accepts the word nan, and clamp would let it through, since its comparisons with
  // NaN are false.
  if (std::isnan(value)) return std::nullopt;
  return std::clamp(value, 0.0, 1.0);
}

// Finished parts plus the share of the current one: done 2, total 4 and item 0.5 give 0.625. The
// max avoids a division by zero while no run has set a total. The caller holds the mutex.
double overall(const JobState& state, double item) {
  return (static_cast<double>(state.done) + item) / static_cast<double>(std::max<uint64_t>(state.total, 1));
}

}  // namespace

// ---------------------------------------------------------------- the runner

result::Status start(const std::shared_ptr<JobState>& state, const std::filesystem::path& program,
                     std::vector<RunPart> parts, std::optional<RunConfigText> config, RunHooks hooks) {
  if (parts.empty()) return result::fail("nothing to do");
  {
    std::lock_guard lock(state->mutex);
    if (state->running) return result::fail("already running");
    state->child.reset();
    state->current.clear();
    state->log.clear();
    state->step = "Starting";
    state->reason.clear();
    state->eta_mark_at = Clock::now();
    state->eta_mark_fraction = 0.0;
    state->started_at = Clock::now();
    state->finished_at.reset();
    state->done = 0;
    state->total = parts.size();
    state->failed = 0;
    state->item_fraction = 0.0;
    state->running = true;
    state->stop = false;
    // Set before the thread exists, so a wait_ended that follows at once already waits for it.
    state->thread_active = true;
  }
  try {
    std::thread(run_parts, std::move(parts), program, std::move(config), state, std::move(hooks)).detach();
  } catch (const std::system_error& error) {
    {
      // Without a thread nobody else would clear these flags, and a later start would be refused
      // as already running.
      std::lock_guard lock(state->mutex);
      state->running = false;
      state->thread_active = false;
      state->finished_at = Clock::now();
    }
    state->ended.notify_all();
    return result::fail(std::string("could not start the run: ") + error.what());
  }
  return result::success();
}

void run_parts(std::vector<RunPart> parts, std::filesystem::path program, std::optional<RunConfigText> config,
               std::shared_ptr<JobState> state, RunHooks hooks) {
  keep_awake::hold();
  for (size_t index = 0; index < parts.size(); ++index) {
    const RunPart& part = parts[index];
    {
      std::lock_guard lock(state->mutex);
      // Leaves the loop, not the function: run_ended and the release of the inhibitor still follow
      // a stop.
      if (state->stop) break;
      state->current = part.label;
      state->item_fraction = 0.0;
      state->step = "Starting";
    }
    handle_line(*state, std::string(PART_PREFIX) + part.label);
    if (config) {
      auto written = setup::write_if_changed(config->path, config->text);
      if (!written) handle_line(*state, "could not put this run's settings back: " + written.chain());
    }
    bool ok = run_child(state, program, part.args);
    if (hooks.part_ended) {
      for (const std::string& line : hooks.part_ended(index, ok)) handle_line(*state, line);
    }
    {
      std::lock_guard lock(state->mutex);
      // A part cut short by a stop counts as done but not as failed.
      state->done += 1;
      if (!ok && !state->stop) state->failed += 1;
    }
  }
  if (hooks.run_ended) {
    for (const std::string& line : hooks.run_ended()) handle_line(*state, line);
  }
  // As a parameter, hooks would otherwise live until the function returns, past the moment the end
  // is published.
  hooks = {};
  // Released before the end is published: whoever sees the run ended (a
  // new run, the exit) must not meet this thread still at work on the
  // system's inhibitor.
  keep_awake::release();
  {
    std::lock_guard lock(state->mutex);
    state->running = false;
    state->thread_active = false;
    state->finished_at = Clock::now();
    state->child.reset();
    state->current.clear();
  }
  state->ended.notify_all();
}

bool run_child(const std::shared_ptr<JobState>& state, const std::filesystem::path& program,
               const std::vector<std::string>& args) {
  process::Options options;
  options.program = program.string();
  options.args = args;
  options.env = {{"QUILLMOOR_PROGRESS", "1"}};
  // A descendant that left the group (setsid) may hold a pipe open after the
  // engine has ended: the readers give up on it after this long.
  options.drain_bound = std::chrono::milliseconds(3000);
  options.kill_leftovers = true;

  // One sink takes both outputs of the child, so they end up in the same log; its copy of the
  // shared pointer keeps the state alive while lines arrive.
  auto sink = [state](std::string_view line) {
    std::string text = files::lossy_text(line);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    handle_line(*state, text);
  };
  auto started = process::start(options, sink, sink);
  if (!started) {
    handle_line(*state, "could not start the pipeline: " + started.chain());
    return false;
  }
  auto handle = std::make_shared<ChildHandle>();
  handle->process = started.value();
  handle->pid = static_cast<uint32_t>(handle->process->pid());
  {
    // Either a stop already asked finds the child killed here, or a later
    // stop finds it in the state: no start slips through between the two.
    std::lock_guard lock(state->mutex);
    if (state->stop) kill_tree(*handle);
    state->child = handle;
  }
  process::Exit exit = handle->process->wait();  // ends the group and drains the readers
  bool ok = exit.success();
  kill_tree(*handle);
  {
    std::lock_guard lock(state->mutex);
    if (state->child == handle) state->child.reset();
  }
  return ok;
}

void kill_tree(const ChildHandle& child) {
  if (child.process) child.process->kill_tree();
}

void handle_line(JobState& state, std::string_view line, Clock::time_point now) {
  // Must stay a view into line, because the pointer difference below gives the length of the
  // trimmed start: with two leading spaces the progress value begins at offset 12.
  std::string_view text = util::trim(line);
  if (text.empty()) return;
  std::lock_guard lock(state.mutex);
  if (text.substr(0, PROGRESS_PREFIX.size()) == PROGRESS_PREFIX) {
    // The rest is split before trimming its end, so a step piece that is
    // empty after the TAB still counts as a (blank) step.
    std::string_view rest = line.substr(static_cast<size_t>(text.data() - line.data()) + PROGRESS_PREFIX.size());
    auto tab = rest.find('\t');
    std::string_view value = tab == std::string_view::npos ? rest : rest.substr(0, tab);
    if (auto x = read_fraction(value)) {
      // A jump of more than 0.05 restarts the estimate from the new point, so that the jump itself
      // does not pass for speed; smaller steps leave the mark where it was.
      if (*x - state.item_fraction > 0.05) {
        state.eta_mark_at = now;
        state.eta_mark_fraction = overall(state, *x);
      }
      state.item_fraction = *x;
    }
    if (tab != std::string_view::npos) state.step = std::string(util::trim(rest.substr(tab + 1)));
    return;
  }
  state.log.emplace_back(text);
  if (state.log.size() > LOG_LINES) state.log.erase(state.log.begin(), state.log.end() - LOG_LINES);
}

// ---------------------------------------------------------------- status and stop

JobStatus status(JobState& state, Clock::time_point now) {
  std::lock_guard lock(state.mutex);
  JobStatus s;
  s.running = state.running;
  s.current = state.current;
  s.done = state.done;
  s.total = state.total;
  s.failed = state.failed;
  s.step = state.step;
  s.reason = state.reason;
  if (state.running) {
    // After the last part done equals total while item_fraction may still be 1, which would give
    // 1.25 for a run of 4 parts.
    s.fraction = std::min(overall(state, state.item_fraction), 1.0);
  } else {
    s.fraction = state.total > 0 ? 1.0 : 0.0;
  }
  if (state.running && state.eta_mark_at) {
    double d = s.fraction - state.eta_mark_fraction;
    double t = std::chrono::duration<double>(now - *state.eta_mark_at).count();
    if (d > 0.02 && t > 8.0) {
      // Remaining work at the pace since the mark: going from 0.2 to 0.5 in 60 seconds leaves 0.5
      // * 60 / 0.3, so 100 seconds. The thresholds above keep the divisor well off zero.
      double eta = std::round((1.0 - s.fraction) * t / d);
      if (!(eta > 0.0)) {
        s.eta_secs = 0;
      } else if (eta >= 18446744073709551615.0) {
        // The bound is 2 to the 64th as a double; converting a value that large to uint64_t would
        // be undefined.
        s.eta_secs = std::numeric_limits<uint64_t>::max();
      } else {
        s.eta_secs = static_cast<uint64_t>(eta);
      }
    }
  }
  if (state.started_at) {
    auto end = state.finished_at ? *state.finished_at : now;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(end - *state.started_at).count();
    s.elapsed_secs = secs > 0 ? static_cast<uint64_t>(secs) : 0;
  }
  for (auto it = state.log.rbegin(); it != state.log.rend(); ++it) {
    if (it->size() < PART_PREFIX.size() || it->compare(0, PART_PREFIX.size(), PART_PREFIX) != 0) {
      s.last = *it;
      break;
    }
  }
  return s;
}

JobStatus status(JobState& state) { return status(state, Clock::now()); }

nlohmann::ordered_json to_json(const JobStatus& s) {
  nlohmann::ordered_json out;
  out["running"] = s.running;
  out["current"] = s.current;
  out["done"] = s.done;
  out["total"] = s.total;
  out["failed"] = s.failed;
  out["last"] = s.last;
  out["fraction"] = s.fraction;
  out["step"] = s.step;
  out["eta_secs"] = s.eta_secs ? nlohmann::ordered_json(*s.eta_secs) : nlohmann::ordered_json(nullptr);
  out["elapsed_secs"] = s.elapsed_secs;
  out["reason"] = s.reason;
  return out;
}

std::vector<std::string> log_lines(JobState& state) {
  std::lock_guard lock(state.mutex);
  return state.log;
}

void stop(JobState& state) {
  std::shared_ptr<ChildHandle> child;
  {
    std::lock_guard lock(state.mutex);
    state.stop = true;
    // The copy keeps the handle alive even if run_child drops its own before the kill below.
    child = state.child;
  }
  if (child) kill_tree(*child);
}

bool wait_ended(JobState& state, Clock::duration bound) {
  std::unique_lock lock(state.mutex);
  // The predicate is tested before the first sleep, so an end that came earlier is not missed.
  return state.ended.wait_for(lock, bound, [&] { return !state.thread_active; });
}

void stop_with_reason(JobState& state, const std::string& text) {
  bool was_running = false;
  {
    std::lock_guard lock(state.mutex);
    was_running = state.running;
    if (was_running && state.reason.empty()) state.reason = text + " Finished clips are kept.";
  }
  if (was_running) stop(state);
}

}  // namespace jobs
