#include "engine/snap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdlib>
#include <fstream>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tests/support/media.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using snap::Box;
using snap::GrayFrame;

namespace {

// A grey frame of `w` × `h` filled with 100.
GrayFrame flat(uint64_t w, uint64_t h) { return GrayFrame(w * h, static_cast<char>(100)); }

// Fills the rectangle [x0, x1) × [y0, y1) with brightness 200.
void fill(GrayFrame& f, uint64_t w, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) f[y * w + x] = static_cast<char>(200);
}

// Rows y .. : a bright band from row y down to the bottom gives one strong
// line between rows y - 1 and y.
void bright_below(GrayFrame& f, uint64_t w, uint64_t h, int y) { fill(f, w, 0, y, static_cast<int>(w), static_cast<int>(h)); }

Box pixels(int L, int T, int R, int B, double W, double H) { return Box{L / W, T / H, (R - L) / W, (B - T) / H}; }

void expect_box(const Box& got, const Box& want) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "component " << i;
}

}  // namespace

TEST(SnapBox, SnapsEachSideOntoRectangleEdges) {
  const uint64_t W = 640, H = 360;
  GrayFrame f = flat(W, H);
  fill(f, W, 200, 100, 360, 220);
  std::vector<GrayFrame> frames(6, f);
  // drawn 5 px outside on the left/top, 5 px inside on the right/bottom
  Box snapped = snap::snap_box(frames, W, H, pixels(195, 95, 355, 215, W, H));
  expect_box(snapped, pixels(200, 100, 360, 220, W, H));
}

