/*
 * Turns face detections, a motion grid and boxes drawn by the user into pixel crops, caption
 * placement and a stated reason for one output frame. Faces and boxes are fractions of the source
 * frame with x and y at the top left corner; crops are whole source pixels. decide_layout drives
 * it: it checks the inputs, lets resolve_drawn accept or drop the drawn boxes, gathers one
 * streamer face per sample into a Scene, picks a scene from their share and width, and hands over
 * to the matching layout function. The caption style is applied last, over what the layout chose.
 * No state is kept between calls.
 */
#include "engine/reframe.hpp"

#include <algorithm>
#include <cmath>

#include "base/decimal.hpp"
#include "engine/probe.hpp"

namespace reframe {

namespace {

// The frame's face grid: 24 columns, 14 rows.
constexpr int kGridCols = 24;
constexpr int kGridRows = 14;
// How far a face may lie from the dominant point and still be the streamer's.
constexpr double kTrackRadius = 0.18;
// Smoothing weight of a new crop edge; the running value keeps the rest.
constexpr double kSmoothNew = 0.18;
// The two weights sum to 1, so a run of equal edges passes through the smoothing unchanged.
constexpr double kSmoothKeep = 1 - kSmoothNew;

// min(max(v, lo), hi): unlike std::clamp, defined when lo > hi.
double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// v minus the remainder of v / 2: the even number at or below a size.
double even(double v) { return v - std::fmod(v, 2.0); }

// A pixel value as stored: limited to the u32 range, fraction dropped;
// anything that is not a number becomes 0.
uint32_t to_pixels(double v) {
  // The negated test catches NaN along with zero and negatives; casting such a value to an
  // unsigned type could be undefined.
  if (!(v > 0)) return 0;
  // A double too large for the target type makes the cast undefined, so the limit is applied
  // before it.
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

uint32_t round_pixels(double v) { return to_pixels(std::round(v)); }

std::string whole(double v) { return decimal::fixed(v, 0); }

// A time of a crop expression, in seconds to the millisecond.
std::string three(double v) { return decimal::fixed(v, 3); }

std::string with_note(std::string text, const std::optional<std::string>& note) {
  if (!note) return text;
  return text + " (" + *note + ")";
}

// Ascending, with anything that is not a number last, so a stray NaN can
// never break the sort's ordering contract.
void sort_numbers(std::vector<double>& values) {
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
}

Point centre_of(const vision::Face& face) { return {face.x + face.w / 2, face.y + face.h / 2}; }

// Measured in frame fractions, not pixels: on a 1920x1080 frame the track radius of 0.18 spans
// about 346 px across but 194 px down.
double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Edges count as inside. A NaN coordinate fails the comparisons and so lies outside.
bool inside(Point p, const Box& box) {
  return box[0] <= p.x && p.x <= box[0] + box[2] && box[1] <= p.y && p.y <= box[1] + box[3];
}

// The face of a sample nearest to `point` (ties: listed first), with its distance.
std::optional<std::pair<const vision::Face*, double>> nearest_face(const vision::Sample& sample, Point point) {
  const vision::Face* best = nullptr;
  double best_distance = 0;
  for (const vision::Face& face : sample.faces) {
    const double d = distance(centre_of(face), point);
    if (!best || d < best_distance) {
      // Points into the sample passed in, so the result is valid only as long as that sample's
      // face list is left alone.
      best = &face;
      best_distance = d;
    }
  }
  if (!best) return std::nullopt;
  return std::make_pair(best, best_distance);
}

// Nothing when no grid cell gathers enough faces. A track that is returned may still be short or
// empty, so callers check its size or divide with a guard.
std::optional<std::vector<vision::Face>> streamer_track(const std::vector<vision::Sample>& samples) {
  auto point = dominant_face_cell(samples);
  if (!point) return std::nullopt;
  return face_track(samples, *point);
}

}  // namespace

std::string_view kind_name(LayoutKind kind) {
  switch (kind) {
    case LayoutKind::FaceFill: return "face_fill";
    case LayoutKind::CamGameSplit: return "cam_game_split";
    case LayoutKind::GameOnly: return "game_only";
    case LayoutKind::CenterFallback: return "center_fallback";
  }
  // Answers a value that none of the cases names, so the function has a result for any input.
  return "center_fallback";
}

// ---------------------------------------------------------------------------
// Face track and crop path

std::optional<Point> dominant_face_cell(const std::vector<vision::Sample>& samples) {
  // One counter per grid cell, row after row: cell = row * 24 + column.
  std::array<int, kGridCols * kGridRows> counts{};
  for (const vision::Sample& sample : samples) {
    for (const vision::Face& face : sample.faces) {
      const Point c = centre_of(face);
      // Converting a NaN or infinite value to int is undefined, so such faces are left out of the
      // count.
      if (!std::isfinite(c.x) || !std::isfinite(c.y)) continue;
      // A face cut by the left or top edge can have its centre below 0; it counts in the first
      // column or row.
      const double cx = std::max(c.x, 0.0);
      const double cy = std::max(c.y, 0.0);
      // A centre at 1.0 would give column 24, one past the grid; above 0.999 the last column is
      // taken directly. Up to there the product stays at 23.976 or less, which floors to 23.
      const int col = cx > 0.999 ? kGridCols - 1 : static_cast<int>(std::floor(cx * kGridCols));
      const int row = cy > 0.999 ? kGridRows - 1 : static_cast<int>(std::floor(cy * kGridRows));
      ++counts[row * kGridCols + col];
    }
  }
  size_t best = 0;
  for (size_t cell = 0; cell < counts.size(); ++cell) {
    // On equal counts the later cell wins, that is the one further down, or further right in the
    // same row.
    if (counts[cell] >= counts[best]) best = cell;
  }
  // Fewer than three faces in the fullest cell is too little to call anyone the streamer.
  if (counts[best] < 3) return std::nullopt;
  const int col = static_cast<int>(best) % kGridCols;
  const int row = static_cast<int>(best) / kGridCols;
  // The cell's middle, not the mean of its faces: cell 100 is column 4, row 4, giving 4.5 / 24 =
  // 0.1875 and 4.5 / 14 = 0.321.
  return Point{(col + 0.5) / kGridCols, (row + 0.5) / kGridRows};
}

// Adds at most one face per sample, the nearest within kTrackRadius, and nothing for a sample
// without one. The track's size over the number of samples is therefore the share of samples
// showing the streamer, which face_in_game_box relies on.
std::vector<vision::Face> face_track(const std::vector<vision::Sample>& samples, Point point) {
  std::vector<vision::Face> track;
  for (const vision::Sample& sample : samples) {
    const vision::Face* best = nullptr;
    double best_distance = 0;
    for (const vision::Face& face : sample.faces) {
      const double d = distance(centre_of(face), point);
      // Written as a negation so that a NaN distance is skipped too.
      if (!(d <= kTrackRadius)) continue;
      if (!best || d < best_distance) {
        best = &face;
        best_distance = d;
      }
    }
    if (best) track.push_back(*best);
  }
  return track;
}

// Takes a copy, since sorting would disturb the caller's order. An even count yields the upper of
// the two middle values: {1, 2, 3, 4} gives 3. An empty list gives 0, so callers for whom 0 would
// mislead check the count themselves.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  sort_numbers(values);
  return values[values.size() / 2];
}

// Sizes the crop, then derives its left edge from the smoothed face positions. crop.x is set on
// every path, also for a moving crop, where the expression comes on top of it.
CropPath crop_path(double frame_w, double frame_h, double crop_w, double crop_h,
                   const std::vector<TrackPoint>& points, bool allow_moving) {
  CropPath crop;
  const double w = even(crop_w);
  const double h = even(crop_h);
  // Keeping the centre between half and frame_w - half keeps the crop inside the frame. With a
  // 1920 px frame and a 606 px crop, a face at 0.1 lies at 192 px, is raised to 303, and gives a
  // left edge of 0.
  const double half = w / 2;
  crop.w = to_pixels(w);
  crop.h = to_pixels(h);
  crop.y = round_pixels((frame_h - h) / 2);
  if (points.empty()) {
    crop.x = round_pixels(clamp(frame_w / 2, half, frame_w - half) - half);
    return crop;
  }

  const size_t n = points.size();
  std::vector<double> forward(n);
  // Starting from the first edge rather than 0 spares the path a slide in from the left border.
  double running = clamp(frame_w * points[0].cx, half, frame_w - half) - half;
  for (size_t i = 0; i < n; ++i) {
    const double edge = clamp(frame_w * points[i].cx, half, frame_w - half) - half;
    running = kSmoothKeep * running + kSmoothNew * edge;
    forward[i] = running;
  }
  std::vector<double> smooth(n);
  // The forward pass trails behind the face; running the same filter backwards over its result
  // offsets that delay.
  running = forward[n - 1];
  for (size_t i = n; i-- > 0;) {
    running = kSmoothKeep * running + kSmoothNew * forward[i];
    smooth[i] = running;
  }

  crop.x = round_pixels(median(smooth));
  const auto [low, high] = std::minmax_element(smooth.begin(), smooth.end());
  // Edges that spread over no more than 6% of the frame width, 115 px of 1920, get a still crop at
  // the median. The negation sends a NaN spread the same way.
  if (!allow_moving || !(*high - *low > 0.06 * frame_w)) return crop;

  // At most 60 segments, whatever the clip length: the filter evaluates the
  // expression for every output frame.
  const size_t step = std::max<size_t>(1, (n + 59) / 60);
  // Keyframes of time and left edge. With 150 points the step is 209 / 60 = 3, so indexes 0 to 147
  // give 50 keys and the last point adds one more.
  std::vector<std::pair<double, double>> keys;
  for (size_t i = 0; i < n; i += step) keys.emplace_back(points[i].t, smooth[i]);
  // The step may jump over the final point; adding it lets the path run to the end. The time
  // comparison avoids a second key at the same moment.
  if (std::abs(keys.back().first - points[n - 1].t) > 1e-6) keys.emplace_back(points[n - 1].t, smooth[n - 1]);

  // Built from the inside out: the innermost value holds the last position for every time after
  // the last key.
  std::string expression = whole(keys.back().second);
  for (size_t i = keys.size() - 1; i-- > 0;) {
    const auto [t0, x0] = keys[i];
    const auto [t1, x1] = keys[i + 1];
    // Two samples at the same time would divide by zero; 0.001 is also the smallest step that
    // three() still prints as non-zero.
    const double d = std::max(t1 - t0, 0.001);
    const std::string segment = "(" + whole(x0) + "+(" + whole(x1) + "-" + whole(x0) + ")*(t-" + three(t0) + ")/" +
                                three(d) + ")";
    // Each pass wraps the later segments as the else branch, so the earliest segment ends up
    // outermost and is tested first. Keys (0, 100) and (2, 300) give
    // if(lt(t,2.000),(100+(300-100)*(t-0.000)/2.000),300).
    expression = "if(lt(t," + three(t1) + ")," + segment + "," + expression + ")";
  }
  crop.expression = std::move(expression);
  crop.moving = true;
  return crop;
}

// ---------------------------------------------------------------------------
// Gameplay focus

OverlayStrip overlay_strip(double factor, const std::vector<FaceRecord>& records, double min_width,
                           const std::optional<Box>& cam_box, double frame_w) {
  // The middle fifth of the frame stands in when there are no faces to measure.
  double lo = 0.4;
  double hi = 0.6;
  if (!records.empty()) {
    std::vector<double> lefts;
    std::vector<double> rights;
    for (const FaceRecord& r : records) {
      lefts.push_back(r.cx - r.w / 2);
      rights.push_back(r.cx + r.w / 2);
    }
    sort_numbers(lefts);
    sort_numbers(rights);
    // Takes the left edge near the 5th percentile and the right edge near the 95th, so a few stray
    // detections can't widen the strip. With 21 records those are indexes 1 and 19.
    const double last = static_cast<double>(records.size() - 1);
    lo = lefts[static_cast<size_t>(std::round(last * 0.05))];
    hi = rights[static_cast<size_t>(std::round(last * 0.95))];
    if (!(lo < hi)) {
      lo = 0.4;
      hi = 0.6;
    }
  }
  OverlayStrip strip;
  // The centre follows the faces even when a camera box sets the strip's edges; push_off_faces
  // uses it to choose a side.
  strip.centre = (lo + hi) / 2;
  if (cam_box) {
    // The drawn box is widened by 1% of the frame width on each side, then cut at the frame's
    // borders.
    strip.left = std::max(0.0, ((*cam_box)[0] - 0.01) * frame_w);
    strip.right = std::min(frame_w, ((*cam_box)[0] + (*cam_box)[2] + 0.01) * frame_w);
  } else {
    // With a span of 0.1 to 0.2, a min_width of 0.08 and a factor of 1.5, half is 0.075, so the
    // strip covers 0.075 to 0.225: 144 to 432 px of 1920.
    const double half = factor * std::max(min_width, hi - lo) / 2;
    strip.left = std::max(0.0, (strip.centre - half) * frame_w);
    strip.right = std::min(frame_w, (strip.centre + half) * frame_w);
  }
  return strip;
}

// The mean of the cell centres, weighted by each cell's motion. In a single row of two cells with
// motion 1 and 3, the centres 0.25 and 0.75 average to 0.625. Falls back to the frame's middle
// when there is no usable motion.
Point motion_centre(const vision::Vision& record, const std::optional<Box>& exclusion) {
  const Point middle{0.5, 0.5};
  // Without a stated grid size the cells have no centres.
  if (record.motion_grid.empty() || record.motion_cols == 0 || record.motion_rows == 0) return middle;
  const double cols = static_cast<double>(record.motion_cols);
  const double rows = static_cast<double>(record.motion_rows);
  double weight = 0;
  double sum_x = 0;
  double sum_y = 0;
  for (size_t r = 0; r < record.motion_grid.size(); ++r) {
    const auto& row = record.motion_grid[r];
    for (size_t i = 0; i < row.size(); ++i) {
      const Point cell{(i + 0.5) / cols, (r + 0.5) / rows};
      // A cell is left out by its centre alone; one that merely overlaps the excluded box still
      // counts.
      if (exclusion && inside(cell, *exclusion)) continue;
      weight += row[i];
      sum_x += row[i] * cell.x;
      sum_y += row[i] * cell.y;
    }
  }
  // Guards the division: a grid without motion has no weighted mean.
  if (weight > 1e-9) {
    const Point centre{sum_x / weight, sum_y / weight};
    if (std::isfinite(centre.x) && std::isfinite(centre.y)) return centre;
    return middle;
  }
  // Everything outside the excluded area was still, so the whole grid is tried instead. The second
  // call has no exclusion and so can't recurse again.
  if (exclusion) return motion_centre(record, std::nullopt);
  return middle;
}

// ---------------------------------------------------------------------------
// Drawn boxes

bool box_valid(const Box& box) {
  for (double v : box) {
    if (!std::isfinite(v)) return false;
  }
  const auto [x, y, w, h] = box;
  // The 0.001 forgives rounding at the frame's borders, so x 0.5 with width 0.5005 passes. Such a
  // box can reach slightly past the frame; crop_from_box_cut trims it. Sides of 2% or less are
  // refused, which also keeps later divisions by width and height away from zero.
  return x >= -0.001 && y >= -0.001 && w > 0.02 && h > 0.02 && x + w <= 1.001 && y + h <= 1.001;
}

// Describes where the streamer's face sits relative to the box, so that two recordings can be
// compared whatever the box's place in the frame. Expects a box that passed box_valid, as it
// divides by its sides.
std::optional<FaceFit> face_in_box(const std::vector<vision::Sample>& samples, const Box& box) {
  auto track = streamer_track(samples);
  if (!track || track->size() < 3) return std::nullopt;
  std::vector<double> rel_x;
  std::vector<double> rel_y;
  std::vector<double> rel_w;
  for (const vision::Face& face : *track) {
    const Point c = centre_of(face);
    if (!inside(c, box)) continue;
    // For a box at x 0.7 with width 0.2, a face centred at 0.8 gives 0.5, and a face width of 0.05
    // gives 0.25.
    rel_x.push_back((c.x - box[0]) / box[2]);
    rel_y.push_back((c.y - box[1]) / box[3]);
    rel_w.push_back(face.w / box[2]);
  }
  FaceFit fit;
  fit.total = track->size();
  // Read before the lists are moved away below. With no face inside, the three medians are 0 and
  // say nothing, so callers test inside against total first.
  fit.inside = rel_x.size();
  fit.rel_x = median(std::move(rel_x));
  fit.rel_y = median(std::move(rel_y));
  fit.rel_w = median(std::move(rel_w));
  return fit;
}

// The share of the box's area that moves, where moving is relative to the clip's own motion level.
// No answer, rather than 0, when the grid doesn't match its stated size or has no clear motion to
// compare with.
std::optional<double> game_motion_share(const vision::Vision& record, const Box& box) {
  const uint64_t cols = record.motion_cols;
  const uint64_t rows = record.motion_rows;
  if (cols == 0 || rows == 0 || record.motion_grid.size() != rows) return std::nullopt;
  std::vector<double> values;
  for (const auto& row : record.motion_grid) values.insert(values.end(), row.begin(), row.end());
  if (values.empty()) return std::nullopt;
  sort_numbers(values);
  // The 90th percentile serves as the clip's strong motion level, so a few extreme cells don't set
  // the scale. 8% of it is enough to count as moving.
  const double p90 = values[values.size() * 9 / 10];
  if (!(p90 > 0)) return std::nullopt;
  const double moving_above = 0.08 * p90;

  const auto overlap = [](double a0, double a1, double b0, double b1) {
    return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
  };
  double area = 0;
  double moving = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    const auto& row = record.motion_grid[r];
    // Values beyond the stated column count have no place in the frame; a shorter row contributes
    // the cells it has.
    const uint64_t count = std::min<uint64_t>(row.size(), cols);
    const double oy = overlap(double(r) / rows, double(r + 1) / rows, box[1], box[1] + box[3]);
    for (uint64_t i = 0; i < count; ++i) {
      const double ox = overlap(double(i) / cols, double(i + 1) / cols, box[0], box[0] + box[2]);
      // Cells cut by the box's edge count by the part inside. A full moving cell and half of a
      // still one give 1 / 1.5, about 0.67.
      const double cell = ox * oy;
      if (!(cell > 0)) continue;
      area += cell;
      if (row[i] > moving_above) moving += cell;
    }
  }
  if (!(area > 0)) return std::nullopt;
  return moving / area;
}

