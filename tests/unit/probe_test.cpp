#include "engine/probe.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>

#include "tests/support/media.hpp"
#include "tests/support/scratch.hpp"

namespace {

TEST(ProbeMedia, GeneratedClipWithTwoAudioStreams) {
  support::Scratch scratch;
  auto clip = scratch / "clip.mp4";
  ASSERT_EQ(support::make_clip(clip, {.seconds = 5, .rate = "30000/1001", .width = 320, .height = 240,
                                      .audio_streams = 2}), "");
  auto info = probe::probe_media(clip);
  ASSERT_TRUE(info.ok()) << info.chain();
  EXPECT_NEAR(info->duration, 5.0, 0.1);
  EXPECT_NEAR(info->fps, 29.97, 0.01);
  EXPECT_EQ(info->width, 320u);
  EXPECT_EQ(info->height, 240u);
  EXPECT_EQ(info->video_codec, "h264");
  EXPECT_EQ(info->size, std::filesystem::file_size(clip));
  EXPECT_EQ(info->path, clip.string());
  ASSERT_EQ(info->audio.size(), 2u);
  EXPECT_EQ(info->audio[0].ordinal, 0u);
  EXPECT_EQ(info->audio[1].ordinal, 1u);
  EXPECT_EQ(info->audio[0].index, 1u);
  EXPECT_EQ(info->audio[1].index, 2u);
  EXPECT_EQ(info->audio[0].codec_name, "aac");
  EXPECT_EQ(info->audio[0].sample_rate, 48000u);
  EXPECT_EQ(info->audio[0].channels, 1u);
}

TEST(ProbeMedia, NameStartingWithADashIsAFileNotAnOption) {
  support::Scratch scratch;
  auto clip = scratch / "-show_packets.mp4";
  ASSERT_EQ(support::make_clip(clip, {.seconds = 1, .audio_streams = 0}), "");
  // Probe through a relative name, as a caller inside the folder would.
  auto here = std::filesystem::current_path();
  std::filesystem::current_path(scratch.path());
  auto info = probe::probe_media("-show_packets.mp4");
  std::filesystem::current_path(here);
  ASSERT_TRUE(info.ok()) << info.chain();
  EXPECT_EQ(info->path, "-show_packets.mp4");
  EXPECT_NEAR(info->duration, 1.0, 0.1);
  EXPECT_TRUE(info->audio.empty());
}

TEST(ProbeMedia, Failures) {
  support::Scratch scratch;
  auto audio = scratch / "voice.m4a";
  ASSERT_EQ(support::make_clip(audio, {.seconds = 1, .audio_streams = 1, .video = false}), "");
  auto no_video = probe::probe_media(audio);
  ASSERT_FALSE(no_video.ok());
  EXPECT_EQ(no_video.error(), "clip has no video stream");

  auto missing = probe::probe_media(scratch / "gone.mp4");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "clip not found: " + (scratch / "gone.mp4").string());

  // A folder can be read but not probed: ffprobe's own failure comes back.
  auto folder = probe::probe_media(scratch.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().rfind("ffprobe exited with exit code: 1\n--- last output ---\n", 0), 0u) << folder.error();

  ::setenv("QUILLMOOR_FFPROBE", "/nonexistent/ffprobe", 1);
  auto no_tool = probe::probe_media(audio);
  ::unsetenv("QUILLMOOR_FFPROBE");
  ASSERT_FALSE(no_tool.ok());
  EXPECT_EQ(no_tool.error(), "failed to launch `/nonexistent/ffprobe` - is it on PATH?");
}

std::string doc(const std::string& video, const std::string& format = "{}", const std::string& more = "") {
  return "{\"streams\":[" + video + more + "],\"format\":" + format + "}";
}

