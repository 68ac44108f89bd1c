// Where the application's own folders are on this system.
#pragma once

#include <filesystem>
#include <string>

namespace folders {

// The folder of the running executable (from /proc/self/exe).
std::filesystem::path exe_dir();

// What the installation ships: "<exe dir>/resources" when it exists (build
// tree), else "<exe dir>/../share/quillmoor". Empty with `error` set when
// the executable cannot be located.
std::filesystem::path resource_dir(std::string* error = nullptr);

// The per-user configuration folder "${XDG_CONFIG_HOME:-~/.config}/{identifier}".
// Not created here. Empty with `error` set when neither XDG_CONFIG_HOME
// nor HOME give an absolute path.
std::filesystem::path config_dir(const std::string& identifier, std::string* error = nullptr);

}  // namespace folders
