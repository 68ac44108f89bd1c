/*
 * Turns TOML configuration files into a typed Config and writes TOML tables back as text; layout
 * references and boxes also have a JSON form here. Loading runs in a fixed order: each file is
 * checked for size, encoding and nesting before the parser sees it, the local table is laid over
 * the default one, the merged table is read into records, and caption values are repaired last.
 * The records are filled from tables of fields, each pairing a key with a typed reader, and errors
 * travel back as text starting with the dotted path of the bad value. Writing goes through the
 * library's formatter unless some key would break its output, in which case the writers near the
 * end take over.
 */
#include "engine/config.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/transcript.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"

#ifndef QUILLMOOR_ASR_MODEL
// Stands in only when the build defines no model of its own.
#define QUILLMOOR_ASR_MODEL "Systran/faster-whisper-large-v3"
#endif

namespace config {

namespace sj = strict_json;

// ---------------------------------------------------------------------------
// Defaults that differ by platform: program names carry no suffix here.

Asr::Asr() : model(QUILLMOOR_ASR_MODEL) {
#ifdef _WIN32
  // Virtual environments keep their interpreter under Scripts on Windows and under bin elsewhere.
  python = "sidecars/.venv/Scripts/python.exe";
#else
  python = "sidecars/.venv/bin/python";
#endif
}

LlmCfg::LlmCfg() {
#ifdef _WIN32
  server_bin = "tools/llama/llama-server.exe";
#else
  server_bin = "tools/llama/llama-server";
#endif
}

// ---------------------------------------------------------------------------
// Layout references and boxes in JSON

nlohmann::ordered_json layout_ref_json(const LayoutRef& ref) {
  // The ordered JSON type keeps keys in the order they are inserted. All four keys are written,
  // with null for an unset one, so a reader meets the same shape each time.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (ref.face_rel) {
    j["face_rel"] = nlohmann::ordered_json::array({sj::real((*ref.face_rel)[0]), sj::real((*ref.face_rel)[1])});
  } else {
    j["face_rel"] = nullptr;
  }
  j["face_scale"] = ref.face_scale ? sj::real(*ref.face_scale) : nlohmann::ordered_json(nullptr);
  j["game_motion"] = ref.game_motion ? sj::real(*ref.game_motion) : nlohmann::ordered_json(nullptr);
  j["game_face"] = sj::optional(ref.game_face);
  return j;
}

nlohmann::ordered_json layout_ref_json(const std::optional<LayoutRef>& ref) {
  // No reference at all becomes null, which stays distinct from a present reference whose four
  // fields are all null.
  if (!ref) return nullptr;
  return layout_ref_json(*ref);
}

nlohmann::ordered_json box_json(const std::optional<Box>& box) {
  if (!box) return nullptr;
  auto j = nlohmann::ordered_json::array();
  for (double v : *box) j.push_back(sj::real(v));
  return j;
}

sj::Decoded read_layout_ref(const sj::Value& value, LayoutRef& out) {
  static const sj::Field<LayoutRef> fields[] = {
      {"face_rel",
       [](const sj::Value& v, LayoutRef& r) {
         return sj::read_optional<std::array<double, 2>>(v, r.face_rel, sj::read_reals<2>);
       }},
      {"face_scale",
       [](const sj::Value& v, LayoutRef& r) { return sj::read_optional<double>(v, r.face_scale, sj::read_f64); }},
      {"game_motion",
       [](const sj::Value& v, LayoutRef& r) { return sj::read_optional<double>(v, r.game_motion, sj::read_f64); }},
      {"game_face",
       [](const sj::Value& v, LayoutRef& r) { return sj::read_optional<bool>(v, r.game_face, sj::read_bool); }},
  };
  // Decoding goes into a scratch record, so a value that fails halfway leaves `out` as it was.
  LayoutRef scratch;
  if (auto error = sj::read_record<LayoutRef>(value, "struct LayoutRef", fields, scratch)) return error;
  out = scratch;
  return std::nullopt;
}

sj::Decoded read_optional_layout_ref(const sj::Value& value, std::optional<LayoutRef>& out) {
  return sj::read_optional<LayoutRef>(value, out, read_layout_ref);
}

sj::Decoded read_optional_box(const sj::Value& value, std::optional<Box>& out) {
  return sj::read_optional<Box>(value, out, sj::read_reals<4>);
}

result::Result<toml::table> LayoutRef::to_toml() const {
  toml::table table;
  try {
    // TOML has no null, so an unset field is left out here, where the JSON form writes null.
    // Reading the table back leaves that field unset again.
    if (face_rel) table.insert_or_assign("face_rel", toml::array{(*face_rel)[0], (*face_rel)[1]});
    if (face_scale) table.insert_or_assign("face_scale", *face_scale);
    if (game_motion) table.insert_or_assign("game_motion", *game_motion);
    if (game_face) table.insert_or_assign("game_face", *game_face);
  } catch (const std::exception& error) {
    return result::fail(error.what());
  }
  return table;
}

// ---------------------------------------------------------------------------
// Schema: reading TOML values into the records

