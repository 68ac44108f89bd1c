/*
 * Tests loading of a configuration from a root folder that may hold config/default.toml and
 * config/local.toml, and the checks and conversions around it. The load tests write TOML text
 * through Root, call Config::load on its path and compare either the loaded value or the failure.
 * A failure has two parts: error() names the step and the file, cause() gives the detail, such as
 * a key path with its reason. The later tests work in memory on folder paths, LayoutRef
 * conversion, font names and colours.
 */
#include "engine/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;

namespace {

// A scratch root whose config folder exists but is empty. A file that a test does not write stays
// missing, which is itself a state that load accepts.
class Root {
 public:
  Root() { fs::create_directories(scratch_ / "config"); }
  const fs::path& path() const { return scratch_.path(); }
  void default_toml(std::string_view text) const { write("config/default.toml", text); }
  void local_toml(std::string_view text) const { write("config/local.toml", text); }
  // An empty string from write_all means success. ASSERT_EQ returns from this function only, so
  // after a failed write the test is marked failed but still runs on. Names are relative to the
  // scratch folder, and a new subfolder has to be created first, as the constructor does for
  // config.
  void write(const char* name, std::string_view text) const {
    ASSERT_EQ(files::write_all(scratch_ / name, text), "");
  }

 private:
  support::Scratch scratch_;
};

// Shared by the schema tests, which put the unfitting value in the local file. The text stays the
// same for every key; only cause() tells them apart.
const std::string kSchema = "config/local.toml does not fit the config schema";

}  // namespace

TEST(ConfigLoad, MissingRootAndFilesGiveTheDefaults) {
  // A root that does not exist is not a failure: with no file to read, the built-in values stand.
  EXPECT_EQ(config::Config::load("/nonexistent/quillmoor-root").value(), config::Config::defaults());
  Root root;
  EXPECT_EQ(config::Config::load(root.path()).value(), config::Config::defaults());
  // Both files now exist but hold no keys, so merging them changes nothing.
  root.default_toml("");
  root.local_toml("# only a comment\n");
  EXPECT_EQ(config::Config::load(root.path()).value(), config::Config::defaults());

  // The comparisons above would hold for whatever defaults() returns. These spelled-out values are
  // what notices a changed built-in default.
  const config::Config d;
  EXPECT_EQ(d.render.width, 1080u);
  EXPECT_EQ(d.render.height, 1920u);
  // The exact comparison needs the field to be a double: 0.4 stored as a float would not equal the
  // double 0.4.
  EXPECT_EQ(d.layout.split_cam_fraction, 0.4);
  EXPECT_FALSE(d.layout.cam_box);
  EXPECT_FALSE(d.layout.frame_ref);
  EXPECT_EQ(d.asr.python, "sidecars/.venv/bin/python");
  EXPECT_EQ(d.llm.port, 8099);
  EXPECT_EQ(d.captions.font_size, 84u);
}

TEST(ConfigLoad, ShippedDefaultFileEqualsTheBuiltInDefaults) {
  Root root;
  // The shipped file is copied into a scratch root, so a local.toml lying in the source tree
  // cannot take part in the result.
  auto text = files::read_all(fs::path(QUILLMOOR_SOURCE_DIR) / "resources/config/default.toml");
  ASSERT_TRUE(text);
  root.default_toml(*text);
  auto loaded = config::Config::load(root.path());
  ASSERT_TRUE(loaded) << loaded.error() << ": " << loaded.cause();
  // A value changed only in the file or only in the code fails here. A key left out of the file
  // does not, since it then takes the built-in value.
  EXPECT_EQ(loaded.value(), config::Config::defaults());
}

TEST(ConfigLoad, LocalOverridesOnlyWhatItNames) {
  Root root;
  root.local_toml("[llm]\nport = 9000\n");
  auto loaded = config::Config::load(root.path());
  ASSERT_TRUE(loaded) << loaded.cause();
  // Starts from the built-in values and changes one field, so the comparison also covers the other
  // llm keys and the other tables.
  config::Config expected;
  expected.llm.port = 9000;
  EXPECT_EQ(loaded.value(), expected);
}

