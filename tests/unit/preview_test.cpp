// The preview still end to end: real ffmpeg on a generated facecam clip,
// the real vision sidecar, the layout graphs and the caption writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/preview.hpp"
#include "engine/probe.hpp"
#include "engine/progress.hpp"
#include "engine/vision.hpp"
#include "tests/support/media.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;

namespace {

using Reports = std::vector<std::pair<double, std::string>>;

// Collects what the progress reporter sees while it lives.
class ReportLog {
 public:
  ReportLog() {
    // The reporter holds a bare pointer to this object, which must therefore stay where it is for
    // as long as the reporter is set. The lock lets reports arrive on a different thread from the
    // one that reads them.
    progress::set_reporter([this](double fraction, const std::string& text) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(fraction, text);
    });
  }
  // An empty reporter replaces the one set above, or a later report would write into a destroyed
  // log.
  ~ReportLog() { progress::set_reporter({}); }
  Reports reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  Reports reports_;
};

// googletest builds a new fixture for each test, so each has its own root, and a file found under
// work/_preview was written by that test. A failed assertion in SetUp keeps the test body from
// running.
class PreviewStill : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_ / "root";
    ASSERT_EQ(support::install_vision(root_), "");
    auto loaded = config::Config::load(root_);
    ASSERT_TRUE(loaded.ok()) << loaded.chain();
    config_ = *loaded;
    clip_ = scratch_ / "facecam.mp4";
    // Eight seconds of clip: the tests take 1, 2 and 3 s as moments inside it, and 20 and 500 s as
    // moments past its end.
    ASSERT_EQ(support::make_facecam_clip(clip_, 8), "");
  }

  support::Scratch scratch_;
  fs::path root_;
  fs::path clip_;
  config::Config config_;
};

TEST_F(PreviewStill, AnalysesTheClipAndRendersAVerticalJpeg) {
  ReportLog log;
  const fs::path out = scratch_ / "previews/still_1.jpg";
  // With no record given, the call analyses the clip itself, which is why two steps are reported
  // and vision.json is left in the work folder.
  auto still = preview::render_still(root_, config_, clip_, 1.0, out, std::nullopt);
  ASSERT_TRUE(still.ok()) << still.chain();
  EXPECT_EQ(still->output, out.string());
  EXPECT_EQ(still->layout, "cam_game_split") << still->reason;
  EXPECT_EQ(still->words, 5u);
  EXPECT_GT(still->seconds, 0);
  // The whole list is compared, so an extra report, a changed fraction or another order fails here
  // too.
  EXPECT_EQ(log.reports(), (Reports{{0.0, "Finding your face and the game"}, {0.7, "Rendering one frame"}}));

  auto info = probe::probe_media(out);
  ASSERT_TRUE(info.ok()) << info.chain();
  EXPECT_EQ(info->video_codec, "mjpeg");
  EXPECT_EQ(info->width, 1080u);
  EXPECT_EQ(info->height, 1920u);
  // The frames come straight from the clip: no excerpt is encoded for them.
  const fs::path work = root_ / "work/_preview";
  EXPECT_FALSE(fs::exists(work / "still_excerpt.mp4"));
  EXPECT_TRUE(fs::exists(work / "vision.json"));
  EXPECT_NE(support::read_file(work / "still.ass").find("YOUR"), std::string::npos);
}

TEST_F(PreviewStill, AGivenRecordSkipsTheExcerpt) {
  // Analysed before the log is set up, so nothing this run reports can end up among the still's
  // own reports.
  auto record = vision::run_vision(root_, config_, clip_, scratch_ / "vwork", scratch_ / "v.json");
  ASSERT_TRUE(record.ok()) << record.chain();
  ReportLog log;
  auto still = preview::render_still(root_, config_, clip_, 3.0, scratch_ / "s.jpg",
                                     preview::GivenVision{*record, 0.0});
  ASSERT_TRUE(still.ok()) << still.chain();
  // The face-finding step at 0.0 is absent, which shows that the given record took the place of an
  // analysis.
  EXPECT_EQ(log.reports(), (Reports{{0.7, "Rendering one frame"}}));
  EXPECT_FALSE(fs::exists(root_ / "work/_preview/still_excerpt.mp4"));
  EXPECT_FALSE(fs::exists(root_ / "work/_preview/vision.json"));
}

