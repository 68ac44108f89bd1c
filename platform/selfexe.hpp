// The running program as a file: where its executable lies, the processor
// architecture it runs on, and starting it again in place.
#pragma once

#include <filesystem>
#include <string>

namespace selfexe {

// The absolute path of the running executable, or an empty path when the
// system does not tell it.
std::filesystem::path executable();

// The machine's processor architecture as the kernel names it ("x86_64",
// "aarch64"); "unknown" when it cannot be read.
std::string arch();

// Replaces the running process with the executable file now at `path`
// (taken from `executable()` before that file was replaced: afterwards the
// system names the old, deleted file), with the arguments this process was started with. Every
// descriptor beyond the standard three is closed on the way (the instance
// lock among them), so the new process starts as a fresh start would.
// Does not return on success; answers the system's error text otherwise.
std::string restart(const std::filesystem::path& path);

}  // namespace selfexe
