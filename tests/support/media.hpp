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

// The face photograph the clips use (Debian's python3-skimage): 512 × 512,
// the face 97 pixels wide with its top-left corner at (176, 65).
inline constexpr const char* kFacePhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// A moving test pattern of `width` × 9/16 of it at 25 frames per second;
// with `face`, a photograph of a face (Debian's python3-skimage) inset in the
// bottom right corner (x 0.672 … 0.984, y 0.417 … 0.972 of the frame; 200 ×
// 200 at 640 wide). Answers "" or the failure.
std::string make_facecam_clip(const std::filesystem::path& path, double seconds, bool face = true, int width = 640);

// Puts the vision sidecar and the face models into `root` as the
// installation ships them, and a "config/local.toml" that runs the sidecar
// with the system's python3. Answers "" or what is missing.
std::string install_vision(const std::filesystem::path& root);

}  // namespace support
