#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace process {

namespace {

std::mutex shared_env_lock;
std::map<std::string, std::string>& shared_env_table() {
  static std::map<std::string, std::string> table;
  return table;
}

std::string errno_text(int error) { return std::strerror(error); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The inherited environment, then the shared record, then the call's own
// variables; a later entry replaces an earlier one of the same name.
std::vector<std::string> child_environment(const Options& options) {
  std::vector<std::string> entries;
  std::unordered_map<std::string, size_t> index;
  auto put = [&](const std::string& name, const std::string& value) {
    std::string entry = name + "=" + value;
    if (auto it = index.find(name); it != index.end()) {
      entries[it->second] = std::move(entry);
    } else {
      index.emplace(name, entries.size());
      entries.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    put(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  {
    std::lock_guard guard(shared_env_lock);
    for (const auto& [name, value] : shared_env_table()) put(name, value);
  }
  for (const auto& [name, value] : options.env) put(name, value);
  return entries;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up on the search path the child will see; anything
// with a slash is used as given.
result::Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return result::fail(errno_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string search = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) search = entry.substr(5);
  }
  int last_error = ENOENT;
  size_t begin = 0;
  while (begin <= search.size()) {
    size_t end = search.find(':', begin);
    if (end == std::string::npos) end = search.size();
    std::string folder = search.substr(begin, end - begin);
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) last_error = EACCES;
    begin = end + 1;
  }
  return result::fail(errno_text(last_error));
}

using ChunkSink = std::function<void(std::string_view chunk)>;

// Splits a byte stream into lines for a LineSink.
class LineSplitter {
 public:
  explicit LineSplitter(LineSink sink) : sink_(std::move(sink)) {}
  void feed(std::string_view chunk) {
    if (!sink_) return;
    size_t start = 0;
    for (;;) {
      size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) break;
      if (pending_.empty()) {
        sink_(chunk.substr(start, nl - start));
      } else {
        pending_.append(chunk.substr(start, nl - start));
        sink_(pending_);
        pending_.clear();
      }
      start = nl + 1;
    }
    pending_.append(chunk.substr(start));
  }
  void finish() {
    if (sink_ && !pending_.empty()) sink_(pending_);
    pending_.clear();
  }

 private:
  LineSink sink_;
  std::string pending_;
};

}  // namespace

struct Child::State {
  pid_t pid = -1;
  int pidfd = -1;
  int stop_fd = -1;  // eventfd: readers stop waiting for the end of output
  std::chrono::steady_clock::time_point started;
  Options options;

  std::mutex lock;  // guards reaped/killed against pid reuse
  bool reaped = false;
  bool killed = false;

  std::mutex wait_lock;  // one waiter at a time; holds the cached exit
  std::optional<Exit> exit;

  std::mutex readers_lock;
  std::condition_variable readers_cv;
  int readers_left = 0;
  std::thread readers[2];
};

std::string Exit::text() const {
  return signalled ? "signal: " + std::to_string(signal) : "exit code: " + std::to_string(code);
}

namespace {

void read_pipe(Child::State* state, int fd, ChunkSink sink, std::function<void()> finish) {
  char buffer[65536];
  bool stopping = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {state->stop_fd, POLLIN, 0}};
    int ready = stopping ? 1 : ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!stopping && (fds[1].revents & POLLIN) && !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      // Told to stop: take what is already in the pipe, then leave.
      stopping = true;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (sink) sink(std::string_view(buffer, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && !stopping) continue;
    break;  // end of output, an error, or nothing more while stopping
  }
  if (finish) finish();
  ::close(fd);
  std::lock_guard guard(state->readers_lock);
  --state->readers_left;
  state->readers_cv.notify_all();
}

result::Result<std::shared_ptr<Child>> start_raw(const Options& options, ChunkSink on_out, std::function<void()> out_end,
                                                 ChunkSink on_err, std::function<void()> err_end) {
  std::vector<std::string> env = child_environment(options);
  auto resolved = resolve_program(options.program, env);
  if (!resolved) return result::fail(resolved.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string cwd = options.cwd ? options.cwd->string() : std::string();

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &exec_pipe[0], &exec_pipe[1], &null_fd,
                    &stop_fd}) {
      close_fd(*fd);
    }
  };
  if (null_fd < 0 || stop_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    close_all();
    return result::fail(errno_text(error));
  }

  // The child must not run our signal handlers between fork and exec.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const std::string& path = resolved.value();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    auto fail_child = [&](int error) {
      ssize_t ignored = ::write(exec_pipe[1], &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    };
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
    }
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) fail_child(errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail_child(errno);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    fail_child(errno);
  }
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    close_all();
    return result::fail(errno_text(fork_error));
  }
  // Also from this side, so a kill right after start reaches the group.
  ::setpgid(pid, pid);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);
  close_fd(null_fd);

  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return result::fail(errno_text(exec_error));
  }

  auto state = std::make_unique<Child::State>();
  state->pid = pid;
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  state->stop_fd = stop_fd;
  state->started = std::chrono::steady_clock::now();
  state->options = options;
  state->readers_left = 2;
  Child::State* raw = state.get();
  state->readers[0] = std::thread(read_pipe, raw, out_pipe[0], std::move(on_out), std::move(out_end));
  state->readers[1] = std::thread(read_pipe, raw, err_pipe[0], std::move(on_err), std::move(err_end));
  return std::make_shared<Child>(std::move(state));
}

