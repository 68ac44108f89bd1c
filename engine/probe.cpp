#include "engine/probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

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

// ---------------------------------------------------------------- MP4 boxes

// The movie box of a proxy holds a few kilobytes per minute of pictures;
// anything near this is not a file our ffmpeg wrote.
constexpr uint64_t kMaxMovieBox = uint64_t{64} << 20;

uint32_t be32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

uint64_t be64(std::string_view bytes, size_t at) {
  return (uint64_t{be32(bytes, at)} << 32) | be32(bytes, at + 4);
}

uint16_t be16(std::string_view bytes, size_t at) {
  const auto high = static_cast<unsigned char>(bytes[at]);
  const auto low = static_cast<unsigned char>(bytes[at + 1]);
  return static_cast<uint16_t>((high << 8) | low);
}

// A box type as it may be shown in a message: bytes outside printable ASCII
// become "?".
std::string type_text(std::string_view type) {
  std::string text;
  for (char c : type) text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return "'" + text + "'";
}

struct BoxHeader {
  std::string type;     // four bytes
  uint64_t header = 0;  // bytes before the payload
  uint64_t size = 0;    // the whole box
};

// Reads the header of a box from `head` (its first bytes: 16, or fewer only
// where the parent ends sooner); `room` is what is left of the parent from
// the box's start, and `parent` names it in messages.
result::Result<BoxHeader> read_box_header(std::string_view head, uint64_t room, const std::string& parent) {
  if (room < 8 || head.size() < 8) return result::fail("a box header is cut short at the end of " + parent);
  BoxHeader box;
  box.type = std::string(head.substr(4, 4));
  box.header = 8;
  const uint32_t size = be32(head, 0);
  if (size == 1) {
    // The 64-bit form follows the type.
    if (room < 16 || head.size() < 16) return result::fail("box " + type_text(box.type) + " is cut short");
    box.header = 16;
    box.size = be64(head, 8);
  } else if (size == 0) {
    box.size = room;  // to the end of its parent
  } else {
    box.size = size;
  }
  if (box.type == "uuid") box.header += 16;
  if (box.size < box.header) return result::fail("box " + type_text(box.type) + " is smaller than its own header");
  if (box.size > room) return result::fail("box " + type_text(box.type) + " runs past the end of " + parent);
  return box;
}

struct Box {
  std::string type;
  std::string_view payload;
};

// The boxes filling `payload` of the container `where` names, each one
// checked to lie inside it.
result::Result<std::vector<Box>> child_boxes(std::string_view payload, const std::string& where) {
  std::vector<Box> boxes;
  for (size_t at = 0; at < payload.size();) {
    auto header = read_box_header(payload.substr(at, 16), payload.size() - at, where);
    if (!header) return header.failure();
    const size_t size = static_cast<size_t>(header->size);
    const size_t skip = static_cast<size_t>(header->header);
    boxes.push_back(Box{header->type, payload.substr(at + skip, size - skip)});
    at += size;
  }
  return boxes;
}

// The first child of `type` inside the container box `parent`.
result::Result<Box> child_box(const Box& parent, std::string_view type) {
  auto boxes = child_boxes(parent.payload, "box " + type_text(parent.type));
  if (!boxes) return boxes.failure();
  for (const Box& box : *boxes) {
    if (box.type == type) return box;
  }
  return result::fail("box " + type_text(parent.type) + " holds no " + type_text(type) + " box");
}

// The payload of the path of boxes `path` below `parent`.
result::Result<Box> box_at(Box parent, std::initializer_list<std::string_view> path) {
  for (std::string_view type : path) {
    auto next = child_box(parent, type);
    if (!next) return next.failure();
    parent = *next;
  }
  return parent;
}