// True when the streamer is seen in at least 40% of the samples and more than half of those faces
// lie in the box. Of 100 samples with a track of 40, 21 faces inside are enough and 20 are not.
bool face_in_game_box(const std::vector<vision::Sample>& samples, const Box& box) {
  auto track = streamer_track(samples);
  if (!track) return false;
  size_t in = 0;
  for (const vision::Face& face : *track) {
    if (inside(centre_of(face), box)) ++in;
  }
  const double coverage = double(track->size()) / double(std::max<size_t>(1, samples.size()));
  return in * 2 > track->size() && coverage >= 0.4;
}

std::optional<std::string> game_box_skip_reason(const vision::Vision& record, const Box& box,
                                                const std::optional<config::LayoutRef>& reference,
                                                bool cam_in_use) {
  // A face that was already in the box when the reference was taken is expected there and is no
  // reason to drop it.
  const bool face_was_there = reference && reference->game_face == true;
  if (!cam_in_use && !face_was_there && face_in_game_box(record.samples, box)) {
    return "a webcam now sits inside the gameplay box";
  }
  if (reference && reference->game_motion) {
    const double was = *reference->game_motion;
    const auto now = game_motion_share(record, box);
    // Compared only when the box used to move clearly. A former share of 0.8 is rejected below
    // 0.44, and 0.3 or less is not judged at all.
    if (now && was > 0.3 && *now < 0.55 * was) {
      return "only " + whole(*now * 100) + "% of the gameplay box moves, was " + whole(was * 100) + "%";
    }
  }
  return std::nullopt;
}