TEST(ConfigLoad, MergesTablesRecursivelyAndReplacesEverythingElse) {
  Root root;
  root.default_toml(R"(
[layout]
background = "black"
cam_box = [0, 0, 0.5, 0.5]
game_box = [0, 0.5, 1, 0.5]
frame_ref = { face_scale = 0.3, game_face = true }
[captions]
font_size = 96
)");
  // Overlaps the default file on purpose: cam_box is named in both, frame_ref is a table in both
  // with different keys, and cam_fill_blur is named only here.
  root.local_toml(R"(
[layout]
cam_box = [0.1, 0.1, 0.2, 0.2]
frame_ref = { game_motion = 0.7 }
cam_fill_blur = 4
)");
  auto loaded = config::Config::load(root.path());
  ASSERT_TRUE(loaded) << loaded.cause();
  const auto& layout = loaded->layout;
  EXPECT_EQ(layout.background, "black");
  EXPECT_EQ(layout.cam_fill_blur, 4u);
  // Arrays are replaced whole: the local file's four numbers take the place of [0, 0, 0.5, 0.5].
  EXPECT_EQ(layout.cam_box, (config::Box{0.1, 0.1, 0.2, 0.2}));
  EXPECT_EQ(layout.game_box, (config::Box{0, 0.5, 1, 0.5})) << "a box the local file leaves out stays";
  ASSERT_TRUE(layout.frame_ref);
  // The two frame_ref tables are joined key by key: 0.3 and true come from the default file, 0.7
  // from the local one, and face_rel, named in neither, stays empty.
  EXPECT_EQ(*layout.frame_ref, (config::LayoutRef{std::nullopt, 0.3, 0.7, true}));
  // Neither file names this key, so the built-in value shows through below both layers.
  EXPECT_EQ(layout.split_cam_fraction, 0.4);
  EXPECT_EQ(loaded->captions.font_size, 96u);
  EXPECT_EQ(loaded->captions.font, "Arial Black");

  // A table replaced by a plain value is replaced, and then breaks the schema.
  root.local_toml("layout = 3\n");
  // The default file still holds its [layout] table. The number 3 takes the place of that whole
  // table first, and only the merged result is checked against the schema.
  auto replaced = config::Config::load(root.path());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), kSchema);
}

