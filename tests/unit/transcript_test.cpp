/*
 * Checks the transcript functions on three paths: JSON text through parse, a built transcript
 * through save and back through parse, and a new sentence through set_segment_text. Reading tests
 * wrap one segment in a fixed JSON frame, while writing and re-timing tests start from the same
 * hand-built sample and change the one thing under test. set_segment_text answers a new
 * transcript, so input and result can be compared side by side. Save tests work in a scratch
 * folder of their own, and no test depends on another having run.
 */
#include "engine/transcript.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/files.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using transcript::Segment;
using transcript::Transcript;
using transcript::Word;

namespace {

// The default probability is below 1.0 on purpose: words that are re-timed or typed get exactly
// 1.0, so a word left alone can be told from a new one.
Word word(const char* text, double start, double end, double probability = 0.9) {
  return Word{start, end, text, probability};
}

// Two segments cover both shapes a writer has to handle: one with words and text, and one with
// empty text, no words and the last two scores left at their defaults. The equality check after a
// save relies on both coming back.
Transcript sample() {
  Transcript t;
  t.engine = "whisper";
  t.model = "small";
  t.device = "cpu";
  t.compute_type = "int8";
  t.language = "en";
  t.language_probability = 0.98;
  t.duration = 12.5;
  Segment s;
  s.id = 0;
  s.start = 1.0;
  s.end = 2.0;
  s.text = "hello there";
  s.avg_logprob = -0.25;
  s.no_speech_prob = 0.01;
  s.words = {word("hello", 1.0, 1.4), word("there", 1.5, 2.0)};
  t.segments.push_back(s);
  Segment bare;
  bare.id = 1;
  bare.start = 5.0;
  bare.end = 5.1;
  bare.text = "";
  t.segments.push_back(bare);
  return t;
}

// This is a printf format with a single %s for the segment list, so any literal percent sign added
// here would have to be doubled. The probability and duration are written as integers, which the
// reader must accept for floating-point fields.
const char* kMinimal = R"({"engine":"e","model":"m","device":"d","compute_type":"c","language":"en",
  "language_probability":1,"duration":3,"segments":[%s]})";

std::string with_segments(const std::string& segments) {
  // snprintf cuts anything past 1023 characters without a sign of it here, so a longer segment
  // list needs a larger buffer or the parse would fail for the wrong reason.
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, kMinimal, segments.c_str());
  return buffer;
}

}  // namespace

TEST(TranscriptRead, AcceptsDefaultsAndSkipsUndeclaredKeys) {
  // The segment has no words and the frame has no dropped_segments, so both must come back as
  // empty lists. The unknown key holds an array, so skipping it means skipping a nested value and
  // not just one token.
  auto t = transcript::parse(
      with_segments(R"({"id":3,"start":3,"end":4.5,"text":"x","avg_logprob":0,"no_speech_prob":0,"extra":[1]})"));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_TRUE(t->dropped_segments.empty());
  ASSERT_EQ(t->segments.size(), 1u);
  EXPECT_TRUE(t->segments[0].words.empty());
  EXPECT_EQ(t->segments[0].id, 3);
  EXPECT_DOUBLE_EQ(t->segments[0].start, 3.0);

  // Writing the parsed value back shows what was really kept: the unknown key is gone, and the two
  // lists missing from the input now appear as empty ones.
  const std::string written = strict_json::write_pretty(transcript::to_json(*t));
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find("\"dropped_segments\": []"), std::string::npos);
  EXPECT_NE(written.find("\"words\": []"), std::string::npos);
  EXPECT_NE(written.find("\"start\": 3.0"), std::string::npos);  // an integer comes back as a float
}