// Measures the drawn boxes against a recording and returns the values in the form resolve_drawn
// later compares with. Fields stay unset where a box is absent, invalid or can't be measured.
config::LayoutRef check_drawn(const vision::Vision& record, const std::optional<Box>& cam_box,
                              const std::optional<Box>& game_box) {
  config::LayoutRef ref;
  if (cam_box && box_valid(*cam_box)) {
    auto fit = face_in_box(record.samples, *cam_box);
    // With less than half of the track in the box, the face measures would describe a minority of
    // the frames, so none are stored.
    if (fit && fit->inside * 2 >= fit->total) {
      ref.face_rel = std::array<double, 2>{fit->rel_x, fit->rel_y};
      ref.face_scale = fit->rel_w;
    }
  }
  if (game_box && box_valid(*game_box)) {
    ref.game_motion = game_motion_share(record, *game_box);
    ref.game_face = face_in_game_box(record.samples, *game_box);
  }
  return ref;
}

// Looks for a face that hardly moves, as one in a fixed webcam does. Unlike face_in_game_box it
// asks for no share of samples, so a webcam seen only part of the time is found too.
bool steady_face_in_box(const std::vector<vision::Sample>& samples, const Box& box) {
  auto track = streamer_track(samples);
  if (!track) return false;
  std::vector<Point> centres;
  std::vector<double> xs;
  std::vector<double> ys;
  for (const vision::Face& face : *track) {
    centres.push_back(centre_of(face));
    xs.push_back(centres.back().x);
    ys.push_back(centres.back().y);
  }
  const Point m{median(std::move(xs)), median(std::move(ys))};
  size_t near = 0;
  size_t in = 0;
  for (Point c : centres) {
    if (!(distance(c, m) <= 0.04)) continue;
    ++near;
    if (inside(c, box)) ++in;
  }
  // At least three faces lie near the median point, they are more than half of the track, and more
  // than half of them are in the box. Of 10 faces, 6 near with 4 inside pass: 10 < 12 and 6 < 8.
  return near > 2 && centres.size() < 2 * near && near < 2 * in;
}

