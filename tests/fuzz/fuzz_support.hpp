// What the fuzz targets share: the input as text, and a scratch folder for
// readers that take a file path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace fuzz_support {

inline std::string_view text(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// A folder of this process's own under the temporary folder, made at the
// first call and removed when the process ends.
const std::filesystem::path& scratch();

// A data root in the scratch folder ("root") whose "config/default.toml" is
// the shipped one, made at the first call.
std::filesystem::path data_root();

// Writes the bytes to `name` (a path relative to the scratch folder) and
// answers its path.
std::filesystem::path write_input(std::string_view name, std::string_view bytes);

// Stops the process with a message, as a failed check of the target.
[[noreturn]] void fail(const char* what);

}  // namespace fuzz_support
