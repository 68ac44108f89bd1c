// Test media made on the spot with ffmpeg's lavfi sources, and scratch
// folders that clean up after themselves.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the object goes away. `name` becomes part of the
// folder's name.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name = "scratch");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Encodes `seconds` of the lavfi video source `source` (for example
// "testsrc2=size=640x360:rate=25") to an H.264 MP4 at `out`, after the
// optional filter chain `filters`. Answers "" or ffmpeg's error output.
std::string make_lavfi_clip(const std::filesystem::path& out, const std::string& source, double seconds,
                            const std::string& filters = "");

}  // namespace testsupport