// Decides which drawn boxes still fit this recording. The camera box goes first, because its
// failure takes the gameplay box with it and its success changes how that box is judged. The solo
// box is judged on its own, against its own reference.
DrawnBoxes resolve_drawn(const config::LayoutCfg& layout, const vision::Vision& record) {
  DrawnBoxes drawn;
  const bool cam_valid = layout.cam_box && box_valid(*layout.cam_box);
  const bool game_valid = layout.game_box && box_valid(*layout.game_box);

  bool examine_game = game_valid;
  if (cam_valid) {
    std::optional<std::string> reason;
    auto fit = face_in_box(record.samples, *layout.cam_box);
    if (!fit) {
      reason = "no streamer face found";
    } else {
      // face_in_box returns a fit only for three or more faces, so total is not zero here.
      const double share = double(fit->inside) / double(fit->total);
      const auto& ref = layout.frame_ref;
      if (share < 0.5) {
        reason = "face outside the cam box in " + whole((1 - share) * 100) + "% of frames";
      } else if (!ref || !ref->face_rel || !ref->face_scale) {
        // Without a reference there is nothing to compare with; only a face as wide as 80% of the
        // box is taken as a sign of another scene.
        if (fit->rel_w >= 0.8) reason = "face fills the cam box - a different scene";
      } else {
        // The face's width in the box now against then: 0.15 after 0.25 is 0.6, so the camera
        // counts as smaller. The floor of 1e-6 keeps a stored 0 from dividing.
        const double ratio = fit->rel_w / std::max(*ref->face_scale, 1e-6);
        const auto [ref_x, ref_y] = *ref->face_rel;
        if (ratio < 0.7) {
          reason = "cam is smaller than when the box was drawn";
        } else if (ratio > 1.45) {
          reason = "cam is bigger than when the box was drawn";
        } else if (distance({fit->rel_x, fit->rel_y}, {ref_x, ref_y}) > 0.22) {
          reason = "cam has moved since the box was drawn";
        }
      }
    }
    if (reason) {
      // The whole facecam drawing goes: its gameplay box was drawn for a
      // camera that is no longer where it was.
      drawn.note = "drawn frame skipped: " + *reason + " - layout changed, framed automatically";
      examine_game = false;
    } else {
      drawn.cam = layout.cam_box;
    }
  }

  if (examine_game) {
    auto reason = game_box_skip_reason(record, *layout.game_box, layout.frame_ref, drawn.cam.has_value());
    if (!reason) {
      drawn.game = layout.game_box;
      // With a camera box in use frame_split words the reason itself, so no note is needed.
      if (!drawn.cam) drawn.note = "gameplay from the box you drew";
    } else {
      drawn.note = "drawn gameplay box skipped: " + *reason;
    }
  }

  if (layout.solo_box && box_valid(*layout.solo_box)) {
    auto reason = game_box_skip_reason(record, *layout.solo_box, layout.solo_ref, false);
    const bool face_was_there = layout.solo_ref && layout.solo_ref->game_face == true;
    // game_box_skip_reason wants a face in 40% of the samples; this second look also catches a
    // still face seen less often.
    if (!reason && !face_was_there && steady_face_in_box(record.samples, *layout.solo_box)) {
      reason = "a webcam sits inside the gameplay box";
    }
    if (!reason) {
      drawn.solo = layout.solo_box;
      drawn.solo_note = "gameplay from the box you drew";
    } else {
      drawn.solo_note = "drawn gameplay box skipped: " + *reason;
    }
  } else if (!cam_valid) {
    // Without a valid solo box, the gameplay box serves here as well, but only if no valid camera
    // box was drawn with it.
    drawn.solo = drawn.game;
    drawn.solo_note = drawn.note;
  }
  return drawn;
}