TEST(TranscriptRead, RefusesMalformedRecordsWithPosition) {
  const std::string good_segment = R"({"id":1,"start":0,"end":1,"text":"a","avg_logprob":0,"no_speech_prob":0})";
  // Each entry breaks one rule. An id of 3.0 is refused although its value is whole, and
  // 18446744073709551615 is 2^64 - 1, past the signed 64-bit maximum of 9223372036854775807. The
  // entry ending in " x" is a complete document followed by stray text.
  struct Case {
    std::string text;
    std::string expect;
  } cases[] = {
      {with_segments(R"({"id":3.0,"start":0,"end":1,"text":"a","avg_logprob":0,"no_speech_prob":0})"), "i64"},
      {with_segments(R"({"id":1,"id":2,"start":0,"end":1,"text":"a","avg_logprob":0,"no_speech_prob":0})"),
       "duplicate field `id`"},
      {with_segments(R"({"id":1,"start":null,"end":1,"text":"a","avg_logprob":0,"no_speech_prob":0})"),
       "invalid type: null"},
      {with_segments(R"({"id":1,"start":0,"end":1,"text":"a","avg_logprob":0,"no_speech_prob":0,)"
                     R"("words":[{"start":0,"end":1,"word":5,"probability":1}]})"),
       "expected a string"},
      {R"({"engine":"e","model":"m","device":"d","compute_type":"c","language":"en",)"
       R"("language_probability":1,"duration":3})",
       "missing field `segments`"},
      {with_segments(good_segment) + " x", "line"},
      {with_segments(R"({"id":18446744073709551615,"start":0,"end":1,"text":"a","avg_logprob":0,)"
                     R"("no_speech_prob":0})"),
       "i64"},
  };
  for (const Case& c : cases) {
    auto t = transcript::parse(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_NE(t.error().find(c.expect), std::string::npos) << t.error();
    // The position is demanded for each kind of failure, including a missing field, where no
    // single token is at fault.
    EXPECT_NE(t.error().find("line"), std::string::npos) << t.error();
  }
}

TEST(TranscriptWrite, SavedFileReadsBackEqualInPrettyForm) {
  support::Scratch dir;
  const fs::path path = dir / "transcript_edited.json";
  Transcript t = sample();
  t.dropped_segments = {"ünïcode ✓ \"quoted\""};
  // The sum is 0.30000000000000004, not 0.3, so a writer that rounds to fewer digits would fail
  // the equality check at the end.
  t.segments[0].words[0].start = 0.1 + 0.2;  // needs the shortest round-trip form
  ASSERT_TRUE(transcript::save(path, t).ok());

  auto text = files::read_all(path);
  ASSERT_TRUE(text);
  // rfind with position 0 can match only at the very start, so this is a prefix test; it also
  // fixes the two-space indent and engine as the first key.
  EXPECT_EQ(text->rfind("{\n  \"engine\": \"whisper\",", 0), 0u);
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(text->back(), '}');
  EXPECT_LT(text->find("\"dropped_segments\""), text->find("\"segments\": ["));
  EXPECT_NE(text->find("ünïcode ✓"), std::string::npos);  // not escaped
  // A finished save must leave no temporary file beside the transcript.
  EXPECT_FALSE(fs::exists(files::with_extension(path, "json.tmp")));

  auto back = transcript::parse(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, t);
}

TEST(TranscriptWrite, NonFiniteTimeIsRefusedAndOldFileKept) {
  support::Scratch dir;
  const fs::path path = dir / "transcript_edited.json";
  ASSERT_TRUE(transcript::save(path, sample()).ok());
  const auto before = files::read_all(path);

  // JSON has no number form for NaN or infinity, so save must refuse them, and must do so before
  // the existing file is touched. Comparing the whole content would also catch a file that was
  // emptied or half written.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Transcript t = sample();
    t.segments[0].words[1].end = bad;
    auto saved = transcript::save(path, t);
    EXPECT_FALSE(saved.ok());
    EXPECT_EQ(files::read_all(path), before);
  }
}

TEST(TranscriptWrite, UnwritableFolderAnswersError) {
  support::Scratch dir;
  // The folder "missing" is not created beforehand, and save must answer with an error, neither
  // creating the folder nor throwing.
  auto saved = transcript::save(dir / "missing" / "transcript_edited.json", sample());
  EXPECT_FALSE(saved.ok());
}

// ---------------------------------------------------------------------------
// Word re-timing

namespace {

// Cutting the sample to one segment makes index 0 the only valid one, which the out-of-range check
// below relies on. The default segment times 0..10 are wider than the words used, so a result that
// follows the segment instead of its words shows up.
Transcript one_segment(std::vector<Word> words, double start = 0, double end = 10) {
  Transcript t = sample();
  t.segments.resize(1);
  t.segments[0].start = start;
  t.segments[0].end = end;
  t.segments[0].words = std::move(words);
  return t;
}

struct Timed {
  std::string word;
  double start, end;
};

}  // namespace