// The movie box of the file: every top-level box is walked so that a file
// cut short anywhere, or one that is not made of boxes at all, is refused.
result::Result<std::string> read_movie_box(std::ifstream& in, uint64_t file_size) {
  std::optional<std::string> movie;
  for (uint64_t at = 0; at < file_size;) {
    std::string head(static_cast<size_t>(std::min<uint64_t>(16, file_size - at)), '\0');
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) {
      return result::fail("the file cannot be read");
    }
    auto header = read_box_header(head, file_size - at, "the file");
    if (!header) return header.failure();
    if (header->type == "moov" && !movie) {
      const uint64_t size = header->size - header->header;
      if (size > kMaxMovieBox) return result::fail("its movie box is larger than 64 MiB");
      movie.emplace(static_cast<size_t>(size), '\0');
      in.seekg(static_cast<std::streamoff>(at + header->header));
      if (!in.read(movie->data(), static_cast<std::streamsize>(size))) return result::fail("the file cannot be read");
    }
    at += header->size;
  }
  if (!movie) return result::fail("it holds no movie box ('moov')");
  return *movie;
}

// What a track's sample size box ("stsz", or the compact "stz2") counts,
// with the table it announces checked to fit.
result::Result<uint64_t> sample_count(const Box& sample_table) {
  auto boxes = child_boxes(sample_table.payload, "box " + type_text(sample_table.type));
  if (!boxes) return boxes.failure();
  for (const Box& box : *boxes) {
    if (box.type != "stsz" && box.type != "stz2") continue;
    if (box.payload.size() < 12) return result::fail("box " + type_text(box.type) + " is cut short");
    const uint64_t count = be32(box.payload, 8);
    uint64_t table_bits = 0;
    if (box.type == "stsz") {
      table_bits = be32(box.payload, 4) == 0 ? count * 32 : 0;  // one size for all samples needs no table
    } else {
      const unsigned field = static_cast<unsigned char>(box.payload[7]);
      if (field != 4 && field != 8 && field != 16) {
        return result::fail("box 'stz2' has a field size of " + std::to_string(field));
      }
      table_bits = count * field;
    }
    if ((table_bits + 7) / 8 > box.payload.size() - 12) {
      return result::fail("box " + type_text(box.type) + " lists more samples than it holds");
    }
    return count;
  }
  return result::fail("box 'stbl' holds no sample size box");
}

// The video track's picture size from its first visual sample entry.
result::Result<Mp4Video> picture_size(const Box& descriptions) {
  const std::string_view payload = descriptions.payload;
  if (payload.size() < 8) return result::fail("box 'stsd' is cut short");
  if (be32(payload, 4) == 0) return result::fail("the video track has no sample description");
  auto entries = child_boxes(payload.substr(8), "box 'stsd'");
  if (!entries) return entries.failure();
  if (entries->empty()) return result::fail("the video track has no sample description");
  // A visual sample entry: 6 reserved bytes, the data reference index, 16
  // bytes of pre-defined and reserved fields, then width and height.
  const Box& entry = entries->front();
  if (entry.payload.size() < 28) return result::fail("sample description " + type_text(entry.type) + " is cut short");
  Mp4Video video;
  video.width = be16(entry.payload, 24);
  video.height = be16(entry.payload, 26);
  if (video.width == 0 || video.height == 0) return result::fail("the video track has no picture size");
  return video;
}

result::Result<Mp4Video> read_video_track(const std::string& movie) {
  auto tracks = child_boxes(movie, "box 'moov'");
  if (!tracks) return tracks.failure();
  for (const Box& track : *tracks) {
    if (track.type != "trak") continue;
    auto handler = box_at(track, {"mdia", "hdlr"});
    if (!handler) return handler.failure();
    // A full box: version and flags, pre_defined, then the handler type.
    if (handler->payload.size() < 12) return result::fail("box 'hdlr' is cut short");
    if (handler->payload.substr(8, 4) != "vide") continue;

    auto sample_table = box_at(track, {"mdia", "minf", "stbl"});
    if (!sample_table) return sample_table.failure();
    auto descriptions = child_box(*sample_table, "stsd");
    if (!descriptions) return descriptions.failure();
    auto video = picture_size(*descriptions);
    if (!video) return video;
    auto samples = sample_count(*sample_table);
    if (!samples) return samples.failure();
    video->samples = *samples;
    return video;
  }
  return Mp4Video{};
}

