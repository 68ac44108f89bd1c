// Every kind of number the program writes for ffmpeg, filter graphs, files
// and its English texts, written while the process runs under a locale whose
// decimal mark is a comma, as the window toolkit leaves it at start for a
// German or French user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>


#include "app/framing.hpp"
#include "app/main.hpp"
#include "app/syscheck.hpp"
#include "base/decimal.hpp"
#include "engine/config.hpp"
#include "engine/ffcmd.hpp"
#include "engine/preview.hpp"
#include "engine/reframe.hpp"
#include "engine/render.hpp"
#include "engine/snap.hpp"
#include "engine/strict_json.hpp"
#include "platform/process.hpp"
#include "tests/support/locales.hpp"
#include "tests/support/media.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;

namespace {

// A digit, a comma and a digit: a decimal comma. Commas between filters and
// function arguments never stand between two digits in what is written here.
bool has_decimal_comma(const std::string& text) { return std::regex_search(text, std::regex("[0-9],[0-9]")); }

class CommaLocale : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    locales_ = new support::Scratch();
    made_ = support::make_locales(locales_->path(), {"de_DE.UTF-8", "fr_FR.UTF-8"});
  }
  static void TearDownTestSuite() {
    delete locales_;
    locales_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(made_, "");
    ::setenv("LOCPATH", locales_->path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr) << GetParam();
    // What the rest of the test stands on: the C library now writes commas.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5");
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    process::clear_shared_env("QUILLMOOR_FFMPEG");
  }

  static support::Scratch* locales_;
  static std::string made_;
};

support::Scratch* CommaLocale::locales_ = nullptr;
std::string CommaLocale::made_;

TEST_P(CommaLocale, NumbersAreWrittenWithAPoint) {
  std::vector<reframe::TrackPoint> points;
  for (int i = 0; i < 120; ++i) points.push_back({0.5 * i, 0.1 + 0.8 * i / 119.0});
  const reframe::CropPath moving = reframe::crop_path(1920, 1080, 606, 1080, points, true);
  ASSERT_TRUE(moving.expression.has_value());

  syscheck::Probe probe;
  probe.os = "Debian GNU/Linux 12";
  probe.cpu = "CPU";
  probe.ram_kb = 16 * 1024 * 1024;
  probe.gpus = {{"NVIDIA GeForce RTX 3060", 0, 0}};
  gpu::HardwareInfo hardware;
  hardware.threads = 8;
  hardware.nvidia = gpu::NvidiaGpu{"c", 2048, "551.86"};
  std::string graphics;
  for (const auto& line : syscheck::rate(probe, hardware, 0, 0).lines) {
    if (line.label == "Graphics") graphics = line.value;
  }

  toml::table table{{"split", 0.25}, {"box", toml::array{0.5, 0.125}}};

  struct Case {
    const char* what;
    std::string written;
    std::string expected;  // the whole text, or a part of it (`part`)
    bool part = false;
  } cases[] = {
      {"seconds for -ss and -t", ffcmd::seconds_arg(12.3456), "12.346"},
      {"two decimals", decimal::fixed(7.5, 2), "7.50"},
      {"the still's moment in a graph", render::from_moment({"scale=1:1", false}, 0.3).graph, "trim=start=0.300",
       true},
      {"a crop expression shifted in time", preview::shift_time("if(lt(t,1.000),(10+(20-10)*(t-0.000)/1.000),20)", 2.5),
       "if(lt((t+2.500),1.000),(10+(20-10)*((t+2.500)-0.000)/1.000),20)"},
      {"a moving crop's expression", *moving.expression, "if(lt(t,1.000),", true},
      {"the run's space warning", main::space_warning(200'000'000, 3'456'000'000),
       "Only 0.2 GB free where clips are made. This batch may need about 3.5 GB."},
      {"the system check's graphics memory", graphics, "NVIDIA GeForce RTX 3060 · 2.0 GB"},
      {"TOML of the run configuration", config::render_toml(table), "box = [ 0.5, 0.125 ]\nsplit = 0.25\n"},
      {"JSON of a reply", strict_json::real(0.75).dump(), "0.75"},
  };
  for (const Case& c : cases) {
    if (c.part) {
      EXPECT_NE(c.written.find(c.expected), std::string::npos) << c.what << ": " << c.written;
    } else {
      EXPECT_EQ(c.written, c.expected) << c.what;
    }
    EXPECT_FALSE(has_decimal_comma(c.written)) << c.what << ": " << c.written;
  }

  // Read back, whatever the locale.
  EXPECT_EQ(decimal::parse("0.25"), 0.25);
  EXPECT_EQ(decimal::parse("0,25"), std::nullopt);
  auto parsed = toml::parse(config::render_toml(table));
  EXPECT_EQ(parsed["split"].value<double>(), 0.25);
}

// The light copy and the camera-box snapping give ffmpeg their seek and rate
// with a point, and so succeed.
TEST_P(CommaLocale, LightCopyAndSnappingRunFfmpegWithPoints) {
  support::Scratch scratch;
  const fs::path clip = scratch / "clip.mp4";
  const fs::path root = scratch / "root";
  // Made before any run under test: 37.5 s, so the light copy starts at 7.5 s.
  ASSERT_EQ(support::make_lavfi_clip(clip, "testsrc2=size=160x90:rate=4", 37.5), "");
  const fs::path log = scratch / "ffmpeg.log";
  const fs::path wrapper =
      scratch.write("bin/ffmpeg", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec ffmpeg \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  process::set_shared_env("QUILLMOOR_FFMPEG", wrapper.string());

  auto proxy = main::frame_proxy_blocking(clip.string(), root);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto snapped = snap::snap_proxy_box(proxy->path, snap::Box{0.1, 0.1, 0.3, 0.3});
  ASSERT_TRUE(snapped.ok()) << snapped.error();

  std::ifstream in(log);
  std::vector<std::string> runs;
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("-ss 7.50 -t 30 "), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find("fps=1/5.00,format=gray"), std::string::npos) << runs[1];
  for (const std::string& run : runs) EXPECT_FALSE(has_decimal_comma(run)) << run;
}

INSTANTIATE_TEST_SUITE_P(Locales, CommaLocale, ::testing::Values("de_DE.UTF-8", "fr_FR.UTF-8"),
                         [](const auto& info) { return std::string(info.param).substr(0, 5); });

}  // namespace
