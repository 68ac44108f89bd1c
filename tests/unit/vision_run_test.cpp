// The vision run end to end: real ffmpeg on clips made here, the real
// sidecar on Debian's python3-opencv, and stand-in interpreters for the
// failure paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "engine/config.hpp"
#include "engine/probe.hpp"
#include "engine/vision.hpp"
#include "tests/support/media.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kSystemPython = "/usr/bin/python3";

// A data root holding the sidecar and the face model as the installation
// ships them.
class VisionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_ / "root";
    ASSERT_EQ(support::install_vision(root_), "");
    config_.asr.python = kSystemPython.string();
    work_ = scratch_ / "work";
  }

  fs::path clip(const std::string& name, bool face) {
    const fs::path path = scratch_ / name;
    EXPECT_EQ(support::make_facecam_clip(path, 5, face), "");
    return path;
  }

  // An interpreter stand-in: a shell script that records how it was started.
  fs::path fake_interpreter(const std::string& body) {
    const fs::path path = scratch_.write("bin/fake-python", "#!/bin/sh\n"
                                                            "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                                                            "printf '%s' \"$PYTHONUTF8\" > \"$(dirname \"$0\")/utf8\"\n"
                                                            "readlink /proc/self/fd/0 > \"$(dirname \"$0\")/stdin\"\n" +
                                                                body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  size_t frame_count() const {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(work_ / "frames")) count += entry.path().extension() == ".jpg";
    return count;
  }

  support::Scratch scratch_;
  fs::path root_;
  fs::path work_;
  config::Config config_;
};

TEST_F(VisionRun, FindsTheInsetFaceAndNoFaceWithoutIt) {
  const fs::path out = work_ / "vision.part.json";
  auto record = vision::run_vision(root_, config_, clip("facecam.mp4", true), work_, out);
  ASSERT_TRUE(record.ok()) << record.chain();
  ASSERT_GE(record->samples.size(), 9u);  // 5 seconds at 2 per second
  EXPECT_DOUBLE_EQ(record->samples[1].t, 0.5);
  // The face of the inset in every sample, and nothing else.
  for (const auto& sample : record->samples) {
    ASSERT_EQ(sample.faces.size(), 1u) << "at " << sample.t;
    const auto& face = sample.faces[0];
    const double cx = face.x + face.w / 2;
    const double cy = face.y + face.h / 2;
    EXPECT_GT(face.w, 0);
    EXPECT_TRUE(cx > 0.672 && cx < 0.984 && cy > 0.417 && cy < 0.972) << "at " << sample.t;
  }
  EXPECT_EQ(record->motion_grid.size(), record->motion_rows);
  ASSERT_FALSE(record->motion_grid.empty());
  EXPECT_EQ(record->motion_grid[0].size(), record->motion_cols);

  // The record stays where it was written and reads back the same; the frames are gone.
  auto again = vision::read_vision_json(out);
  ASSERT_TRUE(again.ok()) << again.chain();
  EXPECT_EQ(again->samples.size(), record->samples.size());
  EXPECT_FALSE(fs::exists(work_ / "frames"));

  auto empty = vision::run_vision(root_, config_, clip("plain.mp4", false), scratch_ / "work2",
                                  scratch_ / "work2/vision.json");
  ASSERT_TRUE(empty.ok()) << empty.chain();
  ASSERT_FALSE(empty->samples.empty());
  for (const auto& sample : empty->samples) EXPECT_TRUE(sample.faces.empty()) << "at " << sample.t;
}

// Gameplay-like pictures without a person: not one face in any sample.
TEST_F(VisionRun, NoFaceInFacelessPatterns) {
  const struct {
    const char* name;
    const char* source;
  } cases[] = {
      {"pattern60.mp4", "testsrc2=size=1920x1080:rate=60"},
      {"fractal.mp4", "mandelbrot=size=960x540:rate=10"},
      {"cells.mp4", "cellauto=size=1280x720:rate=30:rule=110:random_fill_ratio=0.5"},
  };
  for (const auto& c : cases) {
    const fs::path video = scratch_ / c.name;
    ASSERT_EQ(support::make_lavfi_clip(video, c.source, 6), "") << c.name;
    const fs::path work = scratch_ / (std::string("work-") + c.name);
    auto record = vision::run_vision(root_, config_, video, work, work / "vision.json");
    ASSERT_TRUE(record.ok()) << c.name << ": " << record.chain();
    EXPECT_GE(record->samples.size(), 11u) << c.name;
    for (const auto& sample : record->samples) {
      EXPECT_TRUE(sample.faces.empty()) << c.name << " at " << sample.t << ": " << sample.faces.size() << " face(s)";
    }
  }
}

