// Media made for tests with ffmpeg's lavfi sources.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace support {

// Runs ffmpeg ("-v error -y" first) with `args`; answers "" or the failure
// with its error output.
std::string ffmpeg(const std::vector<std::string>& args);

struct ClipSpec {
  double seconds = 2.0;
  std::string rate = "30";  // frame rate as ffmpeg takes it, e.g. "30000/1001"
  int width = 320;
  int height = 240;
  int audio_streams = 1;    // sine tones of different pitch
  bool video = true;
};

// Writes a clip to `path` (the container from its extension); answers "" or
// the failure.
std::string make_clip(const std::filesystem::path& path, const ClipSpec& spec = {});

}  // namespace support
