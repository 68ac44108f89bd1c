/*
 * Runs the caption writer end to end: a test builds a small transcript in memory, has it written
 * as an ASS script into a scratch folder, reads the script back and compares its lines as text.
 * Words and w build the transcript, write returns the summary together with the lines picked out
 * of the script, and times and text_of cut a dialogue line into fields. Colour and time formatting
 * are also called directly. Many expected strings rest on the default caption settings, so
 * changing a default shifts them.
 */
#include "engine/subtitle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <regex>
#include <sstream>

#include "platform/files.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using transcript::Segment;
using transcript::Transcript;
using transcript::Word;

namespace {

// One segment per call to `add`, words given as (text, start, end).
struct Words {
  Transcript t;
  // Returns *this so that calls chain on a temporary, as in Words{}.add(...).add(...).t. The
  // transcript has to be copied out, or used within the same full expression, because the
  // temporary dies at its end. A further call starts a new segment, which lets a test put a
  // segment boundary between two words.
  Words& add(std::vector<Word> words) {
    Segment s;
    s.words = std::move(words);
    t.segments.push_back(std::move(s));
    return *this;
  }
};

// The default probability of 1.0 keeps a word clear of the confidence filter unless a test lowers
// it. Word itself takes start and end before the text, unlike this helper.
Word w(const char* text, double start, double end, double probability = 1.0) {
  return Word{start, end, text, probability};
}

struct Written {
  subtitle::AssSummary summary;
  std::string text;
  std::vector<std::string> dialogues;
  std::string style;
};

// A failed write records a test failure and returns an empty Written. Checking dialogues.size()
// with ASSERT_EQ before indexing stops the test there instead of reading past the end.
Written write(const config::Config& cfg, const Transcript& t, std::optional<subtitle::Placement> placement = {},
              double offset = 0, std::vector<double> cuts = {}) {
  support::Scratch dir;
  const fs::path path = dir / "captions.ass";
  auto summary = subtitle::write_ass(cfg, t, placement, offset, cuts, path);
  EXPECT_TRUE(summary.ok()) << (summary.ok() ? "" : summary.error());
  Written out;
  if (!summary.ok()) return out;
  out.summary = *summary;
  out.text = files::read_all(path).value_or("");
  std::istringstream lines(out.text);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test. A
    // second Style line would replace the first in out.style, so a test that counts styles has to
    // go through out.text.
    if (line.rfind("Dialogue: ", 0) == 0) out.dialogues.push_back(line);
    if (line.rfind("Style: ", 0) == 0) out.style = line;
  }
  return out;
}

// The Start and End fields of a dialogue line.
std::pair<std::string, std::string> times(const std::string& dialogue) {
  // For "Dialogue: 0,0:00:00.00,0:00:00.25,Caption" the commas stand at 11, 22 and 33, so a is 12,
  // b is 22 and c is 33, and both substrings are ten characters long. The layer before the first
  // comma is skipped.
  const size_t a = dialogue.find(',') + 1;
  const size_t b = dialogue.find(',', a);
  const size_t c = dialogue.find(',', b + 1);
  return {dialogue.substr(a, b - a), dialogue.substr(b + 1, c - b - 1)};
}

// The nine characters skipped are the empty name, the three zero margins and the empty effect with
// their commas. The text is the last field of an event, so commas in the spoken words do no harm
// here.
std::string text_of(const std::string& dialogue) { return dialogue.substr(dialogue.find(",,0,0,0,,") + 9); }

}  // namespace

TEST(AssWriter, DefaultHeaderAndStyleLine) {
  config::Config cfg;
  Written out = write(cfg, Transcript{});
  // The last five fields are the alignment, the left, right and vertical margins and the encoding.
  // The placement {8, 150} further down replaces the first and fourth of them, turning
  // 2,60,60,420,1 into 8,60,60,150,1.
  EXPECT_EQ(out.style,
            "Style: Caption,Arial Black,84,&H00FFFFFF,&H0000D4FF,&H00000000,&H4D000000,-1,0,0,0,100,100,0,0,1,7,5,"
            "2,60,60,420,1");
  EXPECT_EQ(out.text.rfind("[Script Info]\nScriptType: v4.00+\nPlayResX: 1080\nPlayResY: 1920\n"
                           "ScaledBorderAndShadow: yes\nKerning: yes\nWrapStyle: 2\nYCbCr Matrix: TV.709\n\n"
                           "[V4+ Styles]\n",
                           0),
            0u);
  // Nothing follows the Format line: a transcript without words still gives a full header and an
  // ok result, not an error.
  EXPECT_TRUE(out.text.ends_with("\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
                                 "MarginV, Effect, Text\n"));
  EXPECT_EQ(out.summary.lines, 0u);
  EXPECT_EQ(out.summary.words, 0u);
  EXPECT_EQ(out.summary.font, "Arial Black");
  EXPECT_EQ(out.summary.script, "latin");

  Written placed = write(cfg, Transcript{}, subtitle::Placement{8, 150});
  EXPECT_TRUE(placed.style.ends_with(",8,60,60,150,1"));
}

