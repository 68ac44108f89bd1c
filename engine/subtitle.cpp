#include "engine/subtitle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <unicode/ucasemap.h>

#include "engine/caption_fit.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"

namespace subtitle {

namespace {

// A caption word as selected: its trimmed text and its times.
struct CaptionWord {
  std::string text;
  double start = 0;
  double end = 0;
};

bool has_devanagari(std::string_view text) {
  bool found = false;
  transcript::for_each_code_point(text, [&](UChar32 c, size_t, size_t) {
    if (c >= 0 && (c & ~0x7F) == 0x900) found = true;
  });
  return found;
}

// Whether `text` holds at `at` a bidirectional embedding, override or
// isolate (U+202A to U+202E, U+2066 to U+2069): one left open in a word
// turns the rest of the drawn line around. Its length in bytes, else 0.
size_t bidi_control_at(std::string_view text, size_t at) {
  if (at + 2 >= text.size() || static_cast<uint8_t>(text[at]) != 0xE2) return 0;
  const auto second = static_cast<uint8_t>(text[at + 1]);
  const auto third = static_cast<uint8_t>(text[at + 2]);
  if (second == 0x80 && third >= 0xAA && third <= 0xAE) return 3;
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 3;
  return 0;
}

// Braces would open override blocks and a backslash would start a tag, so
// they are replaced by look-alikes that libass draws as text. A control
// character (a carriage return, a tab, any C0 or C1 code or DEL) would end
// or break the event line, so each becomes a space like the line feed.
// Bidirectional embeddings, overrides and isolates are left out: they draw
// nothing and would reorder the words after them.
std::string escape_word(std::string_view trimmed) {
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (const size_t control = bidi_control_at(trimmed, i)) {
      i += control - 1;
      continue;
    }
    const auto byte = static_cast<uint8_t>(trimmed[i]);
    if (byte == 0xC2 && i + 1 < trimmed.size() && static_cast<uint8_t>(trimmed[i + 1]) >= 0x80 &&
        static_cast<uint8_t>(trimmed[i + 1]) <= 0x9F) {
      out += ' ';  // U+0080 to U+009F
      ++i;
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) {
      out += ' ';
      continue;
    }
    switch (byte) {
      case '\\': out += "\xE2\x88\x96"; break;  // U+2216 SET MINUS
      case '{': out += '('; break;
      case '}': out += ')'; break;
      default: out += static_cast<char>(byte);
    }
  }
  return out;
}

// Nearest whole number, halves away from zero.
int64_t round_half_away(double v) { return static_cast<int64_t>(std::llround(v)); }

// Times beyond this cannot be written as a caption time (and no clip is
// that long); words outside it get no event.
constexpr double kLongestTime = 1e9;

std::vector<std::vector<CaptionWord>> group_lines(const config::Captions& c, const std::vector<CaptionWord>& words,
                                                  const std::vector<double>& cut_points) {
  std::vector<std::vector<CaptionWord>> lines;
  std::vector<CaptionWord> line;
  uint64_t length = 0;  // characters of the line's words plus one each
  for (const CaptionWord& w : words) {
    const uint64_t n = transcript::char_count(w.text);
    if (!line.empty()) {
      const CaptionWord& first = line.front();
      const CaptionWord& last = line.back();
      bool cut = false;
      for (double point : cut_points) {
        if (last.start < point && point - 0.01 <= w.start) {
          cut = true;
          break;
        }
      }
      const bool close = line.size() >= c.max_words || length + n + 1 > c.max_chars ||
                         (w.end - first.start) * 1000.0 > static_cast<double>(c.max_dur_ms) ||
                         w.start - last.end > 0.8 || cut;
      if (close) {
        lines.push_back(std::move(line));
        line.clear();
        length = 0;
      }
    }
    line.push_back(w);
    length += n + 1;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// The MarginV of a caption line's events: 0 (the style's) while the line's
// ink stays `safe` pixels inside the frame's top and bottom edges whichever
// word is spoken, else the margin that brings it back inside. Both edges
// count: the margin places the edge the line is aligned to, and a margin
// close to the frame's height pushes the line's far edge out of the frame.
// Tall marks stacked above a letter rise far above the line box the
// renderer places at the margin. A line too tall for the frame keeps its
// aligned edge inside. Lines in the middle are centred whatever their
// margin.
uint32_t event_margin(caption_fit::Font& font, const caption_fit::LineStyle& style,
                      const std::vector<std::string>& words, uint32_t scale, uint32_t alignment, uint32_t margin,
                      uint32_t height, uint32_t safe) {
  if (alignment >= 4 && alignment <= 6) return 0;
  const bool top = alignment >= 7;
  double near = 0, far = 0;  // the ink's reach past the aligned edge of the box, and across the box and beyond
  for (size_t p = 0; p < words.size(); ++p) {
    const caption_fit::Reach reach = caption_fit::vertical_reach(font, style, words, p, scale);
    near = std::max(near, top ? reach.above : reach.below);
    far = std::max(far, reach.height + std::max(0.0, top ? reach.below : reach.above));
  }
  const double lowest = std::ceil(static_cast<double>(safe) + near);
  const double highest = std::floor(static_cast<double>(height) - static_cast<double>(safe) - far);
  const double wanted = std::max(std::min(static_cast<double>(margin), highest), lowest);
  if (wanted == static_cast<double>(margin)) return 0;
  return static_cast<uint32_t>(std::clamp(wanted, 1.0, static_cast<double>(height)));
}

}  // namespace

std::string upper(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() * 3 + 8, '\0');
  status = U_ZERO_ERROR;
  int32_t written = ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(written), '\0');
    status = U_ZERO_ERROR;
    written = ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(written));
  return out;
}