namespace {

using Error = std::optional<std::string>;  // nothing = fine; else "path: message"

std::string join_key(const std::string& path, std::string_view key) {
  // At the root the path is empty and the key stands alone; below it a dot joins the two, as in
  // "captions.font".
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string shortest_real(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // The shortest form of 3.0 is "3", which would read as an integer in an error, so ".0" is added.
  // A text with a point or an exponent stays as it is, and so do infinities and NaN.
  if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// How a TOML value is named in an error, in the wording of the JSON decoder.
std::string found(const toml::node& node) {
  if (auto s = node.as_string()) return "string \"" + s->get() + "\"";
  if (auto i = node.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (auto f = node.as_floating_point()) return "floating point `" + shortest_real(f->get()) + "`";
  if (auto b = node.as_boolean()) return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  // Strings, numbers, booleans, arrays and tables are handled above, so a date, a time or both
  // together is what remains.
  return "date-time";
}

Error invalid_type(const std::string& path, const toml::node& node, std::string_view expected) {
  // For the wrong kind of value, for example: captions.outline: invalid type: string "2", expected
  // u32.
  return path + ": invalid type: " + found(node) + ", expected " + std::string(expected);
}
Error invalid_value(const std::string& path, const toml::node& node, std::string_view expected) {
  // For the right kind outside its range, for example: captions.outline: invalid value: integer
  // `-1`, expected u32.
  return path + ": invalid value: " + found(node) + ", expected " + std::string(expected);
}
Error invalid_length(const std::string& path, size_t length, std::string_view expected) {
  return path + ": invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::optional<std::string> date_time_text(const toml::node& node) {
  std::ostringstream out;
  if (auto d = node.as_date()) out << d->get();
  else if (auto t = node.as_time()) out << t->get();
  else if (auto dt = node.as_date_time()) out << dt->get();
  else return std::nullopt;
  return out.str();
}

Error read_text(const toml::node& node, std::string& out, const std::string& path) {
  if (auto s = node.as_string()) {
    out = s->get();
    return std::nullopt;
  }
  // An unquoted date or time is accepted where text is wanted and becomes the text it prints as.
  // Numbers and booleans are not converted; they fail below.
  if (auto text = date_time_text(node)) {
    out = *text;
    return std::nullopt;
  }
  return invalid_type(path, node, "a string");
}

Error read_bool(const toml::node& node, bool& out, const std::string& path) {
  if (auto b = node.as_boolean()) {
    out = b->get();
    return std::nullopt;
  }
  return invalid_type(path, node, "a boolean");
}

template <class U>
Error read_unsigned(const toml::node& node, U& out, const std::string& path, std::string_view name) {
  auto i = node.as_integer();
  if (!i) return invalid_type(path, node, name);
  const int64_t v = i->get();
  // The sign is tested first, because a negative number cast to unsigned would turn into a huge
  // one. For u16, 65535 passes and 70000 is refused. TOML integers are signed 64-bit here, so a
  // u64 setting can reach at most 2^63 - 1.
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<U>::max()) return invalid_value(path, node, name);
  out = static_cast<U>(v);
  return std::nullopt;
}

Error read_u16(const toml::node& n, uint16_t& out, const std::string& p) { return read_unsigned(n, out, p, "u16"); }
Error read_u32(const toml::node& n, uint32_t& out, const std::string& p) { return read_unsigned(n, out, p, "u32"); }
Error read_u64(const toml::node& n, uint64_t& out, const std::string& p) { return read_unsigned(n, out, p, "u64"); }

Error read_f64(const toml::node& node, double& out, const std::string& path) {
  if (auto f = node.as_floating_point()) {
    out = f->get();
    return std::nullopt;
  }
  // A whole number may be written without a point, so `face_scale = 2` reads as 2.0. Integers
  // beyond 2^53 may be rounded by the conversion.
  if (auto i = node.as_integer()) {
    out = static_cast<double>(i->get());
    return std::nullopt;
  }
  return invalid_type(path, node, "f64");
}

Error read_f32(const toml::node& node, float& out, const std::string& path) {
  double wide = 0;
  // The kind is tested here before read_f64 is called, so that a mismatch is reported as "expected
  // f32" and not as f64. After this test read_f64 cannot fail, which is why its result is dropped.
  if (node.is_floating_point() || node.is_integer()) {
    read_f64(node, wide, path);
  } else {
    return invalid_type(path, node, "f32");
  }
  // Converting a finite double beyond the float range is undefined in C++, so such a value becomes
  // an infinity of the same sign: 1e39 gives +infinity. NaN and values already infinite take the
  // plain conversion.
  if (std::isfinite(wide) && std::fabs(wide) > FLT_MAX) {
    out = std::copysign(std::numeric_limits<float>::infinity(), wide);
  } else {
    out = static_cast<float>(wide);
  }
  return std::nullopt;
}

template <size_t N>
Error read_reals(const toml::node& node, std::array<double, N>& out, const std::string& path) {
  static const std::string expected = "an array of length " + std::to_string(N);
  auto array = node.as_array();
  if (!array) return invalid_type(path, node, expected);
  // Values collect in a local array and reach `out` only once all N are read and the length is
  // right.
  std::array<double, N> values{};
  // Elements are read before the length is judged, so a bad element is reported ahead of a wrong
  // count, with its index in the path, such as "layout.cam_box[2]".
  for (size_t i = 0; i < array->size() && i < N; ++i) {
    if (auto error = read_f64(*array->get(i), values[i], path + "[" + std::to_string(i) + "]")) return error;
  }
  // With N = 2, three elements give "invalid length 3, expected fewer elements in array", and one
  // element gives "invalid length 1, expected an array of length 2".
  if (array->size() > N) return invalid_length(path, array->size(), "fewer elements in array");
  if (array->size() < N) return invalid_length(path, array->size(), expected);
  out = values;
  return std::nullopt;
}

template <class T>
struct TomlField {
  // `key` doubles as the last part of the path in errors. `read` stores into the record itself and
  // returns nothing on success.
  std::string_view key;
  std::function<Error(const toml::node&, T&, const std::string&)> read;
};

// A record: a table (declared keys read, others skipped) or an array of the
// values in declared order (missing trailing ones keep their defaults).
template <class T>
Error read_record(const toml::node& node, T& out, const std::string& path, std::string_view struct_name,
                  std::span<const TomlField<T>> fields) {
  if (auto table = node.as_table()) {
    // The loop follows the keys that are present, so a declared key missing from the table keeps
    // the value `out` already had. A misspelt key matches no field and is passed over without an
    // error.
    for (const auto& [key, value] : *table) {
      for (const auto& field : fields) {
        if (field.key != key.str()) continue;
        // Fields read before a failing one stay changed in `out`. Callers here therefore pass a
        // fresh record and take it over only when the whole read succeeds.
        if (auto error = field.read(value, out, join_key(path, key.str()))) return error;
        break;
      }
    }
    return std::nullopt;
  }
  if (auto array = node.as_array()) {
    // Bounded by both sizes: a short array fills the leading fields, and a long one is refused
    // below, after its leading values have been read.
    const size_t given = std::min(array->size(), fields.size());
    for (size_t i = 0; i < given; ++i) {
      if (auto error = fields[i].read(*array->get(i), out, join_key(path, fields[i].key))) return error;
    }
    if (array->size() > fields.size()) return invalid_length(path, array->size(), "fewer elements in array");
    return std::nullopt;
  }
  return invalid_type(path, node, struct_name);
}

// One name serves as the TOML key, through #name, and as the member, through r.name, so the two
// cannot drift apart. Renaming a member therefore also renames the setting in users' files.
#define TEXT(T, name) \
  TomlField<T> { #name, [](const toml::node& n, T& r, const std::string& p) { return read_text(n, r.name, p); } }
#define BOOL(T, name) \
  TomlField<T> { #name, [](const toml::node& n, T& r, const std::string& p) { return read_bool(n, r.name, p); } }
#define U16(T, name) \
  TomlField<T> { #name, [](const toml::node& n, T& r, const std::string& p) { return read_u16(n, r.name, p); } }
#define U32(T, name) \
  TomlField<T> { #name, [](const toml::node& n, T& r, const std::string& p) { return read_u32(n, r.name, p); } }
#define U64(T, name) \
  TomlField<T> { #name, [](const toml::node& n, T& r, const std::string& p) { return read_u64(n, r.name, p); } }
#define F64(T, name) \
  TomlField<T> { #name, [](const toml::node& n, T& r, const std::string& p) { return read_f64(n, r.name, p); } }
#define F32(T, name) \
  TomlField<T> { #name, [](const toml::node& n, T& r, const std::string& p) { return read_f32(n, r.name, p); } }
// The four numbers are read into a local box first, so a malformed list leaves the member
// unchanged.
#define BOX(T, name)                                                    \
  TomlField<T> {                                                        \
    #name, [](const toml::node& n, T& r, const std::string& p) -> Error { \
      Box box{};                                                        \
      if (auto error = read_reals<4>(n, box, p)) return error;          \
      r.name = box;                                                     \
      return std::nullopt;                                              \
    }                                                                   \
  }

Error read_layout_ref_toml(const toml::node& node, LayoutRef& out, const std::string& path) {
  // Each reader fills a plain local and assigns the optional afterwards, so a field counts as set
  // only when its value was valid.
  static const TomlField<LayoutRef> fields[] = {
      {"face_rel",
       [](const toml::node& n, LayoutRef& r, const std::string& p) -> Error {
         std::array<double, 2> point{};
         if (auto error = read_reals<2>(n, point, p)) return error;
         r.face_rel = point;
         return std::nullopt;
       }},
      {"face_scale",
       [](const toml::node& n, LayoutRef& r, const std::string& p) -> Error {
         double v = 0;
         if (auto error = read_f64(n, v, p)) return error;
         r.face_scale = v;
         return std::nullopt;
       }},
      {"game_motion",
       [](const toml::node& n, LayoutRef& r, const std::string& p) -> Error {
         double v = 0;
         if (auto error = read_f64(n, v, p)) return error;
         r.game_motion = v;
         return std::nullopt;
       }},
      {"game_face",
       [](const toml::node& n, LayoutRef& r, const std::string& p) -> Error {
         bool v = false;
         if (auto error = read_bool(n, v, p)) return error;
         r.game_face = v;
         return std::nullopt;
       }},
  };
  // The array form works for a reference too: `[[0.5, 0.2], 1.5]` sets face_rel and face_scale and
  // leaves the other two unset. A flat `[0.5, 0.2]` fails, because its first element is read as
  // face_rel, which must itself be a list of two.
  LayoutRef ref;
  if (auto error = read_record<LayoutRef>(node, ref, path, "struct LayoutRef", fields)) return error;
  out = ref;
  return std::nullopt;
}

// Like BOX, but for a nested reference: errors inside it carry the longer path, such as
// "layout.frame_ref.face_scale".
#define REF(T, name)                                                      \
  TomlField<T> {                                                          \
    #name, [](const toml::node& n, T& r, const std::string& p) -> Error { \
      LayoutRef ref;                                                      \
      if (auto error = read_layout_ref_toml(n, ref, p)) return error;     \
      r.name = ref;                                                       \
      return std::nullopt;                                                \
    }                                                                     \
  }

// The order of entries in this and the following tables matters: a section written as an array is
// matched by position. Inserting an entry in the middle would shift the meaning of the values
// after it, so a new field belongs at the end.
const TomlField<Paths> kPathsFields[] = {
    TEXT(Paths, clips_in), TEXT(Paths, work), TEXT(Paths, out), TEXT(Paths, models), TEXT(Paths, fonts),
};

const TomlField<Asr> kAsrFields[] = {
    TEXT(Asr, python),   TEXT(Asr, script),    TEXT(Asr, model), TEXT(Asr, device), TEXT(Asr, compute_type),
    TEXT(Asr, language), U32(Asr, beam_size), TEXT(Asr, hotwords), BOOL(Asr, vad), TEXT(Asr, track),
};

const TomlField<Captions> kCaptionsFields[] = {
    TEXT(Captions, font),         TEXT(Captions, font_devanagari), U32(Captions, font_size),
    TEXT(Captions, primary_color), TEXT(Captions, accent_color),   TEXT(Captions, outline_color),
    U32(Captions, outline),       U32(Captions, shadow),           TEXT(Captions, shadow_color),
    U32(Captions, shadow_opacity), U32(Captions, margin_v),        U64(Captions, max_words),
    U64(Captions, max_chars),     U64(Captions, max_dur_ms),       BOOL(Captions, uppercase),
    U32(Captions, pop_scale),     F32(Captions, min_word_confidence),
};

const TomlField<LayoutCfg> kLayoutFields[] = {
    F64(LayoutCfg, subject_width_factor),
    F64(LayoutCfg, subject_padding),
    F64(LayoutCfg, face_anchor),
    F64(LayoutCfg, min_block_fraction),
    F64(LayoutCfg, max_block_fraction),
    TEXT(LayoutCfg, background),
    F64(LayoutCfg, overlay_margin),
    F64(LayoutCfg, overlay_exclusion),
    F64(LayoutCfg, game_min_width),
    F64(LayoutCfg, cam_face_factor),
    F64(LayoutCfg, split_cam_fraction),
    TEXT(LayoutCfg, cam_panel),
    U32(LayoutCfg, cam_fill_blur),
    F64(LayoutCfg, cam_portrait_aspect),
    BOOL(LayoutCfg, use_vision_cam_box),
    TEXT(LayoutCfg, game_focus),
    F64(LayoutCfg, game_motion_bias),
    BOX(LayoutCfg, cam_box),
    BOX(LayoutCfg, game_box),
    REF(LayoutCfg, frame_ref),
    BOX(LayoutCfg, solo_box),
    REF(LayoutCfg, solo_ref),
};

const TomlField<StyleCfg> kStyleFields[] = {
    TEXT(StyleCfg, face_fill), TEXT(StyleCfg, cam_game_split), TEXT(StyleCfg, game_only),
    TEXT(StyleCfg, caption_position),
};

const TomlField<LlmCfg> kLlmFields[] = {
    BOOL(LlmCfg, enabled),
    TEXT(LlmCfg, server_bin),
    TEXT(LlmCfg, model),
    TEXT(LlmCfg, vision_model),
    TEXT(LlmCfg, vision_mmproj),
    U16(LlmCfg, port),
    U32(LlmCfg, gpu_layers),
    U32(LlmCfg, context),
    U32(LlmCfg, vision_context),
    U64(LlmCfg, startup_timeout_secs),
    U64(LlmCfg, correct_chunk_words),
    BOOL(LlmCfg, correct_enabled),
    F64(LlmCfg, vision_seconds_per_frame),
    U64(LlmCfg, vision_min_frames),
    U64(LlmCfg, vision_frames),
    U32(LlmCfg, vision_frame_width),
};

const TomlField<EditCfg> kEditFields[] = {
    F64(EditCfg, hook_hold_secs),  TEXT(EditCfg, transition), F64(EditCfg, transition_secs),
    F64(EditCfg, audio_gap_secs),  TEXT(EditCfg, trim_mode),  TEXT(EditCfg, body_mode),
    F64(EditCfg, context_max_secs), F64(EditCfg, trim_pad_secs),
};

const TomlField<Render> kRenderFields[] = {
    U32(Render, width), U32(Render, height), U32(Render, fps), TEXT(Render, encoder),
    U32(Render, cq),    TEXT(Render, audio_bitrate), TEXT(Render, layout),
};

template <class T>
Error read_section(const toml::node& node, T& out, std::string_view key, std::string_view struct_name,
                   std::span<const TomlField<T>> fields) {
  // The section starts from its type's own defaults, not from what `out` held, so settings that
  // are not given fall back to those.
  T section{};
  if (auto error = read_record<T>(node, section, std::string(key), struct_name, fields)) return error;
  out = std::move(section);
  return std::nullopt;
}

}  // namespace

result::Result<Config> from_table(const toml::table& root) {
  // Sections missing from the table keep the defaults built here, so an empty table gives a
  // complete default configuration.
  Config config;
  for (const auto& [key, node] : root) {
    const std::string_view name = key.str();
    Error error;
    // The record names passed along appear in errors when a section is neither a table nor an
    // array. A section name matching none of these leaves `error` empty and is skipped.
    if (name == "paths") error = read_section<Paths>(node, config.paths, name, "struct Paths", kPathsFields);
    else if (name == "asr") error = read_section<Asr>(node, config.asr, name, "struct Asr", kAsrFields);
    else if (name == "captions")
      error = read_section<Captions>(node, config.captions, name, "struct Captions", kCaptionsFields);
    else if (name == "layout")
      error = read_section<LayoutCfg>(node, config.layout, name, "struct LayoutCfg", kLayoutFields);
    else if (name == "style") error = read_section<StyleCfg>(node, config.style, name, "struct StyleCfg", kStyleFields);
    else if (name == "llm") error = read_section<LlmCfg>(node, config.llm, name, "struct LlmCfg", kLlmFields);
    else if (name == "edit") error = read_section<EditCfg>(node, config.edit, name, "struct EditCfg", kEditFields);
    else if (name == "render") error = read_section<Render>(node, config.render, name, "struct Render", kRenderFields);
    if (error) return result::fail(*error);
  }
  return config;
}

// ---------------------------------------------------------------------------
// Files

size_t toml_depth(std::string_view text) {
  // Depth here: the parts of the current table header, plus for every open
  // array or inline table one level and the parts of the key it is the value
  // of, plus the parts of the key being read.
  size_t section = 0, open_sum = 0, key_parts = 0, deepest = 0;
  // A stack, because closing a bracket must take off exactly what that bracket added. For `[a.b]`
  // followed by `c.d = [ { e = 1 } ]` the header gives 2, the key 2 more, the array adds 3 (itself
  // and its two key parts), the inline table 1 and its key 1, so the deepest point is 2 + 3 + 1 +
  // 1 = 7.
  std::vector<std::pair<char, size_t>> open;  // bracket and what it added
  // The same character means different things by place: `[` opens a header at the start of a line
  // but an array within a value, and a dot separates parts in a key but not in a number.
  enum class Mode { LineStart, Key, Value } mode = Mode::LineStart;
  auto note = [&](size_t depth) { deepest = std::max(deepest, depth); };
  size_t i = 0;
  const size_t n = text.size();
  // Skips the string whose quote is at i; triple quotes may span lines.
  auto skip_string = [&] {
    const char quote = text[i];
    const std::string_view triple = quote == '"' ? std::string_view("\"\"\"") : std::string_view("'''");
    // Tested before the single quote, since a triple quote would otherwise look like an empty
    // string followed by the start of another. With no closing run the scan ends at the end of the
    // text.
    if (text.substr(i, 3) == triple) {
      const size_t end = text.find(triple, i + 3);
      i = end == std::string_view::npos ? n : end + 3;
      while (i < n && text[i] == quote) ++i;  // a closing run may hold two quotes of the string
      return;
    }
    // Stops at a line feed, so an unclosed quote spoils one line's count and does not hide the
    // rest of the file from the measurement.
    for (++i; i < n && text[i] != quote && text[i] != '\n'; ++i) {
      // A backslash escapes the next character only in double-quoted strings; in single-quoted
      // ones it is an ordinary character.
      if (quote == '"' && text[i] == '\\' && i + 1 < n) ++i;
    }
    if (i < n && text[i] == quote) ++i;
  };
  auto skip_comment = [&] {
    while (i < n && text[i] != '\n') ++i;
  };
  while (i < n) {
    const char c = text[i];
    if (mode == Mode::LineStart) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '#') {
        skip_comment();
      } else if (c == '[') {
        // A table header: its parts are the depth of every key below it.
        section = 1;
        // Quoted parts are skipped whole, so dots inside them do not count: `["a.b".c]` has two
        // parts.
        for (++i; i < n && text[i] != ']' && text[i] != '\n';) {
          if (text[i] == '"' || text[i] == '\'') {
            skip_string();
          } else {
            if (text[i] == '.') ++section;
            ++i;
          }
        }
        note(section);
        while (i < n && text[i] != '\n' && text[i] != '#') ++i;
      } else {
        // The position is not advanced, so key mode sees this same character, which may be a quote
        // that has to be skipped as a string.
        mode = Mode::Key;
        key_parts = 1;
      }
      continue;
    }
    if (mode == Mode::Key) {
      if (c == '"' || c == '\'') {
        skip_string();
        continue;
      }
      ++i;
      if (c == '.') {
        // The part after the dot is counted at once, so a long dotted key is measured even when no
        // equals sign follows.
        note(section + open_sum + ++key_parts);
      } else if (c == '=') {
        note(section + open_sum + key_parts);
        mode = Mode::Value;
      } else if (c == '}' && !open.empty()) {  // an empty inline table
        // Key mode also meets a closing brace when a table holds no pair, as in `{}`. The table
        // was itself a value, so scanning goes on in value mode.
        open_sum -= open.back().second;
        open.pop_back();
        mode = Mode::Value;
      } else if (c == '#') {
        skip_comment();
      } else if (c == '\n') {
        // Outside brackets a line feed abandons a key without a value and starts afresh. Inside an
        // inline table the next line still belongs to the key.
        mode = open.empty() ? Mode::LineStart : Mode::Key;
      }
      continue;
    }
    // A value.
    if (c == '"' || c == '\'') {
      // Brackets and hash signs within a string are text and must not touch the stack.
      skip_string();
      continue;
    }
    ++i;
    if (c == '[' || c == '{') {
      // The key's parts move into the bracket's share and the counter goes to 0, so an array
      // directly inside this one adds just 1: `x = [[1]]` reaches 2 and then 3.
      const size_t added = 1 + key_parts;
      key_parts = 0;
      open.emplace_back(c, added);
      open_sum += added;
      note(section + open_sum);
      if (c == '{') {
        mode = Mode::Key;
        key_parts = 1;
      }
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open_sum -= open.back().second;
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back().first == '{') {
      // A comma inside an inline table introduces another key. Inside an array it separates
      // values, so the mode stays as it is there.
      mode = Mode::Key;
      key_parts = 1;
    } else if (c == '#') {
      skip_comment();
    } else if (c == '\n' && open.empty()) {
      // Only reached with no bracket open; an array may run over several lines, and its line feeds
      // do not end the value.
      mode = Mode::LineStart;
    }
  }
  return deepest;
}

result::Result<std::optional<toml::table>> read_toml(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Three outcomes are possible: a failure, a success holding nothing for an absent file, and a
  // success holding the table. A path whose status cannot be read counts as absent too.
  if (ec || !std::filesystem::exists(status)) return std::optional<toml::table>{};  // absent
  const std::string shown = files::path_text(path);
  if (std::filesystem::is_directory(status)) return result::fail("reading " + shown, "Is a directory");
  // Measured before it is read: a file of a gigabyte (sparse, or comment
  // lines) would otherwise hold every command for minutes.
  files::ReadError error = files::ReadError::None;
  auto bytes = files::read_all(path, error, kMaxTomlBytes);
  if (error == files::ReadError::TooLarge) {
    return result::fail("reading " + shown, "the file is larger than " + std::to_string(kMaxTomlBytes) + " bytes");
  }
  if (!bytes) return result::fail("reading " + shown, "the file could not be read");
  // Checked before the text is measured or parsed, so wrong encoding gets its own message and not
  // a syntax error.
  if (!files::is_utf8(*bytes)) return result::fail("reading " + shown, "stream did not contain valid UTF-8");
  // The reader recurses once per level: a file thousands of levels deep
  // would end the process before it could answer.
  if (toml_depth(*bytes) > kMaxTomlDepth) {
    return result::fail("parsing " + shown, "keys or values nested deeper than " + std::to_string(kMaxTomlDepth) +
                                                " levels");
  }
  // The parser reports syntax errors by throwing; they become ordinary failures here, with line
  // and column, so callers need to test only the result.
  try {
    return std::optional<toml::table>(toml::parse(*bytes, std::string_view(shown)));
  } catch (const toml::parse_error& error) {
    std::ostringstream cause;
    cause << error.description() << " at line " << error.source().begin.line << " column "
          << error.source().begin.column;
    return result::fail("parsing " + shown, cause.str());
  }
}

void merge_tables(toml::table& base, toml::table&& overlay) {
  for (auto&& [key, value] : overlay) {
    // Tables on both sides are merged key by key; any other pairing replaces the base value. With
    // `font` and `outline` in the base and only `outline` in the overlay, `font` survives and
    // `outline` changes. Arrays are replaced whole, never joined.
    if (auto* target = base.get(key); target && target->is_table() && value.is_table()) {
      merge_tables(*target->as_table(), std::move(*value.as_table()));
    } else {
      base.insert_or_assign(key, std::move(value));
    }
  }
}

bool is_hex_colour(std::string_view setting) {
  // Outer spaces and any number of leading hash signs are ignored, so " #FF00aa " passes. The
  // three-digit short form does not.
  std::string_view s = util::trim(setting);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string font_name_error(std::string_view name) {
  // This test comes first, so the look at the first character further down has a character to
  // read. An empty answer from the function means the name is usable.
  if (util::trim(name).empty()) return "Choose a caption font.";
  if (!files::is_utf8(name)) return "The caption font name is not valid text.";
  // The limit counts characters, not bytes, so a name in a non-Latin script gets the same room.
  // The encoding is checked before this because counting needs valid UTF-8.
  if (transcript::char_count(name) > kLongestFontName) {
    return "The caption font name is too long (at most " + std::to_string(kLongestFontName) + " characters).";
  }
  bool control = false;
  transcript::for_each_code_point(name, [&](UChar32 c, size_t, size_t) {
    // Covers the control characters below the space, those from 0x7F to 0x9F, and the Unicode line
    // and paragraph separators, which break lines although they lie outside the control ranges.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) control = true;
  });
  if (control) return "The caption font name cannot contain line breaks or control characters.";
  if (util::trim(name).size() != name.size()) return "The caption font name cannot start or end with a space.";
  // The ASS subtitle format separates the fields of a style line by commas, so a comma would cut
  // the name in two and shift the fields after it.
  if (name.find(',') != std::string_view::npos) return "The caption font name cannot contain a comma.";
  // Subtitle renderers take a leading "@" as a request for the vertical form of a font, not as
  // part of its name.
  if (name.front() == '@') return "The caption font name cannot start with \"@\".";
  return "";
}

namespace {

// Caption values that the caption script cannot take as they are go back to
// their defaults; answers what was replaced.
std::vector<std::string> repair_captions(Captions& captions) {
  // A freshly built record supplies the fallbacks, so they follow the declared defaults without
  // being repeated here.
  const Captions defaults;
  std::vector<std::string> notices;
  auto font = [&](std::string& value, const std::string& fallback, const char* key) {
    // Spaces around a name are no part of it: taken off here, once, so the
    // run configuration writes the name as it is used and reads it back.
    value = std::string(util::trim(value));
    if (font_name_error(value).empty()) return;
    notices.push_back(std::string("captions.") + key + " is not a usable font name; using \"" + fallback + "\"");
    value = fallback;
  };
  auto colour = [&](std::string& value, const std::string& fallback, const char* key) {
    // An accepted colour is kept as written, including hash signs and outer spaces, so whoever
    // uses it has to strip them. Font names, in contrast, are stored trimmed.
    if (is_hex_colour(value)) return;
    notices.push_back(std::string("captions.") + key + " is not six hexadecimal digits; using \"" + fallback + "\"");
    value = fallback;
  };
  font(captions.font, defaults.font, "font");
  font(captions.font_devanagari, defaults.font_devanagari, "font_devanagari");
  colour(captions.primary_color, defaults.primary_color, "primary_color");
  colour(captions.accent_color, defaults.accent_color, "accent_color");
  colour(captions.outline_color, defaults.outline_color, "outline_color");
  colour(captions.shadow_color, defaults.shadow_color, "shadow_color");
  return notices;
}

}  // namespace

result::Result<Config> Config::load(const std::filesystem::path& root) {
  auto base = read_toml(root / "config/default.toml");
  if (!base) return base.failure();
  // The first dereference opens the result, the second the optional inside it. Without a default
  // file the merge starts from an empty table.
  toml::table merged = base->has_value() ? std::move(**base) : toml::table{};
  auto local = read_toml(root / "config/local.toml");
  if (!local) return local.failure();
  // Merging the local file second is what gives its values precedence over the defaults.
  if (local->has_value()) merge_tables(merged, std::move(**local));
  // The schema is applied once, to the merged table, so the local file may hold just the few keys
  // it changes.
  auto config = from_table(merged);
  if (!config) return result::fail("config/local.toml does not fit the config schema", config.error());
  for (std::string& notice : repair_captions(config->captions)) {
    // Printed before the notice is moved into the configuration, since the moved-from string can
    // no longer be relied on.
    std::fprintf(stderr, "config: %s\n", notice.c_str());
    config->notices.push_back(std::move(notice));
  }
  return config;
}

// Joining paths this way drops the left side when the right one is absolute, so an absolute
// setting is used as it stands and a relative one lies under `root`. The same holds for the work
// directory.
std::filesystem::path Config::out_dir(const std::filesystem::path& root) const { return root / paths.out; }
std::filesystem::path Config::work_dir(const std::filesystem::path& root) const { return root / paths.work; }
std::filesystem::path Config::previews_dir(const std::filesystem::path& root) const {
  return out_dir(root) / "previews";
}

namespace {

// Whether any key or text below `node` holds a line feed. The formatter would
// write such a text as a one-line literal string, which cannot hold one, so
// the file would no longer parse.
bool holds_line_feed(const toml::node& node) {
  if (const auto* text = node.as_string()) return text->get().find('\n') != std::string::npos;
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      // Keys are searched as well as values, at any depth, since a table may sit inside an array
      // and an array inside a table.
      if (key.str().find('\n') != std::string_view::npos || holds_line_feed(value)) return true;
    }
    return false;
  }
  if (const auto* array = node.as_array()) {
    for (const auto& element : *array) {
      if (holds_line_feed(element)) return true;
    }
  }
  return false;
}

// Whether any key below `node` holds a line feed, a tab or an apostrophe: the
// formatter writes such a key bare, as it stands, and the file no longer
// parses.
bool holds_unwritable_key(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      if (key.str().find_first_of("\n\t'") != std::string_view::npos || holds_unwritable_key(value)) return true;
    }
    return false;
  }
  // Arrays have no keys of their own, but a table inside one does.
  if (const auto* array = node.as_array()) {
    for (const auto& element : *array) {
      if (holds_unwritable_key(element)) return true;
    }
  }
  return false;
}

// A TOML basic string: quotes, backslashes and control characters escaped.
void write_basic_string(std::ostream& out, std::string_view text) {
  out << '"';
  for (char c : text) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // the test for control characters. As unsigned values they are 0x80 or more and are written
    // through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(byte));
      out << escaped;
    } else {
      out << c;
    }
  }
  out << '"';
}

void write_key(std::ostream& out, std::string_view key) {
  // An empty key must be quoted in TOML. So must one with a dot: written bare, `a.b` would read
  // back as `b` inside a table `a`.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (bare) {
    out << key;
  } else {
    write_basic_string(out, key);
  }
}

