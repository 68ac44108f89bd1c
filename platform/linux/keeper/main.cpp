// The keeper: a small program that the process layer (platform/process.hpp)
// starts for every child program, so the child's whole tree stays within
// reach without the keeper being a copy of the application.
//
//   quillmoor-keeper RECORD MODE CWD PATH ARGV0 [ARG...]
//
// RECORD: the file the tree is recorded in ("" for none); MODE: "end" ends
// what the program left running when it ends, "keep" leaves it; CWD: the
// program's working folder ("" keeps the keeper's); PATH: the program file;
// then the program's argument vector. The program gets the keeper's own
// environment. Descriptors on entry:
//   0, 1, 2  the null device
//   3        control socket: "K" ends the tree; its end means the
//            application is gone, and the tree ends with it
//   4        status pipe: messages of platform/linux/keeper/protocol.hpp
//   5, 6     the program's standard output and standard error
//
// The keeper is a child subreaper: whatever the program starts, in its group
// or in a session of its own, double forks included, is handed to the keeper
// when its parent dies, never to init. The program itself dies with the
// keeper (PR_SET_PDEATHSIG). Every process of the tree is written into the
// record file while it runs, so that when the keeper itself is killed the
// application, or its next start, can end what the keeper no longer can.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/keeper/protocol.hpp"

namespace {

constexpr int kControlFd = 3;
constexpr int kStatusFd = 4;
constexpr int kOutFd = 5;
constexpr int kErrFd = 6;
// How often the record follows the tree while the program runs.
constexpr int kRecordEveryMs = 100;

void send(int32_t kind, int32_t value) {
  keeper::Message message{kind, value};
  ssize_t written;
  do {
    written = ::write(kStatusFd, &message, sizeof message);
  } while (written < 0 && errno == EINTR);
}

// SIGKILL to every direct child of the keeper as /proc shows them now.
void kill_children(pid_t self) {
  for (const keeper::Proc& proc : keeper::children_of(self)) ::kill(proc.pid, SIGKILL);
}

// Ends everything below the keeper: kills its children, reaps them, and kills
// again what their deaths handed to it, until none is left.
void end_tree(pid_t self) {
  for (;;) {
    // No child left (the keeper is the subreaper of everything below it):
    // nothing to end, and no look through all of /proc to find that out.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return;
    kill_children(self);
    int status = 0;
    pid_t reaped = ::waitpid(-1, &status, 0);
    if (reaped < 0 && errno == ECHILD) return;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
}

class Record {
 public:
  explicit Record(std::string path) : path_(std::move(path)) {}
  // Writes the keeper and every process below it, when that changed.
  void update(pid_t self) {
    if (path_.empty()) return;
    std::vector<keeper::Proc> tree = keeper::tree_by_children(self);
    std::string text;
    if (auto me = keeper::proc_of(self)) text += keeper::record_line(*me);
    for (const keeper::Proc& proc : tree) text += keeper::record_line(proc);
    if (text == written_) return;
    if (keeper::write_record(path_, text)) written_ = std::move(text);
  }
  void remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::string written_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string record_path = argv[1];
  const bool end_leftovers = std::strcmp(argv[2], "keep") != 0;
  const char* cwd = argv[3];
  const char* path = argv[4];
  char** program_argv = argv + 5;
  const pid_t self = ::getpid();

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Children's ends arrive as readable data: no handler runs, none is missed.
  sigset_t child_signal;
  ::sigemptyset(&child_signal);
  ::sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
  const int signal_fd = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    send(keeper::kExecFailed, errno);
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto fail = [&](int error) {
      ssize_t ignored = ::write(exec_pipe[1], &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    };
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(127);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::sigaction(sig, &fallback, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(kOutFd, 1) < 0 || ::dup2(kErrFd, 2) < 0) fail(errno);
    // Standard input stays the null device; nothing else of ours goes on.
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(exec_pipe[1]) - 1u, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(exec_pipe[1]) + 1u, ~0u, 0u);
    if (cwd[0] != '\0' && ::chdir(cwd) != 0) fail(errno);
    ::execv(path, program_argv);
    fail(errno);
  }
  if (pid < 0) {
    send(keeper::kExecFailed, errno);
    return 0;
  }
  ::setpgid(pid, pid);
  ::close(kOutFd);
  ::close(kErrFd);
  ::close(exec_pipe[1]);
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    send(keeper::kExecFailed, exec_error);
    return 0;
  }

  Record record(record_path);
  record.update(self);
  send(keeper::kStarted, pid);

  bool killed = false;
  bool ended = false;
  int status = 0;
  while (!ended) {
    pollfd fds[2] = {{kControlFd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    int ready = ::poll(fds, signal_fd >= 0 ? 2 : 1, kRecordEveryMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char command[16];
      ssize_t n = ::read(kControlFd, command, sizeof command);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        end_tree(self);  // the application is gone
        record.remove();
        return 0;
      }
      if (n > 0) {
        killed = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        kill_children(self);
      }
    }
    if (signal_fd >= 0 && ready > 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      while (::read(signal_fd, &info, sizeof info) > 0) {
      }
    }
    // Every child is reaped as it ends, the program's end noted. The
    // program's group is killed before it is reaped, while its id cannot
    // have been given to another process yet.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      if (info.si_pid == pid) {
        if (end_leftovers || killed) ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ended = true;
      } else {
        int other = 0;
        while (::waitpid(info.si_pid, &other, 0) < 0 && errno == EINTR) {
        }
      }
    }
    if (!ended) record.update(self);
  }
  if (end_leftovers || killed) end_tree(self);
  record.remove();
  send(keeper::kEnded, ended ? status : SIGKILL);
  return 0;
}
