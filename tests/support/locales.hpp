// Locales for tests that run under the user's number conventions: compiled
// from the system's locale sources (the "locales" package) into a folder of
// the test's own, which LOCPATH then points at, so no locale needs to be
// installed on the machine.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace support {

// Compiles each locale named as "de_DE.UTF-8" (source, then character map)
// into `folder` with localedef. Answers "" or what failed.
std::string make_locales(const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace support