// Blocks until the child has ended, leaving it unreaped (its pid and group id
// stay reserved). Answers false when `deadline` passed first.
bool wait_ended(Child::State& state, std::optional<std::chrono::steady_clock::time_point> deadline, siginfo_t& info) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    if (state.pidfd >= 0) {
      pollfd fd{state.pidfd, POLLIN, 0};
      int ready = ::poll(&fd, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return false;
    } else if (deadline) {
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0) {
        return true;
      }
      if (timeout == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 20)));
      continue;
    }
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT) == 0) return true;
    if (errno != EINTR) return true;  // nothing to wait for; reaping answers the rest
  }
}

}  // namespace

result::Result<std::shared_ptr<Child>> start(const Options& options, LineSink on_stdout, LineSink on_stderr) {
  auto out = std::make_shared<LineSplitter>(std::move(on_stdout));
  auto err = std::make_shared<LineSplitter>(std::move(on_stderr));
  return start_raw(
      options, [out](std::string_view chunk) { out->feed(chunk); }, [out] { out->finish(); },
      [err](std::string_view chunk) { err->feed(chunk); }, [err] { err->finish(); });
}

result::Result<Output> run(const Options& options) {
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  auto child = start_raw(
      options, [out](std::string_view chunk) { out->append(chunk); }, nullptr,
      [err](std::string_view chunk) { err->append(chunk); }, nullptr);
  if (!child) return result::fail(child.error());
  Exit exit = child.value()->wait();
  return Output{std::move(*out), std::move(*err), exit};
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}

Child::~Child() {
  if (!state_) return;
  bool waited;
  {
    std::lock_guard guard(state_->wait_lock);
    waited = state_->exit.has_value();
  }
  if (!waited) {
    kill_tree();
    wait();
  }
  close_fd(state_->pidfd);
  close_fd(state_->stop_fd);
}

pid_t Child::pid() const { return state_->pid; }

void Child::kill_tree() {
  std::lock_guard guard(state_->lock);
  if (state_->reaped) return;
  state_->killed = true;
  const pid_t pid = state_->pid;
  // A few passes catch what was being forked while we looked.
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<pid_t> tree = descendants(pid);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    for (pid_t p : tree) ::kill(p, SIGKILL);
    if (tree.empty() && pass > 0) break;
  }
}

Exit Child::wait() {
  State& state = *state_;
  std::lock_guard waiting(state.wait_lock);
  if (state.exit) return *state.exit;

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (state.options.time_limit) deadline = state.started + *state.options.time_limit;
  siginfo_t info{};
  bool timed_out = false;
  if (!wait_ended(state, deadline, info)) {
    timed_out = true;
    kill_tree();
    wait_ended(state, std::nullopt, info);
  }
  // The child has ended but is not reaped, so its group id cannot have been
  // reused: what is left in the group is its own.
  if (state.options.kill_leftovers) ::kill(-state.pid, SIGKILL);

  {
    std::unique_lock guard(state.readers_lock);
    if (!state.readers_cv.wait_for(guard, state.options.drain_bound, [&] { return state.readers_left == 0; })) {
      uint64_t one = 1;
      ssize_t ignored = ::write(state.stop_fd, &one, sizeof one);
      (void)ignored;
    }
  }
  for (auto& reader : state.readers) {
    if (reader.joinable()) reader.join();
  }

  Exit exit;
  {
    std::lock_guard guard(state.lock);
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(state.pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    state.reaped = true;
    if (reaped == state.pid) {
      if (WIFSIGNALED(status)) {
        exit.signalled = true;
        exit.signal = WTERMSIG(status);
      } else if (WIFEXITED(status)) {
        exit.code = WEXITSTATUS(status);
      }
    } else if (info.si_pid == state.pid) {
      exit.signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
      (exit.signalled ? exit.signal : exit.code) = info.si_status;
    }
    exit.killed = state.killed;
  }
  exit.timed_out = timed_out;
  state.exit = exit;
  return exit;
}

void set_shared_env(const std::string& name, const std::string& value) {
  std::lock_guard guard(shared_env_lock);
  shared_env_table()[name] = value;
}

void clear_shared_env(const std::string& name) {
  std::lock_guard guard(shared_env_lock);
  shared_env_table().erase(name);
}

std::optional<std::string> shared_env(const std::string& name) {
  std::lock_guard guard(shared_env_lock);
  auto& table = shared_env_table();
  if (auto it = table.find(name); it != table.end()) return it->second;
  return std::nullopt;
}

std::vector<pid_t> descendants(pid_t root) {
  std::unordered_multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buffer[512];
      ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
      ::close(fd);
      if (n <= 0) continue;
      buffer[n] = '\0';
      // "pid (name) state ppid ...": the name may hold spaces and ")".
      char* close_paren = std::strrchr(buffer, ')');
      if (!close_paren) continue;
      char state = 0;
      long ppid = 0;
      if (std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    pid_t parent = queue.back();
    queue.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      found.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return found;
}

}  // namespace process
