// What a clip holds, as ffprobe reports it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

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

// probe_media's answer, read in-process from an MP4 or MOV file's boxes
// when every value in them is one this reader gives exactly as ffprobe would
// (H.264, HEVC, AV1 or VP9 video at one frame rate, plain AAC sound, no
// fragments, no track titles); nothing otherwise, and the caller asks
// ffprobe. Starting ffprobe costs more than the whole read.
std::optional<MediaInfo> read_mp4_media(const std::filesystem::path& file);

// probe_media, answered from memory when this process already probed the
// same path and the file has not changed since: the same file (device and
// inode), size, modification and status-change times, probed by the same
// ffprobe. For the preview and the frame editor's commands, which probe one
// clip and its proxy again and again while the creator works on it. A file
// not yet remembered is read in-process where read_mp4_media can, else
// probed with ffprobe. Failures are never remembered; the memory holds the
// last few dozen files.
result::Result<MediaInfo> probe_media_remembered(const std::filesystem::path& clip);

// The part after the run: ffprobe's JSON output read into a MediaInfo by the
// value rules (missing or mistyped values take the defaults).
result::Result<MediaInfo> read_probe_output(std::string path_text, std::string_view json);

// The first video track of an MP4 file as its boxes describe it.
struct Mp4Video {
  uint32_t width = 0;   // from the first sample description: what ffprobe calls width/height
  uint32_t height = 0;
  uint64_t samples = 0;  // pictures in the track, never 0 in an answer
};

// Reads the first track whose handler is "vide" straight from the file's
// boxes, in-process: for MP4 files our own ffmpeg wrote, where starting
// ffprobe would cost more than the read. Every box size is checked against
// its parent and the movie box may hold at most 64 MiB. Failures: "clip not
// found: {path}"; "clip has no video stream" for a file without a video track
// or whose video track holds no samples; "not a readable MP4 file: {path}"
// caused by what is wrong with it. Fragmented files are not read: a track
// whose samples all sit in fragments counts as holding none.
result::Result<Mp4Video> read_mp4_video(const std::filesystem::path& file);

// "30000/1001" → 29.97…; a missing denominator counts as 1, an unreadable
// numerator as 0, a zero denominator gives 0.
double frame_rate(std::string_view text);

}  // namespace probe
