/*
 * GoogleTest cases that pin the path from user settings to a run's configuration. Settings are
 * laid over a loaded Config, the result is merged as text into whatever config/local.toml already
 * holds, and that text must load back to an equal Config. The writer returns text and touches no
 * file, so the tests save it themselves before reloading. The later cases feed broken, over-nested
 * or oversized local files and expect them to end up beside the original as local.toml.bad.
 * File-based cases work in a Root of their own, since leftovers from an earlier case would change
 * the result.
 */
#include "app/batch.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/clips.hpp"
#include "app/framing.hpp"
#include "app/history.hpp"
#include "app/main.hpp"
#include "platform/files.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using state::Settings;

namespace {

// Scratch directory that already holds a config folder, so a test can write local.toml straight
// away. The loops below build a new Root per iteration because they check for the presence or
// absence of local.toml and local.toml.bad.
class Root {
 public:
  Root() { fs::create_directories(scratch_ / "config"); }
  const fs::path& path() const { return scratch_.path(); }
  fs::path local() const { return scratch_ / "config/local.toml"; }

 private:
  support::Scratch scratch_;
};

// Takes the configuration by value and changes that copy, so a caller can still compare the result
// with what it passed in. Without a second argument the settings land on a default Config.
config::Config applied(const Settings& settings, config::Config loaded = {}) {
  batch::apply_settings(loaded, settings);
  return loaded;
}

// The three boxes differ from one another so that a box copied into the wrong field fails its
// comparison. The two references differ as well: kFrameRef fills all four members, while kSoloRef
// leaves the first two empty, so lost or invented optionals show up too.
const config::Box kCam{0.7, 0.0, 0.3, 0.3};
const config::Box kGame{0.0, 0.1, 0.7, 0.9};
const config::Box kSolo{0.1, 0.1, 0.8, 0.8};
const config::LayoutRef kFrameRef{std::array<double, 2>{0.5, 0.4}, 0.3, 0.6, false};
const config::LayoutRef kSoloRef{std::nullopt, std::nullopt, 0.8, true};

}  // namespace

