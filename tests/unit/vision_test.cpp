/*
 * Pins down how a vision record is parsed from JSON, written back and cut to a time window, and
 * where a preview excerpt starts, using hand-made records instead of real video. Most reader tests
 * hand a string straight to parse_vision; the file tests go through read_vision_json, which adds
 * the path to the error and keeps the detail as its cause. The window tests build records from
 * bare sample times and look at which times survive and how they shift. Tests share no mutable
 * state, so they can run in any order; the file tests each work in a directory of their own.
 */
#include "engine/vision.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "engine/preview.hpp"
#include "engine/strict_json.hpp"

namespace fs = std::filesystem;

namespace {

// The box lies wholly inside the frame, so the reader's clamping leaves its numbers alone and
// tests can compare them exactly.
const std::string kFace = R"({"x":0.1,"y":0.2,"w":0.3,"h":0.4,"score":0.9})";

// Builds a record with one sample and a 2 by 2 grid. Both extras are spliced in after an existing
// member, so a non-empty one must begin with a comma. motion_cols is left out on purpose: the
// caller supplies it through top_extra, which lets a test give it a bad value, repeat it or omit
// it.
std::string record_text(const std::string& sample_extra, const std::string& top_extra) {
  return R"({"samples":[{"t":1.5,"faces":[)" + kFace + R"(],"motion_cx":0.5,"motion_cy":0.5)" + sample_extra +
         R"(}],"motion_grid":[[0,1],[2,3.5]],"motion_rows":2)" + top_extra + "}";
}

// The name appears only in failure messages, to tell which row of the table broke.
struct ReaderCase {
  const char* name;
  std::string text;
  bool valid;
};

TEST(VisionReader, TableOfRecordTexts) {
  // Most rows differ from a valid record in one point, so a wrong verdict leads straight to the
  // rule behind it. Counts must be written as plain non-negative integers: 8.0 and 1e3 are refused
  // although their values are whole. The declared column count is not checked against the grid, so
  // 8 passes with rows of two cells. cam_box may be absent or null, but a box that is given must
  // be complete.
  const ReaderCase cases[] = {
      {"minimal record", record_text("", R"(,"motion_cols":2)"), true},
      {"motion_cols integer 8", record_text("", R"(,"motion_cols":8)"), true},
      {"motion_cols 8.0", record_text("", R"(,"motion_cols":8.0)"), false},
      {"motion_cols -1", record_text("", R"(,"motion_cols":-1)"), false},
      {"motion_cols 1e3", record_text("", R"(,"motion_cols":1e3)"), false},
      {"motion_cols missing", record_text("", ""), false},
      {"duplicate top-level key", record_text("", R"(,"motion_cols":2,"motion_cols":2)"), false},
      {"duplicate key in a face",
       R"({"samples":[{"t":0,"faces":[{"x":0,"x":0,"y":0,"w":0,"h":0,"score":0}],"motion_cx":0,"motion_cy":0}],)"
       R"("motion_grid":[],"motion_cols":0,"motion_rows":0})",
       false},
      {"trailing text", record_text("", R"(,"motion_cols":2)") + " x", false},
      {"trailing white space", record_text("", R"(,"motion_cols":2)") + " \n\t", true},
      {"second value after the record", record_text("", R"(,"motion_cols":2)") + "{}", false},
      {"sample without motion_cx",
       R"({"samples":[{"t":0,"faces":[],"motion_cy":0}],"motion_grid":[],"motion_cols":0,"motion_rows":0})", false},
      {"cam_box null", record_text("", R"(,"motion_cols":2,"cam_box":null)"), true},
      {"cam_box without score", record_text("", R"(,"motion_cols":2,"cam_box":{"x":0,"y":0,"w":1,"h":1})"), false},
      {"unknown keys skipped", record_text(R"(,"extra":[1,{"a":2}])", R"(,"motion_cols":2,"version":"x")"), true},
      {"grid cell not a number", R"({"samples":[],"motion_grid":[["a"]],"motion_cols":1,"motion_rows":1})", false},
      {"empty samples", R"({"samples":[],"motion_grid":[],"motion_cols":0,"motion_rows":0})", true},
      {"byte-order mark", "\xEF\xBB\xBF" + record_text("", R"(,"motion_cols":2)"), false},
  };
  for (const auto& c : cases) {
    auto record = vision::parse_vision(c.text);
    EXPECT_EQ(record.ok(), c.valid) << c.name << ": " << (record.ok() ? "" : record.error());
  }
}

TEST(VisionReader, ValuesAndDefaults) {
  auto record = vision::parse_vision(R"({"samples":[{"t":3,"faces":[)" + kFace +
                                     R"(],"motion_cx":0.25,"motion_cy":0.75}],"motion_grid":[[0,1],[2,3.5]],)"
                                     R"("motion_cols":2,"motion_rows":2})");
  ASSERT_TRUE(record.ok()) << record.error();
  ASSERT_EQ(record->samples.size(), 1u);
  const auto& sample = record->samples[0];
  EXPECT_EQ(sample.t, 3.0);
  // Neither the sample nor kFace mentions motion_energy; unlike motion_cx, leaving it out is no
  // error.
  EXPECT_EQ(sample.motion_energy, 0.0);  // missing reads as 0
  EXPECT_EQ(sample.motion_cx, 0.25);
  ASSERT_EQ(sample.faces.size(), 1u);
  EXPECT_EQ(sample.faces[0].w, 0.3);
  EXPECT_EQ(record->motion_grid, (std::vector<std::vector<double>>{{0, 1}, {2, 3.5}}));
  EXPECT_EQ(record->motion_cols, 2u);
  EXPECT_FALSE(record->cam_box.has_value());
}

TEST(VisionReader, FaceBoxesAreClampedToTheFrameOrDropped) {
  // A record is a file: boxes of no size or outside the frame reached ffmpeg
  // as crops it refused with its raw error.
  struct Case {
    const char* name;
    std::string face;
    std::optional<std::array<double, 4>> read;  // x, y, w, h; nothing: dropped
  };
  for (const auto& c : std::vector<Case>{
           {"inside", R"({"x":0.1,"y":0.2,"w":0.3,"h":0.4,"score":1})", std::array<double, 4>{0.1, 0.2, 0.3, 0.4}},
           {"zero width", R"({"x":0.1,"y":0.2,"w":0,"h":0.4,"score":1})", std::nullopt},
           {"zero height", R"({"x":0.1,"y":0.2,"w":0.3,"h":0,"score":1})", std::nullopt},
           {"negative size", R"({"x":0.5,"y":0.5,"w":-0.3,"h":-0.4,"score":1})", std::nullopt},
           {"right of the frame", R"({"x":1.5,"y":0.2,"w":0.3,"h":0.4,"score":1})", std::nullopt},
           {"above the frame", R"({"x":0.1,"y":-2,"w":0.3,"h":0.4,"score":1})", std::nullopt},
           {"huge", R"({"x":-1e308,"y":-1e308,"w":1e308,"h":1e308,"score":1})", std::nullopt},
           {"across the left edge", R"({"x":-0.25,"y":0.5,"w":0.5,"h":0.75,"score":1})",
            std::array<double, 4>{0, 0.5, 0.25, 0.5}},
           {"over the whole frame", R"({"x":-1,"y":-1,"w":3,"h":3,"score":1})", std::array<double, 4>{0, 0, 1, 1}},
       }) {
    // The same box text serves as a face and as cam_box, so one table holds both to the same rule.
    const std::string text = R"({"samples":[{"t":1,"faces":[)" + c.face +
                             R"(],"motion_cx":0.5,"motion_cy":0.5}],"motion_grid":[],"motion_cols":0,)"
                             R"("motion_rows":0,"cam_box":)" + c.face + "}";
    auto record = vision::parse_vision(text);
    // A box outside the frame is not a parse error: the record stays valid and the sample stays in
    // it, just without that face.
    ASSERT_TRUE(record.ok()) << c.name << ": " << record.error();
    const auto& faces = record->samples.at(0).faces;
    if (!c.read) {
      EXPECT_TRUE(faces.empty()) << c.name;
      EXPECT_FALSE(record->cam_box) << c.name;
      continue;
    }
    ASSERT_EQ(faces.size(), 1u) << c.name;
    ASSERT_TRUE(record->cam_box) << c.name;
    for (const auto& box : {faces[0], *record->cam_box}) {
      EXPECT_DOUBLE_EQ(box.x, (*c.read)[0]) << c.name;
      EXPECT_DOUBLE_EQ(box.y, (*c.read)[1]) << c.name;
      EXPECT_DOUBLE_EQ(box.w, (*c.read)[2]) << c.name;
      EXPECT_DOUBLE_EQ(box.h, (*c.read)[3]) << c.name;
    }
  }
}

TEST(VisionReader, ErrorsNameTheKeyAndPosition) {
  // The other required keys are missing here too, so this also shows that the repeated key is what
  // gets reported.
  auto duplicate = vision::parse_vision(R"({"samples":[],"samples":[]})");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_NE(duplicate.error().find("duplicate field `samples`"), std::string::npos) << duplicate.error();
  EXPECT_NE(duplicate.error().find("line 1"), std::string::npos);
  auto missing = vision::parse_vision(R"({"samples":[],"motion_grid":[],"motion_cols":0})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing field `motion_rows`"), std::string::npos) << missing.error();
}

