#include "engine/reframe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "engine/probe.hpp"

namespace {

using reframe::Box;
using reframe::CropPath;
using reframe::LayoutKind;
using vision::Face;
using vision::Sample;
using vision::Vision;

// A face given by its centre and size.
Face face_at(double cx, double cy, double w, double h = 0.1) { return Face{cx - w / 2, cy - h / 2, w, h, 0.9}; }

Sample sample(double t, std::vector<Face> faces) { return Sample{t, std::move(faces), 0, 0.5, 0.5}; }

// `count` samples half a second apart, each holding the same faces.
std::vector<Sample> repeated(size_t count, const std::vector<Face>& faces, double start = 0) {
  std::vector<Sample> samples;
  for (size_t i = 0; i < count; ++i) samples.push_back(sample(start + 0.5 * double(i), faces));
  return samples;
}

void append(std::vector<Sample>& to, const std::vector<Sample>& more) {
  for (const auto& s : more) to.push_back(s);
  for (size_t i = 0; i < to.size(); ++i) to[i].t = 0.5 * double(i);
}

Vision record_of(std::vector<Sample> samples) {
  Vision record;
  record.samples = std::move(samples);
  return record;
}

// A one-row motion grid of `cols` cells with motion only in cell `hot`.
void one_hot_grid(Vision& record, uint64_t cols, uint64_t hot) {
  record.motion_grid = {std::vector<double>(cols, 0.0)};
  record.motion_grid[0][hot] = 1;
  record.motion_cols = cols;
  record.motion_rows = 1;
}

probe::MediaInfo media(uint32_t width, uint32_t height) {
  probe::MediaInfo info;
  info.width = width;
  info.height = height;
  return info;
}

const probe::MediaInfo kHd = media(1920, 1080);

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// ---------------------------------------------------------------------------
// Face track and crop path

TEST(DominantFaceCell, FullestCellWithAtLeastThree) {
  EXPECT_FALSE(reframe::dominant_face_cell({}).has_value());
  EXPECT_FALSE(reframe::dominant_face_cell(repeated(3, {})).has_value());

  // Three centres in column 12, row 7; two in every other occupied cell.
  auto samples = repeated(3, {face_at(0.51, 0.52, 0.01)});
  append(samples, repeated(2, {face_at(0.1, 0.1, 0.01), face_at(0.9, 0.9, 0.01)}));
  auto point = reframe::dominant_face_cell(samples);
  ASSERT_TRUE(point.has_value());
  EXPECT_DOUBLE_EQ(point->x, 12.5 / 24);
  EXPECT_DOUBLE_EQ(point->y, 7.5 / 14);

  EXPECT_FALSE(reframe::dominant_face_cell(repeated(2, {face_at(0.51, 0.52, 0.01)})).has_value());
}

TEST(DominantFaceCell, TiesGoToTheLaterCellAndEdgesClampIntoTheGrid) {
  // Equal counts in row 0 (column 0) and row 13 (column 23): the later wins.
  auto tie = repeated(3, {Face{-0.1, -0.1, 0, 0, 1}, Face{1.0, 1.0, 0, 0, 1}});
  auto point = reframe::dominant_face_cell(tie);
  ASSERT_TRUE(point.has_value());
  EXPECT_DOUBLE_EQ(point->x, 23.5 / 24);
  EXPECT_DOUBLE_EQ(point->y, 13.5 / 14);

  // A centre at x = -0.1 counts in column 0.
  auto left = reframe::dominant_face_cell(repeated(3, {Face{-0.1, 0.5, 0, 0, 1}}));
  ASSERT_TRUE(left.has_value());
  EXPECT_DOUBLE_EQ(left->x, 0.5 / 24);
}

TEST(FaceTrack, NearestFaceWithinReachFirstOnTies) {
  const reframe::Point p{0.25, 0.5};
  const std::vector<Sample> samples = {
      sample(0, {Face{0.30, 0.5, 0, 0, 1}, Face{0.27, 0.5, 0, 0, 2}}),  // nearer one kept
      sample(1, {Face{0.35, 0.5, 0, 0, 1}, Face{0.15, 0.5, 0, 0, 2}}),  // same distance: first
      sample(2, {Face{0.43, 0.5, 0, 0, 1}}),                          // exactly 0.18 away
      sample(3, {Face{0.4301, 0.5, 0, 0, 1}}),                        // just beyond
      sample(4, {}),
  };
  auto track = reframe::face_track(samples, p);
  ASSERT_EQ(track.size(), 3u);
  EXPECT_EQ(track[0].x, 0.27);
  EXPECT_EQ(track[1].x, 0.35);
  EXPECT_EQ(track[2].x, 0.43);
}

TEST(Median, UpperMiddleAndEmpty) {
  EXPECT_EQ(reframe::median({3, 1, 2, 4}), 3);
  EXPECT_EQ(reframe::median({5, 1, 3}), 3);
  EXPECT_EQ(reframe::median({}), 0);
}

std::vector<reframe::TrackPoint> points_at(std::initializer_list<double> xs) {
  std::vector<reframe::TrackPoint> points;
  double t = 0;
  for (double x : xs) {
    points.push_back({t, x});
    t += 0.5;
  }
  return points;
}

TEST(CropPath, SizesAreEvenAndStaticCropsStayInTheFrame) {
  struct Case {
    const char* name;
    double crop_w;
    std::vector<reframe::TrackPoint> points;
    CropPath expected;
  };
  const Case cases[] = {
      {"no points: centred, 607.5 made 606", 607.5, {}, {std::nullopt, 606, 1080, 657, 0, false}},
      {"608 stays", 608, points_at({0.5}), {std::nullopt, 608, 1080, 656, 0, false}},
      {"face at the left border", 608, points_at({0.0, 0.0, 0.0}), {std::nullopt, 608, 1080, 0, 0, false}},
      {"face at the right border", 608, points_at({1.0, 1.0}), {std::nullopt, 608, 1080, 1312, 0, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reframe::crop_path(1920, 1080, c.crop_w, 1080, c.points, true), c.expected) << c.name;
  }
  // Vertically centred: (1080 - 406) / 2 = 337.
  EXPECT_EQ(reframe::crop_path(1920, 1080, 300, 407, {}, true).y, 337u);
}

TEST(CropPath, MovesOnlyBeyondSixPercentOfTheFrameWidth) {
  // Edges run 0 … (1600 - crop width); long plateaus make the smoothed span
  // reach the full range: 96 = 0.06 × 1600 exactly, then 98.
  std::vector<reframe::TrackPoint> points;
  for (int i = 0; i < 400; ++i) points.push_back({0.5 * i, i < 200 ? 0.0 : 1.0});
  auto at_limit = reframe::crop_path(1600, 900, 1504, 900, points, true);
  EXPECT_FALSE(at_limit.moving);
  EXPECT_FALSE(at_limit.expression.has_value());

  auto beyond = reframe::crop_path(1600, 900, 1502, 900, points, true);
  EXPECT_TRUE(beyond.moving);
  ASSERT_TRUE(beyond.expression.has_value());
  EXPECT_GT(beyond.x, 0u);  // the median of the smoothed edges, inside the range
  EXPECT_LT(beyond.x, 98u);

  auto held = reframe::crop_path(1600, 900, 1502, 900, points, false);
  EXPECT_FALSE(held.moving);
  EXPECT_FALSE(held.expression.has_value());
}

TEST(CropPath, LongTracksKeepAtMostSixtyOneKeyframes) {
  std::vector<reframe::TrackPoint> points;
  for (int i = 0; i < 120; ++i) points.push_back({0.5 * i, 0.1 + 0.8 * i / 119.0});
  auto crop = reframe::crop_path(1920, 1080, 606, 1080, points, true);
  ASSERT_TRUE(crop.expression.has_value());
  // 61 keyframes: indices 0, 2, …, 118 and the last point 119 → 60 segments.
  EXPECT_EQ(count_of(*crop.expression, "if(lt(t,"), 60u);
  EXPECT_EQ(count_of(*crop.expression, "if(lt(t,1.000),"), 1u);    // keyframe at index 2
  EXPECT_EQ(count_of(*crop.expression, "if(lt(t,59.500),"), 1u);   // the added last point
  EXPECT_EQ(count_of(*crop.expression, "if(lt(t,59.000),"), 1u);   // index 118

  std::vector<reframe::TrackPoint> many;
  for (int i = 0; i < 1000; ++i) many.push_back({0.1 * i, i % 2 ? 0.1 : 0.9});
  auto long_crop = reframe::crop_path(1920, 1080, 200, 1080, many, true);
  ASSERT_TRUE(long_crop.expression.has_value());
  EXPECT_LE(count_of(*long_crop.expression, "if(lt(t,"), 60u);
}

TEST(CropPath, ExpressionIsPiecewiseLinearInTime) {
  // 20 points half a second apart, each a keyframe: 19 nested segments.
  std::vector<reframe::TrackPoint> points;
  for (int i = 0; i < 20; ++i) points.push_back({0.5 * i, i < 10 ? 0.0 : 1.0});
  auto crop = reframe::crop_path(1920, 1080, 200, 1080, points, true);
  ASSERT_TRUE(crop.expression.has_value());
  const std::string& e = *crop.expression;
  const std::regex head(
      R"(^if\(lt\(t,0\.500\),\((\d+)\+\((\d+)-\1\)\*\(t-0\.000\)/0\.500\),)"
      R"(if\(lt\(t,1\.000\),\(\2\+\((\d+)-\2\)\*\(t-0\.500\)/0\.500\),if\(lt\(t,1\.500\),)");
  EXPECT_TRUE(std::regex_search(e, head)) << e;
  EXPECT_EQ(count_of(e, "if(lt(t,"), 19u);
  // After the last keyframe the crop rests at the last edge.
  const std::regex tail(R"(\*\(t-9\.000\)/0\.500\),(\d+)\){19}$)");
  EXPECT_TRUE(std::regex_search(e, tail)) << e;
  EXPECT_TRUE(crop.moving);

  // Two keyframes at one time: the segment divides by 0.001, not by 0.
  std::vector<reframe::TrackPoint> same_time;
  for (int i = 0; i < 20; ++i) same_time.push_back({3, i < 10 ? 0.0 : 1.0});
  auto same = reframe::crop_path(1920, 1080, 200, 1080, same_time, true);
  ASSERT_TRUE(same.expression.has_value());
  EXPECT_NE(same.expression->find(")/0.001)"), std::string::npos) << *same.expression;
}

// ---------------------------------------------------------------------------
// Gameplay focus

TEST(OverlayStrip, TableOfStrips) {
  std::vector<reframe::FaceRecord> spread;
  for (int i = 0; i <= 20; ++i) spread.push_back({0, 0.15 + 0.01 * i, 0.5, 0.1});  // left edges 0.10 … 0.30

  struct Case {
    const char* name;
    std::vector<reframe::FaceRecord> records;
    double min_width;
    std::optional<Box> cam;
    double left, right, centre;
  };
  const Case cases[] = {
      {"single face", {{0, 0.8, 0.5, 0.1}}, 0.1, std::nullopt, 1228.8, 1843.2, 0.8},
      {"at the right border", {{0, 0.95, 0.5, 0.1}}, 0.1, std::nullopt, 1516.8, 1920, 0.95},
      {"cam box wins over faces", {{0, 0.2, 0.5, 0.1}}, 0.1, Box{0.7, 0.1, 0.3, 0.3}, 1324.8, 1920, 0.2},
      {"no faces, no cam box", {}, 0.1, std::nullopt, 0.5 * 1920 - 0.32 * 1920, 0.5 * 1920 + 0.32 * 1920, 0.5},
      // lo = left edge at index round(20 × 0.05) = 1 (0.11); hi = right edge at index 19 (0.39).
      {"percentiles", spread, 0.1, std::nullopt, 0, (0.25 + 3.2 * 0.28 / 2) * 1920, 0.25},
  };
  for (const auto& c : cases) {
    auto strip = reframe::overlay_strip(3.2, c.records, c.min_width, c.cam, 1920);
    EXPECT_NEAR(strip.left, std::max(0.0, c.left), 1e-6) << c.name;
    EXPECT_NEAR(strip.right, c.right, 1e-6) << c.name;
    EXPECT_NEAR(strip.centre, c.centre, 1e-9) << c.name;
  }
}

TEST(MotionCentre, WeightedAndExcluded) {
  Vision record;
  EXPECT_DOUBLE_EQ(reframe::motion_centre(record, std::nullopt).x, 0.5);  // no grid

  record.motion_grid = {{0, 0, 0, 0}, {0, 0, 0, 0}};
  record.motion_cols = 4;
  record.motion_rows = 2;
  auto still = reframe::motion_centre(record, std::nullopt);
  EXPECT_DOUBLE_EQ(still.x, 0.5);
  EXPECT_DOUBLE_EQ(still.y, 0.5);

  record.motion_grid = {{1, 0, 0, 3}, {0, 0, 0, 0}};
  auto weighted = reframe::motion_centre(record, std::nullopt);
  EXPECT_DOUBLE_EQ(weighted.x, (0.125 + 3 * 0.875) / 4);
  EXPECT_DOUBLE_EQ(weighted.y, 0.25);
  // Leaving out the right half keeps the cell on the left.
  EXPECT_DOUBLE_EQ(reframe::motion_centre(record, Box{0.5, 0, 0.5, 1}).x, 0.125);
  // Every moving cell excluded: the centre of the whole grid.
  EXPECT_DOUBLE_EQ(reframe::motion_centre(record, Box{0, 0, 1, 0.5}).x, weighted.x);

  // A grid without a stated size still gives a point inside the frame.
  record.motion_cols = 0;
  auto undefined = reframe::motion_centre(record, std::nullopt);
  EXPECT_TRUE(undefined.x >= 0 && undefined.x <= 1 && undefined.y >= 0 && undefined.y <= 1);
}

// ---------------------------------------------------------------------------
// Drawn-box check

TEST(BoxValidity, TableOfBoxes) {
  const std::pair<Box, bool> cases[] = {
      {{0.1, 0.1, 0.5, 0.5}, true},  {{-0.001, 0, 1.0, 1.0}, true}, {{0, 0, 0.02, 0.5}, false},
      {{0, 0, 0.5, 0.02}, false},    {{0.5, 0, 0.51, 0.5}, false},  {{-0.002, 0, 0.5, 0.5}, false},
      {{0, 0, std::nan(""), 1}, false}, {{0, 0, INFINITY, 1}, false},
  };
  for (const auto& [box, valid] : cases) EXPECT_EQ(reframe::box_valid(box), valid) << box[0] << " " << box[2];
}

// Track faces in one grid cell (column 12, row 7): `in` of them at x 0.51
// (inside the box below), the rest at x 0.53 (outside it).
const Box kSplitBox{0.40, 0.40, 0.12, 0.20};
std::vector<Sample> track_of(size_t in, size_t out, size_t empty = 0) {
  auto samples = repeated(in, {face_at(0.51, 0.52, 0.01)});
  append(samples, repeated(out, {face_at(0.53, 0.52, 0.01)}));
  append(samples, repeated(empty, {}));
  return samples;
}

TEST(FaceInBox, CountsTheTrackAndMeasuresInsideFacesOnly) {
  auto fit = reframe::face_in_box(track_of(3, 2), kSplitBox);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->total, 5u);
  EXPECT_EQ(fit->inside, 3u);
  EXPECT_NEAR(fit->rel_x, 0.11 / 0.12, 1e-9);
  EXPECT_NEAR(fit->rel_y, 0.6, 1e-9);
  EXPECT_NEAR(fit->rel_w, 0.01 / 0.12, 1e-9);

  auto none_inside = reframe::face_in_box(track_of(0, 4), kSplitBox);
  ASSERT_TRUE(none_inside.has_value());
  EXPECT_EQ(none_inside->inside, 0u);
  EXPECT_EQ(none_inside->rel_w, 0);

  EXPECT_FALSE(reframe::face_in_box(track_of(2, 0), kSplitBox).has_value());  // too few faces
}

TEST(CheckDrawn, CamSideNeedsHalfTheTrackInsideTheBox) {
  struct Case {
    size_t in, out;
    bool measured;
  };
  const Case cases[] = {{2, 3, false}, {3, 2, true}, {2, 2, true}};
  for (const auto& c : cases) {
    auto ref = reframe::check_drawn(record_of(track_of(c.in, c.out)), kSplitBox, std::nullopt);
    EXPECT_EQ(ref.face_rel.has_value(), c.measured) << c.in << " of " << c.in + c.out;
    EXPECT_EQ(ref.face_scale.has_value(), c.measured);
    EXPECT_FALSE(ref.game_motion.has_value());
    EXPECT_FALSE(ref.game_face.has_value());
  }
  // An invalid cam box measures nothing; the game side still runs.
  auto record = record_of(track_of(2, 0));  // only 2 centres in the fullest cell
  one_hot_grid(record, 4, 0);
  auto ref = reframe::check_drawn(record, Box{0, 0, 0.02, 1}, Box{0, 0, 0.5, 1});
  EXPECT_FALSE(ref.face_rel.has_value());
  ASSERT_TRUE(ref.game_motion.has_value());
  EXPECT_DOUBLE_EQ(*ref.game_motion, 0.5);
  EXPECT_EQ(ref.game_face, false);
}

TEST(FaceInGameBox, MoreThanHalfTheTrackAndFortyPercentCoverage) {
  struct Case {
    size_t in, out, empty;
    bool expected;
  };
  const Case cases[] = {{6, 4, 10, true}, {5, 5, 10, false}, {6, 4, 20, false}, {6, 4, 15, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(reframe::face_in_game_box(track_of(c.in, c.out, c.empty), kSplitBox), c.expected)
        << c.in << " in, " << c.out << " out, " << c.empty << " without faces";
  }
  EXPECT_FALSE(reframe::face_in_game_box(track_of(2, 0), kSplitBox));  // no dominant point
}

TEST(GameMotionShare, TableOfGrids) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> grid;
    uint64_t cols, rows;
    Box box;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"left half moves", {{1, 1, 0, 0}, {1, 1, 0, 0}}, 4, 2, {0, 0, 1, 1}, 0.5},
      {"box on the moving half", {{1, 1, 0, 0}, {1, 1, 0, 0}}, 4, 2, {0, 0, 0.5, 1}, 1.0},
      {"partial cell overlap", {{1, 0}}, 2, 1, {0.25, 0, 0.5, 1}, 0.5},
      {"weak cells do not count", {{100, 1, 9}}, 3, 1, {0, 0, 1, 1}, 2.0 / 3},
      {"rows missing", {{1, 1}, {1, 1}, {1, 1}}, 2, 4, {0, 0, 1, 1}, std::nullopt},
      {"all zero", {{0, 0}, {0, 0}}, 2, 2, {0, 0, 1, 1}, std::nullopt},
      {"box outside the grid", {{1, 1}}, 2, 1, {1.5, 0, 0.5, 1}, std::nullopt},
      {"no columns", {{1}}, 0, 1, {0, 0, 1, 1}, std::nullopt},
      {"long rows count their first cells", {{0, 1, 1}}, 2, 1, {0, 0, 1, 1}, 0.5},
  };
  for (const auto& c : cases) {
    Vision record;
    record.motion_grid = c.grid;
    record.motion_cols = c.cols;
    record.motion_rows = c.rows;
    auto share = reframe::game_motion_share(record, c.box);
    ASSERT_EQ(share.has_value(), c.expected.has_value()) << c.name;
    if (share) {
      EXPECT_NEAR(*share, *c.expected, 1e-12) << c.name;
    }
  }
}