// Table test for single settings and the values they become. A row starts from default Settings,
// changes what it is about and checks the resulting fields, so a row that changes nothing pins a
// default.
TEST(ApplySettings, ValuesTable) {
  // One row: set edits fresh default Settings, check inspects the Config made from them, and name
  // labels failures through SCOPED_TRACE.
  struct Case {
    const char* name;
    std::function<void(Settings&)> set;
    std::function<void(const config::Config&)> check;
  };
  // The split rows show two different rules. Positive values are clamped to 0.2 and 0.65, so 0.1
  // becomes 0.2 and 0.9 becomes 0.65. A negative value is not clamped: -0.3 gives 0.4, the same
  // result as untouched settings, rather than the lower bound 0.2.
  const Case cases[] = {
      {"split 0.1 → 0.2", [](Settings& s) { s.scenes.facecam.split_fraction = 0.1; },
       [](const config::Config& c) { EXPECT_EQ(c.layout.split_cam_fraction, 0.2); }},
      {"split 0.9 → 0.65", [](Settings& s) { s.scenes.facecam.split_fraction = 0.9; },
       [](const config::Config& c) { EXPECT_EQ(c.layout.split_cam_fraction, 0.65); }},
      {"split 0.5 stays", [](Settings& s) { s.scenes.facecam.split_fraction = 0.5; },
       [](const config::Config& c) { EXPECT_EQ(c.layout.split_cam_fraction, 0.5); }},
      {"split -0.3 → 0.4", [](Settings& s) { s.scenes.facecam.split_fraction = -0.3; },
       [](const config::Config& c) { EXPECT_EQ(c.layout.split_cam_fraction, 0.4); }},
      {"size 20 → 48 and 30 characters", [](Settings& s) { s.captions.size = 20; },
       [](const config::Config& c) {
         // The size is raised to the minimum of 48. The character limit shrinks as the size grows:
         // for the default font it is 30 at 48, 22 at 96 and 13 at 160.
         EXPECT_EQ(c.captions.font_size, 48u);
         EXPECT_EQ(c.captions.max_chars, 30u);
       }},
      {"size 1000 → 160 and 13", [](Settings& s) { s.captions.size = 1000; },
       [](const config::Config& c) {
         // The limit of 13 goes with the clamped size 160, not with the 1000 that was asked for.
         EXPECT_EQ(c.captions.font_size, 160u);
         EXPECT_EQ(c.captions.max_chars, 13u);
       }},
      {"size 96 Arial Black → 22", [](Settings&) {},
       [](const config::Config& c) { EXPECT_EQ(c.captions.max_chars, 22u); }},
      {"Bahnschrift family 128 → 20",
       [](Settings& s) {
         // A weight suffix is cut from the family name, and the family has its own character
         // width: 20 characters are allowed at size 128.
         s.captions.font = "Bahnschrift SemiBold";
         s.captions.size = 128;
       },
       [](const config::Config& c) {
         EXPECT_EQ(c.captions.font, "Bahnschrift");
         EXPECT_EQ(c.captions.max_chars, 20u);
       }},
      {"ten letters of Bahnschrift stay", [](Settings& s) { s.captions.font = "Bahnschrif"; },
       [](const config::Config& c) {
         // The name is one letter short of the family, so it must be kept as typed and get the
         // same 22 characters as Arial Black at the default size 96.
         EXPECT_EQ(c.captions.font, "Bahnschrif");
         EXPECT_EQ(c.captions.max_chars, 22u);
       }},
      {"Impact 48 → 30", [](Settings& s) {
         s.captions.font = "Impact";
         s.captions.size = 48;
       },
       [](const config::Config& c) { EXPECT_EQ(c.captions.max_chars, 30u); }},
      {"colours", [](Settings& s) {
         // One usable colour and two unusable ones. Three-digit shorthand is not expanded and
         // colour names are not looked up, so "fd0" and "red" give the default highlight and
         // outline.
         s.captions.color = " ##ff00aa ";
         s.captions.highlight = "fd0";
         s.captions.outline = "red";
       },
       [](const config::Config& c) {
         EXPECT_EQ(c.captions.primary_color, "FF00AA");
         EXPECT_EQ(c.captions.accent_color, "FFD400");
         EXPECT_EQ(c.captions.outline_color, "000000");
       }},
      {"words 12 → 6", [](Settings& s) { s.captions.words = 12; },
       [](const config::Config& c) { EXPECT_EQ(c.captions.max_words, 6u); }},
      {"words 0 → 1", [](Settings& s) { s.captions.words = 0; },
       [](const config::Config& c) { EXPECT_EQ(c.captions.max_words, 1u); }},
      {"position top copied, Top and center left", [](Settings& s) { s.captions.position = "top"; },
       [](const config::Config& c) { EXPECT_EQ(c.style.caption_position, "top"); }},
      {"position Top leaves the loaded value", [](Settings& s) { s.captions.position = "Top"; },
       [](const config::Config& c) { EXPECT_EQ(c.style.caption_position, "loaded"); }},
      {"body mode", [](Settings& s) { s.body_mode = "Context"; },
       [](const config::Config& c) { EXPECT_EQ(c.edit.body_mode, "whole"); }},
      {"looks", [](Settings& s) {
         // The chat look is copied to face_fill, while the facecam look is translated into a panel
         // mode: "split_wide" becomes "stretch".
         s.scenes.chat.look = "full_bleed";
         s.scenes.facecam.look = "split_wide";
       },
       [](const config::Config& c) {
         EXPECT_EQ(c.style.face_fill, "full_bleed");
         EXPECT_EQ(c.layout.cam_panel, "stretch");
         EXPECT_EQ(c.style.cam_game_split, "auto");
       }},
      {"gameplay look, Split_dark panel", [](Settings& s) {
         // "Band" with a capital is not copied and yields "auto". The "gameplay" look acts on
         // cam_game_split and leaves the panel at "fill_game".
         s.scenes.chat.look = "Band";
         s.scenes.facecam.look = "gameplay";
       },
       [](const config::Config& c) {
         EXPECT_EQ(c.style.face_fill, "auto");
         EXPECT_EQ(c.layout.cam_panel, "fill_game");
         EXPECT_EQ(c.style.cam_game_split, "game_only");
       }},
      {"camera scene boxes", [](Settings& s) {
         // With a camera in the scene, each box and reference goes to the layout field of its own
         // role, and game_only stays "auto".
         s.scenes.facecam.look = "split_dark";
         s.scenes.facecam.cam_box = kCam;
         s.scenes.facecam.game_box = kGame;
         s.scenes.facecam.frame_ref = kFrameRef;
         s.scenes.game.solo_box = kSolo;
         s.scenes.game.solo_ref = kSoloRef;
       },
       [](const config::Config& c) {
         EXPECT_EQ(c.layout.cam_panel, "fill_dark");
         EXPECT_EQ(c.layout.cam_box, kCam);
         EXPECT_EQ(c.layout.game_box, kGame);
         EXPECT_EQ(c.layout.frame_ref, kFrameRef);
         EXPECT_EQ(c.layout.solo_box, kSolo);
         EXPECT_EQ(c.layout.solo_ref, kSoloRef);
         EXPECT_EQ(c.style.game_only, "auto");
       }},
      {"no camera moves the solo box into the game box", [](Settings& s) {
         // Every camera-related setting is filled in on purpose, to prove that no_cam overrides
         // them rather than merely finding them empty.
         s.scenes.no_cam = true;
         s.scenes.chat.look = "band";
         s.scenes.facecam.split_fraction = 0.6;
         s.scenes.facecam.cam_box = kCam;
         s.scenes.facecam.game_box = kGame;
         s.scenes.facecam.frame_ref = kFrameRef;
         s.scenes.game.solo_box = kSolo;
         s.scenes.game.solo_ref = kSoloRef;
       },
       [](const config::Config& c) {
         // The solo box and reference take over the game_box and frame_ref slots, and their own
         // slots are emptied. The split of 0.6 is ignored in favour of 0.4, the chat look is
         // ignored too, and game_only turns to "always".
         EXPECT_FALSE(c.layout.cam_box);
         EXPECT_EQ(c.layout.game_box, kSolo);
         EXPECT_EQ(c.layout.frame_ref, kSoloRef);
         EXPECT_FALSE(c.layout.solo_box);
         EXPECT_FALSE(c.layout.solo_ref);
         EXPECT_EQ(c.layout.split_cam_fraction, 0.4);
         EXPECT_EQ(c.layout.cam_panel, "fill_game");
         EXPECT_EQ(c.style.face_fill, "auto");
         EXPECT_EQ(c.style.cam_game_split, "auto");
         EXPECT_EQ(c.style.game_only, "always");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    c.set(settings);
    config::Config loaded;
    // These starting values make leftovers visible. "loaded" must survive a position that is not
    // recognised, such as "Top", and the box and reference must be gone after the no-camera row.
    // The llm port belongs to a section that settings do not touch, which the last check of the
    // loop confirms.
    loaded.style.caption_position = "loaded";
    loaded.layout.cam_box = config::Box{0, 0, 1, 1};
    loaded.layout.solo_ref = config::LayoutRef{};
    loaded.llm.port = 9000;
    const config::Config result = applied(settings, loaded);
    c.check(result);
    EXPECT_EQ(result.llm, loaded.llm) << "untouched sections stay";
  }
}

// An absent box in the settings means "clear it", not "keep the loaded one". Otherwise a box that
// the user removed would return from the loaded configuration.
TEST(ApplySettings, NoBoxesAnywhereClearsLoadedOnes) {
  config::Config loaded;
  loaded.layout.cam_box = kCam;
  loaded.layout.game_box = kGame;
  loaded.layout.frame_ref = kFrameRef;
  loaded.layout.solo_box = kSolo;
  loaded.layout.solo_ref = kSoloRef;
  const auto c = applied(Settings{}, loaded);
  EXPECT_FALSE(c.layout.cam_box || c.layout.game_box || c.layout.frame_ref || c.layout.solo_box ||
               c.layout.solo_ref);
}

// "FALL" is not a hex colour, so seeing it in the result proves that the fallback was returned as
// given.
TEST(HexColor, Table) {
  // Outer whitespace goes first, including the UTF-8 em space in the third row, then the leading
  // hashes, and exactly six hex digits must remain. For example " ##ff00aa " becomes "##ff00aa",
  // then "ff00aa", then upper case. "# ffffff" fails because the space behind the hash is no
  // longer at the edge when trimming happens.
  const std::pair<const char*, const char*> cases[] = {
      {" ##ff00aa ", "FF00AA"}, {"#a1B2c3", "A1B2C3"}, {"\xE2\x80\x83#abcdef\n", "ABCDEF"}, {"FFD400", "FFD400"},
      {"fff", "FALL"},          {"red", "FALL"},        {"abcdeg", "FALL"},                 {"", "FALL"},
      {"# ffffff", "FALL"},     {"abcdef0", "FALL"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(batch::hex_color(text, "FALL"), expected) << text;
}

// ---------------------------------------------------------------------------
// Run configuration

TEST(RunConfig, WithoutAFileHoldsExactlyTheFourTables) {
  Root root;
  auto file = batch::write_run_config(root.path(), applied(Settings{}));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->path, root.local());
  EXPECT_FALSE(file->replaces_unreadable);
  // The whole text is compared, so a new key, another order or another quoting style breaks this
  // test. Keys are sorted, absent boxes leave no key, and 0.4 is printed with 17 significant
  // digits so that it reads back as the same double.
  EXPECT_EQ(file->text,
            "[captions]\n"
            "accent_color = 'FFD400'\n"
            "font = 'Arial Black'\n"
            "font_size = 96\n"
            "max_chars = 22\n"
            "max_words = 4\n"
            "outline_color = '000000'\n"
            "primary_color = 'FFFFFF'\n"
            "uppercase = true\n"
            "\n"
            "[edit]\n"
            "body_mode = 'whole'\n"
            "\n"
            "[layout]\n"
            "cam_panel = 'fill_game'\n"
            "split_cam_fraction = 0.40000000000000002\n"
            "\n"
            "[style]\n"
            "cam_game_split = 'auto'\n"
            "caption_position = 'auto'\n"
            "face_fill = 'auto'\n"
            "game_only = 'auto'\n");
  EXPECT_FALSE(fs::exists(root.local())) << "the writer writes nothing";
}

// Merges a run into a user's file and takes the text through a full round trip: load, apply,
// write, save, reload, compare.
TEST(RunConfig, KeepsOtherKeysDropsAbsentBoxesAndLoadsBack) {
  Root root;
  // The file mixes keys of four kinds: a section that settings leave alone, keys they overwrite
  // such as font_size, keys in shared tables that must survive such as shadow, and a table of the
  // user's own. The \n in hotwords is a TOML escape, as the raw string keeps the backslash.
  ASSERT_EQ(files::write_all(root.local(), R"(# my overrides
[llm]
port = 9000

[asr]
hotwords = "gg\nwp"

[layout]
background = "black"
subject_width_factor = 3.0
cam_box = [0, 0, 1, 1]
solo_ref = { face_scale = 0.1 }

[captions]
font_size = 70
shadow = 2

[mine]
anything = [1, 2]
)"),
            "");
  Settings settings;
  // The sum is the double 0.30000000000000004, not 0.3, and it lies inside the clamp range.
  // Printing it with fewer than 17 digits would lose the difference on reload.
  settings.scenes.facecam.split_fraction = 0.1 + 0.2;
  settings.scenes.facecam.game_box = kGame;
  settings.scenes.facecam.frame_ref = config::LayoutRef{std::nullopt, 0.3, std::nullopt, std::nullopt};
  settings.scenes.game.solo_box = kSolo;
  // The reference is present but has no members. It has to be written as an empty table, because
  // leaving it out would read back as no reference at all and break the equality below.
  settings.scenes.game.solo_ref = config::LayoutRef{};
  settings.captions.color = "#00ff00";
  // A font name may hold quotes, a backslash and accents; a line feed it may
  // not (the caption script cannot carry it), so the line feed comes from
  // the user's own hotwords.
  settings.captions.font = "O'Brien \"Sans\" \\ \u00e9";

  auto loaded = config::Config::load(root.path());
  ASSERT_TRUE(loaded) << loaded.cause();
  const config::Config run = applied(settings, loaded.value());
  auto first = batch::write_run_config(root.path(), run);
  ASSERT_TRUE(first) << first.error();
  auto second = batch::write_run_config(root.path(), run);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->text, second->text) << "the same inputs give the same text";

  const std::string& text = first->text;
  // The user's values are carried over through a parsed table, and comments do not survive that.
  EXPECT_EQ(text.find("# my overrides"), std::string::npos);
  EXPECT_NE(text.find("[llm]\nport = 9000\n"), std::string::npos) << text;
  // The hotwords hold a line feed, so every text is a basic string.
  EXPECT_NE(text.find("background = \"black\""), std::string::npos) << text;
  // The decimal point must stay, or the value would turn into an integer in the user's file.
  EXPECT_NE(text.find("subject_width_factor = 3.0"), std::string::npos) << text;
  EXPECT_EQ(text.find("cam_box"), std::string::npos) << "an absent box is removed";
  EXPECT_NE(text.find("[layout.frame_ref]\nface_scale = 0.29999999999999999\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[layout.solo_ref]\n"), std::string::npos) << "an empty reference stays present";
  EXPECT_NE(text.find("[mine]"), std::string::npos);

  ASSERT_EQ(files::write_all(root.local(), text), "");
  auto reloaded = config::Config::load(root.path());
  ASSERT_TRUE(reloaded) << reloaded.cause();
  // Comparing whole configurations also catches fields that are not searched for in the text
  // above.
  EXPECT_EQ(reloaded.value(), run);
  EXPECT_EQ(reloaded->layout.split_cam_fraction, 0.1 + 0.2) << "floats read back exactly";
  EXPECT_EQ(reloaded->captions.primary_color, "00FF00");
  EXPECT_EQ(reloaded->captions.shadow, 2u);
  EXPECT_EQ(reloaded->llm.port, 9000);
}

// `text` as a TOML basic string, written by hand: quotes, backslashes and
// control characters escaped.
static std::string toml_basic_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      out += escaped;
    } else {
      // Bytes from 0x80 up pass through unchanged, which keeps multi-byte UTF-8 sequences whole.
      out += c;
    }
  }
  return out + "\"";
}