// The limit counts values over the whole record, not cells in a row. A grid with exactly
// kRecordLimits.values cells is therefore already too large, since the record holds other values
// besides. The helper puts all cells in one row and needs at least one cell, because the row
// starts with a 0.
TEST(VisionReader, OversizedGridIsRefusedEarly) {
  auto record_with_cells = [](size_t cells) {
    std::string grid = "[0";
    for (size_t i = 1; i < cells; ++i) grid += ",0";
    return R"({"samples":[],"motion_grid":[)" + grid + R"(]],"motion_cols":)" + std::to_string(cells) +
           R"(,"motion_rows":1})";
  };
  auto fitting = vision::parse_vision(record_with_cells(1000));
  ASSERT_TRUE(fitting.ok()) << fitting.error();
  EXPECT_EQ(fitting->motion_grid[0].size(), 1000u);
  auto refused = vision::parse_vision(record_with_cells(vision::kRecordLimits.values));
  ASSERT_FALSE(refused.ok());
  // The compared prefix is 24 characters long; the position after it is left open.
  EXPECT_EQ(refused.error().substr(0, 24), "too many values at line ");
}

TEST(VisionReader, WrittenRecordReadsBackUnchanged) {
  vision::Vision record;
  record.samples.push_back({0.5, {{0.1, 0.2, 0.3, 0.4, 0.95}, {0.6, 0.1, 0.05, 0.08, 0.7}}, 0.125, 0.4, 0.6});
  record.samples.push_back({1.0, {}, 0, 0.5, 0.5});
  record.motion_grid = {{0, 0.25}, {1e-7, 3}};
  record.motion_cols = 2;
  record.motion_rows = 2;
  // This box ends exactly on the right and bottom edges, 0.7 + 0.3 = 1, so the round trip also
  // shows that clamping does not alter a box touching the frame's edge.
  record.cam_box = vision::Face{0.7, 0.7, 0.3, 0.3, 1};
  auto text = strict_json::write_pretty(vision::to_json(record));
  auto back = vision::parse_vision(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Comparing the compact text of both records covers every written field at once, without a
  // comparison operator on the types.
  EXPECT_EQ(strict_json::write_compact(vision::to_json(*back)), strict_json::write_compact(vision::to_json(record)));
  EXPECT_EQ(back->samples[0].faces[1].score, 0.7);
  ASSERT_TRUE(back->cam_box.has_value());
  EXPECT_EQ(back->cam_box->x, 0.7);
  // The first quote in the text opens the first key, so equal positions mean that samples comes
  // first.
  EXPECT_EQ(text.find("\"samples\""), text.find_first_of('"'));  // declared order: samples first
}

class VisionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps tests of this fixture apart. Clearing the directory first removes what a
    // run that ended before TearDown may have left; removing a missing directory is no error.
    dir_ = fs::temp_directory_path() /
           ("vision_file_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode writes the bytes untouched, and the temporary stream closes at the end of the
  // statement, so the file is complete when the test reads it.
  void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  fs::path dir_;
};

TEST_F(VisionFile, ReadErrorsNameThePath) {
  const fs::path missing = dir_ / "missing.json";
  auto absent = vision::read_vision_json(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "reading " + missing.string());
  EXPECT_FALSE(absent.cause().empty());

  const fs::path latin1 = dir_ / "latin1.json";
  // In UTF-8, 0xE9 must be followed by continuation bytes, and here a quote follows. The error is
  // of the reading kind, not the parsing kind, so the encoding is checked before the JSON.
  write(latin1, "{\"samples\":\"\xE9\"}");
  auto not_utf8 = vision::read_vision_json(latin1);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error(), "reading " + latin1.string());

  const fs::path broken = dir_ / "broken.json";
  write(broken, R"({"samples":[],"motion_grid":[],"motion_cols":1.5,"motion_rows":0})");
  auto invalid = vision::read_vision_json(broken);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "parsing " + broken.string() + " as JSON");
  // The column is where the number ends: 45 characters lead up to 1.5, whose last character is the
  // 48th.
  EXPECT_EQ(invalid.cause(), "invalid type: floating point `1.5`, expected u64 at line 1 column 48");

  const fs::path good = dir_ / "vision.json";
  write(good, R"({"samples":[],"motion_grid":[],"motion_cols":0,"motion_rows":0})");
  EXPECT_TRUE(vision::read_vision_json(good).ok());
}