config::LayoutRef ref_of(std::optional<double> game_motion, std::optional<bool> game_face) {
  config::LayoutRef ref;
  ref.game_motion = game_motion;
  ref.game_face = game_face;
  return ref;
}

TEST(GameBoxSkipReason, WebcamAndMotionTests) {
  // 10 motion cells across; the box covers the left half.
  const Box box{0, 0, 0.5, 1};
  auto moving = [](int moving_cells) {
    Vision record = record_of({});
    record.motion_grid = {std::vector<double>(10, 0.0)};
    for (int i = 0; i < moving_cells; ++i) record.motion_grid[0][i] = 1;
    record.motion_grid[0][9] = 1;  // motion outside the box keeps the percentile up
    record.motion_cols = 10;
    record.motion_rows = 1;
    return record;
  };
  auto with_face = [&](int moving_cells) {
    Vision record = moving(moving_cells);
    record.samples = repeated(10, {face_at(0.2, 0.5, 0.05)});
    return record;
  };
  struct Case {
    const char* name;
    Vision record;
    std::optional<config::LayoutRef> ref;
    bool cam_in_use;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"webcam in the box", with_face(5), std::nullopt, false, "a webcam now sits inside the gameplay box"},
      {"cam in use: a face is no reason", with_face(5), std::nullopt, true, std::nullopt},
      {"face was there when drawn", with_face(5), ref_of(std::nullopt, true), false, std::nullopt},
      {"face there, motion dropped", with_face(1), ref_of(0.6, true), false,
       "only 20% of the gameplay box moves, was 60%"},
      {"was 0.3: no reason", moving(1), ref_of(0.3, false), false, std::nullopt},
      {"0.6 to 0.2", moving(1), ref_of(0.6, std::nullopt), false, "only 20% of the gameplay box moves, was 60%"},
      {"0.6 to 0.4: kept", moving(2), ref_of(0.6, std::nullopt), false, std::nullopt},
      {"no reference", moving(1), std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reframe::game_box_skip_reason(c.record, box, c.ref, c.cam_in_use), c.expected) << c.name;
  }

  // The thresholds themselves: now 0.32 against 0.6 drops (filled 32, 60), 0.34 does not.
  Vision fine;
  fine.motion_grid = {std::vector<double>(100, 0.0)};
  fine.motion_cols = 100;
  fine.motion_rows = 1;
  for (int i = 0; i < 16; ++i) fine.motion_grid[0][i] = 1;
  for (int i = 90; i < 100; ++i) fine.motion_grid[0][i] = 1;
  EXPECT_EQ(reframe::game_box_skip_reason(fine, box, ref_of(0.6, std::nullopt), false),
            "only 32% of the gameplay box moves, was 60%");
  fine.motion_grid[0][16] = 1;
  EXPECT_EQ(reframe::game_box_skip_reason(fine, box, ref_of(0.6, std::nullopt), false), std::nullopt);
}

