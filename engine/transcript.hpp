// Transcripts: the recognised speech of a clip, cut into segments with timed
// words. The engine program writes "transcript.json" and
// "transcript_corrected.json"; the caption editor writes
// "transcript_edited.json". All three share one JSON shape.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/result.hpp"
#include "engine/strict_json.hpp"

namespace transcript {

// Walks UTF-8 text one code point at a time, calling visit(c, begin, end)
// with the byte range of each; an invalid byte sequence is one code point
// with c < 0.
template <class Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    visit(c, static_cast<size_t>(begin), static_cast<size_t>(i));
  }
}

// Whether a code point is Unicode white space (an invalid one is not).
inline bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

struct Word {
  double start = 0;  // seconds from the start of the source clip
  double end = 0;
  std::string word;
  double probability = 0;  // the recogniser's confidence; 1.0 for typed words

  bool operator==(const Word&) const = default;
};

struct Segment {
  int64_t id = 0;
  double start = 0;
  double end = 0;
  std::string text;
  double avg_logprob = 0;
  double no_speech_prob = 0;
  std::vector<Word> words;

  bool operator==(const Segment&) const = default;
};

struct Transcript {
  std::string engine;
  std::string model;
  std::string device;
  std::string compute_type;
  std::string language;
  double language_probability = 0;
  double duration = 0;
  std::vector<std::string> dropped_segments;
  std::vector<Segment> segments;

  bool operator==(const Transcript&) const = default;
};

// Record readers for the strict JSON toolkit: undeclared keys are skipped,
// a repeated key, a null or a missing required key is an error.
strict_json::Decoded read_word(const strict_json::Value& v, Word& out);
strict_json::Decoded read_segment(const strict_json::Value& v, Segment& out);
strict_json::Decoded read_transcript(const strict_json::Value& v, Transcript& out);

// Parses a transcript file's text; errors name the problem with its line and
// column.
result::Result<Transcript> parse(std::string_view text);

// The record as JSON, every declared key in declared order.
nlohmann::ordered_json to_json(const Transcript& t);

// Whether every time and float of the transcript is finite (a non-finite one
// would be written as null, which the reader refuses).
bool all_finite(const Transcript& t);

// Writes the transcript to `path` as pretty JSON (two spaces, no final line
// break) through a temporary sibling that is renamed over the target, so a
// failed save leaves the old file whole. A transcript with a non-finite
// number is refused and nothing is written.
result::Status save(const std::filesystem::path& path, const Transcript& t);

// A copy of `t` with the text of segment `index` replaced by `text`. Words
// keep their times where the word count stays; otherwise the new words are
// spread over the old words' span by length. Typed words get probability 1;
// the words left as they were keep theirs.
Transcript set_segment_text(const Transcript& t, size_t index, std::string_view text);

// Spreads `words` over `duration` seconds from `span_start`, each word's
// share proportional to its weight (characters + 1) over `weight_total`.
// Times are rounded to whole milliseconds.
std::vector<Word> retime_words(const std::vector<std::string>& words, double span_start, double duration,
                               double weight_total);

// Splits on runs of Unicode white space; no empty words.
std::vector<std::string> split_words(std::string_view text);

// Number of Unicode scalar values of UTF-8 text.
size_t char_count(std::string_view text);

}  // namespace transcript