// Only the times matter to the window tests; faces stay empty and the 1 by 1 grid is there to show
// that it is carried over.
vision::Vision samples_at(std::initializer_list<double> times) {
  vision::Vision record;
  for (double t : times) record.samples.push_back({t, {}, 0, 0.5, 0.5});
  record.motion_grid = {{1}};
  record.motion_cols = record.motion_rows = 1;
  return record;
}

std::vector<double> times_of(const vision::Vision& record) {
  std::vector<double> times;
  for (const auto& s : record.samples) times.push_back(s.t);
  return times;
}

TEST(VisionWindow, KeepsTheWindowWithToleranceAndShiftsTimes) {
  // Four of these fall in [9.99, 40.01]; two more inside make six.
  auto record = samples_at({9.995, 10.0, 25.0, 40.005, 40.02, 12, 13});
  // The arguments are origin, start and duration. Record times count from the origin, so the
  // window begins at 10 - 0 and that amount is subtracted from each kept time: 25 becomes 15.
  auto cut = vision::window(record, 0, 10, 30);
  ASSERT_TRUE(cut.has_value());
  const auto times = times_of(*cut);
  ASSERT_EQ(times.size(), 6u);
  // A sample kept by the tolerance may come out slightly negative: 9.995 - 10 = -0.005, not
  // clamped to 0.
  EXPECT_NEAR(times[0], -0.005, 1e-9);
  EXPECT_EQ(times[1], 0);
  EXPECT_EQ(times[2], 15);
  EXPECT_NEAR(times[3], 30.005, 1e-9);
  // Samples keep their record order and are not sorted: 12 was listed after 40.005, so its shifted
  // time 2 comes after 30.005.
  EXPECT_EQ(times[4], 2);
  EXPECT_EQ(cut->motion_grid, record.motion_grid);

  // The same four without the two extra samples are too few.
  EXPECT_FALSE(vision::window(samples_at({9.995, 10.0, 25.0, 40.005, 40.02}), 0, 10, 30).has_value());
}

