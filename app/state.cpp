#include "app/state.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "platform/files.hpp"

namespace state {

namespace {
// One lock per target path, so two saves of one file never share the
// temporary sibling at the same time.
std::mutex& write_lock_for(const std::filesystem::path& path) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(table_lock);
  auto& slot = locks[std::filesystem::absolute(path).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}
}  // namespace

void write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
  if (path.has_parent_path()) files::create_folders(path.parent_path());
  std::string text;
  try {
    text = strict_json::write_pretty(value);
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard guard(write_lock_for(path));
  const auto temporary = files::with_extension(path, "json.tmp");
  if (!files::write_all(temporary, text, true).empty()) {
    files::remove_file(temporary);
    return;
  }
  if (files::replace(temporary, path).empty()) return;
  files::remove_file(temporary);
  files::write_all(path, text, true);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = files::read_all(path);
  if (!bytes || !files::is_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace state
