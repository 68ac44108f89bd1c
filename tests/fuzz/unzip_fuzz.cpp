// Unzip's entry names: an archive whose entries are named by the input's
// lines is extracted, and nothing may land outside the target folder.
#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> names;
  std::string_view rest = fuzz_support::text(data, size);
  // At most 16 names are taken. An empty line in the middle gives an empty name, while a final
  // line break adds none: "a\n\nb\n" gives "a", "" and "b".
  while (!rest.empty() && names.size() < 16) {
    const auto end = rest.find('\n');
    names.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  const fs::path sandbox = fuzz_support::scratch() / "unzip";
  std::error_code error;
  fs::remove_all(sandbox, error);
  fs::create_directories(sandbox / "out", error);
  const fs::path archive = sandbox / "archive.zip";
  int zip_error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zip_error);
  if (!zip) fuzz_support::fail("cannot create the archive");
  static const char kContent[] = "content";
  for (const auto& name : names) {
    // A static buffer: libzip reads it when the archive is closed.
    zip_source_t* source = zip_source_buffer(zip, kContent, sizeof kContent - 1, 0);
    // On success the archive takes over the source; on failure it still belongs to the caller and
    // is freed here. The overwrite flag lets a repeated name replace the earlier entry instead of
    // failing.
    if (zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) zip_source_free(source);
  }
  // A failed close leaves the archive handle open, so it has to be discarded. Names that libzip
  // cannot write end the run here.
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    return 0;
  }

  (void)setup::unzip(archive, sandbox / "out", {});
  (void)setup::unzip(archive, sandbox / "out", {"content.txt"});
  // The walk starts one level above "out", so an entry such as "../x" that escaped by one folder
  // would be seen.
  for (const auto& entry : fs::recursive_directory_iterator(sandbox, error)) {
    const fs::path relative = entry.path().lexically_relative(sandbox);
    if (relative == "archive.zip" || relative == "out") continue;
    if (*relative.begin() != "out") fuzz_support::fail("an entry was written outside the target folder");
    if (entry.is_symlink()) fuzz_support::fail("an entry became a link");
  }
  return 0;
}
