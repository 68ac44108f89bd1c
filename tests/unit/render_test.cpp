/*
 * Checks how a layout decision becomes an ffmpeg filter graph, first as text and then by running
 * it. Small builders make decisions for a 1920x1080 source, and layout_filter turns them into
 * 1080x1920 graphs that end in the caption filter. Several text tests compare whole strings, so a
 * change in filter order, labels or flags breaks them even if the picture stays the same. The
 * LayoutRender test feeds such graphs to the real program with one clip shared by the suite, which
 * also puts quoting and filter limits to the test.
 */
#include "engine/render.hpp"

#include <gtest/gtest.h>

#include "engine/ffcmd.hpp"
#include "engine/subtitle.hpp"
#include "platform/process.hpp"
#include "tests/support/media.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using reframe::CropPath;
using reframe::LayoutDecision;
using reframe::LayoutKind;

namespace {

CropPath crop(uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
  CropPath c;
  c.w = w;
  c.h = h;
  c.x = x;
  c.y = y;
  return c;
}

// A camera band above a game block; the heights add up to the frame, 768 + 1152 = 1920. The game
// crop nearly has the shape of its block (1012/1080 = 0.937 against 1080/1152 = 0.9375), so it is
// scaled directly. The camera crop is wider in shape than its band, which is why the panel setting
// matters.
LayoutDecision stacked(const std::string& panel) {
  LayoutDecision d;
  d.layout = LayoutKind::CamGameSplit;
  d.cam_panel = panel;
  d.cam_height = 768;
  d.game_height = 1152;
  d.block_height = 1920;
  d.cam_crop = crop(640, 360, 1280, 720);
  d.game_crop = crop(1012, 1080, 454, 0);
  return d;
}

LayoutDecision single(CropPath c, uint32_t block_height, uint32_t block_y, const std::string& background) {
  LayoutDecision d;
  d.layout = LayoutKind::FaceFill;
  d.crop = c;
  d.block_height = block_height;
  d.block_y = block_y;
  d.background = background;
  return d;
}

const fs::path kCaptions = "/data/work/_preview/still.ass";

// The expected caption filter, built by the graph's own rule: the font folder is named only if it
// exists under the root. Tests that pass another absent root, such as "/r", can therefore still
// compare with the default.
std::string tail_of(const fs::path& root = "/nonexistent-root") {
  return "ass=" + ffcmd::filter_path(kCaptions) + (fs::exists(root / "assets/fonts")
                                                      ? ":fontsdir=" + ffcmd::filter_path(root / "assets/fonts")
                                                      : "");
}

}  // namespace

TEST(LayoutFilter, NoDecisionCropsTheCentre) {
  config::Config cfg;
  // With no decision ffmpeg works out the crop from the input size: 1920x1080 gives a width of
  // min(1920, 1080*1080/1920) = 607.5 and the full height of 1080. The commas inside min() are
  // escaped because a bare comma would end the filter.
  auto g = render::layout_filter("/nonexistent-root", cfg, "/data/work/_preview/still.ass", std::nullopt);
  EXPECT_FALSE(g.complex);
  EXPECT_EQ(g.graph,
            "crop='min(iw\\,ih*1080/1920)':'min(ih\\,iw*1920/1080)',scale=1080:1920:flags=lanczos,setsar=1,"
            "ass='/data/work/_preview/still.ass'");
  // A backslash is a plain character of a Linux name: escaped, not turned
  // into a separator; ":" and "=" are escaped for the option parser.
  EXPECT_TRUE(render::layout_filter("/nonexistent-root", cfg, "C:\\data\\x=1.ass", std::nullopt)
                  .graph.ends_with("ass='C\\:\\\\data\\\\x\\=1.ass'"));

  support::Scratch root;
  fs::create_directories(root.path() / "assets" / "fonts");
  auto with_fonts = render::layout_filter(root.path(), cfg, kCaptions, std::nullopt);
  EXPECT_TRUE(with_fonts.graph.ends_with(":fontsdir=" + ffcmd::filter_path(root.path() / "assets/fonts")));

  // a split decision without both crops falls through to the centre crop
  LayoutDecision half = stacked("fill_game");
  half.game_crop.reset();
  EXPECT_FALSE(render::layout_filter("/nonexistent-root", cfg, kCaptions, half).complex);
}

