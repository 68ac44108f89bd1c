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

// Horizontal extents of a shaped word at font size 1 (script pixels per
// unit of font size): the pen's advance and the ink's left and right edges
// from the pen's start.
struct Extent {
  double advance = 0;
  double ink_left = 0;
  double ink_right = 0;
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

// How a caption line is drawn.
struct LineStyle {
  double font_size = 84;     // script pixels
  uint32_t pop_scale = 112;  // percent, the word being spoken
  uint32_t outline = 7;      // script pixels each side
  uint32_t shadow = 5;       // script pixels right and down
  double max_width = 960;    // play width minus both side margins
};

// The width a line of `words` (joined by single spaces) needs when centred:
// twice the larger of its ink's reach left and right of the centre, outline
// and shadow included, with word `popped` drawn at `scale` percent.
double needed_width(Font& font, const LineStyle& style, const std::vector<std::string>& words, size_t popped,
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

}  // namespace caption_fit
