#include "engine/probe.hpp"

#include <sys/stat.h>

#include <charconv>
#include <limits>

#include "engine/ffcmd.hpp"
#include "engine/strict_json.hpp"
#include "platform/files.hpp"

namespace probe {

namespace {

using strict_json::Kind;
using strict_json::Value;

// A whole decimal floating-point text: an optional sign, digits with an
// optional fraction and exponent, or inf/infinity/nan in any case.
std::optional<double> parse_real(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    // Out of range still parses, as infinity or zero.
    if (error == std::errc::result_out_of_range && end == text.data() + text.size()) {
      bool big = false;
      for (char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') big = true;
        if (c == '.') break;
      }
      value = big ? std::numeric_limits<double>::infinity() : 0.0;
    } else {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// An unsigned decimal text: an optional "+", then digits only, within `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

const Value* member(const Value* object, std::string_view key) {
  if (!object || object->kind != Kind::Object) return nullptr;
  return object->find(key);
}

std::optional<uint64_t> integer_of(const Value* object, std::string_view key) {
  const Value* v = member(object, key);
  if (!v || v->kind != Kind::Unsigned) return std::nullopt;
  return v->unsigned_number;
}

std::optional<std::string> text_of(const Value* object, std::string_view key) {
  const Value* v = member(object, key);
  if (!v || v->kind != Kind::String) return std::nullopt;
  return v->text;
}

std::optional<double> real_text_of(const Value* object, std::string_view key) {
  auto text = text_of(object, key);
  return text ? parse_real(*text) : std::nullopt;
}

std::optional<uint64_t> unsigned_text_of(const Value* object, std::string_view key, uint64_t max) {
  auto text = text_of(object, key);
  return text ? parse_unsigned(*text, max) : std::nullopt;
}

bool has_type(const Value& stream, std::string_view type) {
  auto codec_type = text_of(&stream, "codec_type");
  return codec_type && *codec_type == type;
}

}  // namespace

double frame_rate(std::string_view text) {
  std::string_view numerator = text, denominator = "1";
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    numerator = text.substr(0, slash);
    denominator = text.substr(slash + 1);
  }
  double n = parse_real(numerator).value_or(0.0);
  double d = parse_real(denominator).value_or(1.0);
  return d != 0.0 ? n / d : 0.0;
}

result::Result<MediaInfo> read_probe_output(std::string path_text, std::string_view json) {
  auto parsed = strict_json::parse(json);
  if (!parsed) return result::fail("ffprobe did not return valid JSON", parsed.error());
  const Value& root = parsed.value();

  static const std::vector<Value> no_streams;
  const Value* streams_value = member(&root, "streams");
  const std::vector<Value>& streams =
      streams_value && streams_value->kind == Kind::Array ? streams_value->items : no_streams;

  const Value* video = nullptr;
  for (const Value& stream : streams) {
    if (has_type(stream, "video")) {
      video = &stream;
      break;
    }
  }
  if (!video) return result::fail("clip has no video stream");

  MediaInfo info;
  for (const Value& stream : streams) {
    if (!has_type(stream, "audio")) continue;
    AudioStream audio;
    audio.ordinal = info.audio.size();
    audio.index = integer_of(&stream, "index").value_or(0);
    audio.codec_name = text_of(&stream, "codec_name").value_or("?");
    audio.channels = static_cast<uint32_t>(integer_of(&stream, "channels").value_or(0));
    audio.sample_rate =
        static_cast<uint32_t>(unsigned_text_of(&stream, "sample_rate", std::numeric_limits<uint32_t>::max()).value_or(0));
    const Value* tags = member(&stream, "tags");
    audio.language = text_of(tags, "language");
    audio.title = text_of(tags, "title");
    info.audio.push_back(std::move(audio));
  }

  const Value* format = member(&root, "format");
  info.duration = real_text_of(format, "duration").value_or(real_text_of(video, "duration").value_or(0.0));
  info.path = std::move(path_text);
  info.width = static_cast<uint32_t>(integer_of(video, "width").value_or(0));
  info.height = static_cast<uint32_t>(integer_of(video, "height").value_or(0));
  info.fps = frame_rate(text_of(video, "r_frame_rate").value_or("0/1"));
  info.video_codec = text_of(video, "codec_name").value_or("?");
  info.size = unsigned_text_of(format, "size", std::numeric_limits<uint64_t>::max()).value_or(0);
  return info;
}

result::Result<MediaInfo> probe_media(const std::filesystem::path& clip) {
  struct stat metadata {};
  if (::stat(clip.c_str(), &metadata) != 0) return result::fail("clip not found: " + files::path_text(clip));
  std::error_code ec;
  auto absolute = std::filesystem::absolute(clip, ec);
  if (ec) absolute = clip;
  auto run = ffcmd::run_tool(ffcmd::ffprobe_path(), {"-v", "error", "-print_format", "json", "-show_format",
                                                     "-show_streams", absolute.native()});
  if (!run) return run.failure();
  return read_probe_output(files::path_text(clip), run->stdout);
}

}  // namespace probe