TEST(WordRetiming, WorkedExamples) {
  // A word weighs its character count plus one. Over 1..2, "a bb ccc" weighs 2 + 3 + 4 = 9, so the
  // cuts fall at 1 + 2/9 = 1.222 and 1 + 5/9 = 1.556. The span runs from the first old word's
  // start to the last one's end, or over the segment if it has no words. A span shorter than 0.05
  // s per word is stretched: four words from 5.0 end at 5.2, past the segment's 5.1.
  struct Case {
    const char* name;
    Transcript before;
    std::string text;
    std::vector<Timed> expect;
  } cases[] = {
      {"two words 1..2",
       one_segment({word("x", 1.0, 1.5), word("y", 1.5, 2.0)}),
       "a bb ccc",
       {{"a", 1.0, 1.222}, {"bb", 1.222, 1.556}, {"ccc", 1.556, 2.0}}},
      {"no words, short segment stretched",
       one_segment({}, 5.0, 5.1),
       "one two three four",
       {{"one", 5.0, 5.042}, {"two", 5.042, 5.084}, {"three", 5.084, 5.147}, {"four", 5.147, 5.2}}},
      {"zero-length span", one_segment({word("x", 3.0, 3.0)}), "hi yo", {{"hi", 3.0, 3.05}, {"yo", 3.05, 3.1}}},
      {"weights count characters, not bytes",
       one_segment({word("old", 0.0, 1.0)}),
       "\xC3\xA9\xC3\xA0\xC3\xBC x",
       {{"\xC3\xA9\xC3\xA0\xC3\xBC", 0.0, 0.667}, {"x", 0.667, 1.0}}},
  };
  for (const Case& c : cases) {
    Transcript after = transcript::set_segment_text(c.before, 0, c.text);
    const Segment& s = after.segments[0];
    // Stops here on a wrong count, as the loop below indexes both lists by the expected size.
    ASSERT_EQ(s.words.size(), c.expect.size()) << c.name;
    for (size_t i = 0; i < c.expect.size(); ++i) {
      EXPECT_EQ(s.words[i].word, c.expect[i].word) << c.name;
      EXPECT_DOUBLE_EQ(s.words[i].start, c.expect[i].start) << c.name << " word " << i;
      EXPECT_DOUBLE_EQ(s.words[i].end, c.expect[i].end) << c.name << " word " << i;
      EXPECT_EQ(s.words[i].probability, 1.0);
      // whole milliseconds
      EXPECT_DOUBLE_EQ(std::round(s.words[i].start * 1000) / 1000, s.words[i].start);
    }
    // the segment's own times never move
    EXPECT_EQ(s.start, c.before.segments[0].start) << c.name;
    // Holds even for the stretched example, whose last word ends after the segment does.
    EXPECT_EQ(s.end, c.before.segments[0].end) << c.name;
  }
}

// The cut lies at 4/6 of the span, rounded to 0.667. Counting bytes would give weights 7 and 2 and
// a cut at 0.778.
TEST(WordRetiming, RetimeWordsSpreadsByCharacterWeight) {
  // two words over 0..1: three accented letters (weight 4) and "x" (weight 2)
  auto words = transcript::retime_words({"\xC3\xA9\xC3\xA0\xC3\xBC", "x"}, 0.0, 1.0, 6.0);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_DOUBLE_EQ(words[0].end, 0.667);
  EXPECT_DOUBLE_EQ(words[1].start, 0.667);
  EXPECT_DOUBLE_EQ(words[1].end, 1.0);
}

TEST(WordRetiming, WhiteSpaceOnlyChangeLeavesSegmentAlone) {
  // The segment text set next differs from its words in case and in an added remark. Getting the
  // same transcript back therefore shows that the new text is compared with the words, and that
  // the old text is kept. The last two inputs separate the words by a no-break space and an
  // ideographic space.
  Transcript t = one_segment({word("hello", 1, 2), word("there", 2, 3)});
  t.segments[0].text = " Hello  there (as recognised) ";
  for (const char* text : {"hello there", "  hello\t there\n", "hello\xC2\xA0there", "hello\xE3\x80\x80there"}) {
    EXPECT_EQ(transcript::set_segment_text(t, 0, text), t) << text;
  }
}