TEST(LayoutFilter, StackedBandOverGameWithDefaults) {
  config::Config cfg;
  // The camera picture lies over a blurred copy of the game crop. That copy is blurred small and
  // then enlarged: the band's longer side becomes 160 and the other 160*768/1080 = 113.8, taken
  // down to the even 112.
  auto g = render::layout_filter("/nonexistent-root", cfg, kCaptions, stacked("fill_game"));
  EXPECT_TRUE(g.complex);
  EXPECT_EQ(g.graph,
            "[0:v]crop=1012:1080:454:0,scale=160:112:force_original_aspect_ratio=increase,crop=160:112,boxblur=9:2,"
            "eq=brightness=-0.12:saturation=0.9,scale=1080:768:flags=bilinear,setsar=1[fill];"
            "[0:v]crop=640:360:1280:720,scale=1080:768:force_original_aspect_ratio=decrease:force_divisible_by=2:"
            "flags=lanczos,setsar=1[camfg];[fill][camfg]overlay=(W-w)/2:(H-h)/2[band];"
            "[0:v]crop=1012:1080:454:0,scale=1080:1152:flags=lanczos,setsar=1[game];"
            "[band][game]vstack=inputs=2[stacked];[stacked]" +
                tail_of() + "[v]");

  auto stretch = render::layout_filter("/nonexistent-root", cfg, kCaptions, stacked("stretch"));
  EXPECT_EQ(stretch.graph.substr(0, stretch.graph.find("[band];") + 7),
            "[0:v]crop=640:360:1280:720,scale=1080:768:flags=lanczos,setsar=1[band];");
  auto dark = render::layout_filter("/nonexistent-root", cfg, kCaptions, stacked("fill_dark"));
  EXPECT_EQ(dark.graph.rfind("[0:v]scale=16:16:flags=neighbor,drawbox=c=0x0d0d12:t=fill,scale=1080:768:"
                             "flags=neighbor,setsar=1[fill];[0:v]crop=640:360:1280:720,",
                             0),
            0u);
}

TEST(LayoutFilter, SingleCropBackgrounds) {
  config::Config cfg;
  const std::string black_bg =
      "[0:v]scale=16:16:flags=neighbor,drawbox=c=black:t=fill,scale=1080:1920:flags=neighbor,setsar=1[bg];";
  const std::string blur_bg =
      "[0:v]scale=240:426:force_original_aspect_ratio=increase,crop=240:426,boxblur=12:2,"
      "eq=brightness=-0.10:saturation=0.85,scale=1080:1920:flags=bilinear,setsar=1[bg];";
  // The name is matched with its case, so "Black" gets the blur, as the empty name does.
  struct Case {
    const char* background;
    const std::string* expect;
  } cases[] = {{"black", &black_bg}, {"Black", &blur_bg}, {"blur", &blur_bg}, {"", &blur_bg}};
  for (const Case& c : cases) {
    auto g = render::layout_filter("/nonexistent-root", cfg, kCaptions,
                                   single(crop(1080, 1080, 420, 0), 1080, 420, c.background));
    EXPECT_TRUE(g.complex);
    EXPECT_EQ(g.graph, *c.expect + "[0:v]crop=1080:1080:420:0,scale=1080:1080:flags=lanczos,setsar=1[fg];"
                                   "[bg][fg]overlay=0:420[composed];[composed]" +
                           tail_of() + "[v]")
        << c.background;
  }
  // the full height at the top is the full-frame form; moved down it is composed
  EXPECT_EQ(render::layout_filter("/r", cfg, kCaptions, single(crop(608, 1080, 0, 0), 1920, 0, "blur")).graph,
            "[0:v]crop=608:1080:0:0,scale=1080:1920:flags=lanczos,setsar=1[main];[main]" + tail_of() + "[v]");
  EXPECT_NE(render::layout_filter("/r", cfg, kCaptions, single(crop(608, 1080, 0, 0), 1920, 10, "blur"))
                .graph.find("[composed]"),
            std::string::npos);
}

TEST(LayoutFilter, ScaleSplitFitsOtherShapesOverABlurredCopy) {
  // A square crop does not have the 1080x1152 shape, so it is fitted whole over a blurred copy of
  // itself. It is split first because a labelled stream can be used just once. The labels are
  // built from the name passed in, which keeps several pieces in one graph apart.
  EXPECT_EQ(render::scale_split(crop(1000, 1000, 0, 0), 1080, 1152, "game", 9),
            "[0:v]crop=1000:1000:0:0,split=2[gamea][gameb];[gamea]scale=150:160:force_original_aspect_ratio="
            "increase,crop=150:160,boxblur=9:2,eq=brightness=-0.12:saturation=0.9,scale=1080:1152:flags=bilinear,"
            "setsar=1[gamebg];[gameb]scale=1080:1152:force_original_aspect_ratio=decrease:force_divisible_by=2:"
            "flags=lanczos,setsar=1[gamefg];[gamebg][gamefg]overlay=(W-w)/2:(H-h)/2[game];");
  // a crop of height 0 compares as height 1
  EXPECT_NE(render::scale_split(crop(10, 0, 0, 0), 10, 1, "main", 9).find("scale=10:1:flags=lanczos"),
            std::string::npos);
}

