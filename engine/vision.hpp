// The vision record of a video (where faces are and where the picture moves,
// sample by sample) and the run that makes one: frames sampled with ffmpeg,
// handed to the vision sidecar, its JSON output read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "engine/strict_json.hpp"

namespace config {
struct Config;
}

namespace vision {

// A face: top-left corner and size as fractions of the frame, and the
// detector's confidence. Also the shape of the sidecar's camera box.
struct Face {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  double score = 0;
};

// One sampled frame: its time in seconds from the start of the analysed
// video, the faces in it and the sidecar's per-frame motion figures.
struct Sample {
  double t = 0;
  std::vector<Face> faces;
  double motion_energy = 0;
  double motion_cx = 0;
  double motion_cy = 0;
};

struct Vision {
  std::vector<Sample> samples;
  std::vector<std::vector<double>> motion_grid;  // rows top first, columns left first
  uint64_t motion_cols = 0;
  uint64_t motion_rows = 0;
  std::optional<Face> cam_box;
};

// Strict decoding of the record, shared by every reader of "vision.json":
// repeated keys, missing required keys, wrong types, fractional or negative
// grid sizes and trailing text are errors; undeclared keys are skipped and a
// missing `motion_energy` reads as 0.
strict_json::Decoded decode_face(const strict_json::Value& value, Face& out);
strict_json::Decoded decode_sample(const strict_json::Value& value, Sample& out);
strict_json::Decoded decode_vision(const strict_json::Value& value, Vision& out);

// How much a record file may hold. The sidecar writes a 16 x 9 grid and
// some twelve values per sample with one face at two samples a second, so
// this admits over three hours of video while a hostile grid or sample list
// of millions of values is refused after some 40 MB of reading.
inline constexpr strict_json::Limits kRecordLimits{128, 300'000};

// A face box clamped to the frame ([0, 1] on both axes), or nothing when
// what lies inside is narrower or lower than kMinFaceFraction (a box of no
// size, or one outside the frame).
inline constexpr double kMinFaceFraction = 0.002;
std::optional<Face> within_frame(const Face& face);

// The record from file text; the error names line and column. More values
// than `kRecordLimits` allow fail with "too many values". Face boxes and the
// camera box are clamped to the frame when read; the ones with nothing
// inside it are dropped (see within_frame).
result::Result<Vision> parse_vision(std::string_view text);

// The record as JSON, keys in declared order (`cam_box` null when absent).
nlohmann::ordered_json to_json(const Face& face);
nlohmann::ordered_json to_json(const Vision& record);

// Reads a record file: "reading {path}: {cause}" when it cannot be read or is
// not UTF-8, "parsing {path} as JSON: {cause}" when it is no valid record.
result::Result<Vision> read_vision_json(const std::filesystem::path& path);

// Cuts the record to the samples whose time lies within `length` seconds from
// `start` (times of the source clip; the record's time 0 lies at `origin`),
// with a 0.01 s tolerance at both ends, and shifts their times so that the
// window begins at 0. Fewer than 6 samples left gives nothing.
std::optional<Vision> window(Vision record, double origin, double start, double length);

// The file names of the run, under the data root and the models folder.
inline constexpr std::string_view kSidecarScript = "sidecars/vision/analyze.py";
inline constexpr std::string_view kFaceModel = "vision/haarcascade_frontalface_default.xml";
// The detector the sidecar confirms and places the face model's finds with
// (BlazeFace's short-range model); it reads it from the face model's folder.
inline constexpr std::string_view kConfirmModel = "vision/face_detection_front_128x128_barracuda.onnx";
// The side-view cascade the sidecar looks for faces turned away from the
// camera with where the frontal ones see none; read from the same folder.
inline constexpr std::string_view kTurnedModel = "vision/haarcascade_profileface.xml";

// What a vision run starts and loads, as the configuration places them: the
// interpreter, the sidecar script, the face model given to it, the cascade
// it confirms finds with and the one it finds turned faces with. Setup
// checks these same files.
struct SidecarFiles {
  std::filesystem::path interpreter;
  std::filesystem::path script;
  std::filesystem::path face_model;
  std::filesystem::path confirm_model;
  std::filesystem::path turned_model;
};
SidecarFiles sidecar_files(const std::filesystem::path& data_root, const config::Config& config);

// Which stretch of a video the run samples, and at what size.
struct Sampling {
  double start = 0;               // seconds into the video; the record's times count from here
  std::optional<double> length;   // seconds; to the end of the video when absent
  bool source_size = false;       // frames as large as the video's pictures, else 640 wide
};

// The failure of a run whose stretch holds no picture at all (it starts past
// the video's last picture), told apart so a caller can say so plainly.
inline constexpr std::string_view kNoPictures = "the video has no picture to sample there";
// The sidecar ended well but wrote no record.
inline constexpr std::string_view kNoAnswer =
    "The vision sidecar ended without an answer: its Python environment may be broken. Run setup again to repair it.";

// Samples `video` (the stretch `sampling` names) into `work_dir`/frames at 2
// frames per second, runs the vision sidecar on them with the configured
// interpreter and reads the record it writes to `output`. Seeking the source
// itself costs a fraction of cutting the stretch out first. The frames are
// removed after a sidecar success and left in place after any failure before
// it.
result::Result<Vision> run_vision(const std::filesystem::path& data_root, const config::Config& config,
                                  const std::filesystem::path& video, const std::filesystem::path& work_dir,
                                  const std::filesystem::path& output, const Sampling& sampling = {});

}  // namespace vision