// Checks that texts which are awkward to quote survive load, write and reload, both as values and
// inside a key name.
TEST(RunConfig, TextsWithLineBreaksAndControlCharactersReadBackEqual) {
  // Each text goes into the user's own keys and into a key name (a caption
  // font with control characters is refused before it gets here).
  const std::string texts[] = {
      "Arial\n", "gg\nwp", "\n", "a\r\nb", "tab\there", "bell\x07 del\x7f", "it's \"quoted\"\nnext",
      "back\\slash\n", "\xE2\x80\xA8 line separator", "plain",
  };
  for (const auto& text : texts) {
    Root root;
    const std::string quoted = toml_basic_string(text);
    // Dropping the opening quote with substr(1) lets the escaped text continue a key that starts
    // with "key ". For "plain" the last line is "key plain" = 1, as one quoted key.
    ASSERT_EQ(files::write_all(root.local(), "[asr]\nhotwords = " + quoted + "\n[mine]\nvalue = " + quoted +
                                                 "\n\"key " + quoted.substr(1) + " = 1\n"),
              "");

    auto loaded = config::Config::load(root.path());
    ASSERT_TRUE(loaded) << loaded.cause();
    EXPECT_EQ(loaded->asr.hotwords, text);
    const config::Config run = loaded.value();
    auto file = batch::write_run_config(root.path(), run);
    ASSERT_TRUE(file) << file.error();
    EXPECT_FALSE(file->replaces_unreadable) << text;

    ASSERT_EQ(files::write_all(root.local(), file->text), "");
    auto reloaded = config::Config::load(root.path());
    ASSERT_TRUE(reloaded) << reloaded.cause() << "\n" << file->text;
    EXPECT_EQ(reloaded.value(), run) << file->text;
    // The [mine] entries are looked up in the parsed text itself, which shows that the user's own
    // value and key name came through.
    auto table = toml::parse(file->text);
    EXPECT_EQ(table["mine"]["value"].value<std::string>(), text);
    EXPECT_EQ(table["mine"]["key " + text].value<int64_t>(), 1) << file->text;
  }
}

