// Caption lines that fit the frame. Measures caption words the way the
// subtitle renderer (libass) draws them — the face the font name resolves
// to through fontconfig, the font size as the height from the face's
// ascent to its descent, HarfBuzz shaping, outline and shadow — and splits a
// caption line that would be wider than the space between the side margins
// into shorter ones, shrinking a single word that is too wide on its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace caption_fit {

// Extents of a shaped word at font size 1 (script pixels per unit of font
// size): the pen's advance and the ink's left and right edges from the pen's
// start; the ink's top and bottom and the faces' line ascent and descent,
// up from the baseline (a descent is negative).
struct Extent {
  double advance = 0;
  double ink_left = 0;
  double ink_right = 0;
  double ink_top = 0;
  double ink_bottom = 0;
  double ascent = 0;
  double descent = 0;
};

struct Font;  // the faces of one font name, opened for measuring

// Opens the face that `family` resolves to (bold, upright). Null when no
// readable face can be found; lines are then left as they are.
std::shared_ptr<Font> open_font(const std::string& family);

// The file of the face measured with.
std::string face_file(const Font& font);

// The extents of `text` as one shaped run, characters the face lacks taken
// from the renderer's fallback face. Remembered per text.
Extent measure(Font& font, std::string_view text);

// The caption style's fixed numbers, in script pixels and percent, from the
// page's "caption_style.json", which the page's sample caption reads too:
// one table for both. All zero if the compiled-in file were unreadable.
struct StyleNumbers {
  uint32_t side_margin = 0;  // MarginL and MarginR of the caption style
  uint32_t safe_margin = 0;  // least room between a caption's ink and the frame's top or bottom edge
  uint32_t outline = 0;      // the default style's outline, shadow and spoken-word scale
  uint32_t shadow = 0;
  uint32_t pop_scale = 0;
};
const StyleNumbers& style_numbers();

// How a caption line is drawn.
struct LineStyle {
  double font_size = 84;                           // script pixels
  uint32_t pop_scale = style_numbers().pop_scale;  // percent, the word being spoken
  uint32_t outline = style_numbers().outline;      // script pixels each side
  uint32_t shadow = style_numbers().shadow;        // script pixels right and down
  double max_width = 1080.0 - 2 * style_numbers().side_margin;  // play width minus both side margins
};

// The width a line of `words` (joined by single spaces) needs when centred:
// twice the larger of its ink's reach left and right of the centre, outline
// and shadow included, with word `popped` drawn at `scale` percent.
double needed_width(Font& font, const LineStyle& style, const std::vector<std::string>& words, size_t popped,
                    uint32_t scale);
// The same from the words' extents and the space's advance.
double needed_width(const LineStyle& style, const std::vector<Extent>& words, double space, size_t popped,
                    uint32_t scale);

// How far a centred line of `words` reaches up and down from its line box,
// in script pixels, with word `popped` drawn at `scale` percent: `above` is
// how far the ink (outline included) rises above the box's top edge, `below`
// how far ink, outline and shadow sink below its bottom edge. The renderer
// makes the box as tall as the line's largest ascent plus descent.
struct Reach {
  double above = 0;
  double below = 0;
  double height = 0;  // the line box
};
Reach vertical_reach(Font& font, const LineStyle& style, const std::vector<std::string>& words, size_t popped,
                     uint32_t scale);

// A run of consecutive words shown as one caption line, and the scale of its
// spoken word (the style's pop scale unless one word alone had to shrink).
struct Group {
  size_t first = 0;
  size_t count = 0;
  uint32_t pop_scale = 112;
};

// Splits one caption line into groups of consecutive words, each of which
// fits with any of its words spoken: the fewest groups, and of those the most
// even split. A word too wide alone gets the largest scale at which it fits
// (at least 1). A line that fits is one group at the style's pop scale.
std::vector<Group> fit_line(Font& font, const LineStyle& style, const std::vector<std::string>& words);
// The same rule over the words' extents and the space's advance; the page's
// sample caption splits with the same rule (the shared case table
// tests/support/caption_fit_cases.json holds both to it).
std::vector<Group> fit_extents(const LineStyle& style, const std::vector<Extent>& words, double space);

}  // namespace caption_fit
