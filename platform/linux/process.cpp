#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/instance.hpp"
#include "platform/linux/keeper/protocol.hpp"
#include "platform/selfexe.hpp"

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
  std::string record;  // the file the keeper records the tree in
  std::chrono::steady_clock::time_point started;
  Options options;

  std::mutex lock;  // guards everything up to `status`
  std::condition_variable ended_cv;
  bool finished = false;  // wait() has answered: kill_tree does nothing
  bool killed = false;
  bool ended = false;     // the keeper reported the end, or died; it is reaped
  int status = 0;         // the program's wait status once ended
  std::thread monitor;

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
// Every program runs below a keeper of its own: the small program
// "quillmoor-keeper" shipped beside the application (platform/linux/keeper),
// started with posix_spawn, so it shares no memory with this process. It is
// a child subreaper that ends the program's whole tree, whatever its session
// or group, when the program ends, when we ask ("K" on the control socket),
// and when the control socket reaches its end because this process died. It
// reports the program's start and end on the status pipe and records the
// tree in a file while the program runs, so that when the keeper itself is
// killed we (or the next start, when we died too) end the tree instead.
// A monitor thread per child reads the status pipe and reaps the keeper the
// moment it ends, so no ended keeper waits as a zombie for wait().

constexpr const char* kKeeperName = "quillmoor-keeper";
constexpr const char* kKeeperVariable = "QUILLMOOR_KEEPER";
constexpr const char* kRecordSuffix = ".tree";

// The keeper program: the one this process was given by its own starter
// (so a program of ours started by the application uses the same), else
// beside this executable, else one folder up (the build tree, where tests
// and benchmarks run from folders of their own).
std::string keeper_program() {
  static const std::string found = [] {
    if (const char* given = std::getenv(kKeeperVariable); given && given[0] == '/' && is_executable_file(given)) {
      return std::string(given);
    }
    const std::filesystem::path self = selfexe::executable();
    if (self.empty()) return std::string();
    for (const auto& folder : {self.parent_path(), self.parent_path().parent_path()}) {
      const std::filesystem::path candidate = folder / kKeeperName;
      if (is_executable_file(candidate.string())) return candidate.string();
    }
    return std::string();
  }();
  return found;
}

// The folder of the keepers' records: per user, private.
std::filesystem::path record_folder() {
  const std::filesystem::path base = instance::runtime_folder();
  if (base.empty()) return {};
  const std::filesystem::path folder = base / "quillmoor-trees";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return {};
  return folder;
}

std::string new_record_path() {
  static std::atomic<uint64_t> counter{0};
  const std::filesystem::path folder = record_folder();
  if (folder.empty()) return std::string();
  return (folder / (std::to_string(::getpid()) + "-" + std::to_string(counter++) + kRecordSuffix)).string();
}

// Ends what a dead keeper recorded: every process but the keeper itself
// (the record's first line), and the record with it.
void end_recorded_tree(const std::string& record) {
  if (record.empty()) return;
  std::vector<keeper::Proc> recorded = keeper::read_record(record);
  if (!recorded.empty()) recorded.erase(recorded.begin());
  keeper::end_recorded(recorded);
  ::unlink(record.c_str());
}