// Keys that need quotes must be written with them. A bare "a.b c" would not be a single key, and
// an empty key can only be written quoted.
TEST(RunConfig, KeysTheFormatterWouldWriteBareReadBackEqual) {
  // A line feed, a tab or an apostrophe in a key, at any depth.
  for (const std::string key : {"odd\nkey", "tab\tkey", "it's", "a.b c", ""}) {
    Root root;
    const std::string quoted = toml_basic_string(key);
    // The key is placed at the top level, in a table, in an inline table, in a table inside an
    // array and in a section header, so quoting is tested at each of these depths. The date checks
    // that a value which is neither text nor number is preserved as well.
    ASSERT_EQ(files::write_all(root.local(), "top = 1\n" + quoted + " = 'x'\n[mine]\n" + quoted +
                                                 " = { " + quoted + " = [1, { " + quoted + " = 2.5 }] }\n[deep." +
                                                 quoted + "]\nv = 1979-05-27T07:32:00Z\n"),
              "");
    // Two layers are unwrapped here: whether the read succeeded, and whether there was a table to
    // read. This parsed table is the reference for the comparison below.
    auto user = config::read_toml(root.local());
    ASSERT_TRUE(user) << user.cause();
    ASSERT_TRUE(user->has_value());
    auto file = batch::write_run_config(root.path(), applied(Settings{}));
    ASSERT_TRUE(file) << file.error();
    toml::table written;
    // A badly quoted key shows up as a parse error, so it is caught and reported together with the
    // text that caused it.
    try {
      written = toml::parse(file->text);
    } catch (const toml::parse_error& error) {
      FAIL() << error.description() << "\n" << file->text;
    }
    // The user's file has none of these four tables, so once they are removed the rest must equal
    // the original exactly.
    for (const char* own : {"captions", "edit", "layout", "style"}) written.erase(own);
    EXPECT_EQ(written, **user) << file->text;
    // The first call saved nothing, so the second one sees the same input and must give the same
    // text.
    EXPECT_EQ(file->text, batch::write_run_config(root.path(), applied(Settings{}))->text);
  }
}