// ---------------------------------------------------------------------------
// Layout decision

namespace {

// The crop of a drawn box; with an aspect, the box is first cut around its
// centre to that width / height ratio.
CropPath crop_from_box_cut(const Box& box, double width, double height, std::optional<double> aspect) {
  const auto [bx, by, bw, bh] = box;
  // Leaves at least 2 px to the right and below, the smallest size the crop may take.
  double x0 = clamp(bx * width, 0, width - 2);
  double y0 = clamp(by * height, 0, height - 2);
  double cw = std::min(width - x0, bw * width);
  double ch = std::min(height - y0, bh * height);
  if (aspect) {
    const double r = *aspect;
    // Trims the side that is too long, half from each end. A 400x200 box at ratio 1.5 becomes 300
    // wide and starts 50 px further right.
    if (cw / ch > r) {
      x0 += (cw - r * ch) / 2;
      cw = r * ch;
    } else {
      y0 += (ch - cw / r) / 2;
      ch = cw / r;
    }
  }
  // Rounding down to even could reach 0 for a tiny box, hence the floor of 2.
  cw = std::max(even(cw), 2.0);
  ch = std::max(even(ch), 2.0);
  CropPath crop;
  crop.w = to_pixels(cw);
  crop.h = to_pixels(ch);
  // Rounding may push the corner half a pixel too far; the limit keeps corner plus size within the
  // frame.
  crop.x = to_pixels(std::max(std::min(std::round(x0), width - cw), 0.0));
  crop.y = to_pixels(std::max(std::min(std::round(y0), height - ch), 0.0));
  return crop;
}

// What every layout of one decision works from.
struct Scene {
  // Keeps references, so the config and the record must outlive the scene.
  Scene(const config::Config& config, const vision::Vision& record) : config(config), record(record) {}
  const config::Config& config;
  const vision::Vision& record;
  // Source size in pixels, then output size in pixels, then the output's width over height, all
  // filled in by decide_layout.
  double W = 0;
  double H = 0;
  double ow = 0;
  double oh = 0;
  double a = 0;
  DrawnBoxes drawn;
  // faces, tops and heights run in step: one entry each per sample in which a face was chosen.
  std::vector<FaceRecord> faces;
  std::vector<double> tops;
  std::vector<double> heights;
  double share = 0;
  double median_width = 0;
  LayoutKind scene = LayoutKind::GameOnly;