TEST_F(PreviewStill, FailuresCarryTheirStep) {
  auto missing = preview::render_still(root_, config_, scratch_ / "nope.mp4", 0, scratch_ / "s.jpg", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "clip not found: " + (scratch_ / "nope.mp4").string());

  // Past the end of the clip there is no picture for the vision run.
  auto late = preview::render_still(root_, config_, clip_, 500, scratch_ / "s.jpg", std::nullopt);
  ASSERT_FALSE(late.ok());
  EXPECT_FALSE(fs::exists(scratch_ / "s.jpg"));
}

TEST_F(PreviewStill, AMomentPastTheLastPictureIsAnErrorNotAMissingStill) {
  auto record = vision::run_vision(root_, config_, clip_, scratch_ / "vwork", scratch_ / "v.json");
  ASSERT_TRUE(record.ok()) << record.chain();
  // Eight seconds of picture: a still at 20 s (+0.3) has none to show.
  const fs::path out = scratch_ / "late.jpg";
  auto late = preview::render_still(root_, config_, clip_, 20.0, out, preview::GivenVision{*record, 0.0});
  ASSERT_FALSE(late.ok()) << late->output;
  EXPECT_EQ(late.chain(), "the clip has no picture at 20.300 s: its video ends earlier");
  EXPECT_FALSE(fs::exists(out));

  // Picture shorter than the sound.
  const fs::path short_picture = scratch_ / "short_picture.mp4";
  // Five seconds of picture under thirty of sound: 11 s is well inside the file's length but has
  // no frame, so the length of the whole file cannot tell whether a still is possible.
  ASSERT_EQ(support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=5", "-f", "lavfi", "-i",
                             "sine=duration=30", "-c:v", "libx264", "-c:a", "aac", short_picture.string()}),
            "");
  // The record comes from the facecam clip. It serves here only to skip the analysis, so that the
  // failure comes from taking the frame at 11 + 0.3 s.
  auto longer = preview::render_still(root_, config_, short_picture, 11.0, out, preview::GivenVision{*record, 0.0});
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.chain(), "the clip has no picture at 11.300 s: its video ends earlier");
  EXPECT_FALSE(fs::exists(out));
  // Without a record the stretch sampled there has no picture either.
  auto unanalysed = preview::render_still(root_, config_, short_picture, 10.5, out, std::nullopt);
  ASSERT_FALSE(unanalysed.ok());
  // The message names 10.500 and not 10.800: the analysis fails at the moment asked for, before
  // the 0.3 s for the still is added.
  EXPECT_EQ(unanalysed.chain(), "the clip has no picture at 10.500 s: its video ends earlier");
  EXPECT_FALSE(fs::exists(out));

  // A still left from before under the same name is not taken for the new one.
  { std::ofstream(out) << "old"; }
  // The stream above is closed by its block, so the old file is complete on disk before the call.
  // The call must fail and also remove that file, or a caller could show it as the new still.
  ASSERT_FALSE(preview::render_still(root_, config_, clip_, 20.0, out, preview::GivenVision{*record, 0.0}).ok());
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(PreviewStill, PercentSignsInThePathAreWrittenAsTheyAre) {
  auto record = vision::run_vision(root_, config_, clip_, scratch_ / "vwork", scratch_ / "v.json");
  ASSERT_TRUE(record.ok()) << record.chain();
  // Commas, semicolons and brackets separate parts of a filter graph, and ffmpeg's image writer
  // can read %03d as a frame number, giving still_001.jpg. Probing the literal path below shows
  // that the name was kept.
  const fs::path out = scratch_ / "r,o;o[t] 50%d one%%/still_%03d.jpg";
  auto still = preview::render_still(root_, config_, clip_, 2.0, out, preview::GivenVision{*record, 0.0});
  ASSERT_TRUE(still.ok()) << still.chain();
  EXPECT_EQ(still->output, out.string());
  auto info = probe::probe_media(out);
  ASSERT_TRUE(info.ok()) << info.chain();
  EXPECT_EQ(info->width, 1080u);
}