TEST(ProbeOutput, ValueRules) {
  struct Case {
    std::string name, json;
    double duration;
    uint64_t size;
    uint32_t width;
    double fps;
  };
  const std::string v = R"({"codec_type":"video","width":640,"height":360,"r_frame_rate":"25/1","codec_name":"h264"})";
  for (const auto& c : std::vector<Case>{
           {"plain", doc(v, R"({"duration":"10.5","size":"2048"})"), 10.5, 2048, 640, 25.0},
           {"stream duration", doc(R"({"codec_type":"video","duration":"12.5"})"), 12.5, 0, 0, 0.0},
           {"no durations", doc(R"({"codec_type":"video","duration":"x"})", R"({"duration":"n/a"})"), 0.0, 0, 0, 0.0},
           {"size with plus", doc(v, R"({"size":"+1024"})"), 0.0, 1024, 640, 25.0},
           {"negative size", doc(v, R"({"size":"-5"})"), 0.0, 0, 640, 25.0},
           {"size overflow", doc(v, R"({"size":"18446744073709551616"})"), 0.0, 0, 640, 25.0},
           {"size as number", doc(v, R"({"size":1024})"), 0.0, 0, 640, 25.0},
           {"width as string", doc(R"({"codec_type":"video","width":"640"})"), 0.0, 0, 0, 0.0},
           {"width fractional", doc(R"({"codec_type":"video","width":640.0})"), 0.0, 0, 0, 0.0},
           {"width negative", doc(R"({"codec_type":"video","width":-640})"), 0.0, 0, 0, 0.0},
           {"width low 32 bits", doc(R"({"codec_type":"video","width":4294967297})"), 0.0, 0, 1, 0.0},
           {"ntsc", doc(R"({"codec_type":"video","r_frame_rate":"30000/1001"})"), 0.0, 0, 0, 30000.0 / 1001},
           {"zero over zero", doc(R"({"codec_type":"video","r_frame_rate":"0/0"})"), 0.0, 0, 0, 0.0},
           {"no slash", doc(R"({"codec_type":"video","r_frame_rate":"25"})"), 0.0, 0, 0, 25.0},
           {"rate not text", doc(R"({"codec_type":"video","r_frame_rate":25})"), 0.0, 0, 0, 0.0},
           {"format not object", "{\"streams\":[{\"codec_type\":\"video\"}],\"format\":[]}", 0.0, 0, 0, 0.0},
       }) {
    auto info = probe::read_probe_output("c.mp4", c.json);
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.chain();
    EXPECT_EQ(info->duration, c.duration) << c.name;
    EXPECT_EQ(info->size, c.size) << c.name;
    EXPECT_EQ(info->width, c.width) << c.name;
    EXPECT_DOUBLE_EQ(info->fps, c.fps) << c.name;
  }
}

TEST(ProbeOutput, StreamSelection) {
  // A cover picture before the real video: the first video stream is used.
  auto info = probe::read_probe_output(
      "c.mp4", R"({"streams":[
        {"index":0,"codec_type":"audio","codec_name":"opus","channels":2,"sample_rate":"48000",
         "tags":{"language":"eng","title":"Game"}},
        {"index":1,"codec_type":"video","codec_name":"mjpeg","width":300,"height":300},
        {"index":2,"codec_type":"subtitle"},
        {"index":3,"codec_type":"audio","sample_rate":48000,"tags":{"language":5}},
        {"index":4,"codec_type":"video","codec_name":"h264","width":1920}
      ]})");
  ASSERT_TRUE(info.ok()) << info.chain();
  EXPECT_EQ(info->video_codec, "mjpeg");
  EXPECT_EQ(info->width, 300u);
  ASSERT_EQ(info->audio.size(), 2u);
  EXPECT_EQ(info->audio[0].index, 0u);
  EXPECT_EQ(info->audio[0].language, "eng");
  EXPECT_EQ(info->audio[0].title, "Game");
  EXPECT_EQ(info->audio[0].sample_rate, 48000u);
  EXPECT_EQ(info->audio[1].ordinal, 1u);
  EXPECT_EQ(info->audio[1].index, 3u);
  EXPECT_EQ(info->audio[1].codec_name, "?");
  EXPECT_EQ(info->audio[1].sample_rate, 0u);
  EXPECT_FALSE(info->audio[1].language);
}

TEST(ProbeOutput, BadDocuments) {
  struct Case {
    std::string json, error;
  };
  for (const auto& c : std::vector<Case>{{"{} trailing", "ffprobe did not return valid JSON"},
                                         {"", "ffprobe did not return valid JSON"},
                                         {"  {\"streams\":[]}\n", "clip has no video stream"},
                                         {"{\"streams\":{}}", "clip has no video stream"},
                                         {"[]", "clip has no video stream"}}) {
    auto info = probe::read_probe_output("c.mp4", c.json);
    ASSERT_FALSE(info.ok()) << c.json;
    EXPECT_EQ(info.error(), c.error);
  }
  EXPECT_FALSE(probe::read_probe_output("c.mp4", "{} x").cause().empty());
}

}  // namespace
