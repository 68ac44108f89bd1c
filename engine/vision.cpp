#include "engine/vision.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <system_error>

#include "engine/config.hpp"
#include "engine/ffcmd.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace vision {

namespace sj = strict_json;

namespace {

sj::Decoded decode_row(const sj::Value& value, std::vector<double>& out) {
  return sj::read_list<double>(value, out, sj::read_f64);
}

}  // namespace

sj::Decoded decode_face(const sj::Value& value, Face& out) {
  static const sj::Field<Face> fields[] = {
      {"x", [](const sj::Value& v, Face& r) { return sj::read_f64(v, r.x); }, true},
      {"y", [](const sj::Value& v, Face& r) { return sj::read_f64(v, r.y); }, true},
      {"w", [](const sj::Value& v, Face& r) { return sj::read_f64(v, r.w); }, true},
      {"h", [](const sj::Value& v, Face& r) { return sj::read_f64(v, r.h); }, true},
      {"score", [](const sj::Value& v, Face& r) { return sj::read_f64(v, r.score); }, true},
  };
  return sj::read_record<Face>(value, "struct Face", fields, out);
}

sj::Decoded decode_sample(const sj::Value& value, Sample& out) {
  static const sj::Field<Sample> fields[] = {
      {"t", [](const sj::Value& v, Sample& r) { return sj::read_f64(v, r.t); }, true},
      {"faces", [](const sj::Value& v, Sample& r) { return sj::read_list<Face>(v, r.faces, decode_face); }, true},
      {"motion_energy", [](const sj::Value& v, Sample& r) { return sj::read_f64(v, r.motion_energy); }, false},
      {"motion_cx", [](const sj::Value& v, Sample& r) { return sj::read_f64(v, r.motion_cx); }, true},
      {"motion_cy", [](const sj::Value& v, Sample& r) { return sj::read_f64(v, r.motion_cy); }, true},
  };
  return sj::read_record<Sample>(value, "struct Sample", fields, out);
}

sj::Decoded decode_vision(const sj::Value& value, Vision& out) {
  static const sj::Field<Vision> fields[] = {
      {"samples",
       [](const sj::Value& v, Vision& r) { return sj::read_list<Sample>(v, r.samples, decode_sample); }, true},
      {"motion_grid",
       [](const sj::Value& v, Vision& r) { return sj::read_list<std::vector<double>>(v, r.motion_grid, decode_row); },
       true},
      {"motion_cols", [](const sj::Value& v, Vision& r) { return sj::read_u64(v, r.motion_cols); }, true},
      {"motion_rows", [](const sj::Value& v, Vision& r) { return sj::read_u64(v, r.motion_rows); }, true},
      {"cam_box",
       [](const sj::Value& v, Vision& r) { return sj::read_optional<Face>(v, r.cam_box, decode_face); }, false},
  };
  return sj::read_record<Vision>(value, "struct Vision", fields, out);
}

std::optional<Face> within_frame(const Face& face) {
  if (face.x >= 0 && face.y >= 0 && face.x + face.w <= 1 && face.y + face.h <= 1 && face.w >= kMinFaceFraction &&
      face.h >= kMinFaceFraction) {
    return face;  // as read, to the last bit
  }
  // Edges rather than sizes, so a box reaching past a side keeps the part
  // inside; the sum of two huge numbers is infinite and clamps like any.
  const double left = std::clamp(face.x, 0.0, 1.0), top = std::clamp(face.y, 0.0, 1.0);
  const double right = std::clamp(face.x + face.w, 0.0, 1.0), bottom = std::clamp(face.y + face.h, 0.0, 1.0);
  if (!(right - left >= kMinFaceFraction) || !(bottom - top >= kMinFaceFraction)) return std::nullopt;
  return Face{left, top, right - left, bottom - top, face.score};
}

result::Result<Vision> parse_vision(std::string_view text) {
  auto record = sj::decode_text<Vision>(text, decode_vision, Vision{}, kRecordLimits);
  if (!record) return record;
  // The record is a file like any other: a box of no size or outside the
  // frame would reach ffmpeg as a crop it refuses.
  for (Sample& sample : record->samples) {
    std::vector<Face> kept;
    for (const Face& face : sample.faces) {
      if (auto inside = within_frame(face)) kept.push_back(*inside);
    }
    sample.faces = std::move(kept);
  }
  if (record->cam_box) record->cam_box = within_frame(*record->cam_box);
  return record;
}

nlohmann::ordered_json to_json(const Face& face) {
  nlohmann::ordered_json json;
  json["x"] = sj::real(face.x);
  json["y"] = sj::real(face.y);
  json["w"] = sj::real(face.w);
  json["h"] = sj::real(face.h);
  json["score"] = sj::real(face.score);
  return json;
}

nlohmann::ordered_json to_json(const Vision& record) {
  nlohmann::ordered_json samples = nlohmann::ordered_json::array();
  for (const Sample& sample : record.samples) {
    nlohmann::ordered_json faces = nlohmann::ordered_json::array();
    for (const Face& face : sample.faces) faces.push_back(to_json(face));
    nlohmann::ordered_json json;
    json["t"] = sj::real(sample.t);
    json["faces"] = std::move(faces);
    json["motion_energy"] = sj::real(sample.motion_energy);
    json["motion_cx"] = sj::real(sample.motion_cx);
    json["motion_cy"] = sj::real(sample.motion_cy);
    samples.push_back(std::move(json));
  }
  nlohmann::ordered_json grid = nlohmann::ordered_json::array();
  for (const auto& row : record.motion_grid) {
    nlohmann::ordered_json cells = nlohmann::ordered_json::array();
    for (double cell : row) cells.push_back(sj::real(cell));
    grid.push_back(std::move(cells));
  }
  nlohmann::ordered_json json;
  json["samples"] = std::move(samples);
  json["motion_grid"] = std::move(grid);
  json["motion_cols"] = record.motion_cols;
  json["motion_rows"] = record.motion_rows;
  json["cam_box"] = record.cam_box ? to_json(*record.cam_box) : nlohmann::ordered_json(nullptr);
  return json;
}