TEST(ConfigLoad, ValueKindsTable) {
  struct Case {
    const char* toml;
    bool ok;
    const char* cause;  // for failures: the key path and reason
  };
  // Integers are tried at their limits: gpu_layers takes 4294967295, the largest u32, and refuses
  // one more. A number out of range is an "invalid value", another kind of value an "invalid
  // type", and 8099.0 counts as a float although it is whole. Array positions in the key path
  // count from 0. The last case loads because keys are case-sensitive and unknown ones are
  // ignored, so Layout and Cam_box never reach the schema.
  const Case cases[] = {
      {"[llm]\nport = 65536", false, "llm.port: invalid value: integer `65536`, expected u16"},
      {"[llm]\nport = -1", false, "llm.port: invalid value: integer `-1`, expected u16"},
      {"[llm]\nport = 8099.0", false, "llm.port: invalid type: floating point `8099.0`, expected u16"},
      {"[llm]\nport = 0", true, ""},
      {"[llm]\ngpu_layers = 4294967295", true, ""},
      {"[llm]\ngpu_layers = 4294967296", false, "llm.gpu_layers: invalid value: integer `4294967296`, expected u32"},
      {"[llm]\nstartup_timeout_secs = -5", false, "llm.startup_timeout_secs: invalid value: integer `-5`, expected u64"},
      {"[asr]\nvad = \"yes\"", false, "asr.vad: invalid type: string \"yes\", expected a boolean"},
      {"asr = \"x\"", false, "asr: invalid type: string \"x\", expected struct Asr"},
      {"layout = 3", false, "layout: invalid type: integer `3`, expected struct LayoutCfg"},
      {"[layout]\ncam_box = [0, 0, 1]", false, "layout.cam_box: invalid length 3, expected an array of length 4"},
      {"[layout]\ncam_box = [0, 0, 1, 1, 1]", false, "layout.cam_box: invalid length 5, expected fewer elements in array"},
      {"[layout]\ncam_box = [0, 0, \"1\", 1]", false, "layout.cam_box[2]: invalid type: string \"1\", expected f64"},
      {"[layout]\ncam_fill_blur = 18.0", false, "layout.cam_fill_blur: invalid type: floating point `18.0`, expected u32"},
      {"[layout.frame_ref]\nface_rel = [0.5]", false, "layout.frame_ref.face_rel: invalid length 1, expected an array of length 2"},
      {"[layout.frame_ref]\ngame_face = \"no\"", false, "layout.frame_ref.game_face: invalid type: string \"no\", expected a boolean"},
      {"[captions]\nuppercase = \"true\"", false, "captions.uppercase: invalid type: string \"true\", expected a boolean"},
      {"[render]\nfps = 29.97", false, "render.fps: invalid type: floating point `29.97`, expected u32"},
      {"style = [\"a\", \"b\", \"c\", \"d\", \"e\"]", false, "style: invalid length 5, expected fewer elements in array"},
      {"[Layout]\ncam_box = 5\n[layout]\nCam_box = 5\n[other]\nx = [1, {}]", true, ""},
  };
  for (const Case& c : cases) {
    // A new root for each case, so no case sees the file of the one before.
    Root root;
    root.local_toml(c.toml);
    auto loaded = config::Config::load(root.path());
    EXPECT_EQ(loaded.ok(), c.ok) << c.toml;
    // The failure texts are read only when a failure was both expected and received; a mismatch is
    // already reported by the line above.
    if (!c.ok && !loaded.ok()) {
      EXPECT_EQ(loaded.error(), kSchema) << c.toml;
      EXPECT_EQ(loaded.cause(), c.cause) << c.toml;
    }
  }
}

TEST(ConfigLoad, ConversionsThatLoad) {
  Root root;
  // Values whose TOML kind differs from the field's: whole numbers for floating point fields and
  // an unquoted date for a text field.
  root.default_toml(R"(
[llm]
vision_seconds_per_frame = 5
[captions]
min_word_confidence = 1
[asr]
language = 2024-01-05
[layout]
cam_box = [0, 0, 1, 1]
frame_ref = {}
[style]
caption_position = "Top"
)");
  // A table may also be given as an array, whose items fill the fields in order: false goes to
  // enabled, the text to server_bin, and the fields after them keep their built-in values. As an
  // array it is not merged, so the 5 from the default file is lost and 6.0 returns.
  root.local_toml("llm = [false, \"bin/server\"]\n");
  auto loaded = config::Config::load(root.path());
  ASSERT_TRUE(loaded) << loaded.cause();
  EXPECT_EQ(loaded->llm.vision_seconds_per_frame, 6.0) << "the local array replaces the whole llm table";
  EXPECT_FALSE(loaded->llm.enabled);
  EXPECT_EQ(loaded->llm.server_bin, "bin/server");
  EXPECT_EQ(loaded->llm.port, 8099);
  EXPECT_EQ(loaded->captions.min_word_confidence, 1.0f);
  EXPECT_EQ(loaded->asr.language, "2024-01-05");
  EXPECT_EQ(loaded->layout.cam_box, (config::Box{0.0, 0.0, 1.0, 1.0}));
  // An optional without a value compares unequal to LayoutRef{}, so this fails if {} were read as
  // no reference.
  EXPECT_EQ(loaded->layout.frame_ref, config::LayoutRef{}) << "an empty table is a present reference";
  // The text is kept as written, capital letter included.
  EXPECT_EQ(loaded->style.caption_position, "Top");
}

