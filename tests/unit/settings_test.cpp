/*
 * Follows user settings between memory, JSON text and disk, and checks how the application state
 * holds them. The record tests pass text or parsed values to Settings and compare the result with
 * an expected record or error. The loading tests put a settings.json into a temporary folder, call
 * load_settings, and check both the returned record and the files left beside it. A file without a
 * version reads as version 0 and is migrated; one with version 1 or 7 is just normalised. The
 * AppState tests edit the shared record under settings_mutex and save it from several threads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "app/state.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;
using state::Settings;

namespace {

// The adjacent raw strings join into one line, so key order, number spelling and the absence of
// spaces are pinned along with the values. Adding, moving or renaming a field of Settings means
// editing this text too.
const char* kDefaultCompact =
    R"({"replay_folder":"","sample_clip":"","onboarded":false,"skipped_guides":[],"version":1,)"
    R"("scenes":{"no_cam":false,"chat":{"look":"auto","sample_clip":""},)"
    R"("facecam":{"look":"split_fill","split_fraction":0.4,"cam_box":null,"game_box":null,"frame_ref":null,"sample_clip":""},)"
    R"("game":{"solo_box":null,"solo_ref":null,"sample_clip":""}},)"
    R"("preset":"split_fill","variants":1,"split_fraction":0.4,"body_mode":"whole","auto_start":false,)"
    R"("include_subfolders":false,"portal_url":"","cam_box":null,"game_box":null,"solo_box":null,)"
    R"("frame_ref":null,"solo_ref":null,)"
    R"("captions":{"font":"Arial Black","size":96,"color":"FFFFFF","highlight":"FFD400","outline":"000000",)"
    R"("uppercase":true,"position":"auto","words":4}})";

// A folder of its own for one test, deleted with its contents when the object goes out of scope.
// Two random numbers in the name keep test processes that run at once apart.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("settings-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ASSERT_EQ returns from the function it stands in, which must return void. A failed write marks
// the test as failed but leaves just this helper, so the caller goes on.
void write(const fs::path& path, std::string_view text) { ASSERT_EQ(files::write_all(path, text), ""); }
std::string read(const fs::path& path) { return files::read_all(path).value_or("<missing>"); }

}  // namespace

TEST(SettingsRecord, DefaultCompactFormIsGolden) {
  EXPECT_EQ(Settings{}.serialize(), kDefaultCompact);
}

// The values sit where a writer or reader could lose something: quotes inside a path, an empty
// list entry, a reference that is present but empty, and false next to null.
TEST(SettingsRecord, FullRecordRoundTripsThroughBothForms) {
  Settings s;
  s.replay_folder = "/home/u/Videos/\"replays\"";
  s.skipped_guides = {"obs", ""};
  s.version = 7;
  s.scenes.no_cam = true;
  s.scenes.facecam.cam_box = state::Box{0.1, 0.2, 0.3, 0.4};
  s.scenes.facecam.frame_ref = state::LayoutRef{};
  s.scenes.game.solo_ref = state::LayoutRef{std::array<double, 2>{1.0 / 3, 0.5}, 0.25, std::nullopt, false};
  // The largest 64-bit value; passing through a double would turn it into 18446744073709551616.
  // Likewise 0.1 + 0.2 is 0.30000000000000004, so writing it as 0.3 would fail the comparison, and
  // 4294967295 is the largest u32.
  s.variants = 18446744073709551615ull;
  s.split_fraction = 0.1 + 0.2;
  s.captions.words = 0;
  s.captions.size = 4294967295u;
  for (const std::string& text : {s.serialize(), s.pretty()}) {
    auto back = Settings::from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value(), s);
  }
  // An empty reference stays present and is written with four nulls.
  EXPECT_NE(s.serialize().find(R"("frame_ref":{"face_rel":null,"face_scale":null,"game_motion":null,"game_face":null})"),
            std::string::npos);
}

// Pins the whole error text, so rewording the decoder breaks these rows. Columns count from 1, and
// for a bad number the error names its last character: in {"version":1.0} the number fills columns
// 12 to 14, hence 14. For an array of the wrong length it is the closing bracket, and for a
// duplicate field the end of the second key.
TEST(SettingsRecord, DecodingTable) {
  struct Case {
    const char* text;
    const char* error;  // "" for success
  };
  // The rows with an empty error show what is let through: zero for size and words, unknown keys
  // such as theme, and a whole number for a fraction. Keys are matched by case, so Version is
  // unknown too.
  const Case cases[] = {
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"variants":2.5})", "invalid type: floating point `2.5`, expected usize at line 1 column 15"},
      {R"({"captions":{"words":-1}})", "invalid value: integer `-1`, expected usize at line 1 column 23"},
      {R"({"cam_box":[0.1,0.2,0.3]})", "invalid length 3, expected an array of length 4 at line 1 column 24"},
      {R"({"cam_box":[0,0,1,1,1]})", "invalid length 5, expected fewer elements in array at line 1 column 22"},
      {R"({"scenes":{"chat":{"look":null}}})", "invalid type: null, expected a string at line 1 column 30"},
      {R"({"scenes":{},"scenes":{}})", "duplicate field `scenes` at line 1 column 21"},
      {R"({"scenes":5})", "invalid type: integer `5`, expected struct Scenes at line 1 column 11"},
      {R"({"captions":"x"})", "invalid type: string \"x\", expected struct CaptionStyle at line 1 column 15"},
      {R"({"frame_ref":{"face_rel":[0.5]}})", "invalid length 1, expected an array of length 2 at line 1 column 30"},
      {R"({"frame_ref":{"face_rel":[0.5,0.4,0.3]}})",
       "invalid length 3, expected fewer elements in array at line 1 column 38"},
      {R"({"frame_ref":{"game_face":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 27"},
      {R"({"frame_ref":true})", "invalid type: boolean `true`, expected struct LayoutRef at line 1 column 17"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"captions":{"size":0,"words":0},"cam_box":[1,2,3,4],"theme":{"x":[1]},"Version":3})", ""},
      {R"({"frame_ref":null,"split_fraction":1})", ""},
  };
  for (const Case& c : cases) {
    auto decoded = Settings::from_json(c.text);
    if (*c.error) {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error(), c.error) << c.text;
    } else {
      EXPECT_TRUE(decoded) << c.text << ": " << decoded.error();
    }
  }
}

// An absent key takes the value of a fresh Settings, except version: Settings{} carries 1, yet {}
// decodes to 0. That zero is how load_settings tells that a file still has to be migrated.
TEST(SettingsRecord, MissingKeysTakeDefaultsButVersionReadsZero) {
  auto empty = Settings::from_json("{}");
  ASSERT_TRUE(empty);
  Settings expected;
  expected.version = 0;
  EXPECT_EQ(empty.value(), expected);

  auto v1 = Settings::from_json(R"({"version":1})");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1.value(), Settings{});

  auto skipped = Settings::from_json(R"({"Version":1,"split_fraction":1,"cam_box":[1,2,3,4]})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->version, 0u);
  EXPECT_EQ(skipped->split_fraction, 1.0);
  EXPECT_EQ(skipped->cam_box, (state::Box{1, 2, 3, 4}));

  auto scenes = Settings::from_json(R"({"version":1,"scenes":{"no_cam":true}})");
  ASSERT_TRUE(scenes);
  EXPECT_TRUE(scenes->scenes.no_cam);
  EXPECT_EQ(scenes->scenes.facecam, state::FacecamScene{});
}

// A record may also be a JSON array whose elements go to the fields by position. Reordering the
// fields of Settings would therefore change the meaning of such an array, while the object form
// would still decode.
TEST(SettingsRecord, ArrayFormInDeclaredOrder) {
  // replay_folder, sample_clip, onboarded, skipped_guides; version missing reads 0.
  auto short_form = Settings::from_json(R"(["/r","/s",true,["obs"]])");
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->replay_folder, "/r");
  EXPECT_TRUE(short_form->onboarded);
  EXPECT_EQ(short_form->version, 0u);
  EXPECT_EQ(short_form->captions, state::CaptionStyle{});

  auto ref = Settings::from_json(R"({"frame_ref":[[1,0],null,0.5]})");
  ASSERT_TRUE(ref) << ref.error();
  ASSERT_TRUE(ref->frame_ref);
  EXPECT_EQ(ref->frame_ref->face_rel, (std::array<double, 2>{1.0, 0.0}));
  EXPECT_FALSE(ref->frame_ref->face_scale);
  EXPECT_EQ(ref->frame_ref->game_motion, 0.5);
  EXPECT_FALSE(ref->frame_ref->game_face);

  // Nineteen elements, from the first empty string to the captions object, fill the nineteen
  // fields; the final 0 is the twentieth and is refused instead of ignored. The 38 spaces are
  // white space and add no element.
  auto too_long = Settings::from_json(std::string("[") + std::string(19 * 2, ' ') + "\"\",\"\",false,[],1,{},\"\",1,"
                                      "0.4,\"\",false,false,\"\",null,null,null,null,null,{},0]");
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().find("invalid length 20, expected fewer elements in array"), std::string::npos);
}

// from_value gets a value that is already parsed and has no place in a text, so its messages match
// those of from_json without the line and column.
TEST(SettingsRecord, PageValueErrorsCarryNoPosition) {
  auto value = strict_json::parse(R"({"captions":{"size":96.5}})");
  ASSERT_TRUE(value);
  auto decoded = Settings::from_value(value.value());
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "invalid type: floating point `96.5`, expected u32");
  auto null_value = strict_json::parse("null");
  EXPECT_EQ(Settings::from_value(null_value.value()).error(), "invalid type: null, expected struct Settings");
}

TEST(SettingsRecord, NormalizeRepairsLooksAndSplitOnly) {
  struct Case {
    const char* chat;
    const char* facecam;
    double split;
    const char* chat_after;
    const char* facecam_after;
    double split_after;
  };
  const Case cases[] = {
      {"Auto", "split", 0.1, "auto", "split_fill", 0.2},
      {"full", "gameplay", 0.9, "auto", "gameplay", 0.65},
      {"full_bleed", "split_wide", 0.0, "full_bleed", "split_wide", 0.4},
      {"band", "split_dark", -0.3, "band", "split_dark", 0.4},
      {"auto", "Split_dark", 0.2, "auto", "split_fill", 0.2},
      {"auto", "split_fill", 0.65, "auto", "split_fill", 0.65},
      {"auto", "split_fill", std::nan(""), "auto", "split_fill", 0.4},
  };
  for (const Case& c : cases) {
    Settings s;
    s.scenes.chat.look = c.chat;
    s.scenes.facecam.look = c.facecam;
    s.scenes.facecam.split_fraction = c.split;
    // The top-level split and preset are out of range too, but expected copies them as they are,
    // so the test fails if normalize starts to touch them.
    s.split_fraction = -5;
    s.preset = "whatever";
    Settings expected = s;
    expected.scenes.chat.look = c.chat_after;
    expected.scenes.facecam.look = c.facecam_after;
    expected.scenes.facecam.split_fraction = c.split_after;
    s.normalize();
    EXPECT_EQ(s, expected) << c.chat << " " << c.facecam << " " << c.split;
    s.normalize();
    EXPECT_EQ(s, expected) << "twice";
  }
}

// ---------------------------------------------------------------------------
// Loading "settings.json"

TEST(SettingsFile, LoadOutcomes) {
  // Text that can't be decoded gives the defaults and is copied to settings.bad.json, while
  // settings.json stays in place. A version 0 record has its scenes rebuilt from the old top-level
  // fields and comes back as version 1. Each case lists just the differences from the defaults.
  Settings defaults;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    std::function<void(Settings&)> expect;  // changes to the defaults
    std::optional<std::string> bad;         // expected "settings.bad.json"
    bool migrated;                          // "settings.v0.json" holds the file and settings.json is rewritten
  };
  // Migration leaves the top-level fields as they were and repairs the copies in the scenes: a
  // split of 0.9 stays 0.9 above but becomes 0.65 in the facecam scene, and -1 becomes 0.4 there,
  // which is the default and so isn't listed. With gameplay the solo box goes to the game scene,
  // and the camera box isn't copied to the facecam scene; with split_wide it is.
  const Case cases[] = {
      {"no file", std::nullopt, [](Settings&) {}, std::nullopt, false},
      {"empty file", "", [](Settings&) {}, "", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":1}", [](Settings&) {}, "\xEF\xBB\xBF{\"version\":1}", false},
      {"not json", "{\"version\":", [](Settings&) {}, "{\"version\":", false},
      {"empty object", "{}", [](Settings&) {}, std::nullopt, true},
      {"gameplay with split 0.9",
       R"({"preset":"gameplay","split_fraction":0.9,"solo_box":[0.1,0.1,0.5,0.5],"solo_ref":{"game_motion":0.3},"cam_box":[0,0,0.2,0.2]})",
       [](Settings& s) {
         s.preset = "gameplay";
         s.split_fraction = 0.9;
         s.solo_box = state::Box{0.1, 0.1, 0.5, 0.5};
         s.solo_ref = state::LayoutRef{std::nullopt, std::nullopt, 0.3, std::nullopt};
         s.cam_box = state::Box{0, 0, 0.2, 0.2};
         s.scenes.no_cam = true;
         s.scenes.facecam.look = "gameplay";
         s.scenes.facecam.split_fraction = 0.65;
         s.scenes.game.solo_box = s.solo_box;
         s.scenes.game.solo_ref = s.solo_ref;
       },
       std::nullopt, true},
      {"split_wide with split 0.1",
       R"({"preset":"split_wide","split_fraction":0.1,"cam_box":[0,0,0.2,0.2],"game_box":[0,0.2,1,0.8],"frame_ref":{}})",
       [](Settings& s) {
         s.preset = "split_wide";
         s.split_fraction = 0.1;
         s.cam_box = state::Box{0, 0, 0.2, 0.2};
         s.game_box = state::Box{0, 0.2, 1, 0.8};
         s.frame_ref = state::LayoutRef{};
         s.scenes.facecam.look = "split_wide";
         s.scenes.facecam.split_fraction = 0.2;
         s.scenes.facecam.cam_box = s.cam_box;
         s.scenes.facecam.game_box = s.game_box;
         s.scenes.facecam.frame_ref = s.frame_ref;
       },
       std::nullopt, true},
      {"split_fill with negative split", R"({"split_fraction":-1})",
       [](Settings& s) { s.split_fraction = -1; }, std::nullopt, true},
      {"capital Gameplay is any other text", R"({"preset":"Gameplay","split_fraction":0.5})",
       [](Settings& s) {
         s.preset = "Gameplay";
         s.split_fraction = 0.5;
         s.scenes.facecam.split_fraction = 0.5;
       },
       std::nullopt, true},
      {"full_bleed ignores the split", R"({"preset":"full_bleed","split_fraction":0.6,"scenes":{"no_cam":true}})",
       [](Settings& s) {
         s.preset = "full_bleed";
         s.split_fraction = 0.6;
         s.scenes.chat.look = "full_bleed";
       },
       std::nullopt, true},
      {"version 7 is normalised", R"({"version":7,"scenes":{"facecam":{"look":"split","split_fraction":0.01}}})",
       [](Settings& s) {
         s.version = 7;
         s.scenes.facecam.split_fraction = 0.2;
       },
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    if (c.file) write(path, *c.file);
    Settings expected = defaults;
    c.expect(expected);
    EXPECT_EQ(state::load_settings(dir.path()), expected);
    EXPECT_EQ(fs::exists(dir.path() / "settings.bad.json"), c.bad.has_value());
    if (c.bad) {
      EXPECT_EQ(read(dir.path() / "settings.bad.json"), *c.bad);
    }
    EXPECT_EQ(fs::exists(dir.path() / "settings.v0.json"), c.migrated);
    if (c.migrated) {
      EXPECT_EQ(read(dir.path() / "settings.v0.json"), *c.file);
      // The rewritten file must hold the returned record, version 1 included, or the next start
      // would migrate it again.
      EXPECT_EQ(read(path), expected.pretty());
    } else if (c.file) {
      EXPECT_EQ(read(path), *c.file) << "loading leaves the file alone";
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json.tmp"));
  }
}

// A second migration goes ahead but doesn't overwrite the copy made by the first, so the earliest
// text survives. The preset split_dark becomes the facecam look, while no_cam and band from the
// file's own scenes are dropped.
TEST(SettingsFile, ExistingV0CopyIsLeftUntouched) {
  TempDir dir;
  write(dir.path() / "settings.v0.json", "first migration");
  write(dir.path() / "settings.json", R"({"preset":"split_dark","scenes":{"no_cam":true,"chat":{"look":"band"}}})");
  const Settings loaded = state::load_settings(dir.path());
  EXPECT_EQ(read(dir.path() / "settings.v0.json"), "first migration");
  EXPECT_EQ(loaded.scenes.facecam.look, "split_dark");
  EXPECT_FALSE(loaded.scenes.no_cam) << "old scenes are discarded";
  EXPECT_EQ(loaded.scenes.chat.look, "auto");
  EXPECT_EQ(loaded.version, 1u);
  // The next start reads version 1 and only normalises.
  EXPECT_EQ(state::load_settings(dir.path()), loaded);
}

// A stored caption font or colour that would reshape the caption script
// (a comma shifting the style's fields, a line break adding script lines)
// is set back to its default when the file is read; the rest stays.
TEST(SettingsFile, UnusableCaptionStyleValuesFromTheFileTakeTheirDefaults) {
  struct Case {
    const char* captions;
    state::CaptionStyle expected;
  };
  // What the first two rows should give: the default font, with size 136 showing that the value
  // beside a bad one survives. The other rows add their own usable value, Impact or the highlight
  // 00FF00.
  state::CaptionStyle kept;
  kept.size = 136;
  state::CaptionStyle other_kept = kept;
  other_kept.highlight = "00FF00";
  const Case cases[] = {
      {R"({"font":"Impact,300","size":136})", kept},
      {R"({"font":"Impact\nDialogue: 0,0:00:00.00,0:00:09.00,Caption,,0,0,0,,HI","size":136})", kept},
      {R"({"font":"Impact","size":136,"color":"00,,00"})", [&] { auto s = kept; s.font = "Impact"; return s; }()},
      {R"({"size":136,"highlight":"00FF00","outline":"#12"})", other_kept},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write(dir.path() / "settings.json", std::string(R"({"version":1,"captions":)") + c.captions + "}");
    EXPECT_EQ(state::load_settings(dir.path()).captions, c.expected) << c.captions;
  }
}

// The bad copy has one fixed name, so a later bad file replaces an earlier one. A folder in the
// place of settings.json is not a bad file: it gives the defaults and nothing is set aside.
TEST(SettingsFile, SecondBadFileReplacesTheQuarantineAndAFolderGivesDefaults) {
  TempDir dir;
  write(dir.path() / "settings.json", "one");
  state::load_settings(dir.path());
  write(dir.path() / "settings.json", "two!");
  state::load_settings(dir.path());
  EXPECT_EQ(read(dir.path() / "settings.bad.json"), "two!");

  TempDir other;
  fs::create_directories(other.path() / "settings.json");
  EXPECT_EQ(state::load_settings(other.path()), Settings{});
  EXPECT_FALSE(fs::exists(other.path() / "settings.bad.json"));
  EXPECT_EQ(state::load_settings(other.path() / "missing" / "folder"), Settings{});
}

// ---------------------------------------------------------------------------
// Portal base address

TEST(PortalBase, UsableHttpsAddressesElseTheBuiltIn) {
  const std::string builtin(state::DEFAULT_PORTAL);
  ASSERT_TRUE(builtin.starts_with("https://"));
  ASSERT_FALSE(builtin.ends_with("/"));
  // White space around the address is trimmed, including the no-break and ideographic spaces
  // written here as UTF-8 bytes, and then trailing slashes. An address is refused as a whole if
  // its scheme isn't lower-case https, its host is empty, or an @ stands before the path; an @
  // inside the path is allowed.
  const std::pair<const char*, std::string> cases[] = {
      {" https://p.example/api// ", "https://p.example/api"},
      {"https://p.example", "https://p.example"},
      {"https://p.example:8443/", "https://p.example:8443"},
      {"\t\xC2\xA0https://p.example/x/\xE3\x80\x80", "https://p.example/x"},
      {"https://p.example/a@b", "https://p.example/a@b"},
      {"", builtin},
      {"   ", builtin},
      {"HTTPS://x", builtin},
      {"http://localhost", builtin},
      {"http://127.0.0.1:8080", builtin},
      {"https://u@h", builtin},
      {"https://u:pw@h/path", builtin},
      {"https:///", builtin},
      {"https://", builtin},
      {"https://?q", builtin},
      {"https://#frag", builtin},
  };
  for (const auto& [url, expected] : cases) {
    Settings s;
    s.portal_url = url;
    EXPECT_EQ(state::portal_base(s), expected) << url;
  }
}

// ---------------------------------------------------------------------------
// Application state

TEST(AppState, StartsIdleWithLoadedSettings) {
  TempDir dir;
  write(dir.path() / "settings.json", R"({"version":1,"replay_folder":"/clips"})");
  // The third argument is the folder whose settings.json is loaded during construction, so the
  // file has to be written first. The last argument comes back as installed, and the root can be
  // changed later.
  state::AppState app(dir.path() / "root", "/res", dir.path(), true);
  EXPECT_EQ(app.root(), dir.path() / "root");
  EXPECT_EQ(app.settings_copy().replay_folder, "/clips");
  EXPECT_FALSE(app.jobs->running);
  EXPECT_TRUE(app.jobs->log.empty());
  EXPECT_FALSE(app.setup->running);
  EXPECT_FALSE(app.setup->error);
  EXPECT_EQ(app.setup->bytes_total, 0u);
  EXPECT_FALSE(app.setup_cancelled->load());
  EXPECT_FALSE(app.preview->running);
  EXPECT_FALSE(app.preview->started);
  EXPECT_TRUE(app.installed);
  app.set_root(dir.path() / "other");
  EXPECT_EQ(app.root(), dir.path() / "other");
}

// A save that took its copy early but reaches the disk late would put an old record over a newer
// one. The final file must therefore equal the final state in memory, with 16 times 25, or 400,
// guide entries.
TEST(AppState, ConcurrentChangesAndSavesLeaveTheFinalRecordOnDisk) {
  TempDir dir;
  state::AppState app(dir.path(), dir.path(), dir.path() / "config", true);
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&app, t] {
      for (int i = 0; i < kRounds; ++i) {
        {
          // The three fields change under one lock, so a copy taken under it can't mix two
          // threads' values. The lock ends with the inner braces, before save_settings, which lets
          // saves from different threads overlap.
          std::lock_guard lock(app.settings_mutex);
          app.settings.replay_folder = "/thread/" + std::to_string(t) + "/" + std::to_string(i);
          app.settings.skipped_guides.push_back(std::to_string(t));
          app.settings.captions.size = static_cast<uint32_t>(t * 1000 + i);
        }
        EXPECT_EQ(app.save_settings(), "");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto on_disk = Settings::from_json(read(dir.path() / "config" / "settings.json"));
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk.value(), app.settings_copy());
  EXPECT_EQ(on_disk->skipped_guides.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "settings.json.tmp"));
}

TEST(SettingsFile, OversizedFileIsSetAsideWithoutBeingRead) {
  // 15 MB of settings took a gigabyte and 45 s to read at start.
  TempDir dir;
  // Repeating "[]," up to 15,000,000 bytes and closing with "[]]}" gives well-formed JSON, so it
  // is the size that sends the file aside and not a syntax error.
  std::string huge = "{\"skip_guide\": true, \"x\": [";
  while (huge.size() < 15'000'000) huge += "[],";
  huge += "[]]}";
  write(dir.path() / "settings.json", huge);
  EXPECT_EQ(state::load_settings(dir.path()), Settings{});
  // A file that fails to decode is copied and stays, but this one is moved, so the next start
  // finds no settings.json and has nothing large to handle.
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
  EXPECT_EQ(fs::file_size(dir.path() / "settings.bad.json"), huge.size());
  // The next start begins afresh from the defaults, as with no file at all.
  EXPECT_EQ(state::load_settings(dir.path()), Settings{});
}

TEST(SettingsFile, ControlCharactersInPathsAndNamesReadAsTheirDefaults) {
  TempDir dir;
  write(dir.path() / "settings.json",
        R"({"version":1,"replay_folder":"/clips\u0000x","sample_clip":"/ok.mp4",)"
        R"("captions":{"font":"Impact\n","size":80}})");
  const Settings loaded = state::load_settings(dir.path());
  EXPECT_EQ(loaded.replay_folder, "");
  EXPECT_EQ(loaded.sample_clip, "/ok.mp4");
  EXPECT_EQ(loaded.captions.font, Settings{}.captions.font);
  EXPECT_EQ(loaded.captions.size, 80u);
}
