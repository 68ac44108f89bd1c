// What a clip holds, as ffprobe reports it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/result.hpp"

namespace probe {

struct AudioStream {
  uint64_t ordinal = 0;  // position among the clip's audio streams
  uint64_t index = 0;    // ffprobe's stream index
  std::string codec_name = "?";
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  std::optional<std::string> language;
  std::optional<std::string> title;
};

struct MediaInfo {
  std::string path;
  double duration = 0.0;  // the container's, else the video stream's
  uint64_t size = 0;      // bytes
  uint32_t width = 0;
  uint32_t height = 0;
  double fps = 0.0;
  std::string video_codec = "?";
  std::vector<AudioStream> audio;
};

// Runs ffprobe on the clip (handed over as an absolute path, so a name that
// starts with "-" is never read as an option). Failures: "clip not found:
// {path}" without running ffprobe; the tool runner's errors unchanged;
// "ffprobe did not return valid JSON" caused by the parser's error; "clip has
// no video stream".
result::Result<MediaInfo> probe_media(const std::filesystem::path& clip);

// The part after the run: ffprobe's JSON output read into a MediaInfo by the
// value rules (missing or mistyped values take the defaults).
result::Result<MediaInfo> read_probe_output(std::string path_text, std::string_view json);

// "30000/1001" → 29.97…; a missing denominator counts as 1, an unreadable
// numerator as 0, a zero denominator gives 0.
double frame_rate(std::string_view text);

}  // namespace probe