  std::vector<TrackPoint> face_points() const {
    std::vector<TrackPoint> points;
    for (const FaceRecord& f : faces) points.push_back({f.t, f.cx});
    return points;
  }
  double median_of(double FaceRecord::*field) const {
    std::vector<double> values;
    for (const FaceRecord& f : faces) values.push_back(f.*field);
    return median(std::move(values));
  }
};

// The webcam frame found around the streamer's face (the record's camera
// box), when it is a valid box that holds the median face centre.
std::optional<Box> webcam_around_face(const Scene& s) {
  // Without a chosen face there is no median centre to test the frame against.
  if (!s.record.cam_box || s.faces.empty()) return std::nullopt;
  const vision::Face& c = *s.record.cam_box;
  const Box frame{c.x, c.y, c.w, c.h};
  if (!box_valid(frame)) return std::nullopt;
  const double cx = s.median_of(&FaceRecord::cx);
  const double cy = s.median_of(&FaceRecord::cy);
  if (cx < c.x || cx > c.x + c.w || cy < c.y || cy > c.y + c.h) return std::nullopt;
  return frame;
}

// The gameplay crop of the output's aspect placed on one horizontal point.
CropPath crop_at(const Scene& s, double x) {
  // A single point passes through the smoothing unchanged, so this is a still crop around x. For a
  // 1920x1080 source and a 9:16 output the size is 607.5x1080, made even as 606x1080.
  return crop_path(s.W, s.H, std::min(s.a * s.H, s.W), std::min(s.W / s.a, s.H), {TrackPoint{0, x}}, false);
}

// Steps shared by the split layouts: the range the gameplay crop's left edge
// may take beside the overlay strip, and the push away from a face.
std::pair<double, double> allowed_range(const OverlayStrip& strip, double W, double gw) {
  // Prefers the side right of the strip, then the left one. If neither holds the crop, it is
  // pinned to the frame edge on the roomier side. With a strip of 0 to 400 in 1920 px and a 606 px
  // crop, the range is 400 to 1314.
  const double room_right = W - strip.right;
  double lo = 0;
  double hi = 0;
  if (room_right >= gw) {
    lo = strip.right;
    hi = W - gw;
  } else if (strip.left >= gw) {
    lo = 0;
    hi = strip.left - gw;
  } else if (strip.left <= room_right) {
    lo = hi = W - gw;
  }
  lo = std::max(std::min(lo, W - gw), 0.0);
  hi = std::max(hi, 0.0);
  return {lo, hi};
}

// Only horizontal overlap is tested. One overlapping face is enough to move the crop to the frame
// edge opposite the strip's centre.
double push_off_faces(const Scene& s, const OverlayStrip& strip, double x, double gw) {
  for (const FaceRecord& f : s.faces) {
    if (x / s.W < f.cx + f.w / 2 && f.cx - f.w / 2 < (x + gw) / s.W) {
      return strip.centre < 0.5 ? std::round(s.W - gw) : 0.0;
    }
  }
  return x;
}

// Frames a camera that fills the picture, either full-bleed with captions in the empty space
// around the subject, or as a block on a background with captions in the band below. Works from
// medians, so single odd detections don't shift the layout.
LayoutDecision frame_face_fill(const Scene& s) {
  const auto& layout = s.config.layout;
  const auto& style = s.config.style;
  const double font = s.config.captions.font_size;
  const double median_cy = s.median_of(&FaceRecord::cy);
  const double median_top = median(s.tops);
  const double median_height = median(s.heights);

  const double cw0 = std::min(s.a * s.H, s.W);
  const double scale = s.ow / cw0;
  // Output pixels free over the head, allowing 35% of the face height above the detected face. At
  // 1080 source rows scaled to 1920, a top of 0.3 and a height of 0.3 leave 0.195 * 1920 = 374 px.
  const double above = std::max(median_top - 0.35 * median_height, 0.0) * s.H * scale;
  // The body is taken to reach 2.2 face heights below the face's centre; what is left under it is
  // free for captions.
  const double bottom = (median_cy + 2.2 * median_height) * s.H * scale;
  const double below = s.oh - std::min(bottom, s.oh);
  const bool room = 2.4 * font <= below || 2.4 * font <= above;
  // The two named styles force the choice; any other value goes full-bleed only if captions of 2.4
  // font sizes fit above or below.
  const bool full_bleed = style.face_fill == "full_bleed" || (style.face_fill != "band" && room);

  LayoutDecision d;
  d.layout = LayoutKind::FaceFill;
  d.scene = s.scene;
  d.cam_panel = "none";
  d.cam_height = 0;
  d.game_height = to_pixels(s.oh);
  d.drawn_used = false;
  if (full_bleed) {
    bool captions_above = below <= above;
    if (style.caption_position == "top") captions_above = true;
    if (style.caption_position == "bottom") captions_above = false;
    const double space = captions_above ? above : below;
    d.reason = "face fills " + whole(s.median_width * 100) + "% of frame width in " + whole(s.share * 100) +
               "% of frames - full-screen camera, kept full-bleed";
    d.caption_reason = whole(space) + "px of empty space " + (captions_above ? "above" : "below") +
                       " the subject - captions placed there, no band needed" +
                       (style.face_fill == "auto" ? "" : " (your saved style)");
    d.background = "none";
    d.crop = crop_path(s.W, s.H, cw0, std::min(s.W / s.a, s.H), s.face_points(), true);
    d.block_height = to_pixels(s.oh);
    d.block_y = 0;
    d.caption_align = captions_above ? 8 : 2;
    // Centres a text line of 1.4 font sizes in the free space, within limits. With 374 px and a
    // font of 72 that is (374 - 100.8) / 2, about 137.
    d.caption_margin = round_pixels(clamp((space - 1.4 * font) / 2, 40, 0.35 * s.oh));
    return d;
  }

  const double wanted = s.median_width * s.W * layout.subject_width_factor * layout.subject_padding;
  double cw = std::min(std::max(wanted, cw0), s.W);
  // The block's height once the full source height is scaled to the output width: a crop 960 px
  // wide of 1080 rows gives 1215 at 1080 output pixels.
  double block = s.H * s.ow / cw;
  const double lo = layout.min_block_fraction * s.oh;
  const double hi = layout.max_block_fraction * s.oh;
  if (block < lo || block > hi) {
    block = clamp(block, lo, hi);
    cw = std::min(std::max(cw0, s.H * s.ow / block), s.W);
    // The crop width may have been limited in the step before, so the height is taken again from
    // the width that was possible; otherwise the picture would be distorted.
    block = s.H * s.ow / cw;
  }
  // Clearing the lowest bit makes the height even: 1215 becomes 1214.
  const uint32_t block_height = round_pixels(block) & ~1u;
  // Puts the median face centre at face_anchor of the output height, as far as the block stays
  // inside. With an anchor of 0.4, a centre of 0.45 and the numbers above, 768 - 546.75 rounds to
  // 221.
  const uint32_t block_y = round_pixels(clamp(layout.face_anchor * s.oh - (s.ow / cw) * median_cy * s.H, 0,
                                              std::max(s.oh - block_height, 0.0)));
  d.reason = "face fills " + whole(s.median_width * 100) + "% of the frame width in " + whole(s.share * 100) +
             "% of frames - full-screen camera; cropping " + whole(cw) + "px wide for torso and caption room";
  d.caption_reason = "subject fills the frame - captions sit in the background band";
  d.crop = crop_path(s.W, s.H, cw, s.H, s.face_points(), true);
  d.background = block_height >= s.oh && block_y == 0 ? "none" : layout.background;
  d.block_height = block_height;
  d.block_y = block_y;
  d.caption_align = 2;
  // Centres the caption line in the band left below the block: (1920 - 1214 - 221 - 100.8) / 2 is
  // about 192.
  d.caption_margin =
      round_pixels(clamp((s.oh - block_height - block_y - 1.4 * font) / 2, 40, 0.3 * s.oh));
  return d;
}

// Stacks a camera band over a gameplay panel, or keeps the gameplay alone if the style asks for
// it. The camera crop is settled first, because the gameplay's focus ignores motion inside it and
// its crop must stay clear of it.
LayoutDecision frame_split(const Scene& s) {
  const auto& layout = s.config.layout;
  const auto& split_style = s.config.style.cam_game_split;
  const std::string panel =
      split_style == "stretch" || split_style == "fill_game" || split_style == "fill_dark" || split_style == "game_only"
          ? split_style
          : layout.cam_panel;
  const OverlayStrip strip = overlay_strip(layout.overlay_exclusion, s.faces, s.median_width, s.drawn.cam, s.W);

  if (panel == "game_only") {
    // The strip is excluded over the full height, so movement in the webcam's columns doesn't
    // attract the crop.
    const Box strip_box{strip.left / s.W, 0, (strip.right - strip.left) / s.W, 1};
    const double mx = motion_centre(s.record, strip_box).x;
    CropPath crop = crop_at(s, mx);
    const double gw = crop.w;
    const auto [lo, hi] = allowed_range(strip, s.W, gw);
    // The push comes after the range, since a range pinned to the frame's edge can still leave a
    // face in the crop.
    const double x = push_off_faces(s, strip, std::round(clamp(crop.x, lo, hi)), gw);
    crop.x = to_pixels(x);
    const bool cam_dropped = s.config.layout.cam_box && box_valid(*s.config.layout.cam_box) && !s.drawn.cam;
    std::string reason = "facecam clip - gameplay only (your choice)";
    if (cam_dropped) reason = with_note(reason, s.drawn.note);
    return game_only_decision(s.config, reason, crop, s.drawn.cam.has_value(), s.scene);
  }

  LayoutDecision d;
  const uint32_t cam_height = round_pixels(layout.split_cam_fraction * s.oh) & ~1u;
  // Taken from the rounded camera height, so the two panels add up to the output height exactly.
  const double game_height = s.oh - cam_height;
  const double r = panel == "stretch" ? s.ow / cam_height : layout.cam_portrait_aspect;

  CropPath cam;
  std::optional<double> aspect;
  // A camera height of 0 makes the ratio infinite, which must not be used for cutting.
  if (panel == "stretch" && std::isfinite(r) && r > 0) aspect = r;
  if (s.drawn.cam && cam_height > 0) {
    cam = crop_from_box_cut(*s.drawn.cam, s.W, s.H, aspect);
  } else if (const auto frame = webcam_around_face(s)) {
    // The webcam's own frame holds the face: the camera is that picture and
    // nothing of the game around it (cut to the band's shape when stretched).
    cam = crop_from_box_cut(*frame, s.W, s.H, aspect);
  } else {
    double cw = std::min(layout.cam_face_factor * s.median_width * s.W, s.W);
    double ch = cw / r;
    if (ch > s.H) {
      ch = s.H;
      cw = r * s.H;
    }
    cw = even(cw);
    ch = even(ch);
    cam.w = to_pixels(cw);
    cam.h = to_pixels(ch);
    // Centres the face across the crop and, in the line for y, puts it 40% of the way down, both
    // limited to the frame.
    cam.x = round_pixels(clamp(s.median_of(&FaceRecord::cx) * s.W - 0.5 * cw, 0, s.W - cw));
    cam.y = round_pixels(clamp(s.median_of(&FaceRecord::cy) * s.H - 0.4 * ch, 0, s.H - ch));
  }

  const Box cam_area{cam.x / s.W, cam.y / s.H, cam.w / s.W, cam.h / s.H};
  const double mx = motion_centre(s.record, cam_area).x;
  // Moves from the middle towards the motion by the bias: a motion centre of 0.8 with a bias of
  // 0.6 gives 0.68.
  double fx = 0.5 + layout.game_motion_bias * (mx - 0.5);
  if (layout.game_focus == "motion") fx = mx;
  if (layout.game_focus == "center") fx = 0.5;
  const double fy = 0.5;

  CropPath game;
  if (s.drawn.game) {
    game = crop_from_box_cut(*s.drawn.game, s.W, s.H, std::nullopt);
  } else {
    const double r3 = s.ow / game_height;
    // The largest even crop of the panel's shape. A 1080x1152 panel has ratio 0.9375, so 1080
    // source rows allow 1012 px of width.
    double gw = even(std::min(r3 * s.H, s.W));
    double gh = even(std::min(s.W / r3, s.H));
    const auto [lo, hi] = allowed_range(strip, s.W, gw);
    double x = std::round(clamp(fx * s.W - gw / 2, lo, hi));
    double y = std::round(clamp(fy * s.H - gh / 2, 0, std::max(s.H - gh, 0.0)));
    x = push_off_faces(s, strip, x, gw);
    // The gameplay must not show the webcam a second time: a crop over the
    // camera crop moves beside it, into the side with more room. When a
    // wide panel (a large camera band) leaves less than the full-height
    // crop there, the crop shrinks at the panel's shape, a few pixels clear
    // so that rounding never brings the two together.
    const double cam_left = cam.x;
    const double cam_right = static_cast<double>(cam.x) + cam.w;
    if (x < cam_right && cam_left < x + gw) {
      const bool right = s.W - cam_right >= cam_left;
      const double room = right ? s.W - cam_right : cam_left;
      if (gw > room) {
        // With 900 px of room the width becomes 896 and the height 954, which keeps the panel's
        // shape to within the even rounding.
        gw = even(std::max(room - 4, 2.0));
        gh = even(std::min(gw / r3, s.H));
        // The height has changed, so the vertical position is computed again around the same
        // focus.
        y = std::round(clamp(fy * s.H - gh / 2, 0, std::max(s.H - gh, 0.0)));
        x = right ? s.W - gw : 0;
      } else {
        x = right ? clamp(x, cam_right, s.W - gw) : clamp(x, 0, cam_left - gw);
      }
    }
    game.w = to_pixels(gw);
    game.h = to_pixels(gh);
    game.x = to_pixels(x);
    game.y = to_pixels(y);
  }

  d.reason = s.drawn.cam ? "camera and gameplay from the frame you drew"
                         : "small face (" + whole(s.median_width * 100) + "% of frame width) present in " +
                               whole(s.share * 100) + "% of frames - webcam overlay";
  d.reason = with_note(d.reason, s.drawn.note);
  d.cam_panel = panel;
  d.background = "none";
  d.caption_reason = "split layout - captions in the lower third";
  d.cam_crop = cam;
  d.game_crop = game;
  d.cam_height = cam_height;
  d.game_height = to_pixels(game_height);
  d.block_height = to_pixels(s.oh);
  d.block_y = 0;
  d.caption_align = 2;
  d.caption_margin = s.config.captions.margin_v;
  d.drawn_used = s.drawn.cam || s.drawn.game;
  d.layout = LayoutKind::CamGameSplit;
  d.scene = s.scene;
  return d;
}

// Runs after the layout and overwrites its caption placement. Top and bottom leave a face-fill
// layout as it is, while middle applies to every layout that gets here.
void apply_caption_position(const Scene& s, LayoutDecision& d) {
  const std::string& c = s.config.style.caption_position;
  bool changed = false;
  if (c == "middle") {
    d.caption_align = 5;
    d.caption_margin = 0;
    changed = true;
  } else if (d.layout != LayoutKind::FaceFill && c == "top") {
    d.caption_align = 8;
    // Starts below the camera band, so top means the top of the gameplay: 76 + 768 = 844 px at a
    // height of 1920 with a 768 px band. Without a band the camera height is 0.
    d.caption_margin = to_pixels(std::floor(0.04 * s.oh) + d.cam_height);
    changed = true;
  } else if (d.layout != LayoutKind::FaceFill && c == "bottom") {
    d.caption_align = 2;
    d.caption_margin = s.config.captions.margin_v;
    changed = true;
  }
  if (changed) d.caption_reason = "captions at the " + c + " (your choice)";
}

// One bad number rejects the whole record, so the comparisons and medians over faces in
// decide_layout meet no NaN. The motion grid and the camera box are checked where they are used.
bool faces_finite(const vision::Vision& record) {
  for (const vision::Sample& sample : record.samples) {
    if (!std::isfinite(sample.t)) return false;
    for (const vision::Face& f : sample.faces) {
      if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.w) || !std::isfinite(f.h)) return false;
    }
  }
  return true;
}