void write_inline_value(std::ostream& out, const toml::node& node) {
  if (const auto* text = node.as_string()) {
    write_basic_string(out, text->get());
  } else if (const auto* array = node.as_array()) {
    out << '[';
    for (size_t i = 0; i < array->size(); ++i) {
      // Gives `[ 1, 2 ]` for two elements and `[]` for none; tables below follow the same pattern
      // with braces.
      out << (i ? ", " : " ");
      write_inline_value(out, *array->get(i));
    }
    out << (array->empty() ? "]" : " ]");
  } else if (const auto* table = node.as_table()) {
    out << '{';
    bool first = true;
    // Once inside an inline value, nested tables have to stay inline too, since a section header
    // cannot appear there.
    for (const auto& [key, value] : *table) {
      out << (first ? " " : ", ");
      first = false;
      write_key(out, key.str());
      out << " = ";
      write_inline_value(out, value);
    }
    out << (table->empty() ? "}" : " }");
  } else {
    // Numbers, booleans and dates as the formatter writes them.
    out << toml::toml_formatter(node, toml::format_flags::none);
  }
}

// The whole document with every key and text written by the rules above:
// plain keys of a table first, then its sub-tables as sections of their own
// (inline tables and arrays of tables stay inline).
void write_section(std::ostream& out, const toml::table& table, const std::string& path) {
  // The root has no name and so gets no header. A blank line goes before each header except one
  // that opens the document, which the write position tells.
  if (!path.empty()) out << (out.tellp() > 0 ? "\n[" : "[") << path << "]\n";
  for (const auto& [key, value] : table) {
    const auto* sub = value.as_table();
    // Sub-tables wait for the second pass, because a key written after a section header would
    // belong to that section and not to this table.
    if (sub && !sub->is_inline()) continue;
    write_key(out, key.str());
    out << " = ";
    write_inline_value(out, value);
    out << '\n';
  }
  for (const auto& [key, value] : table) {
    const auto* sub = value.as_table();
    if (!sub || sub->is_inline()) continue;
    std::ostringstream name;
    // The name is quoted where needed before it is joined to the path, so a table `b.c` inside `a`
    // gives the header `[a."b.c"]` and keeps its two levels.
    write_key(name, key.str());
    write_section(out, *sub, path.empty() ? name.str() : path + "." + name.str());
  }
}

}  // namespace

std::string render_toml(const toml::table& table) {
  std::ostringstream out;
  // Decided first, because no formatter flag changes how keys are written. The writer used here
  // escapes line feeds in texts too, so this branch needs no second test.
  if (holds_unwritable_key(table)) {
    write_section(out, table, "");
    return out.str();
  }
  // No indentation of nested sections; everything else as the formatter's
  // defaults. Literal strings read best, but only while no text holds a line
  // feed: then every text is written as a basic string with escapes, which
  // holds any text and reads back to the same value.
  auto flags = toml::format_flags::allow_unicode_strings;
  if (!holds_line_feed(table)) flags |= toml::format_flags::allow_literal_strings;
  out << toml::toml_formatter(table, flags);
  std::string text = out.str();
  // Text that is not empty ends with a line feed, while an empty table gives an empty text.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace config