// Two kinds of damage are covered: a section header that is never closed and a byte that is not
// valid UTF-8.
TEST(RunConfig, UnreadableExistingFileStartsEmptyAndIsKeptAside) {
  for (const char* bad : {"[llm\nport = 9000\n", "x = \"\xff\"\n"}) {
    Root root;
    ASSERT_EQ(files::write_all(root.local(), bad), "");
    auto file = batch::write_run_config(root.path(), applied(Settings{}));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->replaces_unreadable);
    // A root that does not exist gives the text for "no local file", so equality proves that
    // nothing of the damaged file leaks into the new one.
    EXPECT_EQ(file->text, batch::write_run_config("/nonexistent/quillmoor", applied(Settings{}))->text);
    // Moving the file is a separate step from building the text. It has to come before the text is
    // saved, while the user's bytes are still in local.toml.
    ASSERT_TRUE(batch::keep_unreadable_aside(file.value()));
    EXPECT_EQ(files::read_all(root.path() / "config/local.toml.bad"), std::string(bad));
    EXPECT_FALSE(fs::exists(root.local()));
  }
  // A readable file is never moved.
  Root root;
  ASSERT_EQ(files::write_all(root.local(), "[llm]\nport = 1\n"), "");
  auto file = batch::write_run_config(root.path(), applied(Settings{}));
  // Having nothing to move counts as success, so a caller can run this step without checking
  // replaces_unreadable first.
  ASSERT_TRUE(batch::keep_unreadable_aside(file.value()));
  EXPECT_TRUE(fs::exists(root.local()));
  EXPECT_FALSE(fs::exists(root.path() / "config/local.toml.bad"));
}

