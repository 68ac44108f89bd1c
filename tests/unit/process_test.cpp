#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/keeper/protocol.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/scratch.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

process::Options sh(const std::string& script) {
  process::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

struct Lines {
  std::mutex lock;
  std::vector<std::string> out, err;
  process::LineSink out_sink() {
    return [this](std::string_view line) {
      std::lock_guard guard(lock);
      out.emplace_back(line);
    };
  }
  process::LineSink err_sink() {
    return [this](std::string_view line) {
      std::lock_guard guard(lock);
      err.emplace_back(line);
    };
  }
};

TEST(ProcessRun, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  process::Options options;
  options.program = "printf";  // found on the search path
  options.args = {"%s\\n", "a b", "$HOME", "; echo no", "'\"", ""};
  auto output = process::run(options);
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(output->out, "a b\n$HOME\n; echo no\n'\"\n\n");
  EXPECT_TRUE(output->exit.success());
}

TEST(ProcessRun, StandardInputIsEmpty) {
  process::Options options;
  options.program = "cat";
  auto output = process::run(options);
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(output->out, "");
  EXPECT_EQ(output->exit.text(), "exit code: 0");
}

TEST(ProcessRun, ExitStatusIsACodeOrASignal) {
  struct Case {
    std::string script;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{"exit 0", "exit code: 0"},
                                         {"exit 3", "exit code: 3"},
                                         {"kill -9 $$", "signal: 9"},
                                         {"kill -15 $$", "signal: 15"}}) {
    auto output = process::run(sh(c.script));
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output->exit.text(), c.text) << c.script;
  }
}

TEST(ProcessRun, ProgramsThatCannotStartAreErrors) {
  for (std::string program : {"", "/nonexistent/tool", "surely-no-such-tool-on-path", "/etc"}) {
    process::Options options;
    options.program = program;
    auto output = process::run(options);
    ASSERT_FALSE(output.ok()) << program;
    EXPECT_FALSE(output.error().empty());
  }
  process::Options options;
  options.program = "/bin/true";
  options.cwd = "/nonexistent/folder";
  EXPECT_FALSE(process::run(options).ok());
}

TEST(ProcessRun, MegabyteOnEachPipeDoesNotBlock) {
  // Fills standard error first, then standard output: a runner that read one
  // pipe to its end before the other would hang here.
  auto output = process::run(sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; echo end >&2"));
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(output->out.size(), 1048576u);
  EXPECT_EQ(output->err.size(), 1048576u + 4);
  EXPECT_TRUE(output->exit.success());

  Lines lines;
  auto child = process::start(sh("seq 1 200000 >&2; seq 1 200000"), lines.out_sink(), lines.err_sink());
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_TRUE(child.value()->wait().success());
  ASSERT_EQ(lines.out.size(), 200000u);
  ASSERT_EQ(lines.err.size(), 200000u);
  EXPECT_EQ(lines.out.back(), "200000");
  EXPECT_EQ(lines.err[99999], "100000");
}

TEST(ProcessRun, LinesKeepCarriageReturnsAndTheLastUnfinishedLine) {
  Lines lines;
  auto child = process::start(sh("printf 'a\\r\\n\\nb'; printf 'x\\ny\\n' >&2"), lines.out_sink(), lines.err_sink());
  ASSERT_TRUE(child.ok());
  child.value()->wait();
  EXPECT_EQ(lines.out, (std::vector<std::string>{"a\r", "", "b"}));
  EXPECT_EQ(lines.err, (std::vector<std::string>{"x", "y"}));
}

TEST(ProcessRun, EnvironmentLayersAndWorkingFolder) {
  process::set_shared_env("QM_PROCESS_TEST_SHARED", "shared");
  process::set_shared_env("QM_PROCESS_TEST_BOTH", "shared");
  auto options = sh("echo \"$QM_PROCESS_TEST_SHARED|$QM_PROCESS_TEST_BOTH|$QM_PROCESS_TEST_OWN|$(pwd)\"");
  options.env = {{"QM_PROCESS_TEST_BOTH", "own"}, {"QM_PROCESS_TEST_OWN", "x y"}};
  const auto folder = std::filesystem::temp_directory_path();
  options.cwd = folder;
  auto output = process::run(options);
  process::clear_shared_env("QM_PROCESS_TEST_SHARED");
  process::clear_shared_env("QM_PROCESS_TEST_BOTH");
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->out, "shared|own|x y|" + std::filesystem::canonical(folder).string() + "\n");
  EXPECT_FALSE(process::shared_env("QM_PROCESS_TEST_SHARED").has_value());
}

