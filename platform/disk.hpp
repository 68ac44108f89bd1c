// Space on the volume that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace disk {

// Bytes available to this user on the volume holding the existing path
// `path` (statvfs: f_bavail * f_frsize). Nothing when the query fails, so a
// volume that is really full (0) is told apart from one that cannot be asked.
std::optional<uint64_t> available_bytes(const std::filesystem::path& path);

}  // namespace disk