result::Result<Vision> read_vision_json(const std::filesystem::path& path) {
  const std::string shown = files::path_text(path);
  auto text = sj::read_file(path);
  if (!text) return result::fail("reading " + shown, text.error());
  if (!files::is_utf8(*text)) return result::fail("reading " + shown, "stream did not contain valid UTF-8");
  auto record = parse_vision(*text);
  if (!record) return result::fail("parsing " + shown + " as JSON", record.error());
  return record;
}

std::optional<Vision> window(Vision record, double origin, double start, double length) {
  const double offset = start - origin;
  const double first = offset - 0.01;
  const double last = offset + length + 0.01;
  std::vector<Sample> kept;
  kept.reserve(record.samples.size());
  for (Sample& sample : record.samples) {
    // A time that is not a number fails both comparisons and is dropped.
    if (!(sample.t >= first && sample.t <= last)) continue;
    sample.t -= offset;
    kept.push_back(std::move(sample));
  }
  if (kept.size() <= 5) return std::nullopt;
  record.samples = std::move(kept);
  return record;
}

namespace {

// Frames per second sampled, written the same way in the filter and for the sidecar.
constexpr std::string_view kSampleRate = "2";
constexpr std::string_view kFrameWidth = "640";

// The image muxer reads "%" in its output name as a pattern; the folder part
// of the name must come through literally.
std::string literal_pattern_folder(const std::string& folder) {
  std::string escaped;
  for (char c : folder) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

}  // namespace

SidecarFiles sidecar_files(const std::filesystem::path& data_root, const config::Config& config) {
  // A setting that holds an absolute path replaces the data root.
  const std::filesystem::path models = data_root / config.paths.models;
  return {data_root / config.asr.python, data_root / kSidecarScript, models / kFaceModel, models / kConfirmModel,
          models / kTurnedModel};
}

result::Result<Vision> run_vision(const std::filesystem::path& data_root, const config::Config& config,
                                  const std::filesystem::path& video, const std::filesystem::path& work_dir,
                                  const std::filesystem::path& output, const Sampling& sampling) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  // A record left by an earlier run must never pass for this run's: a
  // sidecar that ends well without writing one is then the reading error.
  if (auto error = files::remove_file(output); !error.empty()) return result::fail(error);
  const fs::path frames = fs::absolute(work_dir / "frames", ignored);
  fs::remove_all(frames, ignored);  // left over from a failed run
  if (auto error = files::create_folders(frames); !error.empty()) {
    return result::fail("creating directory " + files::path_text(frames), error);
  }

  std::string filter = "fps=" + std::string(kSampleRate);
  if (!sampling.source_size) filter += ",scale=" + std::string(kFrameWidth) + ":-2";
  const fs::path source = fs::absolute(video, ignored);
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
  // Seeking before the input decodes from the key frame before `start` and
  // drops what lies before it, so the first sample is the picture at `start`
  // and the sample times count from there.
  if (sampling.start > 0) args.insert(args.end(), {"-ss", ffcmd::seconds_arg(sampling.start)});
  if (sampling.length) args.insert(args.end(), {"-t", ffcmd::seconds_arg(*sampling.length)});
  args.insert(args.end(), {"-i", files::path_text(source), "-vf", filter, "-q:v", "4",
                           literal_pattern_folder(files::path_text(frames)) + "/%05d.jpg"});
  auto sampled = ffcmd::run_tool(ffcmd::ffmpeg_path(), args);
  if (!sampled) return result::fail("sampling frames for vision", sampled.chain());
  // Past the last picture ffmpeg writes nothing and still ends well.
  if (fs::is_empty(frames, ignored)) return result::fail(std::string(kNoPictures));

  const SidecarFiles sidecar = sidecar_files(data_root, config);
  const fs::path& interpreter = sidecar.interpreter;
  const fs::path& script = sidecar.script;
  const fs::path& model = sidecar.face_model;
  for (const fs::path& needed : {model, sidecar.confirm_model, sidecar.turned_model}) {
    if (!fs::is_regular_file(needed, ignored)) {
      return result::fail("Face model missing: " + files::path_text(needed) + "\nRun setup again to restore it.");
    }
  }

  process::Options options;
  options.program = files::path_text(interpreter);
  options.args = {files::path_text(script), "--frames", files::path_text(frames), "--fps", std::string(kSampleRate),
                  "--model", files::path_text(model), "--out", files::path_text(fs::absolute(output, ignored))};
  options.env = {{"PYTHONUTF8", "1"}};
  // The sidecar's messages go where the application's own go.
  auto to_stderr = [](std::string_view line) { std::cerr << "vision sidecar: " << line << '\n'; };
  auto child = process::start(options, to_stderr, to_stderr);
  if (!child) return result::fail("launching vision sidecar", child.chain());
  const process::Exit exit = child.value()->wait();
  if (!exit.success()) return result::fail("vision sidecar failed with " + exit.text());

  fs::remove_all(frames, ignored);
  // An interpreter that runs nothing also ends with 0: without a record the
  // faces were never looked for.
  if (!fs::exists(fs::symlink_status(output, ignored))) return result::fail(std::string(kNoAnswer));
  return read_vision_json(output);
}

}  // namespace vision