// A face photograph larger than the frame, its face a sixth of the frame
// wide, gliding right across a fractal: one face per sample, where the
// photograph's face is, never a second one (its collar looks like a larger face).
TEST_F(VisionRun, FaceGlidingAcrossAFractalIsTheOnlyFace) {
  const fs::path video = scratch_ / "glide.mp4";
  ASSERT_EQ(support::ffmpeg({"-f", "lavfi", "-i", "mandelbrot=size=960x540:rate=10", "-loop", "1", "-i",
                             support::kFacePhoto, "-filter_complex",
                             "[1:v]scale=864:864[f];[0:v][f]overlay=x='floor(-162+86.4*t)':y='floor(-27-10.8*t)':"
                             "shortest=1,format=yuv420p",
                             "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", video.string()}),
            "");
  auto record = vision::run_vision(root_, config_, video, work_, work_ / "vision.json");
  ASSERT_TRUE(record.ok()) << record.chain();
  ASSERT_GE(record->samples.size(), 7u);
  for (const auto& sample : record->samples) {
    // The photograph's face: 97 of its 512 pixels wide, its left edge 176 in.
    const double scale = 864.0 / 512.0;
    const double left = (std::floor(-162 + 86.4 * sample.t) + 176 * scale) / 960;
    const double width = 97 * scale / 960;
    ASSERT_EQ(sample.faces.size(), 1u) << "at " << sample.t;
    EXPECT_NEAR(sample.faces[0].x, left, 0.3 * width) << "at " << sample.t;
    EXPECT_NEAR(sample.faces[0].w, width, 0.3 * width) << "at " << sample.t;
  }
}

TEST_F(VisionRun, SidecarFailureKeepsTheFramesAndStaleFramesGoFirst) {
  fs::create_directories(work_ / "frames");
  scratch_.write("work/frames/99999.jpg", "stale");
  config_.asr.python = fake_interpreter("exit 1").string();  // absolute: the data root plays no part
  const fs::path out = work_ / "vision.part.json";
  auto record = vision::run_vision(root_, config_, clip("facecam.mp4", false), work_, out);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error(), "vision sidecar failed with exit code: 1");
  EXPECT_FALSE(fs::exists(work_ / "frames/99999.jpg"));
  EXPECT_GE(frame_count(), 9u);

  // How the sidecar was started.
  const std::string args = support::read_file(scratch_ / "bin/args");
  const std::string expected = (root_ / "sidecars/vision/analyze.py").string() + "\n--frames\n" +
                               (work_ / "frames").string() + "\n--fps\n2\n--model\n" +
                               (root_ / "models" / vision::kFaceModel).string() + "\n--out\n" + out.string() + "\n";
  EXPECT_EQ(args, expected);
  EXPECT_EQ(support::read_file(scratch_ / "bin/utf8"), "1");
  EXPECT_EQ(support::read_file(scratch_ / "bin/stdin"), "/dev/null\n");
}

