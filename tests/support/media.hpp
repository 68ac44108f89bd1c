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

// Encodes `seconds` of one lavfi video source (for example
// "color=c=gray:size=640x360:rate=10") to H.264 at `path`, after the optional
// filter chain `filters`; answers "" or the failure.
std::string make_lavfi_clip(const std::filesystem::path& path, const std::string& source, double seconds,
                            const std::string& filters = "");

}  // namespace support