// With an equal word count, words are matched by position: "B" takes over the times 2..3 of "b"
// but gets probability 1.0, while its neighbours stay equal in every field.
TEST(WordRetiming, SameCountReplacesOnlyChangedWords) {
  Transcript t = one_segment({word("a", 1, 2, 0.3), word("b", 2, 3, 0.4), word("c", 3, 4, 0.5)});
  Transcript after = transcript::set_segment_text(t, 0, "a B c");
  const auto& w = after.segments[0].words;
  EXPECT_EQ(after.segments[0].text, "a B c");
  EXPECT_EQ(w[0], t.segments[0].words[0]);
  EXPECT_EQ(w[2], t.segments[0].words[2]);
  EXPECT_EQ(w[1].word, "B");
  EXPECT_EQ(w[1].probability, 1.0);
  EXPECT_EQ(w[1].start, 2);
  EXPECT_EQ(w[1].end, 3);
  EXPECT_EQ(t.segments[0].words[1].word, "b");  // the input is not changed
}

TEST(WordRetiming, AddedWordRetimesAllAndBlankTextEmptiesSegment) {
  Transcript t = one_segment({word("a", 1, 2, 0.3), word("b", 2, 3, 0.4), word("c", 3, 4, 0.5)});
  // Going from three words to four gives up the old cuts, but the outer limits 1.0 and 4.0 of the
  // old words remain.
  Transcript added = transcript::set_segment_text(t, 0, "a b c d");
  ASSERT_EQ(added.segments[0].words.size(), 4u);
  EXPECT_EQ(added.segments[0].words.front().start, 1.0);
  EXPECT_EQ(added.segments[0].words.back().end, 4.0);
  EXPECT_EQ(added.segments[0].words.back().probability, 1.0);

  Transcript blank = transcript::set_segment_text(t, 0, " \n ");
  EXPECT_EQ(blank.segments[0].text, "");
  EXPECT_TRUE(blank.segments[0].words.empty());

  // An index past the last segment is not an error: the transcript comes back unchanged.
  EXPECT_EQ(transcript::set_segment_text(t, 1, "out of range"), t);
}

TEST(WordRetiming, NotANumberSpanUsesMinimumDuration) {
  Transcript t = one_segment({word("a", 1, std::numeric_limits<double>::quiet_NaN())});
  Transcript after = transcript::set_segment_text(t, 0, "x y");
  ASSERT_EQ(after.segments[0].words.size(), 2u);
  // A span that ends in NaN has no usable length, so two words get the minimum of 0.05 s each from
  // the start at 1, ending at 1.1.
  EXPECT_DOUBLE_EQ(after.segments[0].words[1].end, 1.1);
}

TEST(WordRetiming, WordsNotEditedKeepTheirUnsureMarks) {
  // One word edited into two (the count changes, so all are re-timed), one
  // word dropped, one added: the words the user did not touch keep their
  // probabilities, so their lines stay marked unsure.
  struct Case {
    const char* text;
    std::vector<double> expect;
  } cases[] = {
      {"so gonna be fine", {0.3, 1.0, 0.9, 0.4}},           // unchanged count: one word replaced
      {"so going to be fine", {0.3, 1.0, 1.0, 0.9, 0.4}},    // one word into two
      {"so be fine", {0.3, 0.9, 0.4}},                      // one word removed
      {"well so wanna be fine", {1.0, 0.3, 0.2, 0.9, 0.4}},  // one word added in front
      {"be be be", {0.9, 1.0, 1.0}},                        // an old word keeps its mark once
  };
  // The four probabilities differ, so the numbers in a result tell which old word each mark came
  // from. In "be be be" the single old "be" gives its 0.9 to the first match, and the other two
  // count as new.
  Transcript t = one_segment({word("so", 0, 1, 0.3), word("wanna", 1, 2, 0.2), word("be", 2, 3, 0.9),
                              word("fine", 3, 4, 0.4)});
  for (const Case& c : cases) {
    Transcript after = transcript::set_segment_text(t, 0, c.text);
    const auto& words = after.segments[0].words;
    ASSERT_EQ(words.size(), c.expect.size()) << c.text;
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i].probability, c.expect[i]) << c.text << " word " << i;
  }
}