// The user's file parses but uses three of the writer's table names for a string, an integer and
// an array. These are replaced rather than reported as an error, and the result equals that of a
// root without a file.
TEST(RunConfig, WrongKindsAreReplacedByTables) {
  Root root;
  ASSERT_EQ(files::write_all(root.local(), "captions = \"x\"\nlayout = 5\nstyle = [1]\n"), "");
  auto file = batch::write_run_config(root.path(), applied(Settings{}));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->text, batch::write_run_config("/nonexistent/quillmoor", applied(Settings{}))->text);
}

TEST(LoadForRun, EveryRoadSetsAsideALocalFileTooDeepToParse) {
  // A hand-made "config/local.toml" whose one key is dotted 60,000 deep ended
  // the process at every start. Each road that loads the configuration now
  // answers, keeps the file aside as "config/local.toml.bad" and goes on
  // without it, so the next start and every later command work.
  std::string deep = "a";
  for (int i = 0; i < 60000; ++i) deep += ".a";
  deep += " = 1\n";
  struct Road {
    const char* name;
    std::function<bool(const fs::path&)> run;  // true: the road answered a configuration
  };
  // Roads that report no status of their own use the comma operator to return true, so for them
  // the check is that the call comes back at all. The file checks after the call then apply to
  // every road alike.
  for (const auto& road : std::vector<Road>{
           {"run", [](const fs::path& r) { return batch::load_for_run(r).ok(); }},
           {"start: partial videos", [](const fs::path& r) { return (history::remove_partial_videos(r), true); }},
           {"start: partial proxies", [](const fs::path& r) { return (main::remove_partial_proxies(r), true); }},
           {"start: output geometry", [](const fs::path& r) { return (main::output_geometry(r), true); }},
           {"clip listing", [](const fs::path& r) { return (main::scan_clips(r, r / "replays", false), true); }},
           {"preview and framing",
            [](const fs::path& r) { return main::load_config(r, state::Settings{}).ok(); }},
       }) {
    Root root;
    ASSERT_EQ(files::write_all(root.local(), deep), "");
    EXPECT_TRUE(road.run(root.path())) << road.name;
    EXPECT_EQ(files::read_all(root.path() / "config/local.toml.bad"), deep) << road.name;
    EXPECT_FALSE(fs::exists(root.local())) << road.name;
    // Loading again stands for the next start: with the bad file out of the way it must succeed.
    EXPECT_TRUE(config::Config::load(root.path())) << road.name;
  }
}

