/*
 * Takes an exclusive flock on a file without waiting; the lock lasts while the shared Held keeps
 * its descriptor open.
 */
#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace folder_lock {

Held::~Held() {
  if (fd >= 0) ::close(fd);
}

Attempt try_take(const std::filesystem::path& file) {
  Attempt attempt;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    attempt.error = std::strerror(errno);
    return attempt;
  }
  // Owns the descriptor from here on, so a failed flock below closes it on return.
  auto held = std::make_shared<Held>();
  held->fd = fd;
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      // Not a failure, so the error text stays unset.
      attempt.outcome = Outcome::Elsewhere;
    } else {
      attempt.error = std::strerror(errno);
    }
    return attempt;
  }
  attempt.outcome = Outcome::Taken;
  attempt.held = std::move(held);
  return attempt;
}

}  // namespace folder_lock
