/*
 * Finds the straight borders of a webcam overlay in a few grey frames taken with ffmpeg. row_edges
 * and col_edges measure how much of a line shows a brightness step, as a median over the frames,
 * so passing content counts less than a fixed border. snap_box moves the edges of a given box to
 * such lines nearby, while webcam_frame searches outward from a face. snap_config_box and
 * mark_webcam_frame remember their answers in maps guarded by mutexes; snap_proxy_box keeps none
 * and returns an error when ffmpeg fails. Boxes are fractions of the picture outside and whole
 * pixels during the search.
 */
#include "engine/snap.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "base/decimal.hpp"
#include "engine/ffcmd.hpp"
#include "engine/reframe.hpp"
#include "engine/util.hpp"
#include "platform/process.hpp"

namespace snap {

namespace {

constexpr int kEdgeStep = 18;           // brightness step between neighbours that counts as an edge
constexpr double kLineStrength = 0.6;   // median share a line needs
constexpr uint64_t kSmallest = 16;      // smallest image and box side in pixels
constexpr uint64_t kFramesPerSnap = 6;
constexpr size_t kFramesNeeded = 3;
constexpr uint64_t kWidestGrab = 960;
// The webcam's frame around a face: lines are looked for from kFrameGap to
// kFrameReach face sizes beyond the face, beside the face over its size
// grown by kFrameBand of it on each end; a frame covers at most kFrameLargest
// of the picture each way.
constexpr double kFrameGap = 0.1;
constexpr double kFrameReach = 4.0;
constexpr double kFrameBand = 0.5;
constexpr double kFrameLargest = 0.7;

// Nearest integer, halves away from zero; saturates at the range and turns
// a non-number into 0.
int64_t to_pixel(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limit lies just under 2^63 (about 9.223e18), because casting a double outside the int64_t
  // range is undefined.
  if (r >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Saturating difference, for edges near the integer range.
int64_t sub_sat(int64_t a, int64_t b) {
  int64_t out = 0;
  // A difference can only pass the lower end when b is positive and the upper end when b is
  // negative, so the sign of b tells which limit to return.
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::min()
                                                        : std::numeric_limits<int64_t>::max();
  return out;
}
int64_t add_sat(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                        : std::numeric_limits<int64_t>::min();
  return out;
}

double median_share(std::vector<double> shares) {
  if (shares.empty()) return 0;
  std::sort(shares.begin(), shares.end());
  // Of six sorted shares this takes the fourth, so a line counts when at least three of the six
  // frames show it strongly enough.
  return shares[shares.size() / 2];
}

uint8_t pixel(const GrayFrame& frame, uint64_t width, uint64_t x, uint64_t y) {
  // Frames are stored row by row, one byte per pixel. The cast matters where char is signed, as
  // bright pixels would otherwise turn negative. There is no bounds check: the callers clamp the
  // coordinates and check the frame sizes first.
  return static_cast<uint8_t>(frame[y * width + x]);
}

bool frames_fit(const std::vector<GrayFrame>& frames, uint64_t width, uint64_t height) {
  // The division tests for overflow before multiplying, as a wrapped product could match a frame
  // that is far too small.
  if (width != 0 && height > std::numeric_limits<uint64_t>::max() / width) return false;
  const uint64_t size = width * height;
  return std::all_of(frames.begin(), frames.end(), [&](const GrayFrame& f) { return f.size() == size; });
}

// ffmpeg must never read a clip path as an option or a protocol name.
std::string input_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).string();
}

struct CacheKey {
  std::filesystem::path clip;
  // Comparing the bit patterns gives a strict order even for NaN, which the map needs, and a hit
  // requires exactly the same numbers.
  std::array<uint64_t, 4> box_bits;
  bool operator<(const CacheKey& other) const {
    if (const int c = clip.compare(other.clip); c != 0) return c < 0;
    return box_bits < other.box_bits;
  }
};

std::mutex cache_mutex;
std::map<CacheKey, Box>& cache() {
  static std::map<CacheKey, Box> entries;
  return entries;
}

}  // namespace

double row_edges(const std::vector<GrayFrame>& frames, uint64_t width, uint64_t height, int64_t y, int64_t left,
                 int64_t right) {
  // The line at y lies between rows y - 1 and y, so row 0 has no neighbour above and scores 0.
  if (y <= 0 || static_cast<uint64_t>(y) >= height) return 0;
  // An eighth is left off at each end, so the corners do not weigh in: from 100 to 500 the inset
  // is 50 and pixels 150 to 449 are compared.
  const int64_t inset = sub_sat(right, left) / 8;
  const int64_t x0 = std::max<int64_t>(add_sat(left, inset), 0);
  const int64_t x1 = std::min<int64_t>(sub_sat(right, inset), static_cast<int64_t>(std::min<uint64_t>(width, INT64_MAX)));
  std::vector<double> shares;
  shares.reserve(frames.size());
  for (const GrayFrame& frame : frames) {
    // An empty range, from a reversed span or one outside the picture, scores 0 here and avoids a
    // division by zero below.
    if (x1 <= x0) {
      shares.push_back(0);
      continue;
    }
    uint64_t strong = 0;
    for (int64_t x = x0; x < x1; ++x) {
      const int a = pixel(frame, width, static_cast<uint64_t>(x), static_cast<uint64_t>(y));
      const int b = pixel(frame, width, static_cast<uint64_t>(x), static_cast<uint64_t>(y - 1));
      if (std::abs(a - b) >= kEdgeStep) ++strong;
    }
    shares.push_back(static_cast<double>(strong) / static_cast<double>(x1 - x0));
  }
  return median_share(std::move(shares));
}

// The same measure as row_edges turned sideways: column x is compared with column x - 1 over the
// rows from top to bottom, less an eighth at each end.
double col_edges(const std::vector<GrayFrame>& frames, uint64_t width, uint64_t height, int64_t x, int64_t top,
                 int64_t bottom) {
  if (x <= 0 || static_cast<uint64_t>(x) >= width) return 0;
  const int64_t inset = sub_sat(bottom, top) / 8;
  const int64_t y0 = std::max<int64_t>(add_sat(top, inset), 0);
  const int64_t y1 =
      std::min<int64_t>(sub_sat(bottom, inset), static_cast<int64_t>(std::min<uint64_t>(height, INT64_MAX)));
  std::vector<double> shares;
  shares.reserve(frames.size());
  for (const GrayFrame& frame : frames) {
    if (y1 <= y0) {
      shares.push_back(0);
      continue;
    }
    uint64_t strong = 0;
    for (int64_t y = y0; y < y1; ++y) {
      const int a = pixel(frame, width, static_cast<uint64_t>(x), static_cast<uint64_t>(y));
      const int b = pixel(frame, width, static_cast<uint64_t>(x - 1), static_cast<uint64_t>(y));
      if (std::abs(a - b) >= kEdgeStep) ++strong;
    }
    shares.push_back(static_cast<double>(strong) / static_cast<double>(y1 - y0));
  }
  return median_share(std::move(shares));
}

Box snap_box(const std::vector<GrayFrame>& frames, uint64_t width, uint64_t height, const Box& box) {
  if (width < kSmallest || height < kSmallest || frames.empty()) return box;
  if (!frames_fit(frames, width, height)) return box;
  const auto [x, y, w, h] = box;
  const double W = static_cast<double>(width);
  const double H = static_cast<double>(height);

  // The search radius comes from the height for all four sides: 18 pixels at a height of 720, and
  // never under 4.
  const int64_t radius = std::max<int64_t>(to_pixel(0.025 * H), 4);
  const int64_t L = to_pixel(x * W);
  const int64_t T = to_pixel(y * H);
  const int64_t R = to_pixel((x + w) * W);
  const int64_t B = to_pixel((y + h) * H);
  if (sub_sat(R, L) < static_cast<int64_t>(kSmallest) || sub_sat(B, T) < static_cast<int64_t>(kSmallest)) {
    return box;
  }

  // Of the qualifying lines within the radius, the innermost wins: the
  // largest offset for the top and left, the smallest for bottom and right.
  auto innermost = [&](int64_t edge, bool from_inside_high, auto strength) {
    // With qualifying lines at offsets -5 and 3, the top edge moves by 3 and the bottom edge by
    // -5. Without any, the edge stays at its rounded pixel.
    std::optional<int64_t> best;
    for (int64_t d = -radius; d <= radius; ++d) {
      if (strength(add_sat(edge, d)) < kLineStrength) continue;
      if (!best || (from_inside_high ? d > *best : d < *best)) best = d;
    }
    return best ? add_sat(edge, *best) : edge;
  };
  // Strength is measured along the sides of the box as given, not along edges already moved, so
  // the order of the four searches does not matter.
  auto row = [&](int64_t at) { return row_edges(frames, width, height, at, L, R); };
  auto col = [&](int64_t at) { return col_edges(frames, width, height, at, T, B); };
  const int64_t top = innermost(T, true, row);
  const int64_t bottom = innermost(B, false, row);
  const int64_t left = innermost(L, true, col);
  const int64_t right = innermost(R, false, col);

  // Opposite edges can move towards each other and even cross in a small box. A result under half
  // the original width or height is dropped for the box as given.
  if (sub_sat(right, left) < sub_sat(R, L) / 2 || sub_sat(bottom, top) < sub_sat(B, T) / 2) return box;
  return Box{static_cast<double>(left) / W, static_cast<double>(top) / H,
             static_cast<double>(sub_sat(right, left)) / W, static_cast<double>(sub_sat(bottom, top)) / H};
}

std::optional<Box> webcam_frame(const std::vector<GrayFrame>& frames, uint64_t width, uint64_t height,
                                const Box& face) {
  if (width < kSmallest || height < kSmallest || frames.empty() || !frames_fit(frames, width, height)) {
    return std::nullopt;
  }
  for (double v : face) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  const double W = static_cast<double>(width);
  const double H = static_cast<double>(height);
  const double fw = face[2] * W;
  const double fh = face[3] * H;
  // Written as a negation so that a NaN size would fail too; under 4 pixels the gap and band
  // shrink to a pixel or two.
  if (!(fw >= 4 && fh >= 4)) return std::nullopt;
  const int64_t fl = to_pixel(face[0] * W);
  const int64_t ft = to_pixel(face[1] * H);
  const int64_t fr = to_pixel((face[0] + face[2]) * W);
  const int64_t fb = to_pixel((face[1] + face[3]) * H);
  const int64_t band_x = to_pixel(kFrameBand * fw);
  const int64_t band_y = to_pixel(kFrameBand * fh);
  const auto w_edge = static_cast<int64_t>(width);
  const auto h_edge = static_cast<int64_t>(height);

  // The qualifying lines of one side, nearest the face first.
  auto lines = [&](int64_t from, int64_t step, int64_t reach, int64_t edge, auto strength) {
    std::vector<int64_t> found;
    // The walk stops at the reach or the picture's edge. A face so close to the edge that the
    // start is already outside gives an empty list.
    for (int64_t n = 0, at = from; n <= reach && at > 0 && at < edge; ++n, at += step) {
      if (strength(at) >= kLineStrength) found.push_back(at);
    }
    return found;
  };
  // A face from 100 to 180 is widened by 40 to the span 60 to 220; row_edges then trims 20 from
  // each end and compares pixels 80 to 199.
  auto row_near = [&](int64_t y) { return row_edges(frames, width, height, y, fl - band_x, fr + band_x); };
  auto col_near = [&](int64_t x) { return col_edges(frames, width, height, x, ft - band_y, fb + band_y); };
  const int64_t gap_x = to_pixel(kFrameGap * fw);
  const int64_t gap_y = to_pixel(kFrameGap * fh);
  const int64_t reach_x = to_pixel(kFrameReach * fw);
  const int64_t reach_y = to_pixel(kFrameReach * fh);
  const auto tops = lines(ft - gap_y, -1, reach_y, h_edge, row_near);
  const auto bottoms = lines(fb + gap_y, 1, reach_y, h_edge, row_near);
  const auto lefts = lines(fl - gap_x, -1, reach_x, w_edge, col_near);
  const auto rights = lines(fr + gap_x, 1, reach_x, w_edge, col_near);

  // Each side: the line nearest the face that is also strong along the
  // frame the nearest lines of the other sides make (a line of the picture
  // inside the webcam, a door frame or a collar, is strong beside the face
  // only); the picture's edge where none is.
  auto first_or = [](const std::vector<int64_t>& v, int64_t edge) { return v.empty() ? edge : v.front(); };
  const int64_t t0 = first_or(tops, 0), b0 = first_or(bottoms, h_edge);
  const int64_t l0 = first_or(lefts, 0), r0 = first_or(rights, w_edge);
  auto along_row = [&](int64_t y) { return row_edges(frames, width, height, y, l0, r0); };
  auto along_col = [&](int64_t x) { return col_edges(frames, width, height, x, t0, b0); };
  // The candidates come nearest first, so a near line that fails along the provisional frame is
  // passed over for the next one out.
  auto pick = [](const std::vector<int64_t>& v, auto along) -> std::optional<int64_t> {
    for (int64_t at : v) {
      if (along(at) >= kLineStrength) return at;
    }
    return std::nullopt;
  };
  const auto top = pick(tops, along_row);
  const auto bottom = pick(bottoms, along_row);
  const auto left = pick(lefts, along_col);
  const auto right = pick(rights, along_col);
  const int sides = top.has_value() + bottom.has_value() + left.has_value() + right.has_value();
  // Two sides are enough for a webcam in a corner of the picture: at the bottom left, the top and
  // right lines are found and the picture's edges supply the rest.
  if (sides < 2) return std::nullopt;
  const int64_t L = left.value_or(0), T = top.value_or(0);
  const int64_t R = right.value_or(w_edge), B = bottom.value_or(h_edge);
  if (static_cast<double>(R - L) > kFrameLargest * W || static_cast<double>(B - T) > kFrameLargest * H) {
    return std::nullopt;
  }
  return Box{static_cast<double>(L) / W, static_cast<double>(T) / H, static_cast<double>(R - L) / W,
             static_cast<double>(B - T) / H};
}

std::optional<GrayFrames> grab_gray(const std::filesystem::path& clip, const probe::MediaInfo& info,
                                    uint64_t count) {
  const uint64_t clip_w = info.width;
  const uint64_t clip_h = info.height;
  const double duration = info.duration;
  // The negated comparison also turns away a NaN duration, which would spoil the sample times
  // below.
  if (clip_w == 0 || clip_h == 0 || !(duration > 0) || !std::isfinite(duration)) return std::nullopt;

  const uint64_t w = std::min<uint64_t>(clip_w, kWidestGrab);
  // Halving, rounding and doubling keeps the height even: a 1920 × 1080 clip gives 960 × 540. A
  // very flat clip can round to 0, which is refused next.
  const uint64_t h = 2 * static_cast<uint64_t>(std::llround(static_cast<double>(clip_h) * static_cast<double>(w) /
                                                            static_cast<double>(clip_w) / 2.0));
  if (h == 0) return std::nullopt;
  const uint64_t frame_bytes = w * h;
  const std::string filter = "scale=" + std::to_string(w) + ":" + std::to_string(h) + ",format=gray";
  const std::string input = input_path(clip);

  GrayFrames out{w, h, {}};
  for (uint64_t i = 0; i < count; ++i) {
    // Samples sit in the middle of equal slices, clear of the clip's very start and end: six from
    // 60 seconds fall at 5, 15, 25, 35, 45 and 55.
    const double t = (static_cast<double>(i) + 0.5) * duration / static_cast<double>(count);
    process::Options options;
    options.program = ffcmd::ffmpeg_path();
    options.args = {"-v", "error", "-ss", decimal::fixed(t, 2), "-i", input, "-frames:v", "1",
                    "-vf", filter, "-f", "rawvideo", "-"};
    auto run = process::run(options);
    if (!run.ok()) return std::nullopt;
    // A seek that yields no full frame is skipped, while a failed run above gives up at once.
    // Keeping exact sizes only is what lets frames_fit pass later.
    if (run->out.size() == frame_bytes) out.frames.push_back(std::move(run->out));
  }
  if (out.frames.size() < kFramesNeeded) return std::nullopt;
  return out;
}

Box snap_config_box(const std::filesystem::path& clip, const probe::MediaInfo& info, const Box& box) {
  CacheKey key{clip, {std::bit_cast<uint64_t>(box[0]), std::bit_cast<uint64_t>(box[1]),
                      std::bit_cast<uint64_t>(box[2]), std::bit_cast<uint64_t>(box[3])}};
  {
    std::lock_guard lock(cache_mutex);
    if (auto found = cache().find(key); found != cache().end()) return found->second;
  }
  // The lock is not held while ffmpeg runs, so two threads may work out the same box twice. When
  // no frames can be grabbed, the unchanged box is stored as well, and later calls do not try
  // again.
  Box snapped = box;
  if (auto grabbed = grab_gray(clip, info, kFramesPerSnap)) {
    snapped = snap_box(grabbed->frames, grabbed->width, grabbed->height, box);
  }
  std::lock_guard lock(cache_mutex);
  cache()[std::move(key)] = snapped;
  return snapped;
}

void mark_webcam_frame(const std::filesystem::path& clip, const probe::MediaInfo& info, vision::Vision& record) {
  const auto face = reframe::streamer_face(record.samples);
  if (!face) return;
  static std::mutex frames_mutex;
  static std::map<CacheKey, std::optional<Box>> frames_found;
  CacheKey key{clip, {std::bit_cast<uint64_t>((*face)[0]), std::bit_cast<uint64_t>((*face)[1]),
                      std::bit_cast<uint64_t>((*face)[2]), std::bit_cast<uint64_t>((*face)[3])}};
  // The outer optional says whether the face was looked up before, the inner one whether a frame
  // was found, so a remembered "no frame" also saves the ffmpeg runs.
  std::optional<std::optional<Box>> frame;
  {
    std::lock_guard lock(frames_mutex);
    if (auto found = frames_found.find(key); found != frames_found.end()) frame = found->second;
  }
  if (!frame) {
    std::optional<Box> found;
    if (auto grabbed = grab_gray(clip, info, kFramesPerSnap)) {
      found = webcam_frame(grabbed->frames, grabbed->width, grabbed->height, *face);
    }
    std::lock_guard lock(frames_mutex);
    frame = frames_found[std::move(key)] = found;
  }
  // Without a frame, the record keeps the cam_box it came with.
  if (*frame) {
    const Box& box = **frame;
    record.cam_box = vision::Face{box[0], box[1], box[2], box[3], 1.0};
  }
}

result::Result<Box> snap_proxy_box(const std::filesystem::path& proxy, const Box& box) {
  auto info = probe::probe_media_remembered(proxy);
  if (!info.ok()) return result::fail(info.error());
  const double sixth = info->duration / 6.0;
  // A 30 second proxy is sampled every 5 seconds; one of 2 seconds would need 0.33, so the floor
  // of 0.5 applies and fewer than six frames may come.
  const double step = sixth > 0.5 ? sixth : 0.5;

  process::Options options;
  options.program = ffcmd::ffmpeg_path();
  options.args = {"-v", "error", "-i", input_path(proxy), "-vf", "fps=1/" + decimal::fixed(step, 2) + ",format=gray",
                  "-frames:v", "6", "-f", "rawvideo", "-"};
  auto run = process::run(options);
  if (!run.ok()) return result::fail(run.error());

  const uint64_t width = info->width;
  const uint64_t height = info->height;
  const uint64_t frame_bytes = width * height;  // both below 2^32: no overflow
  // Less than one whole frame is not treated as an error: the box goes back as it came.
  if (frame_bytes == 0 || run->out.size() < frame_bytes) return box;
  std::vector<GrayFrame> frames;
  // An incomplete frame at the end of the output is left out. Unlike grab_gray, one whole frame is
  // enough here.
  for (uint64_t at = 0; at + frame_bytes <= run->out.size(); at += frame_bytes) {
    frames.push_back(run->out.substr(at, frame_bytes));
  }
  return snap_box(frames, width, height, box);
}

}  // namespace snap