// ---------------------------------------------------------------------------
// Drawn frames

// Ten samples whose streamer face sits at (cx, cy) with width w.
std::vector<Sample> streamer(double cx, double cy, double w, size_t count = 10) {
  return repeated(count, {face_at(cx, cy, w, 0.1)});
}

config::LayoutRef face_ref(double rx, double ry, double scale) {
  config::LayoutRef ref;
  ref.face_rel = std::array<double, 2>{rx, ry};
  ref.face_scale = scale;
  return ref;
}

TEST(ResolveDrawn, CamBoxReasons) {
  // Cam box 0.25 × 0.25 from (0.385, 0.395): a face at (0.51, 0.52) sits in its middle.
  const Box cam{0.385, 0.395, 0.25, 0.25};
  auto outside_share = track_of(0, 0);
  outside_share = repeated(4, {face_at(0.51, 0.52, 0.05)});                 // inside the box
  append(outside_share, repeated(6, {face_at(0.66, 0.52, 0.05)}));          // dominant cell, outside
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::optional<config::LayoutRef> ref;
    std::optional<std::string> reason;  // none: the box is kept
  };
  const Case cases[] = {
      {"no faces", {}, std::nullopt, "no streamer face found"},
      {"face outside in 60%", outside_share, std::nullopt, "face outside the cam box in 60% of frames"},
      {"no reference, face fills", streamer(0.51, 0.52, 0.2), std::nullopt, "face fills the cam box - a different scene"},
      {"no reference, rel_w 0.79", streamer(0.51, 0.52, 0.1975), std::nullopt, std::nullopt},
      {"ratio 0.75 kept", streamer(0.51, 0.52, 0.075), face_ref(0.5, 0.5, 0.4), std::nullopt},
      {"ratio 0.675 smaller", streamer(0.51, 0.52, 0.0675), face_ref(0.5, 0.5, 0.4),
       "cam is smaller than when the box was drawn"},
      {"ratio 1.4 kept", streamer(0.51, 0.52, 0.14), face_ref(0.5, 0.5, 0.4), std::nullopt},
      {"ratio 1.475 bigger", streamer(0.51, 0.52, 0.1475), face_ref(0.5, 0.5, 0.4),
       "cam is bigger than when the box was drawn"},
      {"scale 0: any face is bigger", streamer(0.51, 0.52, 0.01), face_ref(0.5, 0.5, 0),
       "cam is bigger than when the box was drawn"},
      {"moved 0.224", streamer(0.56, 0.545, 0.1), face_ref(0.5, 0.5, 0.4), "cam has moved since the box was drawn"},
      {"moved 0.2 kept", streamer(0.56, 0.52, 0.1), face_ref(0.5, 0.5, 0.4), std::nullopt},
  };
  for (const auto& c : cases) {
    config::LayoutCfg layout;
    layout.cam_box = cam;
    layout.frame_ref = c.ref;
    auto drawn = reframe::resolve_drawn(layout, record_of(c.samples));
    if (c.reason) {
      EXPECT_FALSE(drawn.cam.has_value()) << c.name;
      EXPECT_EQ(drawn.note, "drawn frame skipped: " + *c.reason + " - layout changed, framed automatically")
          << c.name;
    } else {
      EXPECT_EQ(drawn.cam, cam) << c.name;
      EXPECT_EQ(drawn.note, std::nullopt) << c.name;
    }
    // A valid cam box never hands its gameplay box on to the game scene.
    EXPECT_FALSE(drawn.solo.has_value()) << c.name;
  }
}

