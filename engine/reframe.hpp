// The vertical layout of a clip: from its vision record, its size and the
// engine configuration to the crops, bands and caption placement of the
// output frame, with the short texts that explain the choice. Also the
// measurements behind it: the streamer's face track, the crop path that
// follows it, the webcam overlay strip, the motion centre and the checks of
// boxes the user drew by hand.
//
// Everything here is a pure computation: no files, no processes, no errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/vision.hpp"

namespace probe {
struct MediaInfo;
}

namespace reframe {

// x, y, w, h as fractions of the frame (top-left corner and size).
using Box = config::Box;

struct Point {
  double x = 0;
  double y = 0;
};

// A crop of the source in whole pixels. A moving crop carries its left edge
// as an ffmpeg expression of the frame time `t`; `x` then holds the median.
struct CropPath {
  std::optional<std::string> expression;
  uint32_t w = 0;
  uint32_t h = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  bool moving = false;
  bool operator==(const CropPath&) const = default;
};

// Input of the crop path: a time and the face centre's x (frame fraction).
struct TrackPoint {
  double t = 0;
  double cx = 0;
};

// One sample's chosen face: time, centre and width (fractions of the frame).
struct FaceRecord {
  double t = 0;
  double cx = 0;
  double cy = 0;
  double w = 0;
};

// The horizontal strip a webcam overlay takes: edges in pixels, and the
// centre of the faces' extent as a fraction of the frame width.
struct OverlayStrip {
  double left = 0;
  double right = 0;
  double centre = 0;
};

// Where the streamer's face sits inside a box.
struct FaceFit {
  double rel_x = 0;   // median centre across the box (0 left edge, 1 right edge)
  double rel_y = 0;   // median centre down the box
  uint64_t total = 0;  // faces in the face track
  uint64_t inside = 0;  // of those, centres inside the box
  double rel_w = 0;   // median face width / box width
};

// The drawn boxes that still fit the clip, and what happened to the drawing.
struct DrawnBoxes {
  std::optional<Box> cam;
  std::optional<Box> game;
  std::optional<Box> solo;
  std::optional<std::string> note;
  std::optional<std::string> solo_note;
};

enum class LayoutKind { FaceFill, CamGameSplit, GameOnly, CenterFallback };

// "face_fill", "cam_game_split", "game_only", "center_fallback".
std::string_view kind_name(LayoutKind kind);

struct LayoutDecision {
  std::string reason;
  std::string cam_panel = "none";
  std::string background = "none";
  std::string caption_reason;
  std::optional<CropPath> crop;
  std::optional<CropPath> cam_crop;
  std::optional<CropPath> game_crop;
  uint32_t cam_height = 0;
  uint32_t game_height = 0;
  uint32_t block_height = 0;
  uint32_t block_y = 0;
  uint32_t caption_align = 2;  // ASS alignment: 2 bottom, 5 middle, 8 top (centred)
  uint32_t caption_margin = 0;
  bool drawn_used = false;
  LayoutKind layout = LayoutKind::CenterFallback;
  LayoutKind scene = LayoutKind::CenterFallback;
};

// ---------------------------------------------------------------------------
// Face track and crop path

// The centre of the 24 × 14 grid cell holding the most face centres (ties:
// the later cell in row order), when it holds at least 3.
std::optional<Point> dominant_face_cell(const std::vector<vision::Sample>& samples);

// Per sample, the face nearest to `point` within 0.18 (ties: listed first).
std::vector<vision::Face> face_track(const std::vector<vision::Sample>& samples, Point point);

// The streamer's face: the median box (centre, width and height) of the face
// track around the dominant face cell; nothing without one.
std::optional<Box> streamer_face(const std::vector<vision::Sample>& samples);

// The element at index n / 2 of the sorted values (the upper middle); 0 for none.
double median(std::vector<double> values);

// A crop of crop_w × crop_h (made even) centred vertically and following the
// points sideways, smoothed both ways. Static when moving is not allowed or
// the smoothed edges span no more than 6% of the frame width; otherwise the
// left edge becomes a piecewise-linear expression over at most 61 keyframes.
CropPath crop_path(double frame_w, double frame_h, double crop_w, double crop_h,
                   const std::vector<TrackPoint>& points, bool allow_moving);

// ---------------------------------------------------------------------------
// Gameplay focus

OverlayStrip overlay_strip(double factor, const std::vector<FaceRecord>& records, double min_width,
                           const std::optional<Box>& cam_box, double frame_w);

// The value-weighted centre of the motion grid, leaving out the cells whose
// centre lies in `exclusion`; (0.5, 0.5) when nothing moves.
Point motion_centre(const vision::Vision& record, const std::optional<Box>& exclusion);

// ---------------------------------------------------------------------------
// Drawn boxes

// Finite, inside the frame (0.001 tolerance) and more than 2% each way.
bool box_valid(const Box& box);

std::optional<FaceFit> face_in_box(const std::vector<vision::Sample>& samples, const Box& box);
// The share (0 … 1) of the box's area whose grid cells move; none when the
// grid does not fit its stated size, nothing moves or the box misses the grid.
std::optional<double> game_motion_share(const vision::Vision& record, const Box& box);
// More than half the face track inside the box, the track covering ≥ 40% of the samples.
bool face_in_game_box(const std::vector<vision::Sample>& samples, const Box& box);
// Why a valid drawn gameplay box no longer fits the clip, if it does not.
std::optional<std::string> game_box_skip_reason(const vision::Vision& record, const Box& box,
                                                const std::optional<config::LayoutRef>& reference,
                                                bool cam_in_use);
// The measurements stored with a drawing when it is saved.
config::LayoutRef check_drawn(const vision::Vision& record, const std::optional<Box>& cam_box,
                              const std::optional<Box>& game_box);
// Whether the streamer's face sits still inside the box.
bool steady_face_in_box(const std::vector<vision::Sample>& samples, const Box& box);
// Which of the configured drawn boxes still fit the clip.
DrawnBoxes resolve_drawn(const config::LayoutCfg& layout, const vision::Vision& record);

// ---------------------------------------------------------------------------
// Layout decision

// The crop of a drawn box on a W × H source (W, H ≥ 2), at least 2 × 2, even.
CropPath crop_from_box(const Box& box, double width, double height);

// The record of the gameplay-only layout around `crop`.
LayoutDecision game_only_decision(const config::Config& config, std::string reason, std::optional<CropPath> crop,
                                  bool drawn_used, LayoutKind scene);

LayoutDecision decide_layout(const config::Config& config, const probe::MediaInfo& media,
                             const vision::Vision& record);

}  // namespace reframe