// A record's samples: one face of the given text at every half second.
std::string record_with_face(const std::string& face) {
  std::string samples;
  // Sixteen samples at 0, 0.5 and so on up to 7.5 s span the eight-second clip. The comma goes
  // before every sample but the first, which keeps the array valid JSON.
  for (int i = 0; i < 16; ++i) {
    samples += (i ? "," : "") + std::string(R"({"t":)") + std::to_string(i * 0.5) + R"(,"faces":[)" + face +
               R"(],"motion_cx":0.5,"motion_cy":0.5})";
  }
  return R"({"samples":[)" + samples + R"(],"motion_grid":[],"motion_cols":0,"motion_rows":0})";
}

TEST(PreviewStillRoots, RootsWithFilterCharactersAndOddFaceBoxesGiveStills) {
  // "=" made ffmpeg's option parser read the path as an option name, "\"
  // was turned into "/"; boxes of no size or outside the frame reached
  // ffmpeg as crops it refused. Each gives a still now.
  support::Scratch scratch;
  const fs::path clip = scratch / "facecam.mp4";
  ASSERT_EQ(support::make_facecam_clip(clip, 8), "");
  struct Case {
    std::string root;
    std::string face;
  };
  // The first three cases vary the root and keep an ordinary face; the last three keep a plain
  // root and vary the box. One has no size, one lies wholly outside (x starts at 1.4, y ends at -2
  // + 0.3 = -1.7), and one crosses the right and bottom edges, reaching 0.9 + 0.5 = 1.4.
  for (const auto& c : std::vector<Case>{
           {"eq=1", R"({"x":0.4,"y":0.1,"w":0.2,"h":0.3,"score":0.9})"},
           {"back\\slash", R"({"x":0.4,"y":0.1,"w":0.2,"h":0.3,"score":0.9})"},
           {"it's a: [x], y;z=\\'", R"({"x":0.4,"y":0.1,"w":0.2,"h":0.3,"score":0.9})"},
           {"plain zero", R"({"x":0.4,"y":0.1,"w":0,"h":0,"score":0.9})"},
           {"plain outside", R"({"x":1.4,"y":-2,"w":0.2,"h":0.3,"score":0.9})"},
           {"plain across", R"({"x":0.9,"y":0.9,"w":0.5,"h":0.5,"score":0.9})"},
       }) {
    const fs::path root = scratch / c.root / "data";
    ASSERT_EQ(support::install_vision(root), "") << c.root;
    // The variable hides the namespace of the same name only for plain uses; a name before :: is
    // still looked up as a namespace or type.
    auto config = config::Config::load(root);
    ASSERT_TRUE(config.ok()) << c.root << ": " << config.chain();
    auto record = vision::parse_vision(record_with_face(c.face));
    ASSERT_TRUE(record.ok()) << c.root << ": " << record.error();
    // The still's own name carries the same characters, so the output path is tried along with the
    // root.
    const fs::path out = scratch / (c.root + ".jpg");
    auto still = preview::render_still(root, *config, clip, 2.0, out, preview::GivenVision{*record, 0.0});
    ASSERT_TRUE(still.ok()) << c.root << ": " << still.chain();
    auto info = probe::probe_media(out);
    ASSERT_TRUE(info.ok()) << c.root << ": " << info.chain();
    EXPECT_EQ(info->width, 1080u) << c.root;
  }
}

// The t in lt, sqrt and tan belongs to a longer name and must stay. The replacement is wrapped in
// parentheses so that operators around it still apply to the whole sum, and an expression without
// t, such as 128, comes back unchanged.
TEST(ShiftTime, ReplacesOnlyTheTimeVariable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"if(lt(t,1.000),10+(t-0)*2,12)", "if(lt((t+2.500),1.000),10+((t+2.500)-0)*2,12)"},
      {"sqrt(t)+tan(t)", "sqrt((t+2.500))+tan((t+2.500))"},
      {"t", "(t+2.500)"},
      {"128", "128"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(preview::shift_time(in, 2.5), out) << in;
}

}  // namespace