TEST(VisionWindow, SixSamplesAreEnoughFiveAreNot) {
  EXPECT_FALSE(vision::window(samples_at({0, 1, 2, 3, 4}), 0, 0, 30).has_value());
  auto six = vision::window(samples_at({0, 1, 2, 3, 4, 5}), 0, 0, 30);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(times_of(*six), (std::vector<double>{0, 1, 2, 3, 4, 5}));
}

// Start minus origin is 0, so times do not move even though both are 7.5. The bounds are -0.01 and
// 30.01, both included. Exactly six samples remain, the minimum, so losing either boundary sample
// would yield no window at all.
TEST(VisionWindow, OriginEqualToStartKeepsTimesAndDropsNaN) {
  auto record = samples_at({-0.02, -0.01, 0, 1, 2, 3, 30.01, 30.02, std::nan("")});
  auto cut = vision::window(record, 7.5, 7.5, 30);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(times_of(*cut), (std::vector<double>{-0.01, 0, 1, 2, 3, 30.01}));
}

TEST(ExcerptStart, TableOfDurations) {
  // The rows fit the smaller of 0.35 times the duration and the duration minus 9, never below 0.
  // For 12 that is min(4.2, 3) = 3, for 20 min(7, 11) = 7, and for 5 the difference is negative,
  // giving 0.
  const std::pair<double, double> cases[] = {{5, 0}, {10, 1}, {12, 3}, {20, 7}, {30, 10.5}, {100, 35}, {0, 0}, {-4, 0}};
  for (auto [duration, start] : cases) EXPECT_DOUBLE_EQ(preview::excerpt_start(duration), start) << duration;
}

}  // namespace