// ASS colours run alpha, blue, green, red, so the bytes of the setting come out reversed: a1B2c3
// gives C3B2A1 behind a 00 alpha. Leading # signs and a trailing space are dropped first; whatever
// is then not six hex digits becomes white.
TEST(AssWriter, ColourSettings) {
  // The accented cases are six bytes long, so a check of the length alone would let them through.
  // Their literals are split because a hex escape takes in the hex digits that follow it, here the
  // a or b.
  struct Case {
    const char* setting;
    const char* expect;
  } cases[] = {
      {"#ffd400", "&H0000D4FF"}, {"ffd400 ", "&H0000D4FF"}, {"##FFD400", "&H0000D4FF"},
      {"FFD40", "&H00FFFFFF"},   {"", "&H00FFFFFF"},        {"a1B2c3", "&H00C3B2A1"},
      // Six characters that are not hex digits would go into the style line
      // as they are and could shift its fields.
      {"zzyyxx", "&H00FFFFFF"},  {"00,,00", "&H00FFFFFF"},  {"\xC3\xA9" "abcd", "&H00FFFFFF"},
      {"a\xC3\xA9" "bcd", "&H00FFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(subtitle::ass_colour(c.setting), c.expect) << c.setting;
}

// Alpha in ASS is transparency, so opacity is inverted onto 0 to 255 and rounded: 70 percent
// leaves 0.30 * 255 = 76.5, which becomes 77 or 4D, and 50 percent gives 127.5, which becomes 80.
// Values over 100 are held at fully opaque.
TEST(AssWriter, BackColourAlphaFromShadowOpacity) {
  struct Case {
    uint32_t opacity;
    const char* back;
  } cases[] = {{70, "&H4D000000"}, {0, "&HFF000000"}, {100, "&H00000000"}, {150, "&H00000000"}, {50, "&H80000000"}};
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.captions.shadow_opacity = c.opacity;
    Written out = write(cfg, Transcript{});
    EXPECT_NE(out.style.find("," + std::string(c.back) + ","), std::string::npos) << c.opacity << out.style;
  }
}

// Rounding the seconds field on its own would print 59.996 as 0:00:60.00. Rounded as a total it is
// 6000 centiseconds, which carries into 0:01:00.00. Hours are not padded and may grow to two
// digits.
TEST(AssWriter, TimesRoundOnTotalCentiseconds) {
  struct Case {
    double t;
    const char* text;
  } cases[] = {{3725.456, "1:02:05.46"}, {59.996, "0:01:00.00"}, {0, "0:00:00.00"},
               {3599.999, "1:00:00.00"}, {0.005, "0:00:00.01"}, {36000, "10:00:00.00"}};
  for (const Case& c : cases) EXPECT_EQ(subtitle::ass_time(c.t), c.text) << c.t;
}

TEST(AssWriter, FiveWordExample) {
  config::Config cfg;
  Transcript t = Words{}
                     .add({w("Your", 0, 0.25), w("words", 0.25, 0.5), w("look", 0.5, 0.75)})
                     .add({w("like", 0.75, 1.0), w("this", 1.0, 1.25)})
                     .t;
  // "like" joins the first line although it opens the second segment, and "this" starts the second
  // line. That gives two lines but five events, one for each spoken word.
  Written out = write(cfg, t);
  EXPECT_EQ(out.summary.lines, 2u);
  EXPECT_EQ(out.summary.words, 5u);
  ASSERT_EQ(out.dialogues.size(), 5u);
  const std::pair<std::string, std::string> expect[] = {{"0:00:00.00", "0:00:00.25"},
                                                        {"0:00:00.25", "0:00:00.50"},
                                                        {"0:00:00.50", "0:00:00.75"},
                                                        {"0:00:00.75", "0:00:01.00"},
                                                        {"0:00:01.00", "0:00:01.25"}};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(times(out.dialogues[i]), expect[i]) << i;
  // An event repeats its whole line with one word in the highlight colour at 112 percent. The
  // other words reset colour and scale explicitly, because an override tag stays in force until
  // another one changes it.
  EXPECT_EQ(out.dialogues[0],
            "Dialogue: 0,0:00:00.00,0:00:00.25,Caption,,0,0,0,,{\\c&H0000D4FF\\fscx112\\fscy112}YOUR "
            "{\\c&H00FFFFFF\\fscx100\\fscy100}WORDS {\\c&H00FFFFFF\\fscx100\\fscy100}LOOK "
            "{\\c&H00FFFFFF\\fscx100\\fscy100}LIKE");
  EXPECT_EQ(text_of(out.dialogues[4]), "{\\c&H0000D4FF\\fscx112\\fscy112}THIS");
}

TEST(AssWriter, LineBreakRules) {
  config::Config cfg;
  // Small enough that every line fits the frame: only the grouping rules
  // break lines here.
  cfg.captions.font_size = 40;
  // A case changes one thing at a time. Words touch end to end where the pause is not under test,
  // and the pause cases span only about 1.5 s, so the duration limit stays out of them. The cut at
  // 0.505 falls 5 ms after the second word starts and still splits the line, while a cut at the
  // start of the line has nothing to separate.
  struct Case {
    const char* name;
    Transcript t;
    std::vector<double> cuts;
    uint64_t lines;
  } cases[] = {
      {"two ten-character words share a line",
       Words{}.add({w("abcdefghij", 0, 0.2), w("klmnopqrst", 0.2, 0.4)}).t, {}, 1},
      {"a third word passes max_chars",
       Words{}.add({w("abcdefghij", 0, 0.2), w("klmnopqrst", 0.2, 0.4), w("u", 0.4, 0.5)}).t, {}, 2},
      {"pause of exactly 0.8 s keeps the line", Words{}.add({w("a", 0.5, 1.0), w("b", 1.8, 2.0)}).t, {}, 1},
      {"pause of 0.81 s breaks it", Words{}.add({w("a", 0.5, 1.0), w("b", 1.81, 2.0)}).t, {}, 2},
      {"longer than max_dur_ms", Words{}.add({w("a", 0, 1.0), w("b", 1.0, 2.3)}).t, {}, 2},
      {"cut point between words", Words{}.add({w("a", 0, 0.5), w("b", 0.5, 1.0)}).t, {0.505}, 2},
      {"cut point before the line", Words{}.add({w("a", 0, 0.5), w("b", 0.5, 1.0)}).t, {0.0}, 1},
      {"lines run across segments", Words{}.add({w("a", 0, 0.5)}).add({w("b", 0.5, 1.0)}).t, {}, 1},
  };
  for (const Case& c : cases) {
    Written out = write(cfg, c.t, {}, 0, c.cuts);
    EXPECT_EQ(out.summary.lines, c.lines) << c.name;
  }
}

TEST(AssWriter, SelectionAndOffset) {
  config::Config cfg;
  cfg.captions.min_word_confidence = 0.5f;
  // The blank word, the one at 0.4 and the one whose probability is NaN are dropped. A probability
  // equal to the minimum of 0.5 is kept.
  Transcript t = Words{}
                     .add({w("early", 0, 1.0), w("straddle", 1.5, 2.5), w("  ", 2.5, 2.6),
                           w("unsure", 2.6, 2.7, 0.4), w("exact", 2.7, 2.9, 0.5),
                           w("nan", 2.9, 3.0, std::numeric_limits<double>::quiet_NaN())})
                     .t;
  Written out = write(cfg, t, {}, 2.0);
  // The count of words includes "early", which passes the filters but gets no event because it
  // ends before the offset.
  EXPECT_EQ(out.summary.words, 3u);
  EXPECT_EQ(out.summary.dropped, 3u);
  ASSERT_EQ(out.dialogues.size(), 2u);  // "early" lies wholly before the offset
  // "straddle" starts at 1.5 - 2.0 = -0.5 and is held at zero. Its event lasts until "exact"
  // starts at 0.70, not until its own end at 0.50, so the caption does not blink between words;
  // the last event ends with its word.
  EXPECT_EQ(times(out.dialogues[0]), (std::pair<std::string, std::string>{"0:00:00.00", "0:00:00.70"}));
  EXPECT_EQ(times(out.dialogues[1]), (std::pair<std::string, std::string>{"0:00:00.70", "0:00:00.90"}));
}

TEST(AssWriter, EscapesOverrideCharactersAndUpperCasesFully) {
  config::Config cfg;
  Transcript t = Words{}.add({w("{\\an8}hi", 0, 0.5), w("stra\xC3\x9F" "e", 0.5, 1.0)}).t;
  Written out = write(cfg, t);
  ASSERT_EQ(out.dialogues.size(), 2u);
  // Braces and backslashes would open an override block, so they are swapped for parentheses and
  // the look-alike U+2216. The text stays visible and {\an8} cannot move the caption.
  EXPECT_NE(out.dialogues[0].find("}(\xE2\x88\x96" "AN8)HI "), std::string::npos) << out.dialogues[0];
  EXPECT_NE(out.dialogues[0].find("}STRASSE"), std::string::npos) << out.dialogues[0];

  cfg.captions.uppercase = false;
  Written lower = write(cfg, t);
  EXPECT_NE(lower.dialogues[0].find("}(\xE2\x88\x96" "an8)hi "), std::string::npos);
}

TEST(AssWriter, DevanagariWordSwitchesFontAndStopsUpperCasing) {
  config::Config cfg;
  // The Devanagari word sits in the second segment, yet the font and the letter case change for
  // the whole script, including "hello" in the first event.
  Transcript t = Words{}.add({w("hello", 0, 0.5)}).add({w("\xE0\xA4\xA8\xE0\xA4\xAE", 0.5, 1.0)}).t;
  Written out = write(cfg, t);
  EXPECT_EQ(out.summary.script, "devanagari");
  EXPECT_EQ(out.summary.font, "Nirmala UI");
  EXPECT_TRUE(out.summary.uppercase_skipped);
  EXPECT_TRUE(out.style.rfind("Style: Caption,Nirmala UI,", 0) == 0);
  EXPECT_NE(out.dialogues[0].find("}hello"), std::string::npos);

  // With upper-casing switched off there is nothing to skip, so the flag stays false for the same
  // words.
  cfg.captions.uppercase = false;
  EXPECT_FALSE(write(cfg, t).summary.uppercase_skipped);
}

TEST(AssWriter, UnwritablePathIsAnError) {
  config::Config cfg;
  support::Scratch dir;
  auto summary = subtitle::write_ass(cfg, Transcript{}, {}, 0, {}, dir / "missing" / "x.ass");
  EXPECT_FALSE(summary.ok());
}

TEST(AssWriter, ControlCharactersInsideWordsBecomeSpaces) {
  config::Config cfg;
  Transcript t = Words{}.add({w("a\rb", 0, 0.5), w("c\td\x01" "e\x7F" "f\xC2\x85" "g", 0.5, 1.0)}).t;
  Written out = write(cfg, t);
  ASSERT_EQ(out.dialogues.size(), 2u);
  // A control character turns into one space, and U+0085, two bytes in UTF-8, also gives just one.
  EXPECT_EQ(text_of(out.dialogues[0]),
            "{\\c&H0000D4FF\\fscx112\\fscy112}A B {\\c&H00FFFFFF\\fscx100\\fscy100}C D E F G");
  for (char c : out.text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up must pass as parts of UTF-8 characters. That lets U+0085 through as well,
    // hence the separate search for it below.
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << static_cast<int>(byte);
  }
  EXPECT_EQ(out.text.find("\xC2\x85"), std::string::npos);
}

// A right-to-left override in one word (U+202E) turned the rest of the
// drawn line around ("ONE RUOF EERHT OWT"): the explicit embeddings,
// overrides and isolates that would reach past their word are left out of
// the script, so every line is drawn in the order its words are spoken.
TEST(AssWriter, BidiControlsInWordsAreLeftOut) {
  config::Config cfg;
  // These are U+202A to U+202E and U+2066 to U+2069 in UTF-8. The loop puts a control both before
  // and inside the word, then expects the script to equal the plain one byte for byte.
  const std::string controls[] = {"\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",
                                  "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9"};
  const std::string plain =
      write(cfg, Words{}.add({w("one", 0, 0.5), w("two", 0.5, 1.0), w("three", 1.0, 1.5)}).t).text;
  for (const std::string& control : controls) {
    const std::string word = control + "tw" + control + "o";
    Transcript t = Words{}.add({w("one", 0, 0.5), w(word.c_str(), 0.5, 1.0), w("three", 1.0, 1.5)}).t;
    EXPECT_EQ(write(cfg, t).text, plain);
  }
  // Right-to-left letters themselves are kept.
  Transcript hebrew = Words{}.add({w("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", 0, 0.5)}).t;
  EXPECT_NE(write(cfg, hebrew).text.find("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"), std::string::npos);
}

// Large captions with long words: lines too wide for the frame are split
// into shorter ones (each word still highlighted once, at its own time) and
// a word too wide alone is drawn smaller; the ffmpeg-drawn result is checked
// in caption_fit_test.
TEST(AssWriter, LinesTooWideForTheFrameAreSplitKeepingWordTimes) {
  config::Config cfg;
  cfg.captions.font_size = 136;
  cfg.captions.max_words = 6;
  // The six words need 41 characters with spaces, so this limit alone would give two lines, 27 and
  // 13 characters long. More than two lines therefore shows that the width check split them
  // further.
  cfg.captions.max_chars = 30;
  const char* spoken[] = {"believe", "that", "worked", "for", "the", "subscriptions"};
  std::vector<Word> words;
  for (size_t i = 0; i < 6; ++i) words.push_back(w(spoken[i], 0.5 * i, 0.5 * i + 0.4));
  Written out = write(cfg, Words{}.add(words).t);
  EXPECT_GT(out.summary.lines, 2u);
  ASSERT_EQ(out.dialogues.size(), 6u);
  bool shrunk = false;
  for (size_t i = 0; i < 6; ++i) {
    const std::string text = text_of(out.dialogues[i]);
    const std::string popped = subtitle::upper(spoken[i]);
    // The back-reference demands the same scale in both directions, so a shrunken word keeps its
    // proportions. The captured number is 112 for a word at normal size; any other value counts as
    // shrunk.
    const std::regex spoken_word("\\{\\\\c&H0000D4FF\\\\fscx(\\d+)\\\\fscy\\1\\}" + popped + "( |$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, spoken_word)) << text;
    if (m[1] != "112") shrunk = true;
    EXPECT_EQ(times(out.dialogues[i]).first, subtitle::ass_time(0.5 * i)) << i;
  }
  EXPECT_TRUE(shrunk) << out.text;
  // The header and the style line do not change.
  EXPECT_TRUE(out.style.rfind("Style: Caption,Arial Black,136,", 0) == 0);
}

// Style values that would reshape the script (a comma shifting the style's
// fields, a line break adding script lines) never reach it: the script keeps
// one style of 23 fields and one event per word, whatever the values hold.
TEST(AssWriter, HostileStyleValuesNeverReshapeTheScript) {
  // Both odd colours are exactly six characters long, so they get past a length check and have to
  // be refused for not being hex digits.
  struct Case {
    const char* font;
    const char* colour;
  } cases[] = {
      {"Impact,300", "FFFFFF"},
      {"Impact\nDialogue: 0,0:00:00.00,0:00:09.00,Caption,,0,0,0,,INJECTED", "FFFFFF"},
      {"Impact\r\n[Events]", "FFFFFF"},
      {"@Impact", "FFFFFF"},
      {"Arial Black", "00,,00"},
      {"Arial Black", "\n,,,,,"},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.captions.font = c.font;
    cfg.captions.primary_color = c.colour;
    cfg.captions.shadow_color = c.colour;
    Words words;
    words.add({w("one", 0, 0.5), w("two", 0.5, 1.0)});
    Written out = write(cfg, words.t);
    EXPECT_EQ(out.dialogues.size(), 2u) << c.font;
    size_t styles = 0, fields = 0;
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Style:", 0) != 0) continue;
      ++styles;
      // Fields are commas plus one, so a single stray comma from a font or colour would make 24.
      fields = static_cast<size_t>(std::count(line.begin(), line.end(), ',')) + 1;
    }
    EXPECT_EQ(styles, 1u) << c.font;
    EXPECT_EQ(fields, 23u) << out.style;
    EXPECT_EQ(out.text.find("INJECTED"), std::string::npos);
    // Only the rows with a plain colour carry a bad font, which must fall back to Arial Black. In
    // the other rows that font was asked for, so the check would prove nothing.
    if (std::string(c.colour) == "FFFFFF") {
      EXPECT_EQ(out.summary.font, "Arial Black") << c.font;
      EXPECT_TRUE(out.style.starts_with("Style: Caption,Arial Black,84,")) << out.style;
    }
  }
}
