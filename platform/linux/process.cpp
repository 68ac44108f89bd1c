#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
  pid_t pid = -1;      // the program
  pid_t keeper = -1;   // its keeper, our own child
  int control_fd = -1; // socket to the keeper: "K" = end the tree now
  int status_fd = -1;  // from the keeper: the program's end
  int stop_fd = -1;    // eventfd: readers stop waiting for the end of output
  std::chrono::steady_clock::time_point started;
  Options options;

  std::mutex lock;  // guards finished/killed
  bool finished = false;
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

// ---------------------------------------------------------------- the keeper
//
// Every program runs below a keeper of its own: a forked copy of this process
// that never returns to our code, marks itself a child subreaper
// (PR_SET_CHILD_SUBREAPER) and starts the program. Whatever the program
// starts, in its group or in a session of its own (setsid, double forks),
// stays below the keeper: an orphan is handed to the nearest subreaper above
// it, never to init. So the keeper can end the whole tree, however it was
// built, and knows it is gone when it has no child left to reap. It ends the
// tree when
//   - the program has ended (what it left behind goes with it),
//   - we ask for it ("K" on the control socket: a stop, a time limit),
//   - the control socket reaches its end: this process has died, even by
//     SIGKILL, since the kernel closes our end of it then.
// It reports the program's start and exit on the status pipe, then exits;
// we reap it. Between fork and exit it makes only async-signal-safe calls,
// as a fork of a threaded process must.

struct KeeperMessage {
  int32_t kind;   // kStarted (value: pid), kExecFailed (value: errno), kEnded (value: wait status)
  int32_t value;
};
constexpr int32_t kStarted = 1, kExecFailed = 2, kEnded = 3;

void write_message(int fd, int32_t kind, int32_t value) {
  KeeperMessage message{kind, value};
  ssize_t ignored;
  do {
    ignored = ::write(fd, &message, sizeof message);
  } while (ignored < 0 && errno == EINTR);
}

// The parent pid in /proc/<pid>/stat ("pid (name) state ppid ..."; the name
// may hold spaces and ")"), read without allocating.
pid_t parent_of(const char* pid_text) {
  char path[64] = "/proc/";
  size_t at = 6;
  for (const char* c = pid_text; *c && at < sizeof path - 6; ++c) path[at++] = *c;
  for (const char* c = "/stat"; *c; ++c) path[at++] = *c;
  path[at] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buffer[n] = '\0';
  char* close_paren = nullptr;
  for (char* c = buffer; *c; ++c) {
    if (*c == ')') close_paren = c;
  }
  if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ') return -1;
  pid_t ppid = 0;
  for (char* c = close_paren + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
  return ppid;
}

// SIGKILL to every direct child of the keeper, as /proc shows them now.
void kill_children(pid_t self) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  alignas(8) char buffer[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* entry = reinterpret_cast<Entry*>(buffer + offset);
      offset += entry->reclen;
      if (entry->name[0] < '1' || entry->name[0] > '9') continue;
      if (parent_of(entry->name) != self) continue;
      pid_t pid = 0;
      for (const char* c = entry->name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      ::kill(pid, SIGKILL);
    }
  }
  ::close(proc);
}

// Ends everything below the keeper: kills its children, reaps them, and
// kills again what their deaths handed to it, until none is left.
void end_tree(pid_t self) {
  for (;;) {
    kill_children(self);
    int status = 0;
    pid_t reaped = ::waitpid(-1, &status, 0);
    if (reaped < 0 && errno == ECHILD) return;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
}

// Closes every descriptor but the given ones (sorted ascending).
void close_all_but(const int* keep, int count) {
  unsigned from = 3;
  for (int i = 0; i < count; ++i) {
    unsigned fd = static_cast<unsigned>(keep[i]);
    if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0);
    if (fd + 1 > from) from = fd + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0);
}