TEST(ConfigLoad, FileFailures) {
  {
    Root root;
    root.default_toml("[llm]\nport = 1\nport = 2\n");
    fs::create_directories(root.path() / "config/local.toml");  // would fail reading, but is never read
    auto loaded = config::Config::load(root.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "parsing " + (root.path() / "config/default.toml").string());
    EXPECT_NE(loaded.cause().find("line 3"), std::string::npos) << loaded.cause();
  }
  {
    Root root;
    // A folder under the file's name is not the same as a missing file: the path exists, so load
    // fails at reading instead of falling back to defaults.
    fs::create_directories(root.path() / "config/local.toml");
    auto loaded = config::Config::load(root.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "reading " + (root.path() / "config/local.toml").string());
  }
  {
    Root root;
    // The byte 0xFF cannot occur in UTF-8. Such a file is refused at the reading step, before the
    // TOML parser gets it.
    root.local_toml("[edit]\nbody_mode = \"\xff\"\n");
    auto loaded = config::Config::load(root.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "reading " + (root.path() / "config/local.toml").string());
  }
}

namespace {

std::string repeat(std::string_view piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

}  // namespace

TEST(ConfigLoad, DeepNestingIsRefusedBeforeParsing) {
  // The TOML reader recurses once per level: each of these, thousands of
  // levels deep, ended the process before it answered.
  const size_t deep = 60000;
  struct Case {
    const char* name;
    std::string text;
  };
  // The first five cases pass the limit with one construct each. The last stays under it in each
  // part and passes it only in sum: 31 header keys, 21 dotted keys and 20 brackets make 72 levels.
  for (const auto& c : std::vector<Case>{
           {"dotted key", "a" + repeat(".a", deep) + " = 1\n"},
           {"table header", "[a" + repeat(".a", deep) + "]\nx = 1\n"},
           {"array of tables header", "[[a" + repeat(".a", deep) + "]]\n"},
           {"nested arrays", "a = " + repeat("[", deep) + repeat("]", deep) + "\n"},
           {"nested inline tables", "a = " + repeat("{b = ", deep) + "1" + repeat("}", deep) + "\n"},
           {"levels added up", "[" + repeat("a.", 30) + "a]\n" + repeat("b.", 20) + "b = " + repeat("[", 20) +
                                   repeat("]", 20) + "\n"},
       }) {
    Root root;
    root.local_toml(c.text);
    auto loaded = config::Config::load(root.path());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), "parsing " + (root.path() / "config/local.toml").string()) << c.name;
    // The cause must name the limit; a plain syntax error would carry the same "parsing" text in
    // error().
    EXPECT_NE(loaded.cause().find("nested deeper than 64"), std::string::npos) << c.name << ": " << loaded.cause();
  }
  // Depth within the bound loads; dots, brackets and braces inside strings
  // and comments are no depth.
  for (const std::string& text : {
           "[" + repeat("a.", 40) + "a]\n" + repeat("b.", 20) + "b = 1\n",
           "x = " + repeat("[", 63) + repeat("]", 63) + "\n",
           "[llm]\nport = 9000 # " + repeat("[{.", 500) + "\n[edit]\nbody_mode = \"" + repeat("[{.", 500) +
               "\"\nz = '''\n" + repeat("[{.", 500) + "\n'''\n'q.q' = \"" + repeat(".", 200) + "\"\n",
           "a = [1.5, 2.5, " + repeat("3.25, ", 500) + "4.0]\n",
       }) {
    Root root;
    root.local_toml(text);
    auto loaded = config::Config::load(root.path());
    // The texts run to thousands of characters, so the message shows only the start, and the error
    // chain only when there is one.
    EXPECT_TRUE(loaded) << text.substr(0, 120) << (loaded ? "" : ": " + loaded.chain());
  }
}

TEST(ConfigLoad, FoldersJoinOntoTheRoot) {
  config::Config c;
  // The folders are relative by default and join onto the given root.
  EXPECT_EQ(c.out_dir("/data"), fs::path("/data/out"));
  EXPECT_EQ(c.work_dir("/data"), fs::path("/data/work"));
  EXPECT_EQ(c.previews_dir("/data"), fs::path("/data/out/previews"));
  c.paths.out = "/elsewhere/made";
  // Joining an absolute path replaces the root, as std::filesystem does it. The previews folder is
  // built on out_dir, so it moves along.
  EXPECT_EQ(c.out_dir("/data"), fs::path("/elsewhere/made"));
  EXPECT_EQ(c.previews_dir("/data"), fs::path("/elsewhere/made/previews"));
}