// ------------------------------------------------- media information from boxes

// The codec names ffprobe gives the sample entries read here; any other
// entry sends the probe to ffprobe.
std::optional<std::string> video_codec_of(std::string_view entry) {
  if (entry == "avc1" || entry == "avc3") return "h264";
  if (entry == "hvc1" || entry == "hev1") return "hevc";
  if (entry == "av01") return "av1";
  if (entry == "vp09") return "vp9";
  return std::nullopt;
}

// A full box's version byte, and where its fields begin.
struct FullBox {
  unsigned version = 0;
  std::string_view fields;
};

std::optional<FullBox> full_box(const Box& box) {
  if (box.payload.size() < 4) return std::nullopt;
  return FullBox{static_cast<unsigned char>(box.payload[0]), box.payload.substr(4)};
}

// A media header's time scale, and its language as ffprobe tags it (the
// packed ISO 639 code; the old Macintosh codes are left to ffprobe).
struct MediaHeader {
  uint32_t timescale = 0;
  std::optional<std::string> language;  // none for "unspecified" (0x7FFF)
};

std::optional<MediaHeader> media_header(const Box& mdhd) {
  auto box = full_box(mdhd);
  if (!box) return std::nullopt;
  const size_t at = box->version == 1 ? 16 : 8;  // past the creation and modification times
  const size_t duration = box->version == 1 ? 8 : 4;
  if (box->version > 1 || box->fields.size() < at + 4 + duration + 2) return std::nullopt;
  MediaHeader header;
  header.timescale = be32(box->fields, at);
  const unsigned code = be16(box->fields, at + 4 + duration) & 0x7FFF;
  if (code == 0x7FFF) return header;
  if (code < 0x400) return std::nullopt;
  header.language.emplace();
  for (int shift : {10, 5, 0}) header.language->push_back(static_cast<char>(0x60 + ((code >> shift) & 0x1F)));
  return header;
}