[[noreturn]] void run_keeper(int control_fd, int status_fd, int null_fd, int out_fd, int err_fd, int exec_r,
                             int exec_w, const char* path, char** argv, char** envp, const char* cwd,
                             bool kill_leftovers) {
  const pid_t self = ::getpid();
  // Terminal signals meant for the application must not reach the keeper.
  ::setpgid(0, 0);
  int keep[] = {control_fd, status_fd, null_fd, out_fd, err_fd, exec_r, exec_w};
  for (int i = 1; i < 7; ++i) {
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  }
  close_all_but(keep, 7);
  // Nor does it hold the application's own outputs open.
  if (keep[0] > 2) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  pid_t pid = ::fork();
  if (pid == 0) {
    auto fail_child = [&](int error) {
      ssize_t ignored = ::write(exec_w, &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    };
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(127);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::sigaction(sig, &fallback, nullptr);
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail_child(errno);
    if (cwd[0] != '\0' && ::chdir(cwd) != 0) fail_child(errno);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);  // every other descriptor of ours is close-on-exec
    fail_child(errno);
  }
  if (pid < 0) {
    write_message(status_fd, kExecFailed, errno);
    ::_exit(0);
  }
  ::setpgid(pid, pid);
  ::close(null_fd);
  ::close(out_fd);
  ::close(err_fd);
  ::close(exec_w);
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(exec_r, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_r);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    write_message(status_fd, kExecFailed, exec_error);
    ::_exit(0);
  }
  write_message(status_fd, kStarted, pid);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool killed = false;
  for (;;) {
    pollfd fds[2] = {{control_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int ready = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 20);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char command[16];
      ssize_t n = ::read(control_fd, command, sizeof command);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        end_tree(self);  // the application is gone
        ::_exit(0);
      }
      if (n > 0) {
        killed = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        kill_children(self);
      }
    }
    if (pidfd >= 0 ? (ready > 0 && (fds[1].revents & POLLIN)) : false) break;
    if (pidfd < 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid)
        break;
    }
  }
  // Ended but not reaped, so its group id cannot have been reused yet.
  if (kill_leftovers || killed) ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (kill_leftovers || killed) end_tree(self);
  write_message(status_fd, kEnded, reaped == pid ? status : SIGKILL);
  ::_exit(0);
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
  int control_channel[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &exec_pipe[0], &exec_pipe[1],
                    &control_channel[0], &control_channel[1], &status_pipe[0], &status_pipe[1], &null_fd, &stop_fd}) {
      close_fd(*fd);
    }
  };
  if (null_fd < 0 || stop_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(exec_pipe, O_CLOEXEC) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control_channel) != 0 ||
      ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    close_all();
    return result::fail(errno_text(error));
  }

  // The keeper must not run our signal handlers.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const std::string& path = resolved.value();
  pid_t keeper = ::fork();
  if (keeper == 0) {
    run_keeper(control_channel[0], status_pipe[1], null_fd, out_pipe[1], err_pipe[1], exec_pipe[0], exec_pipe[1],
               path.c_str(), argv.data(), envp.data(), cwd.c_str(), options.kill_leftovers);
  }
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (keeper < 0) {
    close_all();
    return result::fail(errno_text(fork_error));
  }
  for (int* fd : {&out_pipe[1], &err_pipe[1], &exec_pipe[0], &exec_pipe[1], &control_channel[0], &status_pipe[1],
                  &null_fd}) {
    close_fd(*fd);
  }

  KeeperMessage first{};
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &first, sizeof first);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof first) || first.kind != kStarted) {
    int status = 0;
    while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return result::fail(errno_text(got == static_cast<ssize_t>(sizeof first) ? first.value : ECHILD));
  }

  auto state = std::make_unique<Child::State>();
  state->pid = first.value;
  state->keeper = keeper;
  state->control_fd = control_channel[1];
  state->status_fd = status_pipe[0];
  state->stop_fd = stop_fd;
  state->started = std::chrono::steady_clock::now();
  state->options = options;
  state->readers_left = 2;
  Child::State* raw = state.get();
  state->readers[0] = std::thread(read_pipe, raw, out_pipe[0], std::move(on_out), std::move(out_end));
  state->readers[1] = std::thread(read_pipe, raw, err_pipe[0], std::move(on_err), std::move(err_end));
  return std::make_shared<Child>(std::move(state));
}

// Blocks until the keeper reports the program's end (its tree is gone by
// then) and answers the wait status; nothing when `deadline` passed first.
std::optional<int> wait_ended(Child::State& state, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fd{state.status_fd, POLLIN, 0};
    int ready = ::poll(&fd, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::nullopt;
    KeeperMessage message{};
    ssize_t got = ::read(state.status_fd, &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got == static_cast<ssize_t>(sizeof message) && message.kind == kEnded) return message.value;
    // The keeper itself was killed: so was the program, by its death signal.
    return SIGKILL;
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
  close_fd(state_->control_fd);
  close_fd(state_->status_fd);
  close_fd(state_->stop_fd);
}

pid_t Child::pid() const { return state_->pid; }

void Child::kill_tree() {
  std::lock_guard guard(state_->lock);
  if (state_->finished) return;
  state_->killed = true;
  // The keeper ends the tree. A full channel already holds a request; a
  // keeper already gone answers an error, never a signal.
  const char command = 'K';
  ssize_t ignored = ::send(state_->control_fd, &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

Exit Child::wait() {
  State& state = *state_;
  std::lock_guard waiting(state.wait_lock);
  if (state.exit) return *state.exit;

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (state.options.time_limit) deadline = state.started + *state.options.time_limit;
  bool timed_out = false;
  std::optional<int> status = wait_ended(state, deadline);
  if (!status) {
    timed_out = true;
    kill_tree();
    status = wait_ended(state, std::nullopt);
  }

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
    int keeper_status = 0;
    while (::waitpid(state.keeper, &keeper_status, 0) < 0 && errno == EINTR) {
    }
    state.finished = true;
    if (WIFSIGNALED(*status)) {
      exit.signalled = true;
      exit.signal = WTERMSIG(*status);
    } else if (WIFEXITED(*status)) {
      exit.code = WEXITSTATUS(*status);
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