TEST(LayoutFilter, BlurStrengthAndWorkingSizes) {
  // The radius is half the setting, rounded down, and at least 2: 5 gives 2, 6 gives 3, 18 gives
  // 9, and 0 is raised to 2.
  struct Blur {
    uint32_t setting;
    const char* text;
  } blurs[] = {{0, "boxblur=2:2"}, {5, "boxblur=2:2"}, {6, "boxblur=3:2"}, {18, "boxblur=9:2"}};
  for (const Blur& b : blurs) {
    config::Config cfg;
    cfg.layout.cam_fill_blur = b.setting;
    auto g = render::layout_filter("/r", cfg, kCaptions, stacked("fill_game"));
    EXPECT_NE(g.graph.find(b.text), std::string::npos) << b.setting;
  }
  // The longer side of the working copy is 160 and the other follows the target's shape: 1080x1920
  // gives 160*1080/1920 = 90. For 2000x100 that would be 8, so the shorter side is held at 26, and
  // a target height of 0 ends at the same floor.
  struct Size {
    uint32_t w, h;
    const char* working;
  } sizes[] = {{1080, 1152, "scale=150:160:"}, {1080, 1920, "scale=90:160:"}, {1080, 1080, "scale=160:160:"},
               {2000, 100, "scale=160:26:"}, {100, 0, "scale=160:26:"}};
  // Thin copies keep the luma radius; the chroma radius drops to what fits.
  EXPECT_NE(render::scale_split(crop(1, 3000, 0, 0), 2000, 100, "main", 9).find("crop=160:26,boxblur=9:2:6:2,"),
            std::string::npos);
  // At 150x160 the half-size chroma planes are 75x80 and take the radius of 9 as it is. At 160x26
  // they are 13 rows high, which allows 6 at most.
  EXPECT_NE(render::scale_split(crop(1, 3000, 0, 0), 1080, 1152, "main", 9).find("crop=150:160,boxblur=9:2,"),
            std::string::npos);
  for (const Size& s : sizes) {
    auto piece = render::scale_split(crop(1, 3000, 0, 0), s.w, s.h, "main", 9);
    EXPECT_NE(piece.find("[maina]" + std::string(s.working)), std::string::npos) << s.w << "x" << s.h << piece;
  }
}

TEST(LayoutFilter, MovingCropWritesItsExpression) {
  CropPath moving = crop(608, 1080, 300, 0);
  moving.expression = "if(lt(t,1),100,200)";
  moving.moving = true;
  EXPECT_EQ(render::crop_filter(moving), "crop=608:1080:'if(lt(t,1),100,200)':0");
}

// ---------------------------------------------------------------------------
// Every rule renders one full-size frame with the real ffmpeg.

namespace {

// Generates the clip once for all tests of the suite. It has ten frames a second, so frame times
// are multiples of 0.1 s, and its picture changes with time, so a frame from the wrong moment
// gives different bytes.
class LayoutRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::Scratch();
    clip_ = dir_->path() / "game.mp4";
    ASSERT_EQ(support::make_lavfi_clip(clip_, "testsrc2=size=1920x1080:rate=10", 1.0), "");
  }
  static void TearDownTestSuite() { delete dir_; }

  // Renders one frame through the graph, the input sought to `seek` and the
  // output to `output_seek` when given; answers ffmpeg's complaint or "".
  static std::string render_frame(const render::FilterGraph& g, const fs::path& out, const char* seek = "0.500",
                                  const char* output_seek = nullptr) {
    process::Options o;
    o.program = "ffmpeg";
    // Ahead of -i the option seeks the input, and the graph's clock starts at 0 from there.
    o.args = {"-y", "-hide_banner", "-loglevel", "error", "-ss", seek, "-i", clip_.string()};
    // After the input the same option belongs to the output: frames pass through the graph with
    // their own times and are dropped until this moment. This is the reference that from_moment
    // has to match.
    if (output_seek) o.args.insert(o.args.end(), {"-ss", output_seek});
    if (g.complex) {
      o.args.insert(o.args.end(), {"-filter_complex", g.graph, "-map", "[v]"});
    } else {
      o.args.insert(o.args.end(), {"-vf", g.graph, "-map", "0:v:0"});
    }
    // One gray byte per pixel and no header: the file size is width times height, and two frames
    // can be compared byte by byte.
    o.args.insert(o.args.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", out.string()});
    auto run = process::run(o);
    if (!run.ok()) return run.error();
    if (!run->exit.success()) return run->err;
    return "";
  }

  static support::Scratch* dir_;
  static fs::path clip_;
};