TEST(ResolveDrawn, GameplayAndGameSceneBoxes) {
  const Box cam{0.385, 0.395, 0.25, 0.25};
  const Box game{0.0, 0.0, 0.35, 1.0};
  const Vision steady = record_of(streamer(0.51, 0.52, 0.1));

  {  // A dropped cam box takes its gameplay box with it; the note names the cam only.
    config::LayoutCfg layout;
    layout.cam_box = cam;
    layout.game_box = game;
    auto drawn = reframe::resolve_drawn(layout, record_of({}));
    EXPECT_FALSE(drawn.cam || drawn.game || drawn.solo);
    EXPECT_EQ(drawn.note, "drawn frame skipped: no streamer face found - layout changed, framed automatically");
  }
  {  // Kept cam box and gameplay box: no note.
    config::LayoutCfg layout;
    layout.cam_box = cam;
    layout.game_box = game;
    auto drawn = reframe::resolve_drawn(layout, steady);
    EXPECT_EQ(drawn.cam, cam);
    EXPECT_EQ(drawn.game, game);
    EXPECT_EQ(drawn.note, std::nullopt);
  }
  {  // A gameplay box alone, kept: it also becomes the game-scene box.
    config::LayoutCfg layout;
    layout.game_box = game;
    layout.cam_box = Box{0, 0, 0.02, 0.5};  // invalid: ignored without a note
    auto drawn = reframe::resolve_drawn(layout, steady);
    EXPECT_EQ(drawn.game, game);
    EXPECT_EQ(drawn.note, "gameplay from the box you drew");
    EXPECT_EQ(drawn.solo, game);
    EXPECT_EQ(drawn.solo_note, "gameplay from the box you drew");
  }
  {  // A gameplay box alone with the webcam now inside it.
    config::LayoutCfg layout;
    layout.game_box = Box{0.3, 0.3, 0.5, 0.5};
    auto drawn = reframe::resolve_drawn(layout, steady);
    EXPECT_FALSE(drawn.game.has_value());
    EXPECT_EQ(drawn.note, "drawn gameplay box skipped: a webcam now sits inside the gameplay box");
    EXPECT_EQ(drawn.solo_note, drawn.note);
  }
  {  // A game-scene box with the face steady inside it, unless its reference saw that face.
    config::LayoutCfg layout;
    layout.solo_box = Box{0.3, 0.3, 0.5, 0.5};
    layout.solo_ref = ref_of(std::nullopt, true);
    auto kept = reframe::resolve_drawn(layout, steady);
    EXPECT_EQ(kept.solo, layout.solo_box);
    EXPECT_EQ(kept.solo_note, "gameplay from the box you drew");

    // Coverage too low for the webcam test, but the face sits still inside.
    layout.solo_ref = ref_of(std::nullopt, false);
    auto sparse = streamer(0.51, 0.52, 0.1, 3);
    append(sparse, repeated(7, {}));
    auto dropped = reframe::resolve_drawn(layout, record_of(sparse));
    EXPECT_FALSE(dropped.solo.has_value());
    EXPECT_EQ(dropped.solo_note, "drawn gameplay box skipped: a webcam sits inside the gameplay box");
  }
}

TEST(SteadyFaceInBox, NearCentresMostlyInside) {
  // 10 track faces; 6 within 0.04 of the median position, `in` of those in the box.
  auto make = [](int in) {
    std::vector<Sample> samples;
    for (int i = 0; i < 6; ++i) samples.push_back(sample(0, {face_at(i < in ? 0.50 : 0.52, 0.52, 0.01)}));
    for (int i = 0; i < 4; ++i) samples.push_back(sample(0, {face_at(i < 2 ? 0.40 : 0.62, 0.52, 0.01)}));
    return samples;
  };
  const Box box{0.45, 0.45, 0.06, 0.1};  // x 0.45 … 0.51: holds centres at 0.50, not 0.52
  EXPECT_TRUE(reframe::steady_face_in_box(make(4), box));
  EXPECT_FALSE(reframe::steady_face_in_box(make(3), box));
  EXPECT_FALSE(reframe::steady_face_in_box({}, box));
}

// ---------------------------------------------------------------------------
// Layout decision