// The inputs the layouts can work with; outside them the decision answers
// the centred fallback instead of dividing by nothing.
bool within_limits(const config::Config& config, double W, double H, const vision::Vision& record) {
  const auto& layout = config.layout;
  // From a height of 134 up, 0.3 of it is at least 40.2, so the caption limits in frame_face_fill
  // stay in order. A NaN among the layout fractions fails its comparison and is refused as well.
  return W >= 2 && H >= 2 && config.render.width >= 2 && config.render.height >= 134 &&
         layout.min_block_fraction <= layout.max_block_fraction && layout.split_cam_fraction >= 0 &&
         layout.split_cam_fraction <= 1 && faces_finite(record);
}

LayoutDecision center_fallback(const config::Config& config) {
  LayoutDecision d;
  d.reason = "clip or output size outside what can be framed - centred";
  d.caption_reason = "captions in the lower third";
  d.game_height = config.render.height;
  d.block_height = config.render.height;
  d.caption_align = 2;
  d.caption_margin = config.captions.margin_v;
  d.layout = LayoutKind::CenterFallback;
  d.scene = LayoutKind::CenterFallback;
  return d;
}

}  // namespace

CropPath crop_from_box(const Box& box, double width, double height) {
  return crop_from_box_cut(box, width, height, std::nullopt);
}

