/*
 * Checks how clip facts such as duration, size, frame rate and streams are obtained: by running
 * ffprobe, by parsing its JSON, and by reading MP4 boxes inside the process. Media files are made
 * on the spot in a scratch folder, while the parser is fed literal documents. The in-process
 * reader is held against ffprobe's answer for the same file, and its error texts are drawn out by
 * patching bytes of one good MP4. Tests of the remembered probe point QUILLMOOR_FFPROBE at a
 * wrapper script that logs its starts, so a line count tells whether ffprobe ran. That variable is
 * shared by the process and has to be cleared afterwards.
 */
#include "engine/probe.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <optional>

#include "platform/process.hpp"
#include "tests/support/media.hpp"
#include "tests/support/scratch.hpp"

namespace {

TEST(ProbeMedia, GeneratedClipWithTwoAudioStreams) {
  support::Scratch scratch;
  auto clip = scratch / "clip.mp4";
  // An empty string means the clip was made; anything else is printed by the failing assertion.
  ASSERT_EQ(support::make_clip(clip, {.seconds = 5, .rate = "30000/1001", .width = 320, .height = 240,
                                      .audio_streams = 2}), "");
  auto info = probe::probe_media(clip);
  ASSERT_TRUE(info.ok()) << info.chain();
  EXPECT_NEAR(info->duration, 5.0, 0.1);
  // 30000/1001 is 29.97003, so the tolerance of 0.01 tells it from a plain 30.
  EXPECT_NEAR(info->fps, 29.97, 0.01);
  EXPECT_EQ(info->width, 320u);
  EXPECT_EQ(info->height, 240u);
  EXPECT_EQ(info->video_codec, "h264");
  EXPECT_EQ(info->size, std::filesystem::file_size(clip));
  EXPECT_EQ(info->path, clip.string());
  ASSERT_EQ(info->audio.size(), 2u);
  EXPECT_EQ(info->audio[0].ordinal, 0u);
  EXPECT_EQ(info->audio[1].ordinal, 1u);
  // `index` counts all streams of the container and `ordinal` only the audio ones: the video is
  // stream 0, so the two sounds are 1 and 2 by index but 0 and 1 by ordinal.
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
  // An absolute path would begin with a slash and hide the dash, so the name has to be passed bare
  // from inside the folder.
  std::filesystem::current_path(scratch.path());
  auto info = probe::probe_media("-show_packets.mp4");
  // The working folder belongs to the whole process. It is put back before the first assertion,
  // because a failing ASSERT returns at once and would leave later tests in the scratch folder.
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
  // Searching backwards from position 0 can match only at position 0, so this is a "starts with"
  // test. What follows the marker is ffprobe's own wording and is left unchecked.
  EXPECT_EQ(folder.error().rfind("ffprobe exited with exit code: 1\n--- last output ---\n", 0), 0u) << folder.error();

  // A FIFO named like a clip is refused before ffprobe could wait on it.
  const auto fifo = scratch / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Filled inside the lambda below, so it has to start out empty.
  std::optional<result::Result<probe::MediaInfo>> special;
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
  // does here. The call must therefore come back by itself.
  EXPECT_TRUE(support::returns_without_a_writer(fifo, [&] { special = probe::probe_media(fifo); }));
  ASSERT_FALSE(special->ok());
  EXPECT_EQ((*special).error(), "not a regular file: " + fifo.string());

  ::setenv("QUILLMOOR_FFPROBE", "/nonexistent/ffprobe", 1);
  // The same file got as far as the stream check above, so the different answer now comes from the
  // launch alone. It also shows that the variable is looked up again after earlier probes have
  // run.
  auto no_tool = probe::probe_media(audio);
  ::unsetenv("QUILLMOOR_FFPROBE");
  ASSERT_FALSE(no_tool.ok());
  EXPECT_EQ(no_tool.error(), "failed to launch `/nonexistent/ffprobe` - is it on PATH?");
}

// An ffprobe that counts its starts in `log`, then runs the real one.
std::filesystem::path counting_ffprobe(const support::Scratch& scratch, const std::string& name,
                                       const std::filesystem::path& log) {
  // The line is logged before the real tool starts, so a probe that fails is counted too. `exec`
  // hands over the process, which makes the output and exit code ffprobe's own, and "$@" keeps
  // arguments with spaces whole.
  auto script = scratch.write(name, "#!/bin/sh\necho run >> '" + log.string() + "'\nexec ffprobe \"$@\"\n");
  // The script is started by its path, which needs the execute permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// `echo` ends its line with a newline, so the number of newlines is the number of starts.
size_t lines_in(const std::filesystem::path& file) {
  const std::string text = support::read_file(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(ProbeRemembered, SameFileAnsweredFromMemoryUntilItChanges) {
  support::Scratch scratch;
  const auto log = scratch / "starts.log";
  process::set_shared_env("QUILLMOOR_FFPROBE", counting_ffprobe(scratch, "ffprobe-a", log).string());
  // Matroska: a container only ffprobe reads, so every probe shows in the log.
  auto clip = scratch / "clip.mkv";
  ASSERT_EQ(support::make_clip(clip, {.seconds = 1, .width = 320, .height = 240, .audio_streams = 0}), "");

  auto first = probe::probe_media_remembered(clip);
  auto again = probe::probe_media_remembered(clip);
  ASSERT_TRUE(first.ok() && again.ok()) << first.chain();
  // Two calls, one start: the second answer came from memory.
  EXPECT_EQ(lines_in(log), 1u);
  EXPECT_EQ(again->width, 320u);
  EXPECT_EQ(again->path, clip.string());

  // Its times written back unchanged still move the status-change time (the
  // probe since it was made took far longer than the clock's step).
  struct stat before {};
  // Taken right before the times are written back, so that both go back to the nanosecond.
  ASSERT_EQ(::stat(clip.c_str(), &before), 0);
  // utimensat expects the access time first and the modification time second.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
  // Path, contents, size and modification time are all as before. A program cannot choose the
  // status-change time, so a file rewritten with its old times restored is still noticed.
  EXPECT_TRUE(probe::probe_media_remembered(clip).ok());
  EXPECT_EQ(lines_in(log), 2u);

  // Another clip renamed over it: the new one's answer.
  auto other = scratch / "other.mkv";
  ASSERT_EQ(support::make_clip(other, {.seconds = 1, .width = 160, .height = 90, .audio_streams = 0}), "");
  // The path stays the same but now leads to a different file, so remembering by name alone would
  // still answer 320.
  std::filesystem::rename(other, clip);
  auto replaced = probe::probe_media_remembered(clip);
  ASSERT_TRUE(replaced.ok()) << replaced.chain();
  EXPECT_EQ(replaced->width, 160u);
  EXPECT_EQ(lines_in(log), 3u);

  // Another ffprobe is asked anew.
  process::set_shared_env("QUILLMOOR_FFPROBE", counting_ffprobe(scratch, "ffprobe-b", log).string());
  // The clip has not changed since the third start; only the path of the tool has, so a remembered
  // answer holds just for the ffprobe that gave it.
  EXPECT_TRUE(probe::probe_media_remembered(clip).ok());
  EXPECT_EQ(lines_in(log), 4u);

  // A failure is asked again every time.
  auto audio = scratch / "voice.m4a";
  ASSERT_EQ(support::make_clip(audio, {.seconds = 1, .audio_streams = 1, .video = false}), "");
  // Both calls must reach the tool, which takes the count from 4 to 6. Were a failure remembered,
  // the log would stop at 5.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(probe::probe_media_remembered(audio).error(), "clip has no video stream");
  EXPECT_EQ(lines_in(log), 6u);
  EXPECT_EQ(probe::probe_media_remembered(scratch / "gone.mp4").error(),
            "clip not found: " + (scratch / "gone.mp4").string());
  // Left set, the variable would send later tests in this process to this test's wrapper.
  process::clear_shared_env("QUILLMOOR_FFPROBE");
}

// Builds a document in ffprobe's shape. `more` is put straight behind `video`, so it must bring
// its own comma: "A" with ",B" gives "streams":[A,B].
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
  // A value that is absent or of the wrong kind reads as 0 instead of failing the probe. The
  // duration comes from the format, else from the video stream. A size must be text:
  // 18446744073709551616 is 2^64, one more than 64 bits hold, and gives 0. A width must be a whole
  // JSON number and keeps its low 32 bits: 4294967297 is 2^32 + 1 and gives 1, while a negative
  // one gives 0. A rate must be text, with or without a slash, and 0/0 gives 0.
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
    // The expected durations, such as 10.5, are exact in binary, so plain equality will do; the
    // rate is a quotient and is compared with a few units of rounding allowed.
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
  // The later h264 stream is 1920 wide, so 300 shows that streams are not ranked by size or codec.
  EXPECT_EQ(info->width, 300u);
  ASSERT_EQ(info->audio.size(), 2u);
  EXPECT_EQ(info->audio[0].index, 0u);
  EXPECT_EQ(info->audio[0].language, "eng");
  EXPECT_EQ(info->audio[0].title, "Game");
  EXPECT_EQ(info->audio[0].sample_rate, 48000u);
  EXPECT_EQ(info->audio[1].ordinal, 1u);
  // The second sound is audio number 1 but stream 3, since the pictures and the subtitle between
  // them count towards the index.
  EXPECT_EQ(info->audio[1].index, 3u);
  // This stream names no codec, and a question mark stands in for it.
  EXPECT_EQ(info->audio[1].codec_name, "?");
  // The rate is given here as a number, while only text is taken, as in the first sound. This is
  // the reverse of the rule for the width.
  EXPECT_EQ(info->audio[1].sample_rate, 0u);
  // A tag that is not text counts as absent, not as an error.
  EXPECT_FALSE(info->audio[1].language);
}

TEST(ProbeOutput, BadDocuments) {
  struct Case {
    std::string json, error;
  };
  // Blanks around the document are accepted but other text after it is not. Valid JSON of an
  // unexpected shape, such as a bare array, is reported as a clip without video and not as bad
  // JSON.
  for (const auto& c : std::vector<Case>{{"{} trailing", "ffprobe did not return valid JSON"},
                                         {"", "ffprobe did not return valid JSON"},
                                         {"  {\"streams\":[]}\n", "clip has no video stream"},
                                         {"{\"streams\":{}}", "clip has no video stream"},
                                         {"[]", "clip has no video stream"}}) {
    auto info = probe::read_probe_output("c.mp4", c.json);
    ASSERT_FALSE(info.ok()) << c.json;
    EXPECT_EQ(info.error(), c.error);
  }
  // error() keeps its fixed sentence, and what went wrong in the parse is found in cause().
  EXPECT_FALSE(probe::read_probe_output("c.mp4", "{} x").cause().empty());
}


// ---------------------------------------------------------------- in-process MP4 read

// The proxy's own encoding, as frame_proxy asks ffmpeg for it.
const std::vector<std::string> kProxyEncoding{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "26",
                                              "-pix_fmt", "yuv420p", "-movflags", "+faststart"};

// `head` is a copy, so the shared lists stay unchanged. Order matters to ffmpeg: inputs come
// first, then the output's options, then its name, which is why nested calls add the file last.
std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(Mp4Video, AnswersWhatFfprobeSeesInRealFfmpegOutput) {
  support::Scratch scratch;
  struct Case {
    std::string name;
    std::vector<std::string> args;  // ffmpeg's, up to the output
    uint32_t width, height;
    uint64_t samples;
  };
  const std::vector<std::string> small{"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=5:duration=2"};
  // Samples are rate times duration: 5 a second for 2 seconds make 10. With scale=960:-2 the
  // height follows the shape, 960 * 90 / 160 = 540. The odd size needs yuv444p, because yuv420p
  // halves both sides for colour, and without +faststart ffmpeg writes the movie box after the
  // pictures.
  for (const auto& c : std::vector<Case>{
           {"proxy encoding", joined(small, kProxyEncoding), 160, 90, 10},
           // Coded as 960x544: the sample entry holds the size ffprobe reports.
           {"scaled like a proxy", joined(joined(small, {"-vf", "scale=960:-2"}), kProxyEncoding), 960, 540, 10},
           {"odd size, movie box last",
            {"-f", "lavfi", "-i", "testsrc=size=161x91:rate=5:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv444p"},
            161, 91, 10},
           {"mpeg-4 part 2", {"-f", "lavfi", "-i", "testsrc=size=322x182:rate=4:duration=1", "-c:v", "mpeg4"}, 322, 182,
            4},
           {"sound track first",
            joined({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=5:duration=2", "-f", "lavfi", "-i",
                    "sine=duration=2", "-map", "1:a", "-map", "0:v", "-c:a", "aac"},
                   kProxyEncoding),
            160, 90, 10},
       }) {
    const auto file = scratch / (c.name + ".mp4");
    ASSERT_EQ(support::ffmpeg(joined(c.args, {file.string()})), "") << c.name;
    auto video = probe::read_mp4_video(file);
    ASSERT_TRUE(video.ok()) << c.name << ": " << video.chain();
    auto probed = probe::probe_media(file);
    ASSERT_TRUE(probed.ok()) << c.name << ": " << probed.chain();
    EXPECT_EQ(video->width, probed->width) << c.name;
    EXPECT_EQ(video->height, probed->height) << c.name;
    // The fixed numbers catch a mistake that both readers would share.
    EXPECT_EQ(video->width, c.width) << c.name;
    EXPECT_EQ(video->height, c.height) << c.name;
    EXPECT_EQ(video->samples, c.samples) << c.name;
  }
}

TEST(Mp4Video, FilesWithoutPictures) {
  support::Scratch scratch;
  const auto audio = scratch / "voice.m4a";
  ASSERT_EQ(support::make_clip(audio, {.seconds = 1, .audio_streams = 1, .video = false}), "");
  // A cut starting past the last frame: ffmpeg succeeds and writes a movie
  // without any track.
  const auto source = scratch / "short.mp4";
  const auto empty = scratch / "empty.mp4";
  ASSERT_EQ(support::make_lavfi_clip(source, "testsrc2=size=160x90:rate=5", 2), "");
  ASSERT_EQ(support::ffmpeg(joined({"-ss", "10", "-t", "30", "-i", source.string(), "-an"},
                                   joined(kProxyEncoding, {empty.string()}))),
            "");
  // Guards the premise: had ffmpeg written a track after all, the loop below would no longer cover
  // a movie without one.
  ASSERT_EQ(support::read_file(empty).find("trak"), std::string::npos);
  for (const auto& file : {audio, empty}) {
    auto video = probe::read_mp4_video(file);
    ASSERT_FALSE(video.ok()) << file;
    // chain() is the error followed by its cause, so an exact match also shows that no cause is
    // attached: a file without pictures is not reported as unreadable.
    EXPECT_EQ(video.chain(), "clip has no video stream") << file;
  }

  auto missing = probe::read_mp4_video(scratch / "gone.mp4");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.chain(), "clip not found: " + (scratch / "gone.mp4").string());
  auto folder = probe::read_mp4_video(scratch.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.chain(), "not a readable MP4 file: " + scratch.path().string() + ": it is not a regular file");
}

// Offset of the first box of `type` in a file whose boxes are known.
size_t box_offset(const std::string& bytes, std::string_view type) {
  // A box starts with a 4-byte size followed by its 4-byte type, so it begins 4 bytes before the
  // name. An absent type is recorded as a failure but still returns an offset, so callers must
  // name a box the file has.
  const size_t at = bytes.find(type);
  EXPECT_NE(at, std::string::npos) << type;
  return at - 4;
}

void put_be32(std::string& bytes, size_t at, uint64_t value) {
  // Box fields are big-endian: the shifts run 24, 16, 8, 0. Bits above the low 32 are dropped.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

uint32_t get_be32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Without the cast a byte of 0x80 or more could be sign-extended and overwrite the bits already
  // gathered.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The mdat header rewritten in the 64-bit form announcing `size`.
void large_mdat(std::string& bytes, uint64_t size) {
  const size_t at = box_offset(bytes, "mdat");
  // A size field of 1 says that the real size follows the type as 8 bytes. The length 16 is given
  // because the text would otherwise end at its first zero byte.
  std::string header("\0\0\0\1mdat\0\0\0\0\0\0\0\0", 16);
  put_be32(header, 8, size >> 32);
  put_be32(header, 12, size & 0xFFFFFFFF);
  // The 8-byte header becomes 16 bytes, so the file grows by 8 and the contents of the box move
  // back.
  bytes.replace(at, 8, header);
}

TEST(Mp4Video, BrokenFilesAnswerAClearError) {
  support::Scratch scratch;
  const auto original = scratch / "good.mp4";
  ASSERT_EQ(support::ffmpeg(joined({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=5:duration=2"},
                                   joined(kProxyEncoding, {original.string()}))),
            "");
  const std::string good = support::read_file(original);
  // The cases below lean on this order: a shortened file loses picture bytes first, and a size of
  // 0 on mdat, meaning "to the end of the file", swallows no movie box.
  ASSERT_LT(box_offset(good, "moov"), box_offset(good, "mdat"));  // a proxy's layout

  struct Case {
    std::string name;
    // Edits a copy of the good file in place.
    std::function<void(std::string&)> change;
    std::string error;  // "" for a file still read as 160x90
  };
  const std::string unreadable = "not a readable MP4 file";
  // Sizes are chosen right at a limit where possible: 15 is one less than the 16-byte long header,
  // and 3 stray bytes cannot hold an 8-byte one. A size of 0 on ftyp stretches it over the whole
  // file, so the movie box is never seen. In the plain words, "just" is taken as the size and "
  // som" as the type.
  for (const auto& c : std::vector<Case>{
           {"mdat to the end of the file (size 0)", [](std::string& b) { put_be32(b, box_offset(b, "mdat"), 0); }, ""},
           {"mdat in the 64-bit form",
            [](std::string& b) {
              // The new size counts the longer header. With mdat at 1000 in a file of 5000 bytes
              // it was 4000 and becomes 4008, which ends exactly at the new length of 5008.
              large_mdat(b, b.size() - box_offset(b, "mdat") + 8);
            },
            ""},
           {"64-bit size below its header", [](std::string& b) { large_mdat(b, 15); },
            "box 'mdat' is smaller than its own header"},
           {"64-bit size past the end", [](std::string& b) { large_mdat(b, uint64_t{1} << 40); },
            "box 'mdat' runs past the end of the file"},
           {"cut inside the pictures", [](std::string& b) { b.resize(b.size() - 100); },
            "box 'mdat' runs past the end of the file"},
           {"cut inside the movie box", [](std::string& b) { b.resize(box_offset(b, "moov") + 200); },
            "box 'moov' runs past the end of the file"},
           {"stray bytes after the last box", [](std::string& b) { b.append(3, '\0'); },
            "a box header is cut short at the end of the file"},
           {"size 4 (below any header)", [](std::string& b) { put_be32(b, box_offset(b, "free"), 4); },
            "box 'free' is smaller than its own header"},
           {"track larger than the movie box",
            [](std::string& b) { put_be32(b, box_offset(b, "trak"), get_be32(b, box_offset(b, "moov"))); },
            "box 'trak' runs past the end of box 'moov'"},
           {"sample table larger than its parent",
            [](std::string& b) {
              // The sample table ends where its parent ends, so a single extra byte is enough to
              // cross the border.
              const size_t at = box_offset(b, "stbl");
              put_be32(b, at, get_be32(b, at) + 1);
            },
            "box 'stbl' runs past the end of box 'minf'"},
           {"ftyp to the end of the file (size 0)", [](std::string& b) { put_be32(b, 0, 0); },
            "it holds no movie box ('moov')"},
           {"more samples than the size table holds",
            [](std::string& b) {
              // The sample count lies behind size, type, version with flags, and the common sample
              // size, 4 bytes each. It is raised from 10 to 11 while the table keeps 10 entries.
              const size_t at = box_offset(b, "stsz") + 16;
              put_be32(b, at, get_be32(b, at) + 1);
            },
            "box 'stsz' lists more samples than it holds"},
           {"no sample description",
            [](std::string& b) { b.replace(box_offset(b, "stsd") + 4, 4, "xxxx"); },
            "box 'stbl' holds no 'stsd' box"},
           {"not an MP4 at all", [](std::string& b) { b = "just some words, no boxes\n"; },
            "box ' som' runs past the end of the file"},
           {"empty file", [](std::string& b) { b.clear(); }, "it holds no movie box ('moov')"},
           {"track with no samples",
            [](std::string& b) { put_be32(b, box_offset(b, "stsz") + 16, 0); }, "clip has no video stream"},
           {"only a sound track", [](std::string& b) { b.replace(b.find("vide"), 4, "soun"); },
            "clip has no video stream"},
       }) {
    // A fresh copy for each case, so that no damage carries over to the next.
    std::string bytes = good;
    c.change(bytes);
    const auto file = scratch.write("broken.mp4", bytes);
    auto video = probe::read_mp4_video(file);
    if (c.error.empty()) {
      ASSERT_TRUE(video.ok()) << c.name << ": " << video.chain();
      EXPECT_EQ(video->width, 160u) << c.name;
      EXPECT_EQ(video->height, 90u) << c.name;
      EXPECT_EQ(video->samples, 10u) << c.name;
    } else if (c.error == "clip has no video stream") {
      ASSERT_FALSE(video.ok()) << c.name;
      // A well-formed file without pictures gets the plain sentence, with neither the file's name
      // nor a cause.
      EXPECT_EQ(video.chain(), c.error) << c.name;
    } else {
      ASSERT_FALSE(video.ok()) << c.name;
      // The error names the file and the cause names the box at fault.
      EXPECT_EQ(video.error(), unreadable + ": " + file.string()) << c.name;
      EXPECT_EQ(video.cause(), c.error) << c.name;
    }
  }
}

TEST(Mp4Video, RefusesAHugeMovieBoxWithoutReadingIt) {
  support::Scratch scratch;
  // A sparse file: a movie box announcing 65 MiB, nearly all of it a hole.
  std::string head("\0\0\0\x08" "ftyp" "\0\0\0\0" "moov", 16);
  // The size field of the second box, right behind the 8-byte ftyp; the added 8 is the box's own
  // header.
  put_be32(head, 8, (65u << 20) + 8);
  const auto file = scratch.write("huge.mp4", head);
  // The file is stretched to exactly where the movie box ends, 8 + 65 MiB + 8, so the box cannot
  // be refused for running past the end and the size limit has to answer.
  std::filesystem::resize_file(file, 8 + (65u << 20) + 8);
  auto video = probe::read_mp4_video(file);
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.cause(), "its movie box is larger than 64 MiB");
}

}  // namespace

namespace {

// Everything a MediaInfo holds, field by field, in one comparable text.
std::string shown(const probe::MediaInfo& info) {
  char head[256];
  // Seventeen significant digits are enough to tell any two doubles apart, so equal texts mean
  // equal durations and rates to the last bit.
  std::snprintf(head, sizeof head, "%s %.17g %llu %ux%u %.17g %s", info.path.c_str(), info.duration,
                static_cast<unsigned long long>(info.size), info.width, info.height, info.fps,
                info.video_codec.c_str());
  std::string text = head;
  for (const auto& a : info.audio) {
    // An absent language or title shows as "-", which keeps it apart from one that is present but
    // empty.
    text += " | " + std::to_string(a.ordinal) + " #" + std::to_string(a.index) + " " + a.codec_name + " " +
            std::to_string(a.channels) + "ch " + std::to_string(a.sample_rate) + " " + a.language.value_or("-") +
            " " + a.title.value_or("-");
  }
  return text;
}

}  // namespace

// The in-process read answers exactly what ffprobe answers, or nothing.
TEST(Mp4Media, AnswersExactlyWhatFfprobeDoesOrLeavesItToFfprobe) {
  support::Scratch scratch;
  const std::vector<std::string> picture{"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001:duration=3"};
  const std::vector<std::string> sound{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3"};
  const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  struct Case {
    std::string name;
    std::vector<std::string> args;  // ffmpeg's, up to the output
    // Whether the in-process read is expected to answer for this file.
    bool read_here;
  };
  for (const auto& c : std::vector<Case>{
           {"plain.mp4", joined(joined(picture, sound), joined(h264, {"-c:a", "aac"})), true},
           {"no sound.mp4", joined(picture, h264), true},
           {"1080p60.mp4",
            joined({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60:duration=2"}, joined(h264, {"-an"})), true},
           {"quicktime.mov", joined(joined(picture, sound), joined(h264, {"-c:a", "aac"})), true},
           {"upper case.MP4", joined(picture, h264), true},
           {"faststart.mp4", joined(joined(picture, sound), joined(h264, {"-c:a", "aac", "-movflags", "+faststart"})),
            true},
           {"two sounds.mp4",
            joined(joined(joined(picture, sound), {"-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000:duration=3"}),
                   joined(h264, {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:a", "aac", "-ac:a:1", "1",
                                 "-metadata:s:a:1", "language=fra"})),
            true},
           {"sound first.mp4",
            joined(joined(sound, picture), joined(h264, {"-map", "0:a", "-map", "1:v", "-c:a", "aac"})), true},
           {"hevc.mp4", joined(picture, {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
                                        "-tag:v", "hvc1"}),
            true},
           // Left to ffprobe.
           {"mpeg-4 part 2.mp4", joined(picture, {"-c:v", "mpeg4"}), false},
           {"mp3 sound.mp4", joined(joined(picture, sound), joined(h264, {"-c:a", "libmp3lame"})), false},
           {"titled sound.mov",
            joined(joined(picture, sound), joined(h264, {"-c:a", "aac", "-metadata:s:a:0", "title=Voice"})), false},
           {"fragmented.mp4", joined(picture, joined(h264, {"-movflags", "+frag_keyframe+empty_moov"})), false},
           {"matroska.mkv", joined(joined(picture, sound), joined(h264, {"-c:a", "aac"})), false},
       }) {
    const auto file = scratch / c.name;
    const std::string made = support::ffmpeg(joined(c.args, {file.string()}));
    // Only the hevc case may be skipped; a failure to make one of the other files fails the test.
    if (!made.empty() && c.name == "hevc.mp4") continue;  // an ffmpeg built without libx265
    ASSERT_EQ(made, "") << c.name;
    auto probed = probe::probe_media(file);
    ASSERT_TRUE(probed.ok()) << c.name << ": " << probed.chain();
    // An empty result is not an error: it means the caller should ask ffprobe.
    auto read = probe::read_mp4_media(file);
    // Checked both ways, so an answer for a file that belongs to ffprobe fails too, even if its
    // values happen to be right.
    EXPECT_EQ(read.has_value(), c.read_here) << c.name;
    if (read) {
      EXPECT_EQ(shown(*read), shown(*probed)) << c.name;
    }
  }
}

// A clip the boxes describe never starts ffprobe, not even once; a clip
// they cannot describe still gets ffprobe's answer.
TEST(ProbeRemembered, ReadsAnMp4WithoutFfprobe) {
  support::Scratch scratch;
  const auto log = scratch / "starts.log";
  process::set_shared_env("QUILLMOOR_FFPROBE", counting_ffprobe(scratch, "ffprobe-c", log).string());
  auto clip = scratch / "clip.mp4";
  ASSERT_EQ(support::make_clip(clip, {.seconds = 2, .rate = "60", .width = 320, .height = 180}), "");
  auto read = probe::probe_media_remembered(clip);
  ASSERT_TRUE(read.ok()) << read.chain();
  // With no start the wrapper has never created its log, so this counts on a missing file being
  // read as empty text.
  EXPECT_EQ(lines_in(log), 0u);
  // Exact equality holds because 60 frames a second is a whole number.
  EXPECT_EQ(read->fps, 60.0);
  EXPECT_EQ(read->width, 320u);

  auto other = scratch / "clip.avi";
  ASSERT_EQ(support::make_clip(other, {.seconds = 1, .width = 160, .height = 90, .audio_streams = 0}), "");
  auto probed = probe::probe_media_remembered(other);
  ASSERT_TRUE(probed.ok()) << probed.chain();
  EXPECT_EQ(probed->width, 160u);
  // The AVI holds no MP4 boxes, so its probe adds the first and only line to the log.
  EXPECT_EQ(lines_in(log), 1u);
  process::clear_shared_env("QUILLMOOR_FFPROBE");
}
