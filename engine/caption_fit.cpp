#include "engine/caption_fit.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/transcript.hpp"
#include "platform/fonts.hpp"
#include "platform/page_assets.hpp"

namespace caption_fit {

namespace {

// One opened face: FreeType for the metrics the renderer sizes fonts by,
// HarfBuzz (on the same file) for shaping and glyph extents.
struct LoadedFace {
  FT_Face ft = nullptr;
  hb_font_t* hb = nullptr;
  double unit = 0;  // script pixels per font unit at font size 1
  double ascent = 0;   // the renderer's line ascent at font size 1
  double descent = 0;  // and descent, negative
  std::string file;

  ~LoadedFace() {
    if (hb) hb_font_destroy(hb);
    if (ft) FT_Done_Face(ft);
  }
};

// The renderer makes a face's ascent plus descent equal to the font size,
// taking them from the OS/2 "win" values when those are set, else the
// typographic ones, else the bounding box.
double size_unit(FT_Face face) {
  long ascent = face->ascender;
  long descent = face->descender;
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  if (os2 && static_cast<short>(os2->usWinAscent) + static_cast<short>(os2->usWinDescent) != 0) {
    ascent = static_cast<short>(os2->usWinAscent);
    descent = -static_cast<short>(os2->usWinDescent);
  }
  if (ascent - descent == 0) {
    if (os2 && os2->sTypoAscender - os2->sTypoDescender != 0) {
      ascent = os2->sTypoAscender;
      descent = os2->sTypoDescender;
    } else {
      ascent = face->bbox.yMax;
      descent = face->bbox.yMin;
    }
  }
  const long height = ascent - descent;
  return height > 0 ? 1.0 / static_cast<double>(height) : 0.0;
}

std::unique_ptr<LoadedFace> load_face(FT_Library library, const fonts::Face& where) {
  auto face = std::make_unique<LoadedFace>();
  face->file = where.file;
  if (FT_New_Face(library, where.file.c_str(), where.index, &face->ft) != 0) {
    face->ft = nullptr;
    return nullptr;
  }
  face->unit = size_unit(face->ft);
  if (face->unit <= 0) return nullptr;
  // The renderer's line box: the face's own ascender and descender at the
  // size set from the OS/2 values above.
  face->ascent = face->ft->ascender * face->unit;
  face->descent = face->ft->descender * face->unit;
  hb_blob_t* blob = hb_blob_create_from_file_or_fail(where.file.c_str());
  if (!blob) return nullptr;
  hb_face_t* hb_face = hb_face_create(blob, static_cast<unsigned>(where.index));
  hb_blob_destroy(blob);
  face->hb = hb_font_create(hb_face);  // scaled in font units
  hb_face_destroy(hb_face);
  return face;
}

// Lines of more words than this are split greedily instead of trying every
// split (2^cuts of them).
constexpr size_t kMostCutsTried = 12;

// Characters that never need a glyph of their own.
bool needs_glyph(char32_t c) {
  return !(c == ' ' || c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF);
}

}  // namespace

struct Font {
  FT_Library library = nullptr;
  std::vector<std::unique_ptr<LoadedFace>> faces;  // [0] is the chosen face
  std::map<char32_t, size_t> face_of;               // characters the chosen face lacks
  std::map<std::string, Extent, std::less<>> measured;

  ~Font() {
    faces.clear();
    if (library) FT_Done_FreeType(library);
  }