// layout states how the clip is framed, scene what was recognised in it; the two differ when
// gameplay-only framing is the user's choice.
LayoutDecision game_only_decision(const config::Config& config, std::string reason, std::optional<CropPath> crop,
                                  bool drawn_used, LayoutKind scene) {
  LayoutDecision d;
  d.reason = std::move(reason);
  d.cam_panel = "none";
  d.background = "none";
  d.caption_reason = "gameplay - captions in the lower third";
  d.crop = std::move(crop);
  d.cam_height = 0;
  d.game_height = config.render.height;
  d.block_height = config.render.height;
  d.block_y = 0;
  d.caption_align = 2;
  d.caption_margin = config.captions.margin_v;
  d.drawn_used = drawn_used;
  d.layout = LayoutKind::GameOnly;
  d.scene = scene;
  return d;
}

// The limits are checked before anything is divided, and the fallback returns at once, without the
// caption style. The drawn boxes are resolved before the scene is chosen, because an accepted
// camera box settles it.
LayoutDecision decide_layout(const config::Config& config, const probe::MediaInfo& media,
                             const vision::Vision& record) {
  const double W = media.width;
  const double H = media.height;
  if (!within_limits(config, W, H, record)) return center_fallback(config);

  Scene s(config, record);
  s.W = W;
  s.H = H;
  s.ow = config.render.width;
  s.oh = config.render.height;
  s.a = s.ow / s.oh;
  s.drawn = resolve_drawn(config.layout, record);

  const auto dominant = dominant_face_cell(record.samples);
  for (const vision::Sample& sample : record.samples) {
    const vision::Face* chosen = nullptr;
    if (dominant) {
      auto nearest = nearest_face(sample, *dominant);
      if (!nearest || nearest->second > kTrackRadius) continue;
      chosen = nearest->first;
    } else {
      for (const vision::Face& face : sample.faces) {
        // Without a dominant point the largest face by area is taken; on a tie, the later one.
        if (!chosen || face.w * face.h >= chosen->w * chosen->h) chosen = &face;
      }
      if (!chosen) continue;
    }
    const Point c = centre_of(*chosen);
    s.faces.push_back({sample.t, c.x, c.y, chosen->w});
    s.tops.push_back(chosen->y);
    s.heights.push_back(chosen->h);
  }
  s.share = record.samples.empty() ? 0 : double(s.faces.size()) / double(record.samples.size());
  s.median_width = s.median_of(&FaceRecord::w);

  // The order matters: a drawn camera means a split whatever the faces say. Then faces in under
  // 25% of the samples mean gameplay, a median width of 0.1 or more a full-screen camera, and the
  // rest a webcam overlay.
  if (s.drawn.cam) {
    s.scene = LayoutKind::CamGameSplit;
  } else if (s.share < 0.25) {
    s.scene = LayoutKind::GameOnly;
  } else if (s.median_width >= 0.1) {
    s.scene = LayoutKind::FaceFill;
  } else {
    s.scene = LayoutKind::CamGameSplit;
  }

  LayoutDecision d;
  // Tested ahead of the scene, which is still passed on in the result.
  if (config.style.game_only == "always") {
    const std::optional<Box> box = s.drawn.solo ? s.drawn.solo : s.drawn.game;
    const std::optional<CropPath> crop =
        box ? crop_from_box(*box, W, H) : crop_at(s, motion_centre(record, std::nullopt).x);
    const auto& note = s.drawn.solo_note ? s.drawn.solo_note : s.drawn.note;
    d = game_only_decision(config, with_note("gameplay only (your choice)", note), crop, box.has_value(), s.scene);
  } else if (s.scene == LayoutKind::GameOnly) {
    const std::optional<CropPath> crop = s.drawn.solo ? crop_from_box(*s.drawn.solo, W, H)
                                                      : crop_at(s, motion_centre(record, std::nullopt).x);
    const std::string reason = "faces in only " + whole(s.share * 100) + "% of frames - framing on the action instead";
    d = game_only_decision(config, with_note(reason, s.drawn.solo_note), crop, s.drawn.solo.has_value(), s.scene);
  } else if (s.scene == LayoutKind::FaceFill) {
    d = frame_face_fill(s);
  } else {
    d = frame_split(s);
  }
  apply_caption_position(s, d);
  return d;
}

std::optional<Box> streamer_face(const std::vector<vision::Sample>& samples) {
  const auto dominant = dominant_face_cell(samples);
  if (!dominant) return std::nullopt;
  const std::vector<vision::Face> track = face_track(samples, *dominant);
  // Possible although a cell was found: faces centred beyond the frame's border are counted in the
  // edge cells but may lie outside the radius.
  if (track.empty()) return std::nullopt;
  std::vector<double> cx, cy, w, h;
  for (const vision::Face& face : track) {
    cx.push_back(face.x + face.w / 2);
    cy.push_back(face.y + face.h / 2);
    w.push_back(face.w);
    h.push_back(face.h);
  }
  const double width = median(std::move(w));
  const double height = median(std::move(h));
  // Each value is its own median, so the box need not match one detected face. Centres are used
  // and turned back into a corner: 0.8 with width 0.1 gives x 0.75.
  return Box{median(std::move(cx)) - width / 2, median(std::move(cy)) - height / 2, width, height};
}

}  // namespace reframe
