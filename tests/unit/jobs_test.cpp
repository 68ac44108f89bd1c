/*
 * Checks the job runner at three levels. The line tests feed single output lines to handle_line on
 * a bare JobState, and the status tests set that state's fields by hand and pass their own clock
 * value, so neither needs a process or a sleep. The runner tests start real shell scripts as the
 * engine and follow them through the state they share with the run's thread. Because start returns
 * while the parts still run, these tests wait for a log line such as "ready" before they act, and
 * for the end of the run before they check counts.
 */
#include "app/jobs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/keep_awake.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/scratch.hpp"

namespace {

using namespace std::chrono_literals;
using jobs::Clock;

// A fake engine: a shell script that runs `body` with the part's arguments.
std::filesystem::path fake_engine(const support::Scratch& scratch, const std::string& body,
                                  const std::string& name = "engine.sh") {
  auto path = scratch.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  // start is given this path as the program itself, so the script needs both its "#!/bin/sh" line
  // and the execute bit.
  return path;
}

// Waits until the run's thread is done (bounded generously for a loaded machine).
jobs::JobStatus wait_finished(jobs::JobState& state, std::chrono::seconds bound = 120s) {
  // ADD_FAILURE records the failure without leaving the function, so the caller still gets a
  // status and its own checks show how far the run came.
  if (!jobs::wait_ended(state, bound)) ADD_FAILURE() << "run did not finish";
  return jobs::status(state);
}

// Polls every 20 ms and returns false at the bound instead of failing, so the caller decides with
// ASSERT_TRUE or EXPECT_TRUE whether the test can go on.
template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds bound = 60s) {
  auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Matches whole lines only: "ready" does not match "ready now". Part headings are logged with a
// "-- " prefix and must be asked for with it.
bool log_has(jobs::JobState& state, const std::string& line) {
  for (const auto& l : jobs::log_lines(state))
    if (l == line) return true;
  return false;
}

// Each label is also the part's only argument, so the script sees it as $1. That is how a part
// labelled "bad" can make the fake engine fail.
std::vector<jobs::RunPart> parts(std::initializer_list<std::string> labels) {
  std::vector<jobs::RunPart> out;
  for (const auto& label : labels) out.push_back({label, {label}});
  return out;
}

// ---------------------------------------------------------------- lines

TEST(HandleLine, ProgressLinesMoveFractionAndStepButNeverTheLog) {
  // Each case starts from item_fraction = before and step = "old", so a value that was kept can be
  // told from one that was set. log is the number of log lines expected afterwards.
  struct Case {
    std::string line;
    double before;
    double fraction;
    std::string step;  // "=" means unchanged from "old"
    size_t log;
  };
  // Numbers out of range are clamped: 1.7 and 1e999 give 1, -3 gives 0. Text that is no number,
  // and nan, leave the fraction at 0.3 but still set the step. The first tab after the number
  // starts the step: without one the old step stays, with nothing behind it the step becomes
  // empty, and later tabs belong to the text. A space must follow "@progress", otherwise the line
  // is plain log output. Blank lines are dropped.
  const Case cases[] = {
      {"@progress 0.5\tX", 0.0, 0.5, "X", 0},
      {"@progress 1.7", 0.2, 1.0, "=", 0},
      {"@progress -3\tdown", 0.4, 0.0, "down", 0},
      {"@progress abc\tDecoding", 0.3, 0.3, "Decoding", 0},
      {"@progress nan\tN", 0.3, 0.3, "N", 0},
      {"@progress 1e999\tbig", 0.3, 1.0, "big", 0},
      {"@progress 0.25\t", 0.0, 0.25, "", 0},
      {"@progress 0.25\t  a\tb  ", 0.0, 0.25, "a\tb", 0},
      {"   @progress 0.6\tlead", 0.0, 0.6, "lead", 0},
      {"@progress\t0.6", 0.0, 0.0, "=", 1},
      {"@progressing 0.6", 0.0, 0.0, "=", 1},
      {"plain line", 0.1, 0.1, "=", 1},
      {"   \t ", 0.1, 0.1, "=", 0},
  };
  for (const auto& c : cases) {
    jobs::JobState state;
    state.item_fraction = c.before;
    state.step = "old";
    jobs::handle_line(state, c.line);
    EXPECT_DOUBLE_EQ(state.item_fraction, c.fraction) << c.line;
    EXPECT_EQ(state.step, c.step == "=" ? "old" : c.step) << c.line;
    EXPECT_EQ(state.log.size(), c.log) << c.line;
  }
}

TEST(HandleLine, LogLinesAreTrimmedAndBoundedAt300) {
  jobs::JobState state;
  jobs::handle_line(state, "encoding clip\r\r\n");
  ASSERT_EQ(state.log.size(), 1u);
  EXPECT_EQ(state.log[0], "encoding clip");
  for (int i = 1; i <= 300; ++i) jobs::handle_line(state, "line " + std::to_string(i));
  ASSERT_EQ(state.log.size(), 300u);
  EXPECT_EQ(state.log.front(), "line 1");
  EXPECT_EQ(state.log.back(), "line 300");
}

TEST(HandleLine, EtaMarkMovesOnlyOnStepsAboveFivePercent) {
  jobs::JobState state;
  state.total = 2;
  state.done = 1;
  auto t0 = Clock::now();
  jobs::handle_line(state, "@progress 0.10\ta", t0);
  ASSERT_TRUE(state.eta_mark_at);
  EXPECT_EQ(*state.eta_mark_at, t0);  // the first value above 0.05 always marks
  // The mark holds the fraction of the whole run, not of the part: one of two parts done plus 0.10
  // of the next is (1 + 0.10) / 2 = 0.55. The last step below gives (1 + 0.20) / 2 = 0.6.
  EXPECT_DOUBLE_EQ(state.eta_mark_fraction, 0.55);
  jobs::handle_line(state, "@progress 0.14\tb", t0 + 5s);
  EXPECT_EQ(*state.eta_mark_at, t0);
  jobs::handle_line(state, "@progress 0.20\tc", t0 + 9s);
  EXPECT_EQ(*state.eta_mark_at, t0 + 9s);
  EXPECT_DOUBLE_EQ(state.eta_mark_fraction, 0.6);
}

// ---------------------------------------------------------------- status

TEST(Status, BeforeAnyRunEverythingIsEmpty) {
  jobs::JobState state;
  auto s = jobs::status(state);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.fraction, 0.0);
  EXPECT_FALSE(s.eta_secs);
  EXPECT_EQ(s.elapsed_secs, 0u);
  EXPECT_EQ(s.current, "");
  EXPECT_EQ(s.last, "");
  EXPECT_EQ(s.step, "");
  EXPECT_EQ(s.reason, "");
  // Comparing the dumped text also pins the key order, and that an unknown ETA is written as null
  // instead of being left out.
  EXPECT_EQ(jobs::to_json(s).dump(),
            R"({"running":false,"current":"","done":0,"total":0,"failed":0,"last":"","fraction":0.0,)"
            R"("step":"","eta_secs":null,"elapsed_secs":0,"reason":""})");
}