// The body of a child's monitor thread: follows the status pipe to the end.
void monitor_child(Child::State* state) {
  int status = SIGKILL;
  bool keeper_died = true;
  for (;;) {
    keeper::Message message{};
    ssize_t got = ::read(state->status_fd, &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got == static_cast<ssize_t>(sizeof message) && message.kind == keeper::kEnded) {
      status = message.value;
      keeper_died = false;
    }
    break;
  }
  // A keeper killed before it ended the tree: the program died with it (its
  // death signal), what it started is ended from the record.
  if (keeper_died) end_recorded_tree(state->record);
  int keeper_status = 0;
  while (::waitpid(state->keeper, &keeper_status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard guard(state->lock);
    state->ended = true;
    state->status = status;
  }
  state->ended_cv.notify_all();
}

// A descriptor copied above the ones the keeper gets, so that moving it into
// place never overwrites another of them.
int high_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

result::Result<std::shared_ptr<Child>> start_raw(const Options& options, ChunkSink on_out, std::function<void()> out_end,
                                                 ChunkSink on_err, std::function<void()> err_end) {
  const std::string keeper_path = keeper_program();
  if (keeper_path.empty()) return result::fail(std::string(kKeeperName) + " not found beside the application");
  std::vector<std::string> env = child_environment(options);
  auto resolved = resolve_program(options.program, env);
  if (!resolved) return result::fail(resolved.error());
  env.push_back(std::string(kKeeperVariable) + "=" + keeper_path);

  const std::string record = new_record_path();
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(keeper_path.c_str()));
  argv.push_back(const_cast<char*>(record.c_str()));
  argv.push_back(const_cast<char*>(options.kill_leftovers ? "end" : "keep"));
  argv.push_back(const_cast<char*>(cwd.c_str()));
  argv.push_back(const_cast<char*>(resolved.value().c_str()));
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int control_channel[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  int high[5] = {-1, -1, -1, -1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &control_channel[0], &control_channel[1],
                    &status_pipe[0], &status_pipe[1], &null_fd, &stop_fd, &high[0], &high[1], &high[2], &high[3],
                    &high[4]}) {
      close_fd(*fd);
    }
  };
  if (null_fd < 0 || stop_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control_channel) != 0 ||
      ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    close_all();
    return result::fail(errno_text(error));
  }
  // The keeper's descriptors: 0-2 the null device (always open, whatever
  // this process has at 0-2), 3 control, 4 status, 5 and 6 the program's
  // outputs; nothing else reaches it.
  const int sources[5] = {null_fd, control_channel[0], status_pipe[1], out_pipe[1], err_pipe[1]};
  for (int i = 0; i < 5; ++i) {
    high[i] = high_copy(sources[i]);
    if (high[i] < 0) {
      int error = errno;
      close_all();
      return result::fail(errno_text(error));
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  const int targets[7][2] = {{high[0], 0}, {high[0], 1}, {high[0], 2}, {high[1], 3},
                             {high[2], 4}, {high[3], 5}, {high[4], 6}};
  for (const auto& [from, to] : targets) ::posix_spawn_file_actions_adddup2(&actions, from, to);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 7);
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  // A group of its own: terminal signals meant for the application do not
  // reach the keeper.
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t keeper = -1;
  const int spawn_error = ::posix_spawn(&keeper, keeper_path.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  for (int* fd : {&out_pipe[1], &err_pipe[1], &control_channel[0], &status_pipe[1], &null_fd, &high[0], &high[1],
                  &high[2], &high[3], &high[4]}) {
    close_fd(*fd);
  }
  if (spawn_error != 0) {
    close_all();
    return result::fail(std::string(kKeeperName) + ": " + errno_text(spawn_error));
  }

  keeper::Message first{};
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &first, sizeof first);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof first) || first.kind != keeper::kStarted) {
    int status = 0;
    while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
    if (!record.empty()) ::unlink(record.c_str());
    close_all();
    return result::fail(errno_text(got == static_cast<ssize_t>(sizeof first) ? first.value : ECHILD));
  }

  auto state = std::make_unique<Child::State>();
  state->pid = first.value;
  state->keeper = keeper;
  state->control_fd = control_channel[1];
  state->status_fd = status_pipe[0];
  state->stop_fd = stop_fd;
  state->record = record;
  state->started = std::chrono::steady_clock::now();
  state->options = options;
  state->readers_left = 2;
  Child::State* raw = state.get();
  state->monitor = std::thread(monitor_child, raw);
  state->readers[0] = std::thread(read_pipe, raw, out_pipe[0], std::move(on_out), std::move(out_end));
  state->readers[1] = std::thread(read_pipe, raw, err_pipe[0], std::move(on_err), std::move(err_end));
  return std::make_shared<Child>(std::move(state));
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
  if (state_->finished || state_->ended) return;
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

  bool timed_out = false;
  {
    std::unique_lock guard(state.lock);
    auto ended = [&] { return state.ended; };
    if (state.options.time_limit) {
      timed_out = !state.ended_cv.wait_until(guard, state.started + *state.options.time_limit, ended);
    }
  }
  if (timed_out) kill_tree();
  {
    std::unique_lock guard(state.lock);
    state.ended_cv.wait(guard, [&] { return state.ended; });
  }
  if (state.monitor.joinable()) state.monitor.join();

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
    state.finished = true;
    if (WIFSIGNALED(state.status)) {
      exit.signalled = true;
      exit.signal = WTERMSIG(state.status);
    } else if (WIFEXITED(state.status)) {
      exit.code = WEXITSTATUS(state.status);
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
  std::vector<pid_t> found;
  for (const keeper::Proc& proc : keeper::tree_of(root)) found.push_back(proc.pid);
  return found;
}

size_t end_abandoned_trees() {
  const std::filesystem::path folder = record_folder();
  if (folder.empty()) return 0;
  size_t ended = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (!path.ends_with(kRecordSuffix)) continue;
    std::vector<keeper::Proc> recorded = keeper::read_record(path);
    // A live keeper still minds its tree.
    if (!recorded.empty() && keeper::still_running(recorded.front())) continue;
    if (!recorded.empty()) recorded.erase(recorded.begin());
    ended += keeper::end_recorded(recorded);
    ::unlink(path.c_str());
  }
  return ended;
}

}  // namespace process
