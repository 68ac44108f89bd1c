/*
 * Compiles locales one by one by running localedef and stops at the first that fails, leaving
 * those already compiled in the folder.
 */
#include "tests/support/locales.hpp"

#include <system_error>

#include "platform/process.hpp"

namespace support {

std::string make_locales(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // Splits at the first dot: "de_DE.UTF-8" gives the source "de_DE" and the character map
    // "UTF-8".
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return "no character map in the locale name " + name;
    process::Options options;
    options.program = "localedef";
    // The slash in the output path makes localedef write a folder there instead of adding to the
    // system's locale archive.
    options.args = {"-i", name.substr(0, dot), "-f", name.substr(dot + 1), (folder / name).string()};
    auto run = process::run(options);
    if (!run) return "localedef: " + run.error();
    // localedef exits with 1 on mere warnings about the sources; what counts
    // is the compiled locale.
    std::error_code ec;
    if (!std::filesystem::exists(folder / name / "LC_NUMERIC", ec)) {
      return "localedef made no " + name + " (" + run->exit.text() + "): " + run->err;
    }
  }
  return "";
}

}  // namespace support
