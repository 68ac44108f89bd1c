// First-run setup: the data root, setup items, downloads and the tools.
#pragma once

#include <filesystem>
#include <string_view>

#include "engine/result.hpp"

namespace setup {

// Writes a configuration text file only when its text changes: equal text
// leaves the file (and its times) alone; otherwise the text goes through the
// "toml.tmp" sibling and is renamed into place, falling back to a direct
// write when the rename fails.
result::Status write_if_changed(const std::filesystem::path& path, std::string_view text);

}  // namespace setup