TEST(Status, FractionAndEtaFromTheMark) {
  struct Case {
    double mark_fraction;
    std::chrono::milliseconds age;
    uint64_t done, total;
    double item;
    std::optional<uint64_t> eta;
  };
  // First case: the fraction is (1 + 0.2) / 4 = 0.3, so the run moved 0.1 in the 20 s since the
  // mark. The remaining 0.7 at that pace takes 140 s. The others sit at the limits: a mark must be
  // older than 8 s, so 8000 ms gives no ETA and 8001 ms does, and a move of 0.01 is too small to
  // judge a pace by.
  const Case cases[] = {
      {0.2, 20000ms, 1, 4, 0.2, 140},              // fraction 0.3
      {0.2, 8000ms, 1, 4, 0.2, std::nullopt},      // the mark is exactly 8 s old
      {0.2, 20000ms, 0, 1, 0.21, std::nullopt},    // moved only 0.01
      {0.0, 8001ms, 0, 1, 1.0, 0},                 // done: nothing left
  };
  for (const auto& c : cases) {
    jobs::JobState state;
    auto now = Clock::now();
    state.running = true;
    state.done = c.done;
    state.total = c.total;
    state.item_fraction = c.item;
    state.eta_mark_at = now - c.age;
    state.eta_mark_fraction = c.mark_fraction;
    state.started_at = now - 30s;
    auto s = jobs::status(state, now);
    EXPECT_EQ(s.eta_secs, c.eta) << c.mark_fraction << " " << c.age.count();
    EXPECT_EQ(s.elapsed_secs, 30u);
  }
  jobs::JobState state;
  state.running = true;
  state.total = 4;
  state.done = 1;
  state.item_fraction = 0.5;
  // One part done and half of the next, out of four: (1 + 0.5) / 4 = 0.375.
  EXPECT_DOUBLE_EQ(jobs::status(state).fraction, 0.375);
}