TEST(DecideLayout, EmptyRecordIsGameplayOnAction) {
  auto d = reframe::decide_layout(config::Config{}, kHd, Vision{});
  EXPECT_EQ(d.layout, LayoutKind::GameOnly);
  EXPECT_EQ(d.scene, LayoutKind::GameOnly);
  EXPECT_EQ(d.reason, "faces in only 0% of frames - framing on the action instead");
  EXPECT_EQ(d.caption_reason, "gameplay - captions in the lower third");
  EXPECT_EQ(d.crop, (CropPath{std::nullopt, 606, 1080, 657, 0, false}));
  EXPECT_FALSE(d.cam_crop || d.game_crop);
  EXPECT_EQ(d.cam_panel, "none");
  EXPECT_EQ(d.background, "none");
  EXPECT_EQ(d.game_height, 1920u);
  EXPECT_EQ(d.block_height, 1920u);
  EXPECT_EQ(d.caption_align, 2u);
  EXPECT_EQ(d.caption_margin, 420u);
  EXPECT_FALSE(d.drawn_used);
}

TEST(DecideLayout, GameplayCropFollowsTheMotionCentre) {
  Vision record;
  one_hot_grid(record, 10, 9);  // motion at x 0.95
  auto d = reframe::decide_layout(config::Config{}, kHd, record);
  ASSERT_TRUE(d.crop.has_value());
  EXPECT_EQ(d.crop->x, 1920u - 606u);
}

TEST(DecideLayout, SceneThresholds) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    LayoutKind scene;
  };
  // A quarter of the samples with a face is not "few".
  auto quarter = streamer(0.5, 0.4, 0.2, 3);
  append(quarter, repeated(9, {}));
  auto under = streamer(0.5, 0.4, 0.2, 3);
  append(under, repeated(10, {}));
  // The fourth face lies 0.19 from the dominant point: no record, share 3 / 12.
  auto far = streamer(0.5, 0.4, 0.2, 3);
  append(far, {sample(0, {face_at(12.5 / 24 + 0.19, 5.5 / 14, 0.2)})});
  append(far, repeated(8, {}));
  const Case cases[] = {
      {"share 0.25", quarter, LayoutKind::FaceFill},
      {"share under 0.25", under, LayoutKind::GameOnly},
      {"a far face adds no record", far, LayoutKind::FaceFill},
      {"median width 0.1", streamer(0.5, 0.4, 0.1), LayoutKind::FaceFill},
      {"median width 0.09", streamer(0.5, 0.4, 0.09), LayoutKind::CamGameSplit},
  };
  for (const auto& c : cases) {
    auto d = reframe::decide_layout(config::Config{}, kHd, record_of(c.samples));
    EXPECT_EQ(d.scene, c.scene) << c.name << ": " << d.reason;
  }
  auto far_plus = far;
  far_plus.pop_back();  // share 3 / 11 with the far face not counted
  auto d = reframe::decide_layout(config::Config{}, kHd, record_of(far_plus));
  EXPECT_THAT(d.reason, ::testing::HasSubstr("in 27% of frames"));
}

TEST(DecideLayout, WithoutDominantPointEachSampleGivesItsLargestFace) {
  // Three samples in three different cells: no cell holds three centres.
  const std::vector<Sample> samples = {
      sample(0, {face_at(0.2, 0.3, 0.05), face_at(0.5, 0.5, 0.12)}),
      sample(0.5, {face_at(0.3, 0.5, 0.12), face_at(0.7, 0.5, 0.12)}),  // equal areas: the last
      sample(1, {face_at(0.8, 0.2, 0.3)}),
  };
  auto d = reframe::decide_layout(config::Config{}, kHd, record_of(samples));
  EXPECT_EQ(d.layout, LayoutKind::FaceFill);  // median width 0.12
  EXPECT_THAT(d.reason, ::testing::HasSubstr("face fills 12% of"));
  EXPECT_THAT(d.reason, ::testing::HasSubstr("in 100% of frames"));
}

// The face-fill clip of the worked numbers: top 0.3, height 0.25 (centre y 0.425), width `w`.
Vision chatting(double w = 0.15) { return record_of(repeated(8, {Face{0.5 - w / 2, 0.3, w, 0.25, 1}})); }

TEST(DecideLayout, FaceFillTable) {
  struct Case {
    const char* name;
    std::string face_fill;
    std::string caption_position;
    Vision record;
    std::string background;
    uint32_t block_height, block_y, align, margin;
    std::string reason, caption_reason;
  };
  const std::string full = "face fills 15% of frame width in 100% of frames - full-screen camera, kept full-bleed";
  Vision cramped = record_of(repeated(8, {Face{0.45, 0.05, 0.15, 0.4, 1}}));
  const Case cases[] = {
      {"auto: full-bleed, captions above", "auto", "auto", chatting(), "none", 1920, 0, 8, 145, full,
       "408px of empty space above the subject - captions placed there, no band needed"},
      {"band", "band", "auto", chatting(), "blur", 1574, 22, 2, 103,
       "face fills 15% of the frame width in 100% of frames - full-screen camera; cropping 741px wide for torso "
       "and caption room",
       "subject fills the frame - captions sit in the background band"},
      {"captions below, margin clamped to 40", "auto", "bottom", chatting(), "none", 1920, 0, 2, 40, full,
       "48px of empty space below the subject - captions placed there, no band needed"},
      {"no room: band", "auto", "auto", cramped, "blur", 1574, 298, 2, 40,
       "face fills 15% of the frame width in 100% of frames - full-screen camera; cropping 741px wide for torso "
       "and caption room",
       "subject fills the frame - captions sit in the background band"},
      {"full_bleed forced without room", "full_bleed", "auto", cramped, "none", 1920, 0, 8, 40,
       "face fills 15% of frame width in 100% of frames - full-screen camera, kept full-bleed",
       "0px of empty space above the subject - captions placed there, no band needed (your saved style)"},
      {"middle", "auto", "middle", chatting(), "none", 1920, 0, 5, 0, full, "captions at the middle (your choice)"},
      {"band ignores top", "band", "top", chatting(), "blur", 1574, 22, 2, 103,
       "face fills 15% of the frame width in 100% of frames - full-screen camera; cropping 741px wide for torso "
       "and caption room",
       "subject fills the frame - captions sit in the background band"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.style.face_fill = c.face_fill;
    cfg.style.caption_position = c.caption_position;
    auto d = reframe::decide_layout(cfg, kHd, c.record);
    EXPECT_EQ(d.layout, LayoutKind::FaceFill) << c.name;
    EXPECT_EQ(d.scene, LayoutKind::FaceFill) << c.name;
    EXPECT_EQ(d.background, c.background) << c.name;
    EXPECT_EQ(d.block_height, c.block_height) << c.name;
    EXPECT_EQ(d.block_y, c.block_y) << c.name;
    EXPECT_EQ(d.caption_align, c.align) << c.name;
    EXPECT_EQ(d.caption_margin, c.margin) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.caption_reason, c.caption_reason) << c.name;
    EXPECT_EQ(d.cam_panel, "none") << c.name;
    EXPECT_EQ(d.cam_height, 0u) << c.name;
    EXPECT_EQ(d.game_height, 1920u) << c.name;
    ASSERT_TRUE(d.crop.has_value()) << c.name;
    EXPECT_FALSE(d.crop->moving) << c.name;  // the face stays put
    EXPECT_FALSE(d.drawn_used) << c.name;
  }
  // The full-bleed crop is the output's aspect: 607.5 made even; the band crop is cw wide.
  EXPECT_EQ(reframe::decide_layout(config::Config{}, kHd, chatting()).crop,
            (CropPath{std::nullopt, 606, 1080, 657, 0, false}));
  config::Config band;
  band.style.face_fill = "band";
  auto banded = reframe::decide_layout(band, kHd, chatting());
  EXPECT_EQ(banded.crop->w, 740u);
  EXPECT_EQ(banded.crop->h, 1080u);
}

