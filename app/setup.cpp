#include "app/setup.hpp"

#include "platform/files.hpp"

namespace setup {

result::Status write_if_changed(const std::filesystem::path& path, std::string_view text) {
  if (auto current = files::read_all(path); current && files::is_utf8(*current) && *current == text) {
    return result::success();
  }
  if (path.has_parent_path()) {
    if (auto error = files::create_folders(path.parent_path()); !error.empty()) return result::fail(error);
  }
  const auto temporary = files::with_extension(path, "toml.tmp");
  if (auto error = files::write_all(temporary, text, true); !error.empty()) {
    files::remove_file(temporary);  // a partly written sibling is worth nothing
    return result::fail(error);
  }
  if (files::replace(temporary, path).empty()) return result::success();
  files::remove_file(temporary);
  if (auto error = files::write_all(path, text, true); !error.empty()) return result::fail(error);
  return result::success();
}

}  // namespace setup