TEST(Status, FinishedRunShowsFullFractionAndFrozenElapsed) {
  jobs::JobState state;
  auto now = Clock::now();
  state.total = 5;
  state.done = 2;
  state.started_at = now - 100s;
  // The run lasted 100 - 58.5 = 41.5 s, which is cut to 41 and not rounded. Asking an hour later
  // must not change it, and the fraction is 1 although only 2 of 5 parts are done.
  state.finished_at = now - 58500ms;
  auto s = jobs::status(state, now + 1h);
  EXPECT_EQ(s.fraction, 1.0);
  EXPECT_EQ(s.elapsed_secs, 41u);
  EXPECT_FALSE(s.eta_secs);
}

TEST(Status, LastSkipsPartLines) {
  jobs::JobState state;
  state.log = {"a", "b", "-- Clips 1–2 of 4", "-- x"};
  EXPECT_EQ(jobs::status(state).last, "b");
  state.log = {"-- one", "-- two"};
  EXPECT_EQ(jobs::status(state).last, "");
  // A part line is "--" followed by a space; a bare "--" is ordinary output and may be shown as
  // the last line.
  state.log = {"-", "--"};
  EXPECT_EQ(jobs::status(state).last, "--");
}

TEST(Stop, WithReasonKeepsTheFirstTextAndNeedsARun) {
  jobs::JobState state;
  // No run is active yet, so the call must leave neither a reason nor a stop flag behind.
  jobs::stop_with_reason(state, "Signed out.");
  EXPECT_EQ(state.reason, "");
  EXPECT_FALSE(state.stop);

  state.running = true;
  jobs::stop_with_reason(state, "Signed out.");
  jobs::stop_with_reason(state, "Second.");
  EXPECT_EQ(state.reason, "Signed out. Finished clips are kept.");
  EXPECT_TRUE(state.stop);
}

TEST(Stop, WithoutARunChangesNothingVisible) {
  jobs::JobState state;
  auto before = jobs::to_json(jobs::status(state));
  jobs::stop(state);
  // Only the reported status is compared, so this does not pin what stop does to the internal
  // flag.
  EXPECT_EQ(jobs::to_json(jobs::status(state)), before);
}

// ---------------------------------------------------------------- the runner

struct Awake {
  // Guards calls, since the observer may be called from the run's thread while the test reads the
  // list.
  std::mutex lock;
  std::vector<bool> calls;
  Awake() {
    keep_awake::set_observer([this](bool held) {
      std::lock_guard guard(lock);
      calls.push_back(held);
    });
  }
  // The observer captures this, so it has to be removed before the object goes away.
  ~Awake() { keep_awake::set_observer({}); }
};

TEST(Runner, EmptyRunIsNothingToDoAndLeavesTheState) {
  auto state = std::make_shared<jobs::JobState>();
  state->log = {"kept"};
  auto started = jobs::start(state, "/bin/true", {}, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "nothing to do");
  EXPECT_EQ(state->log.size(), 1u);
}