TEST(SnapBox, AnswersTheBoxWhenItCannotSnap) {
  GrayFrame tall = flat(64, 64);
  fill(tall, 64, 10, 10, 50, 50);
  const Box box = pixels(12, 12, 48, 48, 64, 64);
  struct Case {
    const char* name;
    std::vector<GrayFrame> frames;
    uint64_t W, H;
    Box box;
  } cases[] = {
      {"image 15 high", {flat(64, 15)}, 64, 15, Box{0.1, 0.1, 0.5, 0.5}},
      {"no frames", {}, 64, 64, box},
      {"box under 16 px wide", {tall}, 64, 64, pixels(20, 10, 35, 50, 64, 64)},
      {"frame of the wrong size", {tall, flat(64, 63)}, 64, 64, box},
      {"not a number", {tall}, 64, 64, Box{NAN, 0.1, 0.5, 0.5}},
  };
  for (const Case& c : cases) {
    Box got = snap::snap_box(c.frames, c.W, c.H, c.box);
    for (int i = 0; i < 4; ++i) {
      if (std::isnan(c.box[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << c.name;
      } else {
        EXPECT_EQ(got[i], c.box[i]) << c.name;
      }
    }
  }
}

// Gameplay that moves: a dim frame with bright blocks at other places in each
// frame (no line stays put), a static webcam picture with a 4 px bright
// border drawn over it, a darker face in the picture and a collar line below
// the face that spans the face but not the webcam.
struct Webcam {
  int left, top, width, height;
  bool border = true;
};
std::vector<GrayFrame> stream_frames(uint64_t W, uint64_t H, const std::optional<Webcam>& cam, int face_x,
                                     int face_y) {
  std::vector<GrayFrame> frames;
  uint32_t seed = 7;
  auto next = [&seed](uint32_t below) { seed = seed * 1103515245u + 12345u; return (seed >> 8) % below; };
  for (int n = 0; n < 6; ++n) {
    GrayFrame f(W * H, static_cast<char>(60));
    for (int b = 0; b < 12; ++b) {
      const int x = static_cast<int>(next(static_cast<uint32_t>(W - 80))), y = static_cast<int>(next(static_cast<uint32_t>(H - 60)));
      fill(f, W, x, y, x + 80, y + 60);
    }
    auto paint = [&](int x0, int y0, int x1, int y1, int v) {
      for (int y = std::max(y0, 0); y < std::min<int>(y1, static_cast<int>(H)); ++y)
        for (int x = std::max(x0, 0); x < std::min<int>(x1, static_cast<int>(W)); ++x) f[y * W + x] = static_cast<char>(v);
    };
    if (cam) {
      if (cam->border) paint(cam->left - 4, cam->top - 4, cam->left + cam->width + 4, cam->top + cam->height + 4, 250);
      paint(cam->left, cam->top, cam->left + cam->width, cam->top + cam->height, 120);
    }
    paint(face_x, face_y, face_x + 60, face_y + 60, 150);
    paint(face_x - 20, face_y + 80, face_x + 80, face_y + 90, 190);
    frames.push_back(std::move(f));
  }
  return frames;
}

// The webcam's frame is found around a face wherever the webcam sits, and
// only where there is one: its picture's bounds, the picture's edge standing
// in for a side that sits flush with it, and never the collar below the face.
TEST(WebcamFrame, FoundAroundTheFaceOnlyWhereAWebcamIs) {
  const uint64_t W = 960, H = 540;
  struct Case {
    const char* name;
    std::optional<Webcam> cam;
    std::optional<Box> frame;
  };
  const Case cases[] = {
      {"top left", Webcam{24, 24, 240, 180}, pixels(24, 24, 264, 204, W, H)},
      {"top right", Webcam{696, 24, 240, 180}, pixels(696, 24, 936, 204, W, H)},
      {"bottom left", Webcam{24, 336, 240, 180}, pixels(24, 336, 264, 516, W, H)},
      {"bottom right", Webcam{696, 336, 240, 180}, pixels(696, 336, 936, 516, W, H)},
      {"flush with the corner, bordered on two sides", Webcam{720, 360, 240, 180}, pixels(720, 360, 960, 540, W, H)},
      {"a camera filling the picture", Webcam{0, 0, 960, 540, false}, std::nullopt},
      {"a face in the game, no webcam", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The face 60 px square, 90 px in from the webcam's left and 40 down.
    const int fx = c.cam && c.cam->width < 960 ? c.cam->left + 90 : 450;
    const int fy = c.cam && c.cam->width < 960 ? c.cam->top + 40 : 200;
    const auto frames = stream_frames(W, H, c.cam, fx, fy);
    const auto found = snap::webcam_frame(frames, W, H, pixels(fx, fy, fx + 60, fy + 60, W, H));
    ASSERT_EQ(found.has_value(), c.frame.has_value()) << c.name;
    if (found) expect_box(*found, *c.frame);
  }
  EXPECT_FALSE(snap::webcam_frame({}, W, H, pixels(100, 100, 160, 160, W, H)));
  EXPECT_FALSE(snap::webcam_frame(stream_frames(W, H, Webcam{24, 24, 240, 180}, 114, 64), W, H,
                                  Box{0.1, 0.1, std::nan(""), 0.1}));
}

TEST(SnapBox, SearchRadiusFollowsImageHeight) {
  // A line just inside and just outside the radius of the top edge.
  struct Case {
    uint64_t H;
    int radius;
  } cases[] = {{100, 4}, {360, 9}, {1080, 27}};
  for (const Case& c : cases) {
    const uint64_t W = 200;
    const int T = static_cast<int>(c.H / 2);
    for (int offset : {c.radius, c.radius + 1}) {
      GrayFrame f = flat(W, c.H);
      bright_below(f, W, c.H, T - offset);
      Box got = snap::snap_box({f, f, f}, W, c.H, pixels(40, T, 160, static_cast<int>(c.H) - 2, W, c.H));
      const bool moved = std::abs(got[1] - (T - offset) / double(c.H)) < 1e-12;
      EXPECT_EQ(moved, offset == c.radius) << "H " << c.H << " offset " << offset;
    }
  }
}

TEST(SnapBox, InnermostQualifyingLineWins) {
  const uint64_t W = 300, H = 360;  // radius 9
  const int T = 100, B = 250;
  GrayFrame f = flat(W, H);
  // alternating bands: strong lines at rows T - 3, T + 2, B - 2 and B + 1
  fill(f, W, 0, T - 3, static_cast<int>(W), T + 2);
  fill(f, W, 0, B - 2, static_cast<int>(W), B + 1);
  Box got = snap::snap_box({f, f, f, f, f, f}, W, H, pixels(50, T, 250, B, W, H));
  EXPECT_NEAR(got[1], (T + 2) / double(H), 1e-12);
  EXPECT_NEAR(got[1] + got[3], (B - 2) / double(H), 1e-12);
  EXPECT_NEAR(got[0], 50 / double(W), 1e-12);  // no vertical lines: the sides stay
}

TEST(SnapBox, LineMustBeStrongInHalfTheFrames) {
  const uint64_t W = 200, H = 200;
  GrayFrame plain = flat(W, H);
  GrayFrame lined = flat(W, H);
  bright_below(lined, W, H, 47);
  const Box box = pixels(40, 50, 160, 150, W, H);
  auto frames_with = [&](int strong) {
    std::vector<GrayFrame> frames;
    for (int i = 0; i < 6; ++i) frames.push_back(i < strong ? lined : plain);
    return frames;
  };
  EXPECT_EQ(snap::row_edges(frames_with(2), W, H, 47, 40, 160), 0.0);
  EXPECT_EQ(snap::row_edges(frames_with(3), W, H, 47, 40, 160), 1.0);
  EXPECT_EQ(snap::snap_box(frames_with(2), W, H, box), box);
  EXPECT_NEAR(snap::snap_box(frames_with(3), W, H, box)[1], 47 / double(H), 1e-12);
}

TEST(SnapBox, SnapThatHalvesTheBoxIsRefusedOnAllSides) {
  const uint64_t W = 400, H = 400;  // radius 10
  GrayFrame f = flat(W, H);
  fill(f, W, 108, 0, 118, static_cast<int>(H));   // vertical lines at 108 and 118
  fill(f, W, 0, 305, static_cast<int>(W), 400);   // a line the bottom would find
  // drawn 100..126 (26 px): left would go to 108 and right to 118, 10 px < 13
  Box drawn = pixels(100, 180, 126, 300, W, H);
  EXPECT_EQ(snap::snap_box({f, f, f}, W, H, drawn), drawn);
}

// ---------------------------------------------------------------------------
// Grabs from real clips

namespace {

class SnapClip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::Scratch();
    clip_ = dir_->path() / "rect.mp4";
    const std::string error = support::make_lavfi_clip(
        clip_, "color=c=0x606060:size=640x360:rate=10", 3.0, "drawbox=x=200:y=100:w=160:h=120:color=white:t=fill");
    ASSERT_EQ(error, "");
  }
  static void TearDownTestSuite() { delete dir_; }
  static probe::MediaInfo info() {
    probe::MediaInfo m;
    m.width = 640;
    m.height = 360;
    m.duration = 3.0;
    return m;
  }
  static support::Scratch* dir_;
  static fs::path clip_;
};

support::Scratch* SnapClip::dir_ = nullptr;
fs::path SnapClip::clip_;

// A stand-in ffmpeg that counts its runs and passes on to the real one.
fs::path counting_ffmpeg(const fs::path& dir) {
  const fs::path script = dir / "ffmpeg-counting";
  std::ofstream(script) << "#!/bin/sh\necho run >> '" << (dir / "runs").string() << "'\nexec ffmpeg \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

size_t runs(const fs::path& dir) {
  auto text = files::read_all(dir / "runs");
  return text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

}  // namespace

TEST_F(SnapClip, GrabGivesScaledGreyFrames) {
  probe::MediaInfo big = info();
  auto frames = snap::grab_gray(clip_, big, 3);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->width, 640u);
  EXPECT_EQ(frames->height, 360u);
  EXPECT_EQ(frames->frames.size(), 3u);

  big.width = 1920;  // claimed larger than it is: scaled to 960 wide
  big.height = 1080;
  auto scaled = snap::grab_gray(clip_, big, 3);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->width, 960u);
  EXPECT_EQ(scaled->height, 540u);
  EXPECT_EQ(scaled->frames[0].size(), 960u * 540u);

  probe::MediaInfo none = info();
  none.duration = 0;
  EXPECT_FALSE(snap::grab_gray(clip_, none, 6));
  EXPECT_FALSE(snap::grab_gray(dir_->path() / "missing.mp4", info(), 6));
}

TEST_F(SnapClip, ConfiguredBoxSnapsOnceThenComesFromTheCache) {
  support::Scratch tools;
  const fs::path ffmpeg = counting_ffmpeg(tools.path());
  ::setenv("QUILLMOOR_FFMPEG", ffmpeg.c_str(), 1);
  process::set_shared_env("QUILLMOOR_FFMPEG", ffmpeg.string());

  const Box drawn = pixels(205, 95, 355, 225, 640, 360);
  Box first = snap::snap_config_box(clip_, info(), drawn);
  const size_t after_first = runs(tools.path());
  Box second = snap::snap_config_box(clip_, info(), drawn);

  ::unsetenv("QUILLMOOR_FFMPEG");
  process::clear_shared_env("QUILLMOOR_FFMPEG");

  expect_box(first, pixels(200, 100, 360, 220, 640, 360));
  EXPECT_EQ(after_first, 6u);
  EXPECT_EQ(runs(tools.path()), after_first);  // the second call ran no ffmpeg
  EXPECT_EQ(second, first);
}

TEST_F(SnapClip, ProxyBoxSnapsOnFramesAtTheProxySize) {
  auto snapped = snap::snap_proxy_box(clip_, pixels(195, 105, 365, 215, 640, 360));
  ASSERT_TRUE(snapped.ok()) << snapped.error();
  expect_box(*snapped, pixels(200, 100, 360, 220, 640, 360));

  EXPECT_FALSE(snap::snap_proxy_box(dir_->path() / "missing.mp4", Box{0.1, 0.1, 0.5, 0.5}).ok());
}

TEST_F(SnapClip, ClipNamedLikeAnOptionIsReadAsAFile) {
  const fs::path odd = dir_->path() / "-i.mp4";
  fs::copy_file(clip_, odd);
  const fs::path before = fs::current_path();
  fs::current_path(dir_->path());
  auto frames = snap::grab_gray("-i.mp4", info(), 3);
  fs::current_path(before);
  EXPECT_TRUE(frames);
}