  // The index in `faces` that draws `c`.
  size_t face_for(char32_t c) {
    if (!needs_glyph(c) || FT_Get_Char_Index(faces[0]->ft, c) != 0) return 0;
    if (auto known = face_of.find(c); known != face_of.end()) return known->second;
    size_t index = 0;
    if (auto where = fonts::fallback_face(c)) {
      auto same = std::find_if(faces.begin(), faces.end(),
                               [&](const auto& f) { return f->file == where->file; });
      if (same != faces.end()) {
        index = static_cast<size_t>(same - faces.begin());
      } else if (auto loaded = load_face(library, *where)) {
        faces.push_back(std::move(loaded));
        index = faces.size() - 1;
      }
    }
    face_of[c] = index;
    return index;
  }
};

const StyleNumbers& style_numbers() {
  static const StyleNumbers numbers = [] {
    StyleNumbers read;
    const page_assets::Asset* asset = page_assets::find("/caption_style.json");
    auto bytes = asset ? page_assets::decompress(*asset) : std::nullopt;
    if (!bytes) return read;
    const auto table = nlohmann::json::parse(*bytes, nullptr, false);
    if (!table.is_object()) return read;
    auto number = [&](const char* key, uint32_t& out) {
      const auto found = table.find(key);
      if (found != table.end() && found->is_number_unsigned()) out = found->get<uint32_t>();
    };
    number("side_margin", read.side_margin);
    number("safe_margin", read.safe_margin);
    number("outline", read.outline);
    number("shadow", read.shadow);
    number("pop_scale", read.pop_scale);
    return read;
  }();
  return numbers;
}

std::shared_ptr<Font> open_font(const std::string& family) {
  auto where = fonts::bold_face(family);
  if (!where) return nullptr;
  auto font = std::make_shared<Font>();
  if (FT_Init_FreeType(&font->library) != 0) {
    font->library = nullptr;
    return nullptr;
  }
  auto face = load_face(font->library, *where);
  if (!face) return nullptr;
  font->faces.push_back(std::move(face));
  return font;
}

std::string face_file(const Font& font) { return font.faces.front()->file; }

Extent measure(Font& font, std::string_view text) {
  if (auto known = font.measured.find(text); known != font.measured.end()) return known->second;

  // Runs of consecutive characters drawn by the same face.
  struct Run {
    size_t face;
    size_t begin;
    size_t end;
  };
  std::vector<Run> runs;
  transcript::for_each_code_point(text, [&](UChar32 c, size_t begin, size_t end) {
    const size_t face = c < 0 ? 0 : font.face_for(static_cast<char32_t>(c));
    if (!runs.empty() && runs.back().face == face) {
      runs.back().end = end;
    } else {
      runs.push_back(Run{face, begin, end});
    }
  });
  const int32_t length = static_cast<int32_t>(text.size());

  Extent extent;
  double pen = 0;
  double left = std::numeric_limits<double>::infinity();
  double right = -std::numeric_limits<double>::infinity();
  double top = 0;
  double bottom = 0;
  hb_buffer_t* buffer = hb_buffer_create();
  for (const Run& run : runs) {
    const LoadedFace& face = *font.faces[run.face];
    extent.ascent = std::max(extent.ascent, face.ascent);
    extent.descent = std::min(extent.descent, face.descent);
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_utf8(buffer, text.data(), length, static_cast<unsigned>(run.begin),
                       static_cast<int>(run.end - run.begin));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(face.hb, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    for (unsigned g = 0; g < count; ++g) {
      hb_glyph_extents_t ink{};
      if (hb_font_get_glyph_extents(face.hb, infos[g].codepoint, &ink) && ink.width != 0) {
        const double x = pen + (positions[g].x_offset + ink.x_bearing) * face.unit;
        const double w = ink.width * face.unit;
        left = std::min(left, std::min(x, x + w));
        right = std::max(right, std::max(x, x + w));
        const double y = (positions[g].y_offset + ink.y_bearing) * face.unit;
        const double h = ink.height * face.unit;  // negative: downwards
        top = std::max(top, std::max(y, y + h));
        bottom = std::min(bottom, std::min(y, y + h));
      }
      pen += positions[g].x_advance * face.unit;
    }
  }
  hb_buffer_destroy(buffer);
  extent.advance = pen;
  extent.ink_left = std::isfinite(left) ? left : 0;
  extent.ink_right = std::isfinite(right) ? right : pen;
  extent.ink_top = top;
  extent.ink_bottom = bottom;
  font.measured.emplace(std::string(text), extent);
  return extent;
}

double needed_width(const LineStyle& style, const std::vector<Extent>& words, double space, size_t popped,
                    uint32_t scale) {
  double pen = 0;
  double left = std::numeric_limits<double>::infinity();
  double right = -std::numeric_limits<double>::infinity();
  for (size_t j = 0; j < words.size(); ++j) {
    // A word's override tags also cover the space after it.
    const double size = style.font_size * (j == popped ? scale / 100.0 : 1.0);
    const Extent& e = words[j];
    left = std::min(left, pen + e.ink_left * size);
    right = std::max(right, pen + e.ink_right * size);
    pen += e.advance * size;
    if (j + 1 < words.size()) pen += space * size;
  }
  if (words.empty()) return 0;
  // Outline and shadow grow with an enlarged word, never shrink below the
  // style's.
  const double grow = std::max(1.0, scale / 100.0);
  const double border = style.outline * grow;
  const double shadow = style.shadow * grow;
  const double centre = pen / 2;
  return 2 * std::max(centre - left + border, right - centre + border + shadow);
}

double needed_width(Font& font, const LineStyle& style, const std::vector<std::string>& words, size_t popped,
                    uint32_t scale) {
  std::vector<Extent> extents;
  extents.reserve(words.size());
  for (const std::string& word : words) extents.push_back(measure(font, word));
  return needed_width(style, extents, measure(font, " ").advance, popped, scale);
}

Reach vertical_reach(Font& font, const LineStyle& style, const std::vector<std::string>& words, size_t popped,
                     uint32_t scale) {
  double ascent = 0, descent = 0, top = 0, bottom = 0;
  for (size_t j = 0; j < words.size(); ++j) {
    const double size = style.font_size * (j == popped ? scale / 100.0 : 1.0);
    const Extent e = measure(font, words[j]);
    ascent = std::max(ascent, e.ascent * size);
    descent = std::min(descent, e.descent * size);
    top = std::max(top, e.ink_top * size);
    bottom = std::min(bottom, e.ink_bottom * size);
  }
  if (words.empty()) return {};
  const double grow = std::max(1.0, scale / 100.0);
  Reach reach;
  reach.above = top + style.outline * grow - ascent;
  reach.below = descent - bottom + (style.outline + style.shadow) * grow;
  reach.height = ascent - descent;
  return reach;
}

std::vector<Group> fit_line(Font& font, const LineStyle& style, const std::vector<std::string>& words) {
  std::vector<Extent> extents;
  extents.reserve(words.size());
  for (const std::string& word : words) extents.push_back(measure(font, word));
  return fit_extents(style, extents, measure(font, " ").advance);
}

std::vector<Group> fit_extents(const LineStyle& style, const std::vector<Extent>& words, double space) {
  const size_t n = words.size();
  if (n == 0) return {};
  // The widest event of the run of `count` words from `first`, remembered.
  std::map<std::pair<size_t, size_t>, double> widest_of;
  auto widest = [&](size_t first, size_t count) {
    auto [known, fresh] = widest_of.try_emplace({first, count}, 0.0);
    if (fresh) {
      const std::vector<Extent> part(words.begin() + static_cast<std::ptrdiff_t>(first),
                                     words.begin() + static_cast<std::ptrdiff_t>(first + count));
      for (size_t p = 0; p < count; ++p)
        known->second = std::max(known->second, needed_width(style, part, space, p, style.pop_scale));
    }
    return known->second;
  };

  // Cut positions as bits (bit i: a new line after word i). The fewest
  // lines win, then the most even ones (least squared room left over), so a
  // split does not leave one short word alone when it need not. Lines too
  // long to try every split (more words than any caption setting allows)
  // are filled greedily.
  std::vector<Group> best;
  double best_cost = 0;
  const size_t cut_bits = n - 1;
  const uint64_t splits = cut_bits < kMostCutsTried ? uint64_t{1} << cut_bits : 0;
  for (uint64_t cuts = 0; cuts < splits; ++cuts) {
    std::vector<Group> groups;
    double cost = 0;
    bool fits = true;
    size_t first = 0;
    for (size_t i = 0; i < n && fits; ++i) {
      if (i + 1 < n && !(cuts >> i & 1)) continue;
      const size_t count = i + 1 - first;
      const double width = widest(first, count);
      if (width > style.max_width && count > 1) fits = false;
      const double left_over = std::max(0.0, style.max_width - width);
      cost += left_over * left_over;
      groups.push_back(Group{first, count, style.pop_scale});
      first = i + 1;
    }
    if (!fits) continue;
    if (best.empty() || groups.size() < best.size() || (groups.size() == best.size() && cost < best_cost)) {
      best = std::move(groups);
      best_cost = cost;
    }
  }
  if (best.empty()) {
    for (size_t first = 0; first < n;) {
      size_t count = 1;
      while (first + count < n && widest(first, count + 1) <= style.max_width) ++count;
      best.push_back(Group{first, count, style.pop_scale});
      first += count;
    }
  }

  for (Group& group : best) {
    if (group.count != 1 || widest(group.first, 1) <= style.max_width) continue;
    const std::vector<Extent> alone{words[group.first]};
    uint32_t scale = style.pop_scale;
    while (scale > 1 && needed_width(style, alone, space, 0, scale) > style.max_width) --scale;
    group.pop_scale = scale;
  }
  return best;
}

}  // namespace caption_fit
