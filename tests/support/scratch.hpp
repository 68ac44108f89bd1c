// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace support {

class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes `bytes` to the relative path, creating its folders; answers the
  // full path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// Sets a file's access and modification times to `seconds` since the epoch.
void set_mtime(const std::filesystem::path& path, time_t seconds);

// Reads a whole file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// Makes a FIFO at the relative path (creating its folders); answers the full path.
std::filesystem::path make_fifo(const Scratch& scratch, const std::filesystem::path& relative);

// Runs `body`, which may touch the FIFO at `fifo`. Answers whether it came
// back by itself within a few seconds; when it did not, a writer opens and
// closes the FIFO until it does, so a reader that waits on it cannot hang
// the test.
bool returns_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& body);

}  // namespace support
