// Space on the volume that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>

namespace disk {

// Bytes available to this user on the volume holding the existing path
// `path` (statvfs: f_bavail * f_frsize); 0 when the query fails.
uint64_t available_bytes(const std::filesystem::path& path);

}  // namespace disk
