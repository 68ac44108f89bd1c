// Word-by-word captions as an ASS subtitle script: the words appear a few at
// a time as one short line, and the word being spoken is drawn in the accent
// colour and slightly enlarged. ffmpeg's "ass" filter burns the file in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "base/result.hpp"
#include "engine/transcript.hpp"

namespace subtitle {

struct AssSummary {
  std::string path;    // the output path as text
  std::string script;  // "devanagari" or "latin"
  std::string font;    // the font written into the style
  uint64_t lines = 0;  // caption lines
  uint64_t words = 0;  // words that passed the selection
  uint64_t dropped = 0;
  bool uppercase_skipped = false;  // upper-casing was asked for but the script is Devanagari
};

// ASS alignment (numeric-keypad layout) and vertical margin in script pixels.
using Placement = std::pair<uint32_t, uint32_t>;

// "RRGGBB" (white space and leading "#" ignored) as "&H00BBGGRR"; anything
// that is not six hexadecimal digits gives opaque white.
std::string ass_colour(std::string_view setting);


// A time in seconds as H:MM:SS.CC, rounded to whole centiseconds first.
std::string ass_time(double seconds);

// Full Unicode upper-casing (one character may become several).
std::string upper(std::string_view text);

// Writes the caption script for the transcript's words to `path` in one
// piece. A font name that `config::font_name_error` refuses is replaced by the
// default one, so the script keeps its one style whatever the settings hold. Word times are shifted back by `offset` seconds; a caption line
// always breaks at each of `cut_points`. Without a placement the captions
// sit bottom centre at `captions.margin_v`; a line whose ink would leave the
// frame's safe margin at either edge at that margin gets its events' own
// margin, which keeps it inside. Fails only when the file cannot be
// written; creates no folders.
result::Result<AssSummary> write_ass(const config::Config& config, const transcript::Transcript& transcript,
                                     std::optional<Placement> placement, double offset,
                                     const std::vector<double>& cut_points, const std::filesystem::path& path);

}  // namespace subtitle