TEST(DecideLayout, BandCoveringTheFrameHasNoBackground) {
  config::Config cfg;
  cfg.style.face_fill = "band";
  cfg.layout.min_block_fraction = 1.0;
  cfg.layout.max_block_fraction = 1.2;
  cfg.layout.face_anchor = 0;
  auto d = reframe::decide_layout(cfg, kHd, chatting());
  EXPECT_EQ(d.block_height, 1920u);
  EXPECT_EQ(d.block_y, 0u);
  EXPECT_EQ(d.background, "none");
}

TEST(DecideLayout, FollowsAMovingFace) {
  std::vector<Sample> samples;
  for (int i = 0; i < 40; ++i) samples.push_back(sample(0.5 * i, {Face{0.2 + 0.01 * i, 0.3, 0.15, 0.25, 1}}));
  auto d = reframe::decide_layout(config::Config{}, kHd, record_of(samples));
  ASSERT_TRUE(d.crop.has_value());
  EXPECT_EQ(d.layout, LayoutKind::FaceFill);
  EXPECT_TRUE(d.crop->moving);
  EXPECT_TRUE(d.crop->expression.has_value());
}

// A webcam overlay: a small face (width 0.08) at (0.9, 0.2), and motion at x 0.3.
Vision webcam_clip() {
  Vision record = record_of(streamer(0.9, 0.2, 0.08));
  one_hot_grid(record, 5, 1);
  return record;
}

