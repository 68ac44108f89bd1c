/*
 * Gives the fuzz targets files on disk, since some readers take only a path. The scratch folder is
 * made on first use, and the data root and written inputs live below it. Failures here and in a
 * target's checks end in the same abort.
 */
#include "tests/fuzz/fuzz_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace fuzz_support {

namespace {

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    std::string pattern = ((error ? std::filesystem::path("/tmp") : base) / "quillmoor-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the path is taken from it only afterwards.
    if (!mkdtemp(pattern.data())) fail("cannot make a scratch folder");
    path = pattern;
  }
  ~Scratch() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
};

}  // namespace

const std::filesystem::path& scratch() {
  static Scratch folder;
  return folder.path;
}

std::filesystem::path data_root() {
  static const std::filesystem::path root = [] {
    const auto made = scratch() / "root";
    std::error_code error;
    std::filesystem::create_directories(made / "config", error);
    std::filesystem::copy_file(std::filesystem::path(QUILLMOOR_SOURCE_DIR) / "resources/config/default.toml",
                               made / "config/default.toml", std::filesystem::copy_options::overwrite_existing,
                               error);
    // One check covers both steps: without the "config" folder the copy fails too and sets the
    // error again.
    if (error) fail("cannot copy the shipped configuration");
    return made;
  }();
  return root;
}

std::filesystem::path write_input(std::string_view name, std::string_view bytes) {
  const auto path = scratch() / name;
  // Truncating keeps the tail of a longer earlier input out of this one.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write the input file");
  return path;
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz_support
