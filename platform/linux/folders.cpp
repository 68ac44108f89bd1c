/*
 * Finds folders from the running executable's path and the environment; an empty path means
 * failure.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <system_error>

namespace folders {

namespace fs = std::filesystem;

fs::path exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

fs::path resource_dir(std::string* error) {
  fs::path dir = exe_dir();
  if (dir.empty()) {
    if (error) *error = "cannot locate the running executable";
    return {};
  }
  std::error_code ec;
  if (fs::is_directory(dir / "resources", ec)) return dir / "resources";
  // Not checked for existence: an executable in /usr/bin gives /usr/share/quillmoor, with the ".."
  // folded by text alone.
  return (dir / ".." / "share" / "quillmoor").lexically_normal();
}

fs::path config_dir(const std::string& identifier, std::string* error) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls through to HOME, so the result never depends on the
  // working directory.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".config" / identifier;
  if (error) *error = "cannot find the home folder";
  return {};
}

}  // namespace folders
