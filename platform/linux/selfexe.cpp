/*
 * Finds the running executable and the machine type, and replaces this process with a new run of a
 * given executable. restart() rebuilds the current arguments from /proc, marks descriptors
 * close-on-exec and calls execv. It returns only on failure, with the error text.
 */
#include "platform/selfexe.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/files.hpp"

namespace selfexe {

std::filesystem::path executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return path;
}

std::string arch() {
  struct utsname name {};
  if (::uname(&name) != 0 || name.machine[0] == '\0') return "unknown";
  return name.machine;
}

namespace {

// Marks every descriptor from 3 up close-on-exec.
void cloexec_all() {
  // One call covers the whole range; where the kernel refuses it, the loop below marks descriptors
  // singly, skipping numbers that are not open.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::string restart(const std::filesystem::path& exe) {
  if (exe.empty()) return "The program's own executable could not be found.";
  // The arguments as the kernel keeps them: NUL-separated, the first being
  // the name the program was started under.
  auto cmdline = files::read_all("/proc/self/cmdline");
  if (!cmdline) return "The program's arguments could not be read.";
  std::vector<std::string> args;
  std::string current;
  for (char c : *cmdline) {
    if (c == '\0') {
      // An empty argument is kept: "a\0\0b\0" gives "a", "" and "b".
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(current);
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Marked, not closed, so the descriptors still work here if execv fails.
  cloexec_all();
  ::execv(exe.c_str(), argv.data());
  return std::string("The program could not be started again: ") + std::strerror(errno);
}

}  // namespace selfexe
