// Child processes: started from an argument vector (never through a shell),
// standard input from the null device, both outputs read on their own
// threads.
//
// Each program runs below a keeper of its own, the small program
// "quillmoor-keeper" shipped beside the application: a child subreaper, so
// everything the program starts stays within reach, also what moved to a
// session or group of its own. The whole tree ends when the program ends
// (unless `kill_leftovers` is off), on kill_tree, when the time limit passes,
// and when this application dies, however it dies: the keeper sees its
// control socket close and ends the tree before it exits itself. When the
// keeper itself is killed, the tree it recorded is ended by this process, or
// by end_abandoned_trees() at the next start when this process died too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace process {

struct Options {
  // A path, or a bare name looked up on the search path of the environment
  // the child gets.
  std::string program;
  // The arguments after the program name, each passed as one argument.
  std::vector<std::string> args;
  // Variables added to (or replacing in) the inherited environment, after the
  // shared extra environment below.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working folder; absent: the application's.
  std::optional<std::filesystem::path> cwd;
  // After this long the child's tree is killed and the exit says so.
  std::optional<std::chrono::milliseconds> time_limit;
  // How long the readers may wait for the end of the outputs once the child
  // itself has ended (or was killed): a descendant that left the group and
  // still holds a pipe open must not hang the caller. Output already written
  // is always read in full.
  std::chrono::milliseconds drain_bound{2000};
  // End whatever the program left running (its group, and descendants that
  // left it) when the program has ended.
  bool kill_leftovers = true;
};

struct Exit {
  int code = 0;            // exit code when !signalled
  int signal = 0;          // the ending signal when signalled
  bool signalled = false;
  bool timed_out = false;  // the time limit ended it
  bool killed = false;     // kill_tree was called before it ended

  bool success() const { return !signalled && code == 0; }
  // "exit code: N" or "signal: N".
  std::string text() const;
};

// Called on a reader thread with each line of one output, without its "\n"
// (a "\r" before it is kept); a last line without a line break is delivered
// at the end. Callbacks of one pipe come in order; the two pipes run apart.
using LineSink = std::function<void(std::string_view line)>;

class Child;

// Starts the program with line callbacks for both outputs (either may be
// empty: that output is read and dropped). Fails with the system's error text
// when the program cannot be found or started.
result::Result<std::shared_ptr<Child>> start(const Options& options, LineSink on_stdout, LineSink on_stderr);

// A started child. All members may be called from any thread.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;

  // Ends the program and every process below it, whatever its session or
  // group (SIGKILL). Does nothing once wait() has answered.
  void kill_tree();

  // Waits until the child ends (or its time limit passes) and what it left
  // running is gone, finishes the readers within the drain bound and reaps
  // it. Later calls answer the same exit.
  Exit wait();

  struct State;
  explicit Child(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Whole-output mode: runs the program to its end and answers both outputs as
// bytes with the exit. Fails only when the program cannot be started.
struct Output {
  std::string out;
  std::string err;
  Exit exit;
};
result::Result<Output> run(const Options& options);

// The extra environment that every child gets (set by setup for the media
// tools). Kept in this record so the process environment itself is never
// changed while other threads run.
void set_shared_env(const std::string& name, const std::string& value);
void clear_shared_env(const std::string& name);
std::optional<std::string> shared_env(const std::string& name);

// The direct and indirect children of `pid`, as /proc shows them now.
std::vector<pid_t> descendants(pid_t pid);

// Ends the trees that keepers recorded and could not end because they were
// killed together with the application that started them (called once at
// start). Trees whose keeper still runs are left alone. Answers how many
// processes were signalled.
size_t end_abandoned_trees();

}  // namespace process
