// Edge snapping: moves the sides of a hand-drawn camera box onto strong
// straight lines close to them (such as the border of a webcam picture). The
// lines are measured on several grey frames spread over the video; a line
// counts only when it is strong in at least half of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/probe.hpp"
#include "engine/vision.hpp"
#include "base/result.hpp"

namespace snap {

using Box = config::Box;  // x, y, w, h as fractions of the frame

// One grey frame: width × height bytes, rows from the top.
using GrayFrame = std::string;

struct GrayFrames {
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<GrayFrame> frames;
};

// The box with each side moved onto the innermost strong line within the
// search radius. Answers the box unchanged whenever it cannot snap (image or
// box too small, no frames, frames of the wrong size, a snap that would
// shrink the box below half its drawn size).
Box snap_box(const std::vector<GrayFrame>& frames, uint64_t width, uint64_t height, const Box& box);

// Strength (0 to 1) of a horizontal line between rows y - 1 and y, measured
// over the middle three quarters of the columns left .. right; the median of
// the frames' shares of strong steps. Frames must be width × height bytes.
double row_edges(const std::vector<GrayFrame>& frames, uint64_t width, uint64_t height, int64_t y,
                 int64_t left, int64_t right);
// The same for a vertical line between columns x - 1 and x over top .. bottom.
double col_edges(const std::vector<GrayFrame>& frames, uint64_t width, uint64_t height, int64_t x,
                 int64_t top, int64_t bottom);

// The webcam's frame around a face (a box of frame fractions): on each side
// of the face the nearest line, from just beyond the face to a few face sizes
// away, that is strong both beside the face and along the whole frame it
// closes; a side with no such line ends at the picture's edge, where a webcam
// sits flush with it. Nothing unless at least two sides are lines and the
// frame is a part of the picture, not all of it (a full-screen camera).
std::optional<Box> webcam_frame(const std::vector<GrayFrame>& frames, uint64_t width, uint64_t height,
                                const Box& face);

// The webcam's frame around the streamer's face in a clip (the median face
// of the vision record's face track), found on 6 grey frames of the clip and
// remembered per clip and face like snapped boxes, becomes the record's
// camera box; the record is left as it is without a face track or a frame.
void mark_webcam_frame(const std::filesystem::path& clip, const probe::MediaInfo& info, vision::Vision& record);

// `count` single grey frames from the middles of equal stretches of the
// clip, scaled to at most 960 pixels wide. Nothing when the clip has no size
// or duration, ffmpeg cannot be started, or fewer than 3 frames came back.
std::optional<GrayFrames> grab_gray(const std::filesystem::path& clip, const probe::MediaInfo& info,
                                    uint64_t count);

// The configured camera box snapped on 6 frames of the clip; remembered for
// the life of the process per clip path and box, so a repeat runs no ffmpeg.
Box snap_config_box(const std::filesystem::path& clip, const probe::MediaInfo& info, const Box& box);

// The work of the snap command: up to 6 grey frames of the framing proxy at
// its own size, one every max(duration / 6, 0.5) seconds from the start, and
// the drawn box snapped on them. Errors: the probe's error text, or the
// system's text when ffmpeg cannot be started.
result::Result<Box> snap_proxy_box(const std::filesystem::path& proxy, const Box& box);

}  // namespace snap