// The descriptor with `tag` inside an elementary-stream descriptor list,
// each written as a tag byte, a length of one to four 7-bit groups and the
// body; the ES and decoder-config descriptors are entered on the way down.
std::optional<std::string_view> descriptor(std::string_view bytes, unsigned tag) {
  size_t at = 0;
  while (at < bytes.size()) {
    const unsigned this_tag = static_cast<unsigned char>(bytes[at++]);
    uint32_t length = 0;
    for (int i = 0; i < 4 && at < bytes.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(bytes[at++]);
      length = (length << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (length > bytes.size() - at) return std::nullopt;
    std::string_view body = bytes.substr(at, length);
    if (this_tag == tag) return body;
    if (this_tag == 0x03) {  // ES descriptor: id, flags, then what the flags announce
      if (body.size() < 3) return std::nullopt;
      const unsigned flags = static_cast<unsigned char>(body[2]);
      size_t skip = 3;
      if (flags & 0x80) skip += 2;
      if (flags & 0x40) {
        if (body.size() <= skip) return std::nullopt;
        skip += 1 + static_cast<unsigned char>(body[skip]);
      }
      if (flags & 0x20) skip += 2;
      if (body.size() < skip) return std::nullopt;
      return descriptor(body.substr(skip), tag);
    }
    if (this_tag == 0x04) {  // decoder config: 13 bytes of fields, then its own descriptors
      if (tag == 0x04) return body;
      if (body.size() < 13) return std::nullopt;
      return descriptor(body.substr(13), tag);
    }
    at += length;
  }
  return std::nullopt;
}

// An AAC track's channels and rate as ffprobe reports them: from the
// decoder's own configuration, which the sample entry's fields need not
// match. Only plain AAC (no SBR or PS, which change the rate ffprobe
// reports, and a channel configuration in the first seven) is read here.
std::optional<AudioStream> aac_stream(const Box& entry) {
  // An audio sample entry: 8 bytes as for every entry, the sound version,
  // 6 reserved bytes, channels, sample size, 4 more bytes, the rate in
  // 16.16, then its boxes; QuickTime's version 1 has 16 bytes more before
  // them and keeps the stream descriptor inside a "wave" box.
  if (entry.payload.size() < 28) return std::nullopt;
  const unsigned version = be16(entry.payload, 8);
  const size_t fields = version == 0 ? 28 : version == 1 ? 44 : 0;
  if (fields == 0 || entry.payload.size() < fields) return std::nullopt;
  auto boxes = child_boxes(entry.payload.substr(fields), "box " + type_text(entry.type));
  if (!boxes) return std::nullopt;
  if (version == 1) {
    const auto wave = std::find_if(boxes->begin(), boxes->end(), [](const Box& box) { return box.type == "wave"; });
    if (wave == boxes->end()) return std::nullopt;
    boxes = child_boxes(wave->payload, "box 'wave'");
    if (!boxes) return std::nullopt;
  }
  for (const Box& box : *boxes) {
    if (box.type != "esds") continue;
    auto esds = full_box(box);
    if (!esds) return std::nullopt;
    auto config = descriptor(esds->fields, 0x04);
    if (!config || config->empty()) return std::nullopt;
    const unsigned object = static_cast<unsigned char>((*config)[0]);
    if (object != 0x40 && object != 0x66 && object != 0x67 && object != 0x68) return std::nullopt;
    auto specific = descriptor(esds->fields, 0x05);
    if (!specific || specific->size() < 2) return std::nullopt;
    const unsigned bits = be16(*specific, 0);
    const unsigned audio_object = bits >> 11;
    const unsigned rate_index = (bits >> 7) & 0x0F;
    const unsigned channels = (bits >> 3) & 0x0F;
    static constexpr uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
    if (audio_object < 1 || audio_object > 4 || rate_index >= std::size(kRates) || channels < 1 || channels > 6) {
      return std::nullopt;
    }
    // What may follow is the extension that says whether SBR is present
    // (ffmpeg's own encoder writes it, saying no); SBR present changes the
    // rate ffprobe reports, and anything else is left to it as well.
    if (specific->size() != 2) {
      const bool says_no_sbr = specific->size() == 5 && (be16(*specific, 2) >> 5) == 0x2B7 &&
                               (be16(*specific, 2) & 0x1F) == 5 && !(static_cast<unsigned char>((*specific)[4]) & 0x80);
      if (!says_no_sbr) return std::nullopt;
    }
    AudioStream audio;
    audio.codec_name = "aac";
    audio.channels = channels;
    audio.sample_rate = kRates[rate_index];
    return audio;
  }
  return std::nullopt;
}

// The frame rate ffprobe calls r_frame_rate, when the time-to-sample table
// gives it directly: one picture duration throughout, the last picture
// allowed its own.
std::optional<double> constant_rate(const Box& sample_table, uint32_t timescale) {
  auto stts = child_box(sample_table, "stts");
  if (!stts) return std::nullopt;
  auto box = full_box(*stts);
  if (!box || box->fields.size() < 4) return std::nullopt;
  const uint32_t entries = be32(box->fields, 0);
  if (entries == 0 || entries > 2 || box->fields.size() < 4 + uint64_t{entries} * 8) return std::nullopt;
  if (entries == 2 && be32(box->fields, 12) != 1) return std::nullopt;
  const uint32_t duration = be32(box->fields, 8);
  constexpr uint32_t kLargest = std::numeric_limits<int32_t>::max();  // what ffprobe's fraction holds exactly
  if (duration == 0 || timescale == 0 || duration > kLargest || timescale > kLargest) return std::nullopt;
  return static_cast<double>(timescale) / duration;
}

// The whole MediaInfo from the movie box, or nothing when some part of it
// is not one this reader gives exactly as ffprobe would.
std::optional<MediaInfo> media_from_movie(const std::string& movie) {
  auto boxes = child_boxes(movie, "box 'moov'");
  if (!boxes) return std::nullopt;
  MediaInfo info;
  bool have_video = false;
  std::optional<double> duration;
  uint64_t index = 0;
  for (const Box& box : *boxes) {
    if (box.type == "mvex") return std::nullopt;  // fragments: durations live elsewhere
    if (box.type == "mvhd") {
      auto header = full_box(box);
      if (!header || header->version > 1) return std::nullopt;
      const size_t at = header->version == 1 ? 16 : 8;
      if (header->fields.size() < at + (header->version == 1 ? 12 : 8)) return std::nullopt;
      const uint32_t timescale = be32(header->fields, at);
      const uint64_t length = header->version == 1 ? be64(header->fields, at + 4) : be32(header->fields, at + 4);
      if (timescale == 0 || length == 0 || length > (uint64_t{1} << 50)) return std::nullopt;
      // Whole microseconds, rounded to nearest, as ffprobe writes it.
      const uint64_t micros = (length * 1'000'000 + timescale / 2) / timescale;
      duration = static_cast<double>(micros) / 1e6;
      continue;
    }
    if (box.type != "trak") continue;
    const uint64_t stream = index++;
    auto track = child_boxes(box.payload, "box 'trak'");
    if (!track) return std::nullopt;
    for (const Box& part : *track) {
      if (part.type == "udta") return std::nullopt;  // may carry a title
    }
    auto handler = box_at(box, {"mdia", "hdlr"});
    if (!handler || handler->payload.size() < 12) return std::nullopt;
    const std::string_view kind = handler->payload.substr(8, 4);
    if (kind != "vide" && kind != "soun") continue;
    auto mdhd = box_at(box, {"mdia", "mdhd"});
    if (!mdhd) return std::nullopt;
    auto header = media_header(*mdhd);
    if (!header) return std::nullopt;
    auto sample_table = box_at(box, {"mdia", "minf", "stbl"});
    if (!sample_table) return std::nullopt;
    auto descriptions = child_box(*sample_table, "stsd");
    if (!descriptions || descriptions->payload.size() < 8 || be32(descriptions->payload, 4) != 1) return std::nullopt;
    auto entries = child_boxes(descriptions->payload.substr(8), "box 'stsd'");
    if (!entries || entries->size() != 1) return std::nullopt;
    const Box& entry = entries->front();
    if (kind == "vide") {
      if (have_video) continue;  // ffprobe's answer takes the first
      auto codec = video_codec_of(entry.type);
      auto picture = picture_size(*descriptions);
      auto rate = constant_rate(*sample_table, header->timescale);
      auto samples = sample_count(*sample_table);
      if (!codec || !picture || !rate || !samples || *samples == 0) return std::nullopt;
      info.video_codec = *codec;
      info.width = picture->width;
      info.height = picture->height;
      info.fps = *rate;
      have_video = true;
    } else {
      if (entry.type != "mp4a") return std::nullopt;
      auto audio = aac_stream(entry);
      if (!audio) return std::nullopt;
      audio->ordinal = info.audio.size();
      audio->index = stream;
      audio->language = header->language;
      info.audio.push_back(std::move(*audio));
    }
  }
  if (!have_video || !duration) return std::nullopt;
  info.duration = *duration;
  return info;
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
  // ffprobe would wait on a FIFO or a device for ever, beyond any cancel. (A
  // folder it refuses by itself, with its own message.)
  if (!S_ISREG(metadata.st_mode) && !S_ISDIR(metadata.st_mode)) {
    return result::fail("not a regular file: " + files::path_text(clip));
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(clip, ec);
  if (ec) absolute = clip;
  auto run = ffcmd::run_tool(ffcmd::ffprobe_path(), {"-v", "error", "-print_format", "json", "-show_format",
                                                     "-show_streams", absolute.native()});
  if (!run) return run.failure();
  return read_probe_output(files::path_text(clip), run->stdout);
}

result::Result<Mp4Video> read_mp4_video(const std::filesystem::path& file) {
  const std::string path = files::path_text(file);
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (!std::filesystem::exists(status)) return result::fail("clip not found: " + path);
  auto unreadable = [&](const std::string& why) { return result::fail("not a readable MP4 file: " + path, why); };
  if (!std::filesystem::is_regular_file(status)) return unreadable("it is not a regular file");
  std::ifstream in(file, std::ios::binary);
  const uint64_t file_size = std::filesystem::file_size(file, ec);
  if (!in || ec) return unreadable("it cannot be opened");

  auto movie = read_movie_box(in, file_size);
  if (!movie) return unreadable(movie.chain());
  auto video = read_video_track(*movie);
  if (!video) return unreadable(video.chain());
  // No video track, or one ffmpeg closed before any picture reached it.
  if (video->samples == 0) return result::fail("clip has no video stream");
  return video;
}

namespace {

// What identifies one probe's answer: the path as given (the answer
// carries it), the tool, and everything about the file a change to it
// would move. The status-change time moves with every write, rename over
// and touch, even one that puts the modification time back.
struct ProbeKey {
  std::string path;
  std::string tool;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;

  auto tied() const {
    return std::tie(path, tool, device, inode, size, modified_s, modified_ns, changed_s, changed_ns);
  }
  bool operator<(const ProbeKey& other) const { return tied() < other.tied(); }
};

struct Remembered {
  MediaInfo info;
  uint64_t stored = 0;  // insertion order, to forget the oldest first
};

constexpr size_t kRememberedFiles = 32;

}  // namespace

std::optional<MediaInfo> read_mp4_media(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension != ".mp4" && extension != ".mov" && extension != ".m4v") return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const uint64_t file_size = std::filesystem::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  if (!in || ec) return std::nullopt;
  auto movie = read_movie_box(in, file_size);
  if (!movie) return std::nullopt;
  auto info = media_from_movie(*movie);
  if (!info) return std::nullopt;
  info->path = files::path_text(file);
  info->size = file_size;
  return info;
}

result::Result<MediaInfo> probe_media_remembered(const std::filesystem::path& clip) {
  static std::mutex mutex;
  static std::map<ProbeKey, Remembered> memory;
  static uint64_t stores = 0;

  struct stat metadata {};
  if (::stat(clip.c_str(), &metadata) != 0) return probe_media(clip);
  // Taken before ffprobe runs: a file changed during the probe no longer
  // matches this key afterwards, so its answer is never served for it.
  ProbeKey key{clip.native(),
               ffcmd::ffprobe_path(),
               metadata.st_dev,
               metadata.st_ino,
               metadata.st_size,
               metadata.st_mtim.tv_sec,
               metadata.st_mtim.tv_nsec,
               metadata.st_ctim.tv_sec,
               metadata.st_ctim.tv_nsec};
  {
    std::lock_guard lock(mutex);
    if (auto found = memory.find(key); found != memory.end()) return found->second.info;
  }
  std::optional<MediaInfo> read = read_mp4_media(clip);
  auto probed = read ? result::Result<MediaInfo>(std::move(*read)) : probe_media(clip);
  if (!probed) return probed;
  std::lock_guard lock(mutex);
  if (memory.size() >= kRememberedFiles) {
    auto oldest = std::min_element(memory.begin(), memory.end(), [](const auto& a, const auto& b) {
      return a.second.stored < b.second.stored;
    });
    memory.erase(oldest);
  }
  memory.insert_or_assign(std::move(key), Remembered{*probed, ++stores});
  return probed;
}

}  // namespace probe
