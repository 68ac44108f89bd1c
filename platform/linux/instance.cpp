#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace instance {

namespace fs = std::filesystem;

namespace {

// A folder only this user can use: created 0700 when missing, refused when it
// is a link, not a folder, or owned by someone else.
bool private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

int try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

// Opens (making it when missing) the wake-up FIFO for reading and writing, so
// it never reports end-of-file and a writer never blocks while we live.
Wakeup open_wakeup(const fs::path& fifo) {
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) return {};
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return {};
  }
  return Wakeup{fd};
}

void signal_running_instance(const fs::path& fifo) {
  // Non-blocking: with nobody holding the FIFO the open fails at once.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    const char byte = 1;
    ssize_t n;
    do n = ::write(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
  }
  ::close(fd);
}

}  // namespace

namespace {

// This boot's id ("/proc/sys/kernel/random/boot_id"), or "" when unreadable.
std::string boot_id() {
  std::string id;
  if (FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, file)) id = line;
    std::fclose(file);
  }
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return "";
  }
  return id;
}

// The user's own cache folder: ${XDG_CACHE_HOME:-$HOME/.cache}.
fs::path cache_home() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".cache";
  return {};
}

fs::path choose_runtime_folder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    struct stat st{};
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return fs::path(xdg);
  }
  const std::string uid = std::to_string(::getuid());
  fs::path tmp = "/tmp/quillmoor-" + uid;
  if (private_folder(tmp)) return tmp;
  // Another user made that name first. A folder of this boot in the user's
  // own cache folder is one nobody else can make, and every start of this
  // boot finds the same one; a new boot starts with a new one, so records
  // of processes from before a restart are never read.
  if (const fs::path cache = cache_home(); !cache.empty()) {
    if (const std::string boot = boot_id(); !boot.empty()) {
      std::error_code ec;
      fs::create_directories(cache, ec);
      const fs::path own = cache / "quillmoor";
      if (private_folder(own)) {
        const fs::path here = own / ("runtime-" + boot);
        if (private_folder(here)) return here;
      }
    }
  }
  // Last: a fresh private folder, so this process still has its guard and
  // its tree records even where no later start can find them.
  std::string pattern = "/tmp/quillmoor-" + uid + "-XXXXXX";
  if (::mkdtemp(pattern.data())) return pattern;
  return {};
}

}  // namespace

fs::path runtime_folder() {
  static const fs::path chosen = choose_runtime_folder();
  return chosen;
}

Guard single_instance_guard(const std::string& key, const fs::path& folder, int wait_ms) {
  if (folder.empty()) return Guard{};
  const fs::path lock_path = folder / ("quillmoor-" + key + ".lock");
  const fs::path fifo_path = folder / ("quillmoor-" + key + "-show");

  // The descriptor is never closed: the lock lasts as long as the process.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return Guard{};  // cannot guard: run as the only instance

  if (try_lock(lock) != 0) {
    if (errno != EWOULDBLOCK) return Guard{true, open_wakeup(fifo_path)};
    signal_running_instance(fifo_path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    bool owned = false;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (try_lock(lock) == 0) {
        owned = true;
        break;
      }
    }
    if (!owned) return Guard{false, {}};
  }
  return Guard{true, open_wakeup(fifo_path)};
}

bool wait_for_wakeup(const Wakeup& wakeup) {
  if (!wakeup.valid()) return false;
  for (;;) {
    struct pollfd p{wakeup.fd, POLLIN, 0};
    int r = ::poll(&p, 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    if (!(p.revents & POLLIN)) continue;
    // Drain every waiting byte: signals that came together fold into one.
    char buf[256];
    bool got = false;
    for (;;) {
      ssize_t n = ::read(wakeup.fd, buf, sizeof buf);
      if (n > 0) {
        got = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (got) return true;
  }
}

}  // namespace instance