TEST(DecideLayout, SplitTable) {
  struct Case {
    const char* name;
    std::string cam_panel, split_style;
    double fraction;
    uint32_t cam_height;
    CropPath cam, game;
    std::string panel;
  };
  const CropPath cam_on_face{std::nullopt, 460, 640, 1460, 0, false};
  const CropPath game_crop{std::nullopt, 1012, 1080, 358, 0, false};
  const Case cases[] = {
      {"fill_game", "fill_game", "auto", 0.4, 768, cam_on_face, game_crop, "fill_game"},
      {"style fill_dark overrides stretch", "stretch", "fill_dark", 0.4, 768, cam_on_face, game_crop, "fill_dark"},
      {"style auto keeps the panel", "fill_dark", "auto", 0.4, 768, cam_on_face, game_crop, "fill_dark"},
      {"unknown panel text passes through", "mosaic", "auto", 0.4, 768, cam_on_face, game_crop, "mosaic"},
      // 0.41 × 1920 = 787.2 → 787 → 786; the gameplay crop for 1134 rows is 1028 wide.
      {"fraction 0.41", "fill_game", "auto", 0.41, 786, cam_on_face,
       CropPath{std::nullopt, 1028, 1080, 350, 0, false}, "fill_game"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.layout.cam_panel = c.cam_panel;
    cfg.style.cam_game_split = c.split_style;
    cfg.layout.split_cam_fraction = c.fraction;
    auto d = reframe::decide_layout(cfg, kHd, webcam_clip());
    EXPECT_EQ(d.layout, LayoutKind::CamGameSplit) << c.name;
    EXPECT_EQ(d.scene, LayoutKind::CamGameSplit) << c.name;
    EXPECT_EQ(d.cam_height, c.cam_height) << c.name;
    EXPECT_EQ(d.game_height, 1920 - c.cam_height) << c.name;
    EXPECT_EQ(d.cam_crop, c.cam) << c.name;
    EXPECT_EQ(d.game_crop, c.game) << c.name;
    EXPECT_EQ(d.cam_panel, c.panel) << c.name;
    EXPECT_FALSE(d.crop.has_value()) << c.name;
    EXPECT_EQ(d.reason, "small face (8% of frame width) present in 100% of frames - webcam overlay") << c.name;
    EXPECT_EQ(d.caption_reason, "split layout - captions in the lower third") << c.name;
    EXPECT_EQ(d.caption_align, 2u) << c.name;
    EXPECT_EQ(d.caption_margin, 420u) << c.name;
    EXPECT_EQ(d.block_height, 1920u) << c.name;
    EXPECT_FALSE(d.drawn_used) << c.name;
  }
}

// Where the webcam's own frame was found around the face (the record's camera
// box), the automatic camera crop is that picture and no game beside it: the
// face-sized portrait crop would reach past the webcam into the gameplay. A
// frame that misses the face changes nothing.
TEST(DecideLayout, SplitCameraStaysInsideTheWebcamFrame) {
  // Face centre (0.9, 0.2), 0.08 wide: the portrait crop is 460 × 640 at
  // (1460, 0), reaching 250 px below a webcam 380 px tall.
  const CropPath on_face{std::nullopt, 460, 640, 1460, 0, false};
  struct Case {
    const char* name;
    std::optional<vision::Face> frame;
    std::string panel;
    CropPath cam;
  };
  const vision::Face webcam{1500.0 / 1920, 30.0 / 1080, 400.0 / 1920, 300.0 / 1080, 1};
  const Case cases[] = {
      {"no frame: the portrait crop on the face", std::nullopt, "fill_game", on_face},
      {"frame around the face: the webcam's picture", webcam, "fill_game", {std::nullopt, 400, 300, 1500, 30, false}},
      {"frame around the face, dark fill", webcam, "fill_dark", {std::nullopt, 400, 300, 1500, 30, false}},
      // The band's shape 1080 / 768 = 1.40625: 400 × 284.4 around the frame's centre.
      {"stretched: the band's shape cut from the frame", webcam, "stretch", {std::nullopt, 400, 284, 1500, 38, false}},
      {"frame away from the face", vision::Face{0.1, 0.6, 0.2, 0.3, 1}, "fill_game", on_face},
      {"frame that is no box", vision::Face{0.9, 0.1, 0.0, 0.3, 1}, "fill_game", on_face},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.layout.cam_panel = c.panel;
    Vision record = webcam_clip();
    record.cam_box = c.frame;
    auto d = reframe::decide_layout(cfg, kHd, record);
    EXPECT_EQ(d.layout, LayoutKind::CamGameSplit) << c.name;
    EXPECT_EQ(d.cam_crop, c.cam) << c.name;
    ASSERT_TRUE(d.game_crop) << c.name;
    EXPECT_LE(d.game_crop->x + d.game_crop->w, 1500u) << c.name;
  }
}

TEST(StreamerFace, MedianBoxOfTheTrack) {
  EXPECT_FALSE(reframe::streamer_face({}));
  EXPECT_FALSE(reframe::streamer_face(repeated(2, {face_at(0.5, 0.5, 0.1)})));
  auto samples = repeated(5, {face_at(0.8, 0.3, 0.06, 0.1)});
  samples[1].faces = {face_at(0.81, 0.31, 0.08, 0.12)};
  samples[2].faces.push_back(face_at(0.2, 0.8, 0.2, 0.3));
  samples[3].faces.push_back(face_at(0.2, 0.8, 0.2, 0.3));
  // The face the track follows (near the dominant cell), not the larger one.
  const auto face = reframe::streamer_face(samples);
  ASSERT_TRUE(face);
  EXPECT_NEAR((*face)[0], 0.8 - 0.03, 1e-9);
  EXPECT_NEAR((*face)[1], 0.3 - 0.05, 1e-9);
  EXPECT_NEAR((*face)[2], 0.06, 1e-9);
  EXPECT_NEAR((*face)[3], 0.1, 1e-9);
}

// However much room the seam gives the camera, the automatic gameplay crop
// keeps clear of the camera crop it is proposed with: the gameplay panel
// never shows the webcam a second time. A wide panel (a large camera band)
// with the webcam in a corner leaves less than a full-height crop beside it.
TEST(DecideLayout, SplitGameplayKeepsClearOfTheCamera) {
  struct Case {
    const char* name;
    double cx, cy, w, fraction;
  };
  const Case cases[] = {
      {"right corner, defaults", 0.9, 0.2, 0.08, 0.4},
      {"right corner, largest band", 0.9, 0.2, 0.08, 0.65},
      {"right of the corner, largest band", 0.8, 0.3, 0.08, 0.65},
      {"left corner, largest band", 0.1, 0.25, 0.08, 0.65},
      {"left corner, smallest band", 0.1, 0.25, 0.08, 0.2},
      {"right of centre, band 0.55", 0.7, 0.3, 0.06, 0.55},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.layout.split_cam_fraction = c.fraction;
    Vision record = record_of(streamer(c.cx, c.cy, c.w));
    one_hot_grid(record, 5, 2);
    auto d = reframe::decide_layout(cfg, kHd, record);
    ASSERT_EQ(d.layout, LayoutKind::CamGameSplit) << c.name;
    ASSERT_TRUE(d.cam_crop && d.game_crop) << c.name;
    const auto& cam = *d.cam_crop;
    const auto& game = *d.game_crop;
    EXPECT_TRUE(game.x + game.w <= cam.x || game.x >= cam.x + cam.w)
        << c.name << ": gameplay " << game.x << "+" << game.w << " overlaps camera " << cam.x << "+" << cam.w;
    EXPECT_LE(game.x + game.w, 1920u) << c.name;
    EXPECT_LE(game.y + game.h, 1080u) << c.name;
    // Still at the gameplay panel's shape, within the even-pixel rounding.
    const double panel = 1080.0 / (1920 - d.cam_height);
    EXPECT_NEAR(static_cast<double>(game.w) / game.h, panel, 0.01) << c.name;
  }
}

TEST(DecideLayout, CaptionPositionInTheSplit) {
  struct Case {
    std::string position;
    uint32_t align, margin;
    std::string caption_reason;
  };
  const Case cases[] = {
      {"top", 8, 844, "captions at the top (your choice)"},
      {"middle", 5, 0, "captions at the middle (your choice)"},
      {"bottom", 2, 420, "captions at the bottom (your choice)"},
      {"left", 2, 420, "split layout - captions in the lower third"},
      {"center", 2, 420, "split layout - captions in the lower third"},
      {"Top", 2, 420, "split layout - captions in the lower third"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.style.caption_position = c.position;
    auto d = reframe::decide_layout(cfg, kHd, webcam_clip());
    EXPECT_EQ(d.caption_align, c.align) << c.position;
    EXPECT_EQ(d.caption_margin, c.margin) << c.position;
    EXPECT_EQ(d.caption_reason, c.caption_reason) << c.position;
  }
}

TEST(DecideLayout, GameplayCropAvoidsTheOverlayAndFaces) {
  config::Config cfg;
  {  // Focus "center": centred (454) unless the overlay forbids it; the range is [0, 470],
     // and the camera crop from x 1460 on keeps the 1012-wide crop at 448.
    cfg.layout.game_focus = "center";
    auto d = reframe::decide_layout(cfg, kHd, webcam_clip());
    EXPECT_EQ(d.game_crop->x, 448u);
  }
  {  // Focus "motion" on x 0.3: 576 - 506 = 70.
    cfg.layout.game_focus = "motion";
    auto d = reframe::decide_layout(cfg, kHd, webcam_clip());
    EXPECT_EQ(d.game_crop->x, 70u);
  }
  {  // An overlay in the middle with room on neither side: the edge with more room.
    config::Config wide;
    wide.layout.overlay_exclusion = 8;
    Vision record = record_of(streamer(0.45, 0.2, 0.08));
    one_hot_grid(record, 5, 1);
    auto d = reframe::decide_layout(wide, kHd, record);
    // Strip 0.13 … 0.77 of the width: more room on the right (442 px) than the left (250 px).
    // The camera crop 634 … 1094 leaves 826 px on the right: the crop shrinks to 822 there.
    EXPECT_EQ(d.game_crop->w, 822u);
    EXPECT_EQ(d.game_crop->x, 1920u - 822u);
  }
  {  // A face that the chosen crop would show pushes it to the edge away from the overlay.
    config::Config faces;
    faces.layout.overlay_exclusion = 0.5;  // a strip too narrow to keep the crop off the face
    Vision record = record_of(streamer(0.3, 0.2, 0.08));
    one_hot_grid(record, 5, 1);
    auto d = reframe::decide_layout(faces, kHd, record);
    EXPECT_EQ(d.game_crop->x, 1920u - 1012u);
  }
}

// The drawn cam box (0.7, 0.7, 0.3, 0.3) with the streamer's face inside it.
config::Config drawn_cam_config() {
  config::Config cfg;
  cfg.layout.cam_box = Box{0.7, 0.7, 0.3, 0.3};
  return cfg;
}
Vision face_in_drawn_cam() {
  Vision record = record_of(streamer(0.85, 0.85, 0.08));
  one_hot_grid(record, 5, 1);
  return record;
}

TEST(DecideLayout, DrawnCamBox) {
  {  // Stretch: the box cut to 1080 / 768 around its centre.
    auto cfg = drawn_cam_config();
    cfg.layout.cam_panel = "stretch";
    auto d = reframe::decide_layout(cfg, kHd, face_in_drawn_cam());
    EXPECT_EQ(d.layout, LayoutKind::CamGameSplit);
    EXPECT_EQ(d.cam_crop, (CropPath{std::nullopt, 454, 324, 1404, 756, false}));
    EXPECT_EQ(d.reason, "camera and gameplay from the frame you drew");
    EXPECT_TRUE(d.drawn_used);
    EXPECT_EQ(d.cam_panel, "stretch");
  }
  {  // Any other panel uses the box as drawn; a drawn gameplay box gives the game crop.
    auto cfg = drawn_cam_config();
    cfg.layout.game_box = Box{0.0, 0.0, 0.6, 1.0};
    auto d = reframe::decide_layout(cfg, kHd, face_in_drawn_cam());
    EXPECT_EQ(d.cam_crop, (CropPath{std::nullopt, 576, 324, 1344, 756, false}));
    EXPECT_EQ(d.game_crop, (CropPath{std::nullopt, 1152, 1080, 0, 0, false}));
    EXPECT_EQ(d.reason, "camera and gameplay from the frame you drew");
  }
  {  // A zero-height camera band puts the camera crop on the face.
    auto cfg = drawn_cam_config();
    cfg.layout.split_cam_fraction = 0.0005;
    auto d = reframe::decide_layout(cfg, kHd, face_in_drawn_cam());
    EXPECT_EQ(d.cam_height, 0u);
    ASSERT_TRUE(d.cam_crop.has_value());
    EXPECT_EQ(d.cam_crop->w, 460u);  // 3 × 0.08 × 1920 = 460.8
    EXPECT_EQ(d.scene, LayoutKind::CamGameSplit);
  }
  {  // A dropped drawing: framed automatically with the note.
    auto cfg = drawn_cam_config();
    auto d = reframe::decide_layout(cfg, kHd, webcam_clip());  // the face sits outside the box
    EXPECT_FALSE(d.drawn_used);
    EXPECT_EQ(d.reason,
              "small face (8% of frame width) present in 100% of frames - webcam overlay (drawn frame skipped: face "
              "outside the cam box in 100% of frames - layout changed, framed automatically)");
  }
}

TEST(DecideLayout, FacecamShownAsGameplayOnly) {
  {  // The panel mode game_only: the gameplay crop clear of the overlay.
    config::Config cfg;
    cfg.style.cam_game_split = "game_only";
    auto d = reframe::decide_layout(cfg, kHd, webcam_clip());
    EXPECT_EQ(d.layout, LayoutKind::GameOnly);
    EXPECT_EQ(d.scene, LayoutKind::CamGameSplit);
    EXPECT_EQ(d.reason, "facecam clip - gameplay only (your choice)");
    EXPECT_EQ(d.caption_reason, "gameplay - captions in the lower third");
    // Motion at x 0.3 outside the strip: centred there, 576 - 303 = 273.
    EXPECT_EQ(d.crop, (CropPath{std::nullopt, 606, 1080, 273, 0, false}));
    EXPECT_FALSE(d.drawn_used);
  }
  {  // cam_panel game_only also gives it; a cam box dropped by the check adds its note.
    auto cfg = drawn_cam_config();
    cfg.layout.cam_panel = "game_only";
    auto d = reframe::decide_layout(cfg, kHd, webcam_clip());
    EXPECT_EQ(d.layout, LayoutKind::GameOnly);
    EXPECT_EQ(d.reason,
              "facecam clip - gameplay only (your choice) (drawn frame skipped: face outside the cam box in 100% of "
              "frames - layout changed, framed automatically)");
  }
  {  // A kept cam box: drawn_used, and no note.
    auto cfg = drawn_cam_config();
    cfg.layout.cam_panel = "game_only";
    auto d = reframe::decide_layout(cfg, kHd, face_in_drawn_cam());
    EXPECT_EQ(d.reason, "facecam clip - gameplay only (your choice)");
    EXPECT_TRUE(d.drawn_used);
  }
}

TEST(DecideLayout, GameplayOnlyByChoiceAndDrawnBoxes) {
  {  // "always" on a chatting clip.
    config::Config cfg;
    cfg.style.game_only = "always";
    auto d = reframe::decide_layout(cfg, kHd, chatting());
    EXPECT_EQ(d.layout, LayoutKind::GameOnly);
    EXPECT_EQ(d.scene, LayoutKind::FaceFill);
    EXPECT_EQ(d.reason, "gameplay only (your choice)");
    EXPECT_FALSE(d.drawn_used);
  }
  {  // "Always" is not "always".
    config::Config cfg;
    cfg.style.game_only = "Always";
    EXPECT_EQ(reframe::decide_layout(cfg, kHd, chatting()).layout, LayoutKind::FaceFill);
  }
  {  // The drawn box (0.5, 0, 0.501, 1): 960 × 1080 at (960, 0), with its note.
    config::Config cfg;
    cfg.style.game_only = "always";
    cfg.layout.game_box = Box{0.5, 0, 0.501, 1};
    cfg.style.caption_position = "top";
    auto d = reframe::decide_layout(cfg, kHd, Vision{});
    EXPECT_EQ(d.crop, (CropPath{std::nullopt, 960, 1080, 960, 0, false}));
    EXPECT_TRUE(d.drawn_used);
    EXPECT_EQ(d.reason, "gameplay only (your choice) (gameplay from the box you drew)");
    EXPECT_EQ(d.caption_align, 8u);
    EXPECT_EQ(d.caption_margin, 76u);
    EXPECT_EQ(d.caption_reason, "captions at the top (your choice)");
  }
  {  // Few faces: only the game-scene box counts, and its note is appended.
    config::Config cfg;
    cfg.layout.solo_box = Box{0, 0, 0.5, 1};
    auto d = reframe::decide_layout(cfg, kHd, Vision{});
    EXPECT_EQ(d.crop, (CropPath{std::nullopt, 960, 1080, 0, 0, false}));
    EXPECT_TRUE(d.drawn_used);
    EXPECT_EQ(d.reason,
              "faces in only 0% of frames - framing on the action instead (gameplay from the box you drew)");
  }
  {  // A gameplay box counts for few faces only through the game scene, with a cam box present.
    config::Config cfg;
    cfg.layout.cam_box = Box{0.7, 0.7, 0.3, 0.3};
    cfg.layout.game_box = Box{0, 0, 0.5, 1};
    auto d = reframe::decide_layout(cfg, kHd, Vision{});
    EXPECT_FALSE(d.drawn_used);
    EXPECT_EQ(d.reason, "faces in only 0% of frames - framing on the action instead");
  }
}

TEST(CropFromBox, TableOfBoxes) {
  struct Case {
    const char* name;
    Box box;
    CropPath expected;
  };
  const Case cases[] = {
      {"half width from the middle", {0.5, 0, 0.501, 1}, {std::nullopt, 960, 1080, 960, 0, false}},
      {"1.2 pixels wide", {0.1, 0.1, 1.2 / 1920, 0.5}, {std::nullopt, 2, 540, 192, 108, false}},
      {"beyond the right edge", {0.99, 0.99, 0.5, 0.5}, {std::nullopt, 18, 10, 1901, 1069, false}},
      {"before the left edge", {-0.5, 0, 0.7, 1}, {std::nullopt, 1344, 1080, 0, 0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(reframe::crop_from_box(c.box, 1920, 1080), c.expected) << c.name;
}

TEST(DecideLayout, OutsideTheLimitsFallsBackToCentre) {
  struct Case {
    const char* name;
    probe::MediaInfo media;
    std::function<void(config::Config&)> change;
    Vision record;
  };
  Vision bad_face = chatting();
  bad_face.samples[2].faces[0].x = INFINITY;
  const Case cases[] = {
      {"1 × 1 source", media(1, 1), [](config::Config&) {}, chatting()},
      {"no source size", media(0, 0), [](config::Config&) {}, Vision{}},
      {"output 100 high", kHd, [](config::Config& c) { c.render.height = 100; }, chatting()},
      {"output 0 wide", kHd, [](config::Config& c) { c.render.width = 0; }, webcam_clip()},
      {"min block above max", kHd, [](config::Config& c) { c.layout.min_block_fraction = 0.9; }, chatting()},
      {"split fraction 1.5", kHd, [](config::Config& c) { c.layout.split_cam_fraction = 1.5; }, webcam_clip()},
      {"split fraction -0.1", kHd, [](config::Config& c) { c.layout.split_cam_fraction = -0.1; }, webcam_clip()},
      {"split fraction NaN", kHd, [](config::Config& c) { c.layout.split_cam_fraction = std::nan(""); },
       webcam_clip()},
      {"non-finite face", kHd, [](config::Config&) {}, bad_face},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    c.change(cfg);
    auto d = reframe::decide_layout(cfg, c.media, c.record);
    EXPECT_EQ(d.layout, LayoutKind::CenterFallback) << c.name;
    EXPECT_FALSE(d.crop || d.cam_crop || d.game_crop) << c.name;
  }
  // Just inside: a 2 × 2 source and a 134-row output decide normally.
  config::Config small;
  small.render.height = 134;
  EXPECT_EQ(reframe::decide_layout(small, media(2, 2), Vision{}).layout, LayoutKind::GameOnly);
}

TEST(LayoutKind, TextNames) {
  EXPECT_EQ(reframe::kind_name(LayoutKind::FaceFill), "face_fill");
  EXPECT_EQ(reframe::kind_name(LayoutKind::CamGameSplit), "cam_game_split");
  EXPECT_EQ(reframe::kind_name(LayoutKind::GameOnly), "game_only");
  EXPECT_EQ(reframe::kind_name(LayoutKind::CenterFallback), "center_fallback");
}

}  // namespace