// A stretch of the source, sampled where it lies: only its pictures, at the
// video's own size when asked; a stretch past the last picture is told apart.
TEST_F(VisionRun, SamplesAStretchOfTheSourceAtItsOwnSize) {
  config_.asr.python = fake_interpreter("exit 1").string();  // the frames stay for counting
  const fs::path video = scratch_ / "wide.mp4";
  ASSERT_EQ(support::make_facecam_clip(video, 5, true, 1280), "");
  const fs::path out = work_ / "vision.json";
  const fs::path first_frame = work_ / "frames/00001.jpg";
  struct Case {
    vision::Sampling sampling;
    size_t frames;
    uint32_t width;
  };
  for (const Case& c : {Case{{}, 10, 640}, Case{{2.0, 2.0, true}, 4, 1280}, Case{{3.5, std::nullopt, false}, 3, 640}}) {
    auto record = vision::run_vision(root_, config_, video, work_, out, c.sampling);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(), "vision sidecar failed with exit code: 1");
    EXPECT_EQ(frame_count(), c.frames) << "from " << c.sampling.start;
    auto picture = probe::probe_media(first_frame);
    ASSERT_TRUE(picture.ok()) << picture.chain();
    EXPECT_EQ(picture->width, c.width) << "from " << c.sampling.start;
  }
  auto late = vision::run_vision(root_, config_, video, work_, out, vision::Sampling{9.0, 6.0, true});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), vision::kNoPictures);
}

TEST_F(VisionRun, FailureTexts) {
  const fs::path video = clip("plain.mp4", false);
  const fs::path out = work_ / "vision.json";
  {  // A killed sidecar.
    config_.asr.python = fake_interpreter("kill -9 $$").string();
    auto record = vision::run_vision(root_, config_, video, work_, out);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(), "vision sidecar failed with signal: 9");
  }
  {  // Success without an output file (an interpreter that runs nothing):
     // no answer, said as such, and the frames are gone, also when a record
     // of an earlier run lies there.
    config_.asr.python = fake_interpreter("exit 0").string();
    for (bool earlier : {false, true}) {
      if (earlier) {
        const std::string text = vision::to_json(vision::Vision{}).dump();
        ASSERT_TRUE(vision::parse_vision(text).ok());
        scratch_.write(fs::relative(out, scratch_.path()), text);
      }
      auto record = vision::run_vision(root_, config_, video, work_, out);
      ASSERT_FALSE(record.ok()) << earlier;
      EXPECT_EQ(record.error(), vision::kNoAnswer);
      EXPECT_NE(record.error().find("Run setup again"), std::string::npos);
      EXPECT_FALSE(fs::exists(work_ / "frames"));
      EXPECT_FALSE(fs::exists(out));
    }
  }
  {  // An interpreter that cannot be started.
    config_.asr.python = (scratch_ / "no/python").string();
    auto record = vision::run_vision(root_, config_, video, work_, out);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(), "launching vision sidecar");
    EXPECT_FALSE(record.cause().empty());
  }
  {  // A video ffmpeg cannot read.
    const fs::path broken = scratch_.write("broken.mp4", "not a video");
    auto record = vision::run_vision(root_, config_, broken, work_, out);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(), "sampling frames for vision");
    EXPECT_NE(record.cause().find("exited with exit code: "), std::string::npos) << record.cause();
  }
}

TEST_F(VisionRun, MissingModelFailsAfterSamplingAndKeepsTheFrames) {
  // The face model and the cascade that confirms its finds: either missing is the same fault.
  for (const std::string_view model : {vision::kFaceModel, vision::kConfirmModel, vision::kTurnedModel}) {
    ASSERT_EQ(support::install_vision(root_), "");
    fs::remove(root_ / "models" / model);
    config_.asr.python = fake_interpreter("exit 0").string();
    auto record = vision::run_vision(root_, config_, clip("plain.mp4", false), work_, work_ / "vision.json");
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(),
              "Face model missing: " + (root_ / "models" / model).string() + "\nRun setup again to restore it.");
    EXPECT_GE(frame_count(), 9u);
    EXPECT_FALSE(fs::exists(scratch_ / "bin/args"));  // the sidecar never started
  }
}

TEST_F(VisionRun, SidecarRefusesAMissingFramesFolder) {
  // The sidecar on its own: a bad call exits 1 with a message.
  const std::string command = kSystemPython.string() + " " + (root_ / "sidecars/vision/analyze.py").string() +
                              " --frames " + (scratch_ / "none").string() + " --fps 2 --model " +
                              (root_ / "models" / vision::kFaceModel).string() + " --out " +
                              (scratch_ / "out.json").string() + " 2>" + (scratch_ / "err").string();
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
  EXPECT_NE(support::read_file(scratch_ / "err").find("frames folder"), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch_ / "out.json"));
}

}  // namespace