TEST(Runner, PartsRunInOrderWithProgressEnvironmentAndEmptyInput) {
  support::Scratch scratch;
  Awake awake;
  // The script logs its arguments, writes to stderr to show that both streams reach the log, and
  // ends its progress line with \r\n. cat returns only when its input ends, so "stdin-empty"
  // appears only if the engine gets an input that is already at its end.
  auto engine = fake_engine(scratch,
                            "echo \"args $*\"\n"
                            "echo \"progress=$QUILLMOOR_PROGRESS\" >&2\n"
                            "printf '@progress 0.5\\tHalf\\r\\n'\n"
                            "cat && echo stdin-empty\n"
                            "[ \"$1\" = bad ] && exit 3\n"
                            "exit 0");
  auto state = std::make_shared<jobs::JobState>();
  auto run = parts({"one", "bad", "three"});
  run[0].args = {"one", "a b"};
  ASSERT_TRUE(jobs::start(state, engine, run, std::nullopt));
  auto again = jobs::start(state, engine, parts({"x"}), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "already running");

  auto s = wait_finished(*state);
  // A failed part counts as done too: "bad" exits with 3, yet "three" still runs, giving done 3
  // and failed 1.
  EXPECT_EQ(s.done, 3u);
  EXPECT_EQ(s.total, 3u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.current, "");
  EXPECT_EQ(s.step, "Half");
  EXPECT_EQ(s.fraction, 1.0);
  EXPECT_TRUE(log_has(*state, "-- one"));
  EXPECT_TRUE(log_has(*state, "args one a b"));
  EXPECT_TRUE(log_has(*state, "progress=1"));
  EXPECT_TRUE(log_has(*state, "stdin-empty"));
  EXPECT_TRUE(log_has(*state, "-- three"));
  for (const auto& line : jobs::log_lines(*state)) EXPECT_EQ(line.find("@progress"), std::string::npos);
  std::lock_guard guard(awake.lock);
  EXPECT_EQ(awake.calls, (std::vector<bool>{true, false}));
}

TEST(Runner, TheSleepInhibitorIsReleasedBeforeTheRunShowsEnded) {
  support::Scratch scratch;
  std::mutex lock;
  std::vector<bool> calls;
  keep_awake::set_observer([&](bool held) {
    // A slow release: whoever sees the run ended must find it done.
    if (!held) std::this_thread::sleep_for(300ms);
    std::lock_guard guard(lock);
    calls.push_back(held);
  });
  auto state = std::make_shared<jobs::JobState>();
  ASSERT_TRUE(jobs::start(state, fake_engine(scratch, "exit 0"), parts({"one"}), std::nullopt));
  // Polls the status and not wait_ended, because the order is the point: once running reads false,
  // the slow release must already be recorded.
  ASSERT_TRUE(wait_for([&] { return !jobs::status(*state).running; }));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  }
  EXPECT_TRUE(jobs::wait_ended(*state, 0s)) << "nothing is left to wait for once the run shows ended";
  keep_awake::set_observer({});
}

TEST(Runner, WaitEndedIsBoundedAndAnsweredAtOnceWithoutAThread) {
  jobs::JobState idle;
  EXPECT_TRUE(jobs::wait_ended(idle, 0s));
  support::Scratch scratch;
  auto state = std::make_shared<jobs::JobState>();
  // exec replaces the shell with sleep, so the part is one process that outlasts each wait here
  // until stop ends it.
  ASSERT_TRUE(jobs::start(state, fake_engine(scratch, "echo ready\nexec sleep 600"), parts({"long"}), std::nullopt));
  ASSERT_TRUE(wait_for([&] { return log_has(*state, "ready"); }));
  const auto before = Clock::now();
  EXPECT_FALSE(jobs::wait_ended(*state, 200ms));
  EXPECT_GE(Clock::now() - before, 200ms);
  jobs::stop(*state);
  EXPECT_TRUE(jobs::wait_ended(*state, 60s));
  EXPECT_FALSE(jobs::status(*state).running);
}

TEST(Runner, MissingProgramFailsEveryPartAndTheRunEnds) {
  support::Scratch scratch;
  auto state = std::make_shared<jobs::JobState>();
  // start itself succeeds with a missing program. The error shows up later, once for each part, as
  // a failed count and a log line.
  ASSERT_TRUE(jobs::start(state, scratch / "no-such-engine", parts({"a", "b"}), std::nullopt));
  auto s = wait_finished(*state);
  EXPECT_EQ(s.done, 2u);
  EXPECT_EQ(s.failed, 2u);
  int errors = 0;
  for (const auto& line : jobs::log_lines(*state))
    if (line.rfind("could not start the pipeline: ", 0) == 0) ++errors;
  EXPECT_EQ(errors, 2);
}

TEST(Runner, RunConfigurationIsPutBackBeforeEveryPart) {
  support::Scratch scratch;
  auto config = scratch / "config" / "local.toml";
  // Each part prints the configuration and then overwrites it, so the second part sees "run=1"
  // only if the file was written again before it started.
  auto engine = fake_engine(scratch, "echo \"saw $(cat '" + config.string() + "')\"\necho changed > '" +
                                         config.string() + "'");
  auto state = std::make_shared<jobs::JobState>();
  ASSERT_TRUE(jobs::start(state, engine, parts({"a", "b"}), jobs::RunConfigText{config, "run=1"}));
  wait_finished(*state);
  int seen = 0;
  for (const auto& line : jobs::log_lines(*state))
    if (line == "saw run=1") ++seen;
  EXPECT_EQ(seen, 2);
}