TEST(LoadForRun, EveryRoadSetsAsideALocalFileTooLargeToRead) {
  // A 1 GiB "config/local.toml" (sparse here), or one of hundreds of
  // megabytes of comment lines, held every command for minutes and a
  // gigabyte while it was read and parsed. It is measured before it is read:
  // every road answers at once, keeps it aside as "config/local.toml.bad"
  // and goes on without it.
  struct Road {
    const char* name;
    std::function<bool(const fs::path&)> run;  // true: the road answered a configuration
  };
  const std::vector<Road> roads = {
      {"run", [](const fs::path& r) { return batch::load_for_run(r).ok(); }},
      {"history", [](const fs::path& r) { return history::work_dir(r).ok(); }},
      {"clip listing", [](const fs::path& r) { return (main::scan_clips(r, r / "replays", false), true); }},
      {"preview and framing", [](const fs::path& r) { return main::load_config(r, state::Settings{}).ok(); }},
  };
  // The text ends up at most one line over the limit. It is valid TOML, since it holds nothing but
  // comments, so size is the one reason to refuse it.
  std::string comments;
  while (comments.size() <= config::kMaxTomlBytes) comments += "# a comment line that fills the file\n";
  for (const bool sparse : {true, false}) {
    for (const Road& road : roads) {
      Root root;
      uint64_t size = 0;
      if (sparse) {
        ASSERT_EQ(files::write_all(root.local(), ""), "");
        size = uint64_t(1) << 30;
        // Growing the empty file makes it report 1 GiB without a gigabyte being written.
        fs::resize_file(root.local(), size);
      } else {
        ASSERT_EQ(files::write_all(root.local(), comments), "");
        size = comments.size();
      }
      // On Linux ru_maxrss is the peak of the whole process in kilobytes and never falls, so the
      // difference is growth beyond the earlier peak. The bound of 200 * 1024 is 200 MiB, which
      // reading the 1 GiB file into memory would far exceed.
      rusage before{};
      getrusage(RUSAGE_SELF, &before);
      EXPECT_TRUE(road.run(root.path())) << road.name;
      rusage after{};
      getrusage(RUSAGE_SELF, &after);
      EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024) << road.name << ": kilobytes of peak memory";
      // With an error code a missing .bad file yields a size that cannot match and fails the
      // expectation, where the other overload would throw and end the test.
      std::error_code ec;
      EXPECT_EQ(fs::file_size(root.path() / "config/local.toml.bad", ec), size) << road.name;
      EXPECT_FALSE(fs::exists(root.local())) << road.name;
      EXPECT_TRUE(config::Config::load(root.path())) << road.name;
    }
  }
  // The run configuration writer starts afresh from such a file, and the
  // run start keeps it aside before writing.
  Root root;
  // Here the writer is called directly rather than through a road. It reports the oversized file
  // through replaces_unreadable, the same flag that damaged files raise.
  ASSERT_EQ(files::write_all(root.local(), ""), "");
  fs::resize_file(root.local(), uint64_t(1) << 30);
  auto file = batch::write_run_config(root.path(), applied(Settings{}));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->replaces_unreadable);
}
