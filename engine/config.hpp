// The engine configuration: every tunable of the media side, read from
// "config/default.toml" and "config/local.toml" under the data root, merged
// over built-in defaults and held against a schema.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/result.hpp"
#include "engine/strict_json.hpp"

namespace config {

// A framing box [x, y, w, h]: fractions of the source frame's width and height.
using Box = std::array<double, 4>;

// How a clip looked under the framing boxes the user drew when they were
// saved. Every field may be absent; a reference with nothing measured is
// still a reference, unlike no reference at all.
struct LayoutRef {
  std::optional<std::array<double, 2>> face_rel;  // face centre inside the camera box
  std::optional<double> face_scale;               // face width / camera box width
  std::optional<double> game_motion;              // share of the game box in motion
  std::optional<bool> game_face;                  // a face shows inside the game box

  bool operator==(const LayoutRef&) const = default;

  // The table written into the run configuration: present keys only, in
  // declared order; a reference without any field gives an empty table.
  result::Result<toml::table> to_toml() const;
};

// JSON form: an object with all four keys, absent values as null.
nlohmann::ordered_json layout_ref_json(const LayoutRef& ref);
nlohmann::ordered_json layout_ref_json(const std::optional<LayoutRef>& ref);  // null when absent
// Decodes a reference (object or array form; "struct LayoutRef").
strict_json::Decoded read_layout_ref(const strict_json::Value& value, LayoutRef& out);
// An optional reference: null means none.
strict_json::Decoded read_optional_layout_ref(const strict_json::Value& value, std::optional<LayoutRef>& out);
// An optional box: null means none; otherwise exactly four numbers.
strict_json::Decoded read_optional_box(const strict_json::Value& value, std::optional<Box>& out);
nlohmann::ordered_json box_json(const std::optional<Box>& box);  // null when absent

struct Paths {
  std::string clips_in = "clips_in";
  std::string work = "work";
  std::string out = "out";
  std::string models = "models";
  std::string fonts = "assets/fonts";
  bool operator==(const Paths&) const = default;
};

struct Asr {
  std::string python;  // the sidecar interpreter, relative to the data root
  std::string script = "sidecars/asr/transcribe.py";
  std::string model;  // a setting of the build: publisher/name
  std::string device = "auto";
  std::string compute_type = "int8";
  std::string language = "auto";
  uint32_t beam_size = 5;
  std::string hotwords;
  bool vad = true;
  std::string track = "auto";
  Asr();
  bool operator==(const Asr&) const = default;
};

struct Captions {
  std::string font = "Arial Black";
  std::string font_devanagari = "Nirmala UI";
  uint32_t font_size = 84;
  std::string primary_color = "FFFFFF";
  std::string accent_color = "FFD400";
  std::string outline_color = "000000";
  uint32_t outline = 7;
  uint32_t shadow = 5;
  std::string shadow_color = "000000";
  uint32_t shadow_opacity = 70;
  uint32_t margin_v = 420;
  uint64_t max_words = 4;
  uint64_t max_chars = 22;
  uint64_t max_dur_ms = 2200;
  bool uppercase = true;
  uint32_t pop_scale = 112;
  float min_word_confidence = 0.0f;
  bool operator==(const Captions&) const = default;
};

// The forms of the caption values written into the caption script's style
// line, where each is one comma-separated field.

// Six hexadecimal digits, red, green, blue (white space and leading "#"
// ignored).
bool is_hex_colour(std::string_view setting);

// Longest caption font name, in characters.
constexpr size_t kLongestFontName = 64;

// Why `name` cannot be a caption font name, as a sentence for the user, or
// empty when it can: a comma would shift the style's fields, a line break
// would start new script lines and a leading "@" turns the text on its side.
std::string font_name_error(std::string_view name);

struct LayoutCfg {
  double subject_width_factor = 2.2;
  double subject_padding = 1.15;
  double face_anchor = 0.36;
  double min_block_fraction = 0.55;
  double max_block_fraction = 0.82;
  std::string background = "blur";
  double overlay_margin = 0.035;
  double overlay_exclusion = 3.2;
  double game_min_width = 0.3;
  double cam_face_factor = 3.0;
  double split_cam_fraction = 0.4;
  std::string cam_panel = "fill_game";
  uint32_t cam_fill_blur = 18;
  double cam_portrait_aspect = 0.72;
  bool use_vision_cam_box = false;
  std::string game_focus = "auto";
  double game_motion_bias = 0.25;
  std::optional<Box> cam_box;
  std::optional<Box> game_box;
  std::optional<LayoutRef> frame_ref;
  std::optional<Box> solo_box;
  std::optional<LayoutRef> solo_ref;
  bool operator==(const LayoutCfg&) const = default;
};

struct StyleCfg {
  std::string face_fill = "auto";
  std::string cam_game_split = "auto";
  std::string game_only = "auto";
  std::string caption_position = "auto";
  bool operator==(const StyleCfg&) const = default;
};

struct LlmCfg {
  bool enabled = true;
  std::string server_bin;  // the language-model server program, relative to the data root
  std::string model = "models/gguf/Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
  std::string vision_model = "models/gguf/Qwen3-VL-4B-Instruct-Q4_K_M.gguf";
  std::string vision_mmproj = "models/gguf/mmproj-F16.gguf";
  uint16_t port = 8099;
  uint32_t gpu_layers = 99;
  uint32_t context = 8192;
  uint32_t vision_context = 3072;
  uint64_t startup_timeout_secs = 1500;
  uint64_t correct_chunk_words = 120;
  bool correct_enabled = false;
  double vision_seconds_per_frame = 6.0;
  uint64_t vision_min_frames = 6;
  uint64_t vision_frames = 20;
  uint32_t vision_frame_width = 512;
  LlmCfg();
  bool operator==(const LlmCfg&) const = default;
};

struct EditCfg {
  double hook_hold_secs = 0.45;
  std::string transition = "fadewhite";
  double transition_secs = 0.22;
  double audio_gap_secs = 0.12;
  std::string trim_mode = "dead_air";
  std::string body_mode = "whole";
  double context_max_secs = 60.0;
  double trim_pad_secs = 0.4;
  bool operator==(const EditCfg&) const = default;
};

struct Render {
  uint32_t width = 1080;
  uint32_t height = 1920;
  uint32_t fps = 0;
  std::string encoder = "auto";
  uint32_t cq = 23;
  std::string audio_bitrate = "192k";
  std::string layout = "center_crop";
  bool operator==(const Render&) const = default;
};

struct Config {
  Paths paths;
  Asr asr;
  Captions captions;
  LayoutCfg layout;
  StyleCfg style;
  LlmCfg llm;
  EditCfg edit;
  Render render;
  // What the load replaced: caption values from the files in a form the
  // caption script cannot take, each set back to its default.
  std::vector<std::string> notices;
  bool operator==(const Config&) const = default;