TEST(Runner, LeftBehindChildIsGoneAfterThePart) {
  support::Scratch scratch;
  auto pidfile = scratch / "child.pid";
  // The child's output goes to /dev/null so that it holds no pipe of the run. What is tested is
  // only that a background process is ended after its part has exited with 0.
  auto engine = fake_engine(scratch, "sleep 600 >/dev/null 2>&1 &\necho $! > '" + pidfile.string() + "'\nexit 0");
  auto state = std::make_shared<jobs::JobState>();
  ASSERT_TRUE(jobs::start(state, engine, parts({"a"}), std::nullopt));
  auto s = wait_finished(*state);
  EXPECT_EQ(s.failed, 0u);
  pid_t child = std::stoi(support::read_file(pidfile));
  EXPECT_TRUE(wait_for([&] { return !support::process_alive(child); }));
}

TEST(Runner, SetsidChildHoldingTheOutputDoesNotHoldTheRun) {
  support::Scratch scratch;
  auto pidfile = scratch / "child.pid";
  // The grandchild leaves the group and keeps both pipes open for a minute.
  auto engine = fake_engine(scratch, "setsid sleep 60 &\necho $! > '" + pidfile.string() + "'\necho bye\nexit 0");
  auto state = std::make_shared<jobs::JobState>();
  auto began = Clock::now();
  ASSERT_TRUE(jobs::start(state, engine, parts({"a", "b"}), std::nullopt));
  auto s = wait_finished(*state);
  // The bound lies below the child's 60 s sleep: a run that waited for the pipes to close would
  // take longer than that.
  EXPECT_LT(Clock::now() - began, 50s);
  EXPECT_EQ(s.done, 2u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_TRUE(log_has(*state, "bye"));
  auto text = support::read_file(pidfile);
  if (!text.empty()) ::kill(std::stoi(text), SIGKILL);
}

TEST(Runner, StopDuringAPartEndsTheRunWithoutFailure) {
  support::Scratch scratch;
  auto pidfile = scratch / "child.pid";
  // "ready" is printed after the pid is written, so the pid file is complete by the time the test
  // calls stop. wait keeps the shell, and so the part, alive until then.
  auto engine = fake_engine(scratch, "sleep 600 &\necho $! > '" + pidfile.string() + "'\necho ready\nwait");
  auto state = std::make_shared<jobs::JobState>();
  ASSERT_TRUE(jobs::start(state, engine, parts({"first", "second"}), std::nullopt));
  ASSERT_TRUE(wait_for([&] { return log_has(*state, "ready"); }));
  jobs::stop(*state);
  auto s = wait_finished(*state);
  EXPECT_FALSE(s.running);
  // The part that was stopped counts as done but not as failed, and the second one never gets its
  // heading in the log.
  EXPECT_EQ(s.done, 1u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.current, "");
  EXPECT_FALSE(log_has(*state, "-- second"));
  pid_t child = std::stoi(support::read_file(pidfile));
  EXPECT_TRUE(wait_for([&] { return !support::process_alive(child); }));

  // The next start clears the stop.
  ASSERT_TRUE(jobs::start(state, "/bin/true", parts({"again"}), std::nullopt));
  s = wait_finished(*state);
  EXPECT_EQ(s.done, 1u);
  EXPECT_EQ(s.failed, 0u);
}

TEST(Runner, StopWithReasonDuringARun) {
  support::Scratch scratch;
  auto engine = fake_engine(scratch, "echo ready\nexec sleep 600");
  auto state = std::make_shared<jobs::JobState>();
  ASSERT_TRUE(jobs::start(state, engine, parts({"a", "b"}), std::nullopt));
  ASSERT_TRUE(wait_for([&] { return log_has(*state, "ready"); }));
  jobs::stop_with_reason(*state, "You signed out.");
  auto s = wait_finished(*state);
  EXPECT_EQ(s.reason, "You signed out. Finished clips are kept.");
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.done, 1u);
}

}  // namespace
