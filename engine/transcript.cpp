/*
 * Turns transcripts from JSON text into structs and back, stores them on disk, and applies a
 * user's new wording to one segment while keeping word times usable. Reading nests: the decoder
 * started by parse runs read_transcript, whose field table leads to read_segment and from there to
 * read_word. Saving goes the other way, from a check of the numbers through to_json to a temporary
 * file that then takes the target's place. An edit splits the new text into words, then either
 * keeps the old times or spreads the words over the old span. It returns a changed copy, so
 * nothing reaches the disk until the caller saves that copy.
 */
#include "engine/transcript.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>
#include <string>

#include <unicode/uchar.h>

#include "platform/files.hpp"

namespace transcript {

namespace sj = strict_json;

namespace {

// Nearest whole millisecond, halves away from zero.
double whole_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

}  // namespace

// Counts code points, not bytes or drawn glyphs: a letter followed by a separate combining accent
// counts as two. The same count sets the caption line length and the share of time a word gets in
// retime_words.
size_t char_count(std::string_view text) {
  size_t count = 0;
  for_each_code_point(text, [&](UChar32, size_t, size_t) { ++count; });
  return count;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  // npos means that no word is open. Only a non-space character opens one, so runs of spaces give
  // no empty words and blank text gives an empty list.
  size_t word_begin = std::string_view::npos;
  for_each_code_point(text, [&](UChar32 c, size_t begin, size_t) {
    if (is_space(c)) {
      if (word_begin != std::string_view::npos) {
        words.emplace_back(text.substr(word_begin, begin - word_begin));
        word_begin = std::string_view::npos;
      }
    } else if (word_begin == std::string_view::npos) {
      word_begin = begin;
    }
  });
  // The last word has no space after it to close it; without this step "a b" would give only "a".
  if (word_begin != std::string_view::npos) words.emplace_back(text.substr(word_begin));
  return words;
}

// ---------------------------------------------------------------------------
// Reading

sj::Decoded read_word(const sj::Value& v, Word& out) {
  // Being static, the table is built once, on the first call; its lambdas capture nothing and get
  // the record to fill as a parameter.
  static const sj::Field<Word> fields[] = {
      {"start", [](const sj::Value& x, Word& r) { return sj::read_f64(x, r.start); }, true},
      {"end", [](const sj::Value& x, Word& r) { return sj::read_f64(x, r.end); }, true},
      {"word", [](const sj::Value& x, Word& r) { return sj::read_string(x, r.word); }, true},
      {"probability", [](const sj::Value& x, Word& r) { return sj::read_f64(x, r.probability); }, true},
  };
  return sj::read_record<Word>(v, "struct Word", fields, out);
}

sj::Decoded read_segment(const sj::Value& v, Segment& out) {
  static const sj::Field<Segment> fields[] = {
      {"id", [](const sj::Value& x, Segment& r) { return sj::read_i64(x, r.id); }, true},
      {"start", [](const sj::Value& x, Segment& r) { return sj::read_f64(x, r.start); }, true},
      {"end", [](const sj::Value& x, Segment& r) { return sj::read_f64(x, r.end); }, true},
      {"text", [](const sj::Value& x, Segment& r) { return sj::read_string(x, r.text); }, true},
      {"avg_logprob", [](const sj::Value& x, Segment& r) { return sj::read_f64(x, r.avg_logprob); }, true},
      {"no_speech_prob", [](const sj::Value& x, Segment& r) { return sj::read_f64(x, r.no_speech_prob); },
       true},
      {"words", [](const sj::Value& x, Segment& r) { return sj::read_list<Word>(x, r.words, read_word); }},
  };
  return sj::read_record<Segment>(v, "struct Segment", fields, out);
}

sj::Decoded read_transcript(const sj::Value& v, Transcript& out) {
  static const sj::Field<Transcript> fields[] = {
      {"engine", [](const sj::Value& x, Transcript& r) { return sj::read_string(x, r.engine); }, true},
      {"model", [](const sj::Value& x, Transcript& r) { return sj::read_string(x, r.model); }, true},
      {"device", [](const sj::Value& x, Transcript& r) { return sj::read_string(x, r.device); }, true},
      {"compute_type", [](const sj::Value& x, Transcript& r) { return sj::read_string(x, r.compute_type); },
       true},
      {"language", [](const sj::Value& x, Transcript& r) { return sj::read_string(x, r.language); }, true},
      {"language_probability",
       [](const sj::Value& x, Transcript& r) { return sj::read_f64(x, r.language_probability); }, true},
      {"duration", [](const sj::Value& x, Transcript& r) { return sj::read_f64(x, r.duration); }, true},
      {"dropped_segments",
       [](const sj::Value& x, Transcript& r) { return sj::read_string_list(x, r.dropped_segments); }},
      {"segments",
       [](const sj::Value& x, Transcript& r) { return sj::read_list<Segment>(x, r.segments, read_segment); },
       true},
  };
  return sj::read_record<Transcript>(v, "struct Transcript", fields, out);
}

result::Result<Transcript> parse(std::string_view text) {
  return sj::decode_text<Transcript>(text, read_transcript);
}

// ---------------------------------------------------------------------------
// Writing

nlohmann::ordered_json to_json(const Transcript& t) {
  // ordered_json keeps insertion order, so the order of the assignments below is the key order in
  // the file. The key names must stay the same as those in the reading tables, or a saved
  // transcript could not be read back in full.
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (const Segment& s : t.segments) {
    // Made an array explicitly, because a default-constructed value would be written as null for a
    // segment without words.
    nlohmann::ordered_json words = nlohmann::ordered_json::array();
    for (const Word& w : s.words) {
      nlohmann::ordered_json word;
      word["start"] = sj::real(w.start);
      word["end"] = sj::real(w.end);
      word["word"] = w.word;
      word["probability"] = sj::real(w.probability);
      words.push_back(std::move(word));
    }
    nlohmann::ordered_json segment;
    segment["id"] = s.id;
    segment["start"] = sj::real(s.start);
    segment["end"] = sj::real(s.end);
    segment["text"] = s.text;
    segment["avg_logprob"] = sj::real(s.avg_logprob);
    segment["no_speech_prob"] = sj::real(s.no_speech_prob);
    segment["words"] = std::move(words);
    segments.push_back(std::move(segment));
  }
  nlohmann::ordered_json j;
  j["engine"] = t.engine;
  j["model"] = t.model;
  j["device"] = t.device;
  j["compute_type"] = t.compute_type;
  j["language"] = t.language;
  j["language_probability"] = sj::real(t.language_probability);
  j["duration"] = sj::real(t.duration);
  j["dropped_segments"] = t.dropped_segments;
  j["segments"] = std::move(segments);
  return j;
}

// Covers the same floating-point fields that to_json writes. JSON has no notation for NaN or
// infinity, so a new floating-point field needs a check here too.
bool all_finite(const Transcript& t) {
  if (!std::isfinite(t.language_probability) || !std::isfinite(t.duration)) return false;
  for (const Segment& s : t.segments) {
    if (!std::isfinite(s.start) || !std::isfinite(s.end) || !std::isfinite(s.avg_logprob) ||
        !std::isfinite(s.no_speech_prob)) {
      return false;
    }
    for (const Word& w : s.words) {
      if (!std::isfinite(w.start) || !std::isfinite(w.end) || !std::isfinite(w.probability)) return false;
    }
  }
  return true;
}

result::Status save(const std::filesystem::path& path, const Transcript& t) {
  if (!all_finite(t)) {
    return result::fail("transcript holds a time or score that is not a finite number; not saved");
  }
  // The whole text goes to a temporary file first, so a failed write leaves the existing
  // transcript at the target path as it was.
  const std::string text = sj::write_pretty(to_json(t));
  const std::filesystem::path temporary = files::with_extension(path, "json.tmp");
  if (std::string error = files::write_all(temporary, text, true); !error.empty()) {
    files::remove_file(temporary);
    return result::fail(error);
  }
  if (std::string error = files::replace(temporary, path); !error.empty()) {
    files::remove_file(temporary);
    return result::fail(error);
  }
  return result::success();
}

// ---------------------------------------------------------------------------
// Editing

std::vector<Word> retime_words(const std::vector<std::string>& words, double span_start, double duration,
                               double weight_total) {
  std::vector<Word> out;
  out.reserve(words.size());
  double cursor = span_start;
  for (const std::string& text : words) {
    // The weight is the character count plus one, and weight_total must be the sum of these same
    // weights for the shares to fill the duration. With "a" and "bcd" over 1.2 s from 10.0, the
    // weights 2 and 4 give 10.0 to 10.4 and 10.4 to 11.2.
    const double weight = static_cast<double>(char_count(text) + 1);
    const double share = duration * weight / weight_total;
    Word w;
    w.start = whole_ms(cursor);
    w.end = whole_ms(cursor + share);
    w.word = text;
    w.probability = 1.0;
    // The cursor advances by the unrounded share, so rounding errors do not add up, and each word
    // starts exactly where the one before it ends.
    cursor += share;
    out.push_back(std::move(w));
  }
  return out;
}

namespace {

// Words the user left as they were keep the recogniser's probability, so an
// edit elsewhere in the line does not clear their "unsure" mark. The words
// kept are a longest common subsequence of the old and the new texts.
void keep_untouched_probabilities(const std::vector<Word>& old_words, std::vector<Word>& new_words) {
  size_t begin = 0, old_end = old_words.size(), new_end = new_words.size();
  // The common start and end first: they are what a small edit leaves.
  for (; begin < old_end && begin < new_end && old_words[begin].word == new_words[begin].word; ++begin) {
    new_words[begin].probability = old_words[begin].probability;
  }
  // Stopping at begin keeps one old word from being matched twice: from "a" to "a a", the first
  // loop uses up the old word and the second new one stays at 1.0.
  for (; old_end > begin && new_end > begin && old_words[old_end - 1].word == new_words[new_end - 1].word;
       --old_end, --new_end) {
    new_words[new_end - 1].probability = old_words[old_end - 1].probability;
  }
  // The size limit counts table cells, including the extra row and column: 1023 differing words on
  // both sides make exactly 2^20 and are still compared.
  const size_t n = old_end - begin, m = new_end - begin;
  // A line pasted in whole keeps only its common ends: the table below
  // grows with the product of the two lengths.
  if (n == 0 || m == 0 || (n + 1) * (m + 1) > (size_t{1} << 20)) return;
  // common[i][j]: length of the longest common subsequence of the suffixes.
  std::vector<std::vector<uint32_t>> common(n + 1, std::vector<uint32_t>(m + 1, 0));
  auto old_at = [&](size_t i) -> const std::string& { return old_words[begin + i].word; };
  auto new_at = [&](size_t j) -> const std::string& { return new_words[begin + j].word; };
  // Filled from the end, since each cell reads the row after it and the cell to its right. The
  // spare last row and column stay 0 and stand for an empty suffix.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      common[i][j] = old_at(i) == new_at(j) ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  // Steps to the side with the longer remaining match, and on a tie skips the old word. From "x y"
  // to "y x" both sides offer 1, so "x" is skipped and "y" keeps its probability.
  for (size_t i = 0, j = 0; i < n && j < m;) {
    if (old_at(i) == new_at(j)) {
      new_words[begin + j].probability = old_words[begin + i].probability;
      ++i;
      ++j;
    } else if (common[i + 1][j] >= common[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
}

}  // namespace

Transcript set_segment_text(const Transcript& t, size_t index, std::string_view text) {
  // An index past the end returns the copy unedited.
  Transcript copy = t;
  if (index >= copy.segments.size()) return copy;
  Segment& segment = copy.segments[index];

  const std::vector<std::string> words = split_words(text);
  const size_t n = words.size();
  bool unchanged = n == segment.words.size();
  for (size_t i = 0; unchanged && i < n; ++i) unchanged = words[i] == segment.words[i].word;
  if (unchanged) return copy;

  std::string joined;
  for (size_t i = 0; i < n; ++i) {
    if (i) joined += ' ';
    joined += words[i];
  }
  segment.text = std::move(joined);

  if (n == 0) {
    segment.words.clear();
  } else if (n == segment.words.size()) {
    // With an equal word count each word keeps its time slot, and only replaced words go to 1.0,
    // as text the user typed.
    for (size_t i = 0; i < n; ++i) {
      if (segment.words[i].word == words[i]) continue;
      segment.words[i].word = words[i];
      segment.words[i].probability = 1.0;
    }
  } else {
    const double span_start = segment.words.empty() ? segment.start : segment.words.front().start;
    const double span_end = segment.words.empty() ? segment.end : segment.words.back().end;
    const double length = span_end - span_start;
    // At least 50 ms per word: four words in a 0.1 s span get 0.2 s and so run past the old end. A
    // negative length takes this minimum too.
    const double minimum = 0.05 * static_cast<double>(n);
    // std::max would keep a NaN length; a span that is no number takes the minimum.
    const double duration = std::isnan(length) ? minimum : (length > minimum ? length : minimum);
    double weight_total = 0;
    for (const std::string& w : words) weight_total += static_cast<double>(char_count(w) + 1);
    std::vector<Word> retimed = retime_words(words, span_start, duration, weight_total);
    // Must run before the assignment below, which discards the old words and their probabilities.
    keep_untouched_probabilities(segment.words, retimed);
    segment.words = std::move(retimed);
  }
  return copy;
}

}  // namespace transcript