  // The built-in configuration; loading with neither file present gives it.
  static Config defaults() { return Config{}; }

  // Reads "config/default.toml" then "config/local.toml" under `root` (a
  // missing file counts as empty), merges the second over the first and holds
  // the result against the schema. The error's message is "reading {path}",
  // "parsing {path}" or "config/local.toml does not fit the config schema";
  // its cause keeps the system error, the TOML error with its position, or
  // the key path that broke the schema. A caption colour or font name in a
  // form the caption script cannot take is set to its default, with a
  // notice in `notices` and on the standard error.
  static result::Result<Config> load(const std::filesystem::path& root);

  // Folders under the data root (an absolute setting replaces the root).
  std::filesystem::path out_dir(const std::filesystem::path& root) const;
  std::filesystem::path work_dir(const std::filesystem::path& root) const;
  std::filesystem::path previews_dir(const std::filesystem::path& root) const;
};

// How deep a TOML text nests, found by a cheap scan that needs no parse:
// table-header parts, dotted-key parts, arrays and inline tables, all added
// up along the way down. read_toml refuses a text deeper than kMaxTomlDepth.
inline constexpr size_t kMaxTomlDepth = 64;

// The largest configuration file read_toml reads: the shipped defaults and a
// user's overrides are a few kilobytes. A larger file is refused before it
// is read, by its size on the opened file.
inline constexpr size_t kMaxTomlBytes = 1024 * 1024;
size_t toml_depth(std::string_view text);

// The load's inner steps. read_toml: nothing for a file that is not there,
// else the table; failures as "reading {path}" / "parsing {path}" with a cause.
result::Result<std::optional<toml::table>> read_toml(const std::filesystem::path& path);

// Merges `overlay` into `base`: tables recursively, every other value replaced.
void merge_tables(toml::table& base, toml::table&& overlay);

// Holds a merged root table against the schema; the error is the cause text
// naming the key path, e.g. "llm.port: invalid value: integer `65536`, expected u16".
result::Result<Config> from_table(const toml::table& root);

// TOML text of a table in the form the run configuration uses: keys in byte
// order, sub-tables as sections of their own, arrays inline. Every key and
// text reads back as it was, whatever characters it holds.
std::string render_toml(const toml::table& table);

}  // namespace config
