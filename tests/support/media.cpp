/*
 * Builds ffmpeg command lines for small test clips and prepares a folder for the vision sidecar.
 * The clip makers assemble their arguments in ffmpeg's order, inputs first, then encoding options,
 * then the output path, and pass them to one shared runner that turns the outcome into text.
 */
#include "tests/support/media.hpp"

#include <fstream>

#include "base/decimal.hpp"
#include "engine/ffcmd.hpp"
#include "engine/vision.hpp"

namespace support {

std::string ffmpeg(const std::vector<std::string>& args) {
  // "-nostdin" keeps ffmpeg from reading the test program's input, and "-y" lets it overwrite an
  // existing clip instead of asking.
  std::vector<std::string> all{"-v", "error", "-y", "-nostdin"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = ffcmd::run_tool("ffmpeg", all);
  return run.ok() ? "" : run.chain();
}

std::string make_clip(const std::filesystem::path& path, const ClipSpec& spec) {
  const std::string seconds = decimal::fixed(spec.seconds, 6);
  std::vector<std::string> args;
  if (spec.video) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "testsrc=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                                 ":rate=" + spec.rate + ":duration=" + seconds});
  }
  // Each stream gets its own pitch so that tests can tell them apart: 440, 660, 880 Hz and so on.
  for (int i = 0; i < spec.audio_streams; ++i) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=" + std::to_string(440 + 220 * i) + ":sample_rate=48000:duration=" + seconds});
  }
  const int inputs = (spec.video ? 1 : 0) + spec.audio_streams;
  // Without explicit maps ffmpeg picks one audio stream and drops the others. Video, when present,
  // is input 0, so a clip with two tones maps 0, 1 and 2.
  for (int i = 0; i < inputs; ++i) args.insert(args.end(), {"-map", std::to_string(i)});
  if (spec.video) args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (spec.audio_streams > 0) args.insert(args.end(), {"-c:a", "aac"});
  args.push_back(std::filesystem::absolute(path).string());
  return ffmpeg(args);
}

std::string make_lavfi_clip(const std::filesystem::path& path, const std::string& source, double seconds,
                            const std::string& filters) {
  std::vector<std::string> args{"-f", "lavfi", "-i", source, "-t", decimal::fixed(seconds, 6)};
  if (!filters.empty()) args.insert(args.end(), {"-vf", filters});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                           std::filesystem::absolute(path).string()});
  return ffmpeg(args);
}

std::string make_facecam_clip(const std::filesystem::path& path, double seconds, bool face, int width) {
  const std::filesystem::path photo = kFacePhoto;
  // The sizes use integer division: a width of 640 gives a height of 360, an inset of 200 and a
  // margin of 10, so the face spans x 430 to 630 and y 150 to 350. The width must lead to an even
  // height, because 4:2:0 H.264 refuses odd sizes; 330 would give 185.
  const int height = width * 9 / 16;
  const std::string side = std::to_string(height * 5 / 9);
  const std::string margin = std::to_string(width / 64);
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                       ":rate=25:duration=" + decimal::fixed(seconds, 6)};
  if (face) {
    // "-loop 1" repeats the photograph without end, so "shortest=1" is what stops the clip when
    // the test pattern ends.
    args.insert(args.end(), {"-loop", "1", "-i", photo.string(), "-filter_complex",
                             "[1:v]scale=" + side + ":" + side + "[f];[0:v][f]overlay=W-w-" + margin + ":H-h-" +
                                 margin + ":shortest=1,format=yuv420p"});
  } else {
    args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", std::filesystem::absolute(path).string()});
  return ffmpeg(args);
}

std::string install_vision(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(root / "sidecars/vision", ec);
  fs::create_directories(root / "models/vision", ec);
  fs::create_directories(root / "config", ec);
  // Each call overwrites `ec`, so a sidecar folder that could not be made shows up here, as a
  // failed copy.
  fs::copy_file(fs::path(QUILLMOOR_SOURCE_DIR) / "resources/sidecars/vision/analyze.py",
                root / "sidecars/vision/analyze.py", fs::copy_options::overwrite_existing, ec);
  if (ec) return ec.message();
  for (const std::string_view name : {vision::kFaceModel, vision::kConfirmModel, vision::kTurnedModel}) {
    const fs::path model = fs::path(QUILLMOOR_BUILD_DIR) / "resources/models" / name;
    if (!fs::exists(model)) return "the build copies the face model to " + model.string();
    fs::copy_file(model, root / "models" / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return ec.message();
  }
  // The temporary stream closes at the end of this statement, so the settings are written out
  // before the function returns.
  std::ofstream(root / "config/local.toml") << "[asr]\npython = \"/usr/bin/python3\"\n";
  return "";
}

}  // namespace support
