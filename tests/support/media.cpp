#include "tests/support/media.hpp"

#include "engine/ffcmd.hpp"

namespace support {

std::string ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-v", "error", "-y", "-nostdin"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = ffcmd::run_tool("ffmpeg", all);
  return run.ok() ? "" : run.chain();
}

std::string make_clip(const std::filesystem::path& path, const ClipSpec& spec) {
  const std::string seconds = std::to_string(spec.seconds);
  std::vector<std::string> args;
  if (spec.video) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "testsrc=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                                 ":rate=" + spec.rate + ":duration=" + seconds});
  }
  for (int i = 0; i < spec.audio_streams; ++i) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=" + std::to_string(440 + 220 * i) + ":sample_rate=48000:duration=" + seconds});
  }
  const int inputs = (spec.video ? 1 : 0) + spec.audio_streams;
  for (int i = 0; i < inputs; ++i) args.insert(args.end(), {"-map", std::to_string(i)});
  if (spec.video) args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (spec.audio_streams > 0) args.insert(args.end(), {"-c:a", "aac"});
  args.push_back(std::filesystem::absolute(path).string());
  return ffmpeg(args);
}

std::string make_lavfi_clip(const std::filesystem::path& path, const std::string& source, double seconds,
                            const std::string& filters) {
  std::vector<std::string> args{"-f", "lavfi", "-i", source, "-t", std::to_string(seconds)};
  if (!filters.empty()) args.insert(args.end(), {"-vf", filters});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                           std::filesystem::absolute(path).string()});
  return ffmpeg(args);
}

}  // namespace support