// Starts a script whose first output line is a pid to watch.
struct Watched {
  std::shared_ptr<process::Child> child;
  pid_t pid = 0;
};
Watched start_watched(process::Options options) {
  auto first = std::make_shared<std::promise<std::string>>();
  auto given = std::make_shared<std::once_flag>();
  auto child = process::start(
      options, [first, given](std::string_view line) { std::call_once(*given, [&] { first->set_value(std::string(line)); }); },
      nullptr);
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return {};
  Watched watched{child.value(), std::stoi(first->get_future().get())};
  return watched;
}

TEST(ProcessKill, LeavesNoDescendantBehind) {
  // A grandchild in the group, and one that moved to its own session.
  for (std::string script : {"sleep 300 & echo $!; wait", "setsid sleep 300 & echo $!; wait"}) {
    auto watched = start_watched(sh(script));
    ASSERT_TRUE(watched.child);
    ASSERT_TRUE(support::process_alive(watched.pid));
    std::thread killer([&] { watched.child->kill_tree(); });
    auto exit = watched.child->wait();
    killer.join();
    EXPECT_TRUE(exit.killed);
    EXPECT_EQ(exit.text(), "signal: 9");
    for (int i = 0; i < 500 && support::process_alive(watched.pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(support::process_alive(watched.pid)) << script;
  }
}

TEST(ProcessKill, EscapedHolderOfThePipeDoesNotHangTheReaders) {
  // The grandchild double-forks into its own session and keeps standard
  // output open; it is still ended with the program.
  support::Scratch scratch;
  const std::string marker = (scratch / "escaped").string();
  const std::string escape = "(setsid sh -c 'echo $$; touch " + marker + "; exec sleep 300' &); ";
  for (std::string tail : {std::string("sleep 300"), "until [ -e " + marker + " ]; do sleep 0.01; done; echo done >&2"}) {
    std::filesystem::remove(marker);
    auto options = sh(escape + tail);
    options.drain_bound = 200ms;
    auto watched = start_watched(options);
    ASSERT_TRUE(watched.child);
    if (tail == "sleep 300") watched.child->kill_tree();
    auto exit = watched.child->wait();  // would block for 300 s without the bound
    EXPECT_EQ(exit.killed, tail == "sleep 300");
    for (int i = 0; i < 500 && support::process_alive(watched.pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(support::process_alive(watched.pid)) << tail;
    ::kill(watched.pid, SIGKILL);
  }
}

TEST(ProcessKill, TimeLimitEndsTheTree) {
  auto options = sh("sleep 300 & echo $!; wait");
  options.time_limit = 300ms;
  auto watched = start_watched(options);
  ASSERT_TRUE(watched.child);
  auto exit = watched.child->wait();
  EXPECT_TRUE(exit.timed_out);
  EXPECT_TRUE(exit.signalled);
  for (int i = 0; i < 500 && support::process_alive(watched.pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(support::process_alive(watched.pid));
}

TEST(ProcessKill, NormalEndClearsLeftoversInTheGroupAndKillAfterwardsIsHarmless) {
  auto watched = start_watched(sh("sleep 300 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(watched.child);
  auto exit = watched.child->wait();
  EXPECT_TRUE(exit.success());
  EXPECT_FALSE(exit.killed);
  for (int i = 0; i < 500 && support::process_alive(watched.pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(support::process_alive(watched.pid));
  watched.child->kill_tree();  // already reaped: must not signal anything
  EXPECT_EQ(watched.child->wait().text(), "exit code: 0");
}

TEST(ProcessKill, DescendantsAreFoundThroughProc) {
  auto watched = start_watched(sh("sleep 300 & echo $!; wait"));
  ASSERT_TRUE(watched.child);
  auto tree = process::descendants(watched.child->pid());
  EXPECT_NE(std::find(tree.begin(), tree.end(), watched.pid), tree.end());
  watched.child->kill_tree();
  watched.child->wait();
}

}  // namespace

namespace {

// A pid written by a program of the test into a file, once it is there.
pid_t pid_from(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::string text = support::read_file(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (support::process_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Leaves a sleeper in a session of its own that holds no pipe of ours, and
// once it has told its pid, waits or ends normally.
std::string leaves_detached(const std::filesystem::path& pid_file, bool double_fork, bool then_wait) {
  std::string sleeper = double_fork ? "(setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 600' &)"
                                    : "setsid sleep 600 & echo $! > " + pid_file.string();
  return "{ " + sleeper + "; } </dev/null >/dev/null 2>&1; until [ -s " + pid_file.string() +
         " ]; do sleep 0.01; done; " + (then_wait ? "sleep 600" : "true");
}

}  // namespace

TEST(ProcessKill, ADetachedDescendantEndsWithItsProgramWithOrWithoutAKill) {
  support::Scratch scratch;
  int n = 0;
  for (bool double_fork : {false, true}) {
    for (bool kill : {false, true}) {
      const auto pid_file = scratch / ("pid" + std::to_string(n++));
      auto child = process::start(sh(leaves_detached(pid_file, double_fork, kill)), nullptr, nullptr);
      ASSERT_TRUE(child.ok()) << child.error();
      const pid_t sleeper = pid_from(pid_file);
      ASSERT_NE(sleeper, 0);
      if (kill) child.value()->kill_tree();
      auto exit = child.value()->wait();
      EXPECT_EQ(exit.success(), !kill);
      EXPECT_TRUE(gone_within(sleeper, 5s)) << "double fork " << double_fork << ", kill " << kill;
      ::kill(sleeper, SIGKILL);
    }
  }
}

// Run in a process of its own by the test below: starts a program that
// leaves a detached sleeper, and waits to be killed.
TEST(ProcessAppDeath, HelperApplication) {
  const char* pid_file = std::getenv("QM_PROCESS_TEST_APP_PID_FILE");
  if (!pid_file) GTEST_SKIP() << "only run by ProcessAppDeath.DetachedDescendantsEndWithTheApplication";
  auto child = process::start(sh(leaves_detached(pid_file, false, true)), nullptr, nullptr);
  ASSERT_TRUE(child.ok());
  std::this_thread::sleep_for(600s);
}

TEST(ProcessAppDeath, DetachedDescendantsEndWithTheApplication) {
  support::Scratch scratch;
  const auto pid_file = scratch / "sleeper.pid";
  // Started plainly, so that nothing of ours is above it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=ProcessAppDeath.HelperApplication";
  const std::string variable = "QM_PROCESS_TEST_APP_PID_FILE=" + pid_file.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  pid_t app = 0;
  ASSERT_EQ(::posix_spawn(&app, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  const pid_t sleeper = pid_from(pid_file);
  const bool running = sleeper != 0 && support::process_alive(sleeper);
  ::kill(app, SIGKILL);  // the application dies without a word
  int status = 0;
  ::waitpid(app, &status, 0);
  ASSERT_TRUE(running) << "the helper application did not start its program";
  EXPECT_TRUE(gone_within(sleeper, 5s));
  ::kill(sleeper, SIGKILL);
}

namespace {

// The keeper a program runs below: its parent.
pid_t keeper_of(pid_t program) {
  auto proc = keeper::proc_of(program);
  return proc ? proc->parent : 0;
}

// A sleeper that double-forked into a session of its own and ignores
// SIGTERM, its pid in `pid_file`; then the program waits.
std::string leaves_stubborn(const std::filesystem::path& pid_file) {
  return "trap '' TERM; " + leaves_detached(pid_file, true, true);
}

size_t zombie_children() {
  size_t zombies = 0;
  for (const keeper::Proc& proc : keeper::children_of(::getpid())) zombies += proc.zombie ? 1 : 0;
  return zombies;
}

}  // namespace

// A killed keeper's detached, stubborn descendant still ends: the
// application ends the tree from the keeper's record.
static void a_killed_keepers_tree_ends() {
  support::Scratch scratch;
  const auto pid_file = scratch / "sleeper.pid";
  auto child = process::start(sh(leaves_stubborn(pid_file)), nullptr, nullptr);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t sleeper = pid_from(pid_file);
  ASSERT_NE(sleeper, 0);
  const pid_t keeper = keeper_of(child.value()->pid());
  ASSERT_GT(keeper, 1);
  std::this_thread::sleep_for(300ms);  // the keeper has recorded its tree by now
  ::kill(keeper, SIGKILL);
  auto exit = child.value()->wait();
  EXPECT_FALSE(exit.success());
  EXPECT_TRUE(gone_within(sleeper, 5s));
  EXPECT_FALSE(support::process_alive(child.value()->pid()));
  ::kill(sleeper, SIGKILL);
}

TEST(ProcessKeeperDeath, ADescendantEndsWhenTheKeeperIsKilled) { a_killed_keepers_tree_ends(); }

// Run in a process of its own by the test below: starts a program that
// leaves a stubborn sleeper, and waits to be killed.
TEST(ProcessKeeperDeath, HelperApplication) {
  const char* pid_file = std::getenv("QM_PROCESS_TEST_STUBBORN_PID_FILE");
  if (!pid_file) GTEST_SKIP() << "only run by ProcessKeeperDeath.TheNextStartEndsWhatAKilledKeeperAndApplicationLeft";
  auto child = process::start(sh(leaves_stubborn(pid_file)), nullptr, nullptr);
  ASSERT_TRUE(child.ok());
  std::this_thread::sleep_for(600s);
}

// The application and its keeper killed together: the next start ends the
// tree from the record left behind.
static void the_next_start_ends_what_a_killed_keeper_and_application_left() {
  support::Scratch scratch;
  const auto pid_file = scratch / "sleeper.pid";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=ProcessKeeperDeath.HelperApplication";
  const std::string variable = "QM_PROCESS_TEST_STUBBORN_PID_FILE=" + pid_file.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  pid_t app = 0;
  ASSERT_EQ(::posix_spawn(&app, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  const pid_t sleeper = pid_from(pid_file);
  std::this_thread::sleep_for(300ms);
  // The application is held still, its keeper killed, then the application:
  // neither is left to end the tree.
  ::kill(app, SIGSTOP);
  pid_t keeper = 0;
  for (const keeper::Proc& proc : keeper::children_of(app)) keeper = proc.pid;
  if (keeper > 0) ::kill(keeper, SIGKILL);
  ::kill(app, SIGKILL);
  int status = 0;
  ::waitpid(app, &status, 0);
  ASSERT_NE(sleeper, 0) << "the helper application did not start its program";
  ASSERT_GT(keeper, 0);
  ASSERT_FALSE(gone_within(sleeper, 300ms)) << "nothing was left for the next start";
  EXPECT_GE(process::end_abandoned_trees(), 1u);
  EXPECT_TRUE(gone_within(sleeper, 5s));
  ::kill(sleeper, SIGKILL);
}

TEST(ProcessKeeperDeath, TheNextStartEndsWhatAKilledKeeperAndApplicationLeft) {
  the_next_start_ends_what_a_killed_keeper_and_application_left();
}

// Another user made /tmp/quillmoor-<uid> first, and XDG_RUNTIME_DIR is not
// set: the trees are still recorded (in a folder of this user's own), so
// neither a killed keeper nor a killed keeper and application leave a
// descendant running.
TEST(ProcessKeeperDeath, ASquattedRuntimeFolderSwitchesNoCleanUpOff) {
  if (!support::inside_private_mounts()) {
    auto inner = support::rerun_in_private_mounts(
        "mount -t tmpfs -o mode=1777 tmpfs /tmp\n"
        "mkdir -m 0777 /tmp/quillmoor-$(id -u) && chown 65534:65534 /tmp/quillmoor-$(id -u)\n"
        "mkdir -p /tmp/home && export HOME=/tmp/home\n"
        "unset XDG_RUNTIME_DIR XDG_CACHE_HOME");
    if (!inner.available) GTEST_SKIP() << inner.output;
    EXPECT_EQ(inner.code, 0) << inner.output;
    return;
  }
  a_killed_keepers_tree_ends();
  the_next_start_ends_what_a_killed_keeper_and_application_left();
}

TEST(ProcessReaping, AChildThatEndsAtOnceLeavesNoZombieWhileNobodyWaits) {
  ASSERT_EQ(zombie_children(), 0u);
  auto child = process::start(sh("exit 3"), nullptr, nullptr);
  ASSERT_TRUE(child.ok());
  for (int i = 0; i < 100 && support::process_alive(child.value()->pid()); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(zombie_children(), 0u);
  EXPECT_EQ(child.value()->wait().text(), "exit code: 3");
}

TEST(ProcessDescriptors, TheKeeperAndTheProgramGetTheStandardThreeAndNothingElse) {
  support::Scratch scratch;
  const auto stray_path = scratch.write("stray", "x");
  const int stray = ::open(stray_path.c_str(), O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 0);
  // The application's own standard input closed: the null device the
  // layer opens lands on 0.
  const int saved_stdin = ::dup(0);
  ::close(0);
  auto child = process::start(sh("ls -l /proc/$$/fd; sleep 300"), nullptr, nullptr);
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t keeper = keeper_of(child.value()->pid());
  auto targets = [](pid_t pid) {
    std::map<int, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code ec;
      found[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path(), ec).string();
    }
    return found;
  };
  for (pid_t pid : {keeper, child.value()->pid()}) {
    auto fds = targets(pid);
    EXPECT_EQ(fds[0], "/dev/null") << pid;
    EXPECT_TRUE(fds.count(1) && fds.count(2)) << pid;
    for (const auto& [fd, target] : fds) EXPECT_NE(target, stray_path.string()) << pid << " fd " << fd;
  }
  EXPECT_EQ(targets(keeper)[1], "/dev/null");
  ::close(stray);
  child.value()->kill_tree();
  child.value()->wait();
}
