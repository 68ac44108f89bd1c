// First-run setup: the data root, setup items, downloads and the tools.
// This header is included by app/state.hpp; it must not include it back
// (declare `namespace state { struct AppState; }` where a function needs it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/result.hpp"

namespace setup {

// The progress of first-run setup: one per application, shared by the setup
// commands and the setup worker; guarded by `mutex`. Idle: empty step, no
// error, 0 of 0 bytes, neither running nor done.
struct SetupProgress {
  std::mutex mutex;
  bool running = false;
  bool done = false;
  std::optional<std::string> error;
  std::string step;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
};

// Writes a configuration text file only when its text changes: equal text
// leaves the file (and its times) alone; otherwise the text goes through the
// "toml.tmp" sibling and is renamed into place, falling back to a direct
// write when the rename fails.
result::Status write_if_changed(const std::filesystem::path& path, std::string_view text);

}  // namespace setup