// Six characters that are not hex digits ("00,,00") would shift the style
// line's fields, so they give white like any other malformed setting.
std::string ass_colour(std::string_view setting) {
  if (!config::is_hex_colour(setting)) return "&H00FFFFFF";
  std::string_view s = util::trim(setting);
  while (s.front() == '#') s.remove_prefix(1);
  return "&H00" + upper(s.substr(4, 2)) + upper(s.substr(2, 2)) + upper(s.substr(0, 2));
}


std::string ass_time(double seconds) {
  // Rounding the total first keeps 59.996 s from becoming "0:00:60.00".
  const int64_t total = round_half_away(seconds * 100.0);
  const int64_t hours = total / 360000;
  const int64_t minutes = total / 6000 % 60;
  const int64_t secs = total / 100 % 60;
  const int64_t centis = total % 100;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld.%02lld", static_cast<long long>(hours),
                static_cast<long long>(minutes), static_cast<long long>(secs), static_cast<long long>(centis));
  return buffer;
}

result::Result<AssSummary> write_ass(const config::Config& config, const transcript::Transcript& transcript,
                                     std::optional<Placement> placement, double offset,
                                     const std::vector<double>& cut_points, const std::filesystem::path& path) {
  const config::Captions& c = config.captions;
  AssSummary summary;
  summary.path = files::path_text(path);

  std::vector<CaptionWord> words;
  const double min_confidence = static_cast<double>(c.min_word_confidence);
  for (const transcript::Segment& segment : transcript.segments) {
    for (const transcript::Word& w : segment.words) {
      const std::string_view trimmed = util::trim(w.word);
      // A NaN probability fails this comparison and is dropped.
      if (!(w.probability >= min_confidence) || trimmed.empty()) {
        ++summary.dropped;
        continue;
      }
      words.push_back(CaptionWord{std::string(trimmed), w.start, w.end});
    }
  }
  summary.words = words.size();

  bool devanagari = false;
  for (const CaptionWord& w : words) {
    if (has_devanagari(w.text)) {
      devanagari = true;
      break;
    }
  }
  summary.script = devanagari ? "devanagari" : "latin";
  summary.font = devanagari ? c.font_devanagari : c.font;
  if (!config::font_name_error(summary.font).empty()) {
    const config::Captions defaults;
    summary.font = devanagari ? defaults.font_devanagari : defaults.font;
  }
  summary.uppercase_skipped = devanagari && c.uppercase;
  const bool uppercase = c.uppercase && !devanagari;

  const std::string primary = ass_colour(c.primary_color);
  const std::string accent = ass_colour(c.accent_color);
  const std::string outline = ass_colour(c.outline_color);
  const uint32_t transparency = c.shadow_opacity > 100 ? 0 : 100 - c.shadow_opacity;
  const int64_t alpha = round_half_away(transparency * 255.0 / 100.0);
  char alpha_hex[8];
  std::snprintf(alpha_hex, sizeof alpha_hex, "%02llX", static_cast<long long>(alpha));
  const std::string back = "&H" + std::string(alpha_hex) + ass_colour(c.shadow_color).substr(4);

  const uint32_t alignment = placement ? placement->first : 2;
  const uint32_t margin = placement ? placement->second : c.margin_v;

  std::string out;
  out += "[Script Info]\n";
  out += "ScriptType: v4.00+\n";
  out += "PlayResX: " + std::to_string(config.render.width) + "\n";
  out += "PlayResY: " + std::to_string(config.render.height) + "\n";
  out += "ScaledBorderAndShadow: yes\n";
  // The caption fit measures lines shaped with kerning; without this line
  // the renderer would draw them unkerned, and wider.
  out += "Kerning: yes\n";
  out += "WrapStyle: 2\n";
  out += "YCbCr Matrix: TV.709\n";
  out += "\n";
  out += "[V4+ Styles]\n";
  out += "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
         "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
         "Alignment, MarginL, MarginR, MarginV, Encoding\n";
  const caption_fit::StyleNumbers& numbers = caption_fit::style_numbers();
  const std::string side = std::to_string(numbers.side_margin);
  out += "Style: Caption," + summary.font + "," + std::to_string(c.font_size) + "," + primary + "," + accent +
         "," + outline + "," + back + ",-1,0,0,0,100,100,0,0,1," + std::to_string(c.outline) + "," +
         std::to_string(c.shadow) + "," + std::to_string(alignment) + "," + side + "," + side + "," +
         std::to_string(margin) + ",1\n";
  out += "\n";
  out += "[Events]\n";
  out += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

  // Each line is measured as the renderer will draw it; one wider than the
  // space between the side margins is shown as several shorter lines, and a
  // single word too wide on its own is drawn smaller. A line that fits is
  // written as it always was.
  const auto lines = group_lines(c, words, cut_points);
  const double room = static_cast<double>(config.render.width) - 2.0 * numbers.side_margin;
  std::shared_ptr<caption_fit::Font> font = room > 0 ? caption_fit::open_font(summary.font) : nullptr;
  const caption_fit::LineStyle style{static_cast<double>(c.font_size), c.pop_scale, c.outline, c.shadow, room};
  const std::string primary_tags = "{\\c" + primary + "\\fscx100\\fscy100}";
  for (const auto& whole : lines) {
    std::vector<std::string> shown_whole;
    shown_whole.reserve(whole.size());
    for (const CaptionWord& w : whole) {
      std::string text = escape_word(w.text);
      shown_whole.push_back(uppercase ? upper(text) : std::move(text));
    }
    std::vector<caption_fit::Group> groups{caption_fit::Group{0, whole.size(), c.pop_scale}};
    if (font) groups = caption_fit::fit_line(*font, style, shown_whole);
    summary.lines += groups.size();

    for (const caption_fit::Group& group : groups) {
      const auto from = static_cast<std::ptrdiff_t>(group.first);
      const auto to = static_cast<std::ptrdiff_t>(group.first + group.count);
      const std::vector<CaptionWord> line(whole.begin() + from, whole.begin() + to);
      const std::vector<std::string> shown(shown_whole.begin() + from, shown_whole.begin() + to);
      const std::string scale = std::to_string(group.pop_scale);
      const std::string margin_field =
          font ? std::to_string(event_margin(*font, style, shown, group.pop_scale, alignment, margin,
                                             config.render.height, numbers.safe_margin))
               : "0";
      const CaptionWord& last = line.back();
      for (size_t i = 0; i < line.size(); ++i) {
        const double next = i + 1 < line.size() ? line[i + 1].start : last.end;
        double start = line[i].start - offset;
        const double end = std::max(std::min(line[i].end, last.end), next) - offset;
        if (!(end > start) || !(end > 0)) continue;
        if (start < 0) start = 0;
        if (!(end < kLongestTime)) continue;

        std::string text;
        for (size_t j = 0; j < line.size(); ++j) {
          if (j) text += ' ';
          if (j == i) {
            text += "{\\c" + accent + "\\fscx" + scale + "\\fscy" + scale + "}" + shown[j];
          } else {
            text += primary_tags + shown[j];
          }
        }
        out += "Dialogue: 0," + ass_time(start) + "," + ass_time(end) + ",Caption,,0,0," + margin_field + ",," +
               text + "\n";
      }
    }
  }

  if (std::string error = files::write_all(path, out); !error.empty()) return result::fail(error);
  return summary;
}

}  // namespace subtitle