TEST(LayoutRefToml, PresentKeysOnlyAndReadsBack) {
  // Covers no keys, some keys and all keys. A game_face of false is a value that is set, not a
  // missing one. 1.0 / 3 and 0.1 + 0.2 have no short decimal form, so they read back equal only if
  // enough digits are written, as in 0.30000000000000004.
  const config::LayoutRef cases[] = {
      {},
      {std::nullopt, std::nullopt, 0.25, false},
      {std::array<double, 2>{1.0 / 3, 0.1 + 0.2}, 0.3, 0.7, true},
  };
  for (const auto& ref : cases) {
    auto table = ref.to_toml();
    ASSERT_TRUE(table);
    // The first term is cast to size_t, so the sum is unsigned like size(); the bools after it add
    // 0 or 1.
    EXPECT_EQ(table->size(), size_t(ref.face_rel.has_value()) + ref.face_scale.has_value() +
                                 ref.game_motion.has_value() + ref.game_face.has_value());
    toml::table document;
    // The table is moved out here, so its size has to be checked before this line. The nesting
    // matches layout.frame_ref, where from_table looks for it.
    document.insert_or_assign("layout", toml::table{{"frame_ref", std::move(table).value()}});
    auto back = config::from_table(toml::parse(config::render_toml(document)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->layout.frame_ref, ref);
  }
  // TOML has no null, so unset fields are left out of the table, while the JSON form below writes
  // them as null.
  auto game_only = config::LayoutRef{std::nullopt, std::nullopt, 0.25, false}.to_toml();
  EXPECT_EQ(game_only->size(), 2u);
  EXPECT_FALSE(game_only->contains("face_rel"));
  EXPECT_EQ(config::layout_ref_json(config::LayoutRef{std::nullopt, std::nullopt, 0.25, false}).dump(),
            R"({"face_rel":null,"face_scale":null,"game_motion":0.25,"game_face":false})");
}

// Caption values from the files that the caption script cannot take as they
// are: each goes back to its default with a notice; good ones stay.
TEST(ConfigLoad, BrokenCaptionStyleValuesTakeTheirDefaultsWithANotice) {
  struct Case {
    const char* toml;
    const char* key;  // the key replaced, or "" when the value is kept
  } cases[] = {
      {"shadow_color = \"00,,00\"", "shadow_color"},
      {"shadow_color = \"0000\"", "shadow_color"},
      {"shadow_color = \"#12345G\"", "shadow_color"},
      {"shadow_color = \"\"", "shadow_color"},
      {"primary_color = \"FF,FF,\"", "primary_color"},
      {"accent_color = \"ff d4 0\"", "accent_color"},
      {"outline_color = \"\\u00e9\\u00e9\\u00e9\"", "outline_color"},
      {"font = \"Impact,300\"", "font"},
      {"font = \"Impact\\nDialogue: 0,0:00:00.00,0:00:09.00,Caption,,0,0,0,,HI\"", "font"},
      {"font_devanagari = \"@Nirmala UI\"", "font_devanagari"},
      {"font = \"\"", "font"},
      {"shadow_color = \"#1a2B3c\"", ""},
      {"shadow_color = \"  102030 \"", ""},
      {"font = \"Open Sans Condensed\"", ""},
  };
  for (const Case& c : cases) {
    Root root;
    root.local_toml(std::string("[captions]\n") + c.toml + "\n");
    auto loaded = config::Config::load(root.path());
    ASSERT_TRUE(loaded) << c.toml << ": " << loaded.cause();
    const config::Captions& got = loaded->captions;
    const config::Captions defaults;
    if (std::string(c.key).empty()) {
      EXPECT_TRUE(loaded->notices.empty()) << c.toml;
      // Shows that the value was taken over. A case marked as kept therefore needs a value other
      // than the default: "Arial Black" for font would fail here.
      EXPECT_NE(got, defaults) << c.toml;
      continue;
    }
    // The whole caption record is compared, so replacing one key must not disturb the others.
    EXPECT_EQ(got, defaults) << c.toml;
    ASSERT_EQ(loaded->notices.size(), 1u) << c.toml;
    // rfind with position 0 matches only at the start, so the notice must open with the key path;
    // the rest of its wording is free.
    EXPECT_EQ(loaded->notices[0].rfind(std::string("captions.") + c.key + " is not ", 0), 0u) << loaded->notices[0];
  }
}

// A font name with white space at either end is the same font: it is read
// without the spaces, silently, so the run configuration written from it
// reads back the same, and the user's font is not swapped for the default.
TEST(ConfigLoad, FontNamesAreTrimmedWhereRead) {
  // The raw strings carry their own TOML quotes, and \t in them is two characters that TOML turns
  // into a tab.
  struct Case {
    const char* toml;  // the name as a TOML string
    const char* font;
  } cases[] = {
      {R"(" Arial Black")", "Arial Black"},
      {R"("Impact ")", "Impact"},
      {R"("  Impact\t")", "Impact"},
      {R"(" Nirmala UI ")", "Nirmala UI"},
  };
  for (const Case& c : cases) {
    Root root;
    root.local_toml(std::string("[captions]\nfont = ") + c.toml + "\nfont_devanagari = " + c.toml + "\n");
    auto loaded = config::Config::load(root.path());
    ASSERT_TRUE(loaded) << c.toml;
    EXPECT_EQ(loaded->captions.font, c.font);
    EXPECT_EQ(loaded->captions.font_devanagari, c.font);
    // "Arial Black" is also the default font, so the name alone could come from a fallback; the
    // missing notice shows that it was trimmed instead.
    EXPECT_TRUE(loaded->notices.empty()) << c.toml;
  }
}

TEST(CaptionValueForms, FontNamesAndColours) {
  // An empty text means the name is accepted. The last literal is split because the c of "cole" is
  // a hex digit and would otherwise join the \x89 escape.
  for (const char* good : {"Arial Black", "Impact", "Nirmala UI", "Noto Sans CJK JP", "\xC3\x89" "cole Sans"})
    EXPECT_EQ(config::font_name_error(good), "") << good;
  // std::string is needed for the name with a zero byte: without the length 7 it would end at
  // "Im", an acceptable name. C2 85 and E2 80 A8 are the UTF-8 forms of U+0085 and U+2028, line
  // breaks beyond \n and \r. Outer spaces are an error here, although loading trims them first.
  const std::pair<std::string, const char*> bad[] = {
      {"Impact,300", "comma"},
      {"Impact\nx", "line breaks"},
      {"Impact\r", "line breaks"},
      {std::string("Im\0pact", 7), "control"},
      {"Impact\xC2\x85", "line breaks"},
      {"Impact\xE2\x80\xA8", "line breaks"},
      {"@Impact", "@"},
      {" Impact", "space"},
      {"", "Choose"},
      {"\xFF\xFE", "not valid text"},
      {std::string(65, 'a'), "too long"},
  };
  for (const auto& [name, why] : bad) {
    const std::string error = config::font_name_error(name);
    EXPECT_NE(error.find(why), std::string::npos) << name << ": " << error;
  }
  // 64 letters are the longest that pass; the table above refuses 65.
  EXPECT_EQ(config::font_name_error(std::string(64, 'a')), "");
  // Outer spaces and leading # signs, even two, are passed over before the six digits are checked.
  for (const char* good : {"FFD400", "#ffd400", "##FFD400", " 000000 "}) EXPECT_TRUE(config::is_hex_colour(good)) << good;
  for (const char* bad : {"00,,00", "FFD40", "", "GGGGGG", "FFD4000", "\xC3\xA9\xC3\xA9\xC3\xA9"})
    EXPECT_FALSE(config::is_hex_colour(bad)) << bad;
}
