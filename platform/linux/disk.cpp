/*
 * Answers how many bytes an unprivileged process can still write at a path, or nullopt when
 * statvfs fails.
 */
#include "platform/disk.hpp"

#include <sys/statvfs.h>

namespace disk {

std::optional<uint64_t> available_bytes(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace disk