support::Scratch* LayoutRender::dir_ = nullptr;
fs::path LayoutRender::clip_;

}  // namespace

TEST_F(LayoutRender, EveryRuleGivesOneFullSizeFrame) {
  // a data root whose path holds a quote, a colon, a comma and brackets
  const fs::path root = dir_->path() / "it's a: root, [x]";
  fs::create_directories(root / "assets" / "fonts");
  fs::create_directories(root / "work" / "_preview");
  const fs::path captions = root / "work" / "_preview" / "still.ass";

  config::Config cfg;
  transcript::Transcript t;
  t.segments.resize(1);
  t.segments[0].words = {{0.0, 0.6, "{\\an8}Hi", 1.0}, {0.6, 1.0, "there", 1.0}};
  ASSERT_TRUE(subtitle::write_ass(cfg, t, std::nullopt, 0, {}, captions).ok());

  CropPath moving = crop(608, 1080, 600, 0);
  // Depends on t, so a graph that restarted its clock would show it: at 0.6 s x is 600 + 200*0.6 =
  // 720, at 0 it is 600. The upper bound 1312 = 1920 - 608 keeps the crop inside the picture.
  moving.expression = "clip(600+200*t,0,1312)";
  moving.moving = true;

  LayoutDecision odd_game = stacked("fill_game");
  odd_game.game_crop = crop(1400, 1080, 260, 0);  // a different shape: fitted over a blurred copy
  LayoutDecision wide_band = single(crop(1920, 1080, 0, 0), 608, 656, "black");
  // a thin camera band: the working copy is 160 x 26, too thin for the
  // chroma planes to take the full blur radius
  LayoutDecision thin_band = stacked("fill_game");
  // The heights still add up to 1920. The short side of the working copy would be 160*100/1080 =
  // 14.8, so the floor of 26 applies.
  thin_band.cam_height = 100;
  thin_band.game_height = 1820;
  thin_band.cam_crop = crop(640, 60, 1280, 720);

  struct Case {
    const char* name;
    std::optional<LayoutDecision> decision;
  } cases[] = {
      {"no decision", std::nullopt},
      {"stacked fill_game", stacked("fill_game")},
      {"stacked fill_dark", stacked("fill_dark")},
      {"stacked stretch", stacked("stretch")},
      {"stacked, game fitted", odd_game},
      {"stacked, thin band", thin_band},
      {"composed blur", single(crop(1080, 1080, 420, 0), 1080, 420, "blur")},
      {"composed black", wide_band},
      {"full frame", single(crop(608, 1080, 656, 0), 1920, 0, "none")},
      {"full frame fitted", single(crop(1000, 1080, 400, 0), 1920, 0, "none")},
      {"moving crop", single(moving, 1920, 0, "none")},
  };
  for (const Case& c : cases) {
    const auto graph = render::layout_filter(root, cfg, captions, c.decision);
    const fs::path out = dir_->path() / "frame.gray";
    // Removed first, so that a failed render cannot pass the size check with the frame of the case
    // before.
    fs::remove(out);
    EXPECT_EQ(render_frame(graph, out), "") << c.name << "\n" << graph.graph;
    std::error_code ec;
    EXPECT_EQ(fs::file_size(out, ec), 1080u * 1920u) << c.name;

    // The graph fed from a moment on gives the very frame an output seek to
    // that moment gives: the same picture at the same time (the caption
    // shown, the moving crop's place). 0.2 + 0.6 falls on a frame's time, and the
    // caption changes at 0.6.
    const fs::path sought = dir_->path() / "sought.gray";
    const fs::path trimmed = dir_->path() / "trimmed.gray";
    // Fatal, unlike the checks above: these two files are not removed between cases, so after a
    // failed render the comparison could read old frames.
    ASSERT_EQ(render_frame(graph, sought, "0.200", "0.600"), "") << c.name;
    const auto from = render::from_moment(graph, 0.6);
    ASSERT_EQ(render_frame(from, trimmed, "0.200"), "") << c.name << "\n" << from.graph;
    EXPECT_EQ(support::read_file(trimmed), support::read_file(sought)) << c.name << "\n" << from.graph;
  }
}
