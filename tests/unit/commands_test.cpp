// The commands this layer answers itself (`boot`, `skip_guide`,
// `save_settings`), window close and exit during a run, and the account
// events on their way to the page.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "app/account.hpp"
#include "app/jobs.hpp"
#include "app/main.hpp"
#include "app/state.hpp"
#include "engine/strict_json.hpp"
#include "platform/process.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using support::json_string;

// An application over scratch folders, with a host that records dialogs,
// exits and events.
class Commands : public ::testing::Test {
 protected:
  // The host callbacks only record, and they take mutex_ because a command may call them from
  // another thread. No states are built here: a test calls start() itself, so it can first prepare
  // files or act on an app that has none.
  void SetUp() override {
    main::Host host;
    host.ask = [this](const shell::MessageDialog& d, std::function<void(bool)> answer) {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(d);
      // The answer callback is kept, not called, so the dialog stays open until the test plays the
      // user and calls it.
      answers_.push_back(std::move(answer));
    };
    host.exit = [this](int code) {
      std::lock_guard lock(mutex_);
      exits_.push_back(code);
    };
    host.emit = [this](const std::string& event, const std::string& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(event + " " + payload);
    };
    app_ = support::test_app(host);
  }

  // The configuration folder sits beside the root, not inside it, so settings can still be saved
  // after the data folder is removed.
  void start(const fs::path& root) { main::build_states(app_, root, scratch_ / "resources", config_dir()); }
  void start() { start(scratch_ / "root"); }

  fs::path config_dir() const { return scratch_ / "config"; }
  fs::path settings_file() const { return config_dir() / "settings.json"; }
  // Valid only after start(): it dereferences the managed state, which does not exist before then.
  state::AppState& state() { return *app_->state(); }

  support::Answer invoke(const std::string& name, const std::string& args) {
    return support::invoke(app_, name, args);
  }

  // Members are destroyed in reverse order, so this one, declared ahead of app_, outlives the
  // fixture's hold on the application that uses its paths.
  support::Scratch scratch_;
  std::shared_ptr<main::App> app_;
  std::mutex mutex_;
  std::vector<shell::MessageDialog> dialogs_;
  std::vector<std::function<void(bool)>> answers_;
  std::vector<int> exits_;
  std::vector<std::string> events_;
};

// ---------------------------------------------------------------- skip_guide

TEST_F(Commands, SkipGuideListsANameOnceAndSavesEachTime) {
  start();
  EXPECT_EQ(invoke("skip_guide", R"({"name":"obs"})").json, "null");
  // Removing the file is what makes the next check meaningful: it can exist again only if the
  // repeated, unchanged call saved too.
  fs::remove(settings_file());
  EXPECT_EQ(invoke("skip_guide", R"({"name":"obs"})").json, "null");
  EXPECT_TRUE(fs::exists(settings_file()));  // written although nothing changed
  // Names are compared exactly, so OBS is added next to obs. An empty name is accepted as well
  // and, like the others, is listed once however often it is sent.
  invoke("skip_guide", R"({"name":"OBS"})");
  invoke("skip_guide", R"({"name":""})");
  invoke("skip_guide", R"({"name":""})");
  EXPECT_EQ(state().settings_copy().skipped_guides, (std::vector<std::string>{"obs", "OBS", ""}));
  // Reading the file back through the parser checks that what was saved loads again as the same
  // settings.
  auto on_disk = state::Settings::from_json(support::read_file(settings_file()));
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(*on_disk, state().settings_copy());
}

// The configuration folder full or read-only: the commands that save the
// settings answer why nothing was saved, naming the folder, and the file
// keeps its earlier content whole (no temporary file is left beside it).
TEST_F(Commands, SavesThatWriteNothingSaySoAndLeaveTheFileWhole) {
  // The test runs twice. The outer pass starts itself again where it may mount its own /tmp, then
  // reports that run's exit code; the inner pass skips this block and does the checks. Where such
  // mounts cannot be had, the test is skipped.
  if (!support::inside_private_mounts()) {
    auto inner = support::rerun_in_private_mounts(
        "mount -t tmpfs -o mode=1777 tmpfs /tmp\n"
        "mkdir -p /tmp/full /tmp/ro/config\n"
        "mount -t tmpfs -o size=64k tmpfs /tmp/full\n"
        "mkdir /tmp/full/config\n"
        "for d in /tmp/full/config /tmp/ro/config; do printf '{\"version\":1,\"replay_folder\":\"/old\"}' "
        "> $d/settings.json; done\n"
        "dd if=/dev/zero of=/tmp/full/filler bs=4k 2>/dev/null || true\n"
        "mount --bind /tmp/ro /tmp/ro && mount -o remount,bind,ro /tmp/ro");
    if (!inner.available) GTEST_SKIP() << inner.output;
    EXPECT_EQ(inner.code, 0) << inner.output;
    return;
  }
  // Both folders already hold a settings.json with /old. One sits on a 64 KB file system that a
  // filler file has used up, the other on a read-only mount, so one save fails for lack of space
  // and the other for lack of permission to write.
  for (const fs::path& config : {fs::path("/tmp/full/config"), fs::path("/tmp/ro/config")}) {
    SCOPED_TRACE(config.string());
    auto app = support::test_app();
    main::build_states(app, scratch_ / "root", scratch_ / "resources", config);
    const std::string before = support::read_file(config / "settings.json");
    const std::string why = "Couldn't save your settings in " + config.string() + ": ";
    // The three commands share one app, and the order matters for the last check: the first puts
    // /new into memory, and neither its failed save nor the two later commands may take it out
    // again.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"save_settings", R"({"settings":{"version":1,"replay_folder":"/new"}})"},
             {"skip_guide", R"({"name":"obs"})"},
             {"clear_frame", R"({"set":"split"})"}}) {
      auto answer = support::invoke(app, name, args);
      EXPECT_FALSE(answer.ok) << name << " answered " << answer.json;
      // Searching with rfind at position 0 is a prefix test. The error is a JSON string, hence the
      // opening quote, and the system's own reason after the colon is left open because it differs
      // between the two folders.
      EXPECT_EQ(answer.json.rfind("\"" + why, 0), 0u) << name << ": " << answer.json;
      EXPECT_EQ(support::read_file(config / "settings.json"), before) << name;
      EXPECT_FALSE(fs::exists(config / "settings.json.tmp")) << name;
    }
    // The change stays in memory for this run.
    EXPECT_EQ(app->state()->settings_copy().replay_folder, "/new");
  }
}

TEST_F(Commands, SkipGuideArgumentFailuresChangeNothing) {
  start();
  // A missing key and a value of the wrong type have separate messages, and both name the argument
  // and the command.
  auto missing = invoke("skip_guide", "{}");
  EXPECT_EQ(missing.json,
            json_string("invalid args `name` for command `skip_guide`: command skip_guide missing required key name"));
  auto number = invoke("skip_guide", R"({"name":5})");
  EXPECT_EQ(number.json,
            json_string("invalid args `name` for command `skip_guide`: invalid type: integer `5`, expected a string"));
  // Nothing had saved the settings before these calls, so a file here would mean that a refused
  // call wrote one.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(state().settings_copy().skipped_guides.empty());
}

// ---------------------------------------------------------------- save_settings

TEST_F(Commands, SaveSettingsKeepsWhatOnlyTheBackendChanges) {
  start();
  // These live values differ from what the page sends below, so for each field the result shows
  // which side won.
  const state::Box cam{0.7, 0.05, 0.25, 0.3}, game{0, 0, 0.7, 1}, solo{0.1, 0, 0.8, 1};
  state::LayoutRef ref;
  ref.face_scale = 0.3;
  ref.game_face = false;
  {
    // The block ends the lock before the command is invoked, so the test does not hold
    // settings_mutex while the command works on the same settings.
    std::lock_guard lock(state().settings_mutex);
    auto& s = state().settings;
    s.version = 7;
    s.preset = "gameplay";
    s.split_fraction = 0.55;
    s.portal_url = "https://p.example";
    s.cam_box = cam;
    s.frame_ref = ref;
    s.scenes.facecam.cam_box = cam;
    s.scenes.facecam.game_box = game;
    s.scenes.facecam.frame_ref = ref;
    s.scenes.game.solo_box = solo;
  }
  // The page sends other framing, a portal address and format fields; its
  // own fields are taken, the others are not.
  auto answer = invoke("save_settings", R"({"settings":{
      "replay_folder":"/clips","onboarded":true,"version":1,"preset":"x","split_fraction":0.3,
      "portal_url":"https://evil.example","cam_box":null,"game_box":[0,0,1,1],
      "scenes":{"no_cam":true,"chat":{"look":"Full"},
                "facecam":{"look":"split","split_fraction":0.9,"cam_box":null,"game_box":[0,0,0.5,0.5]},
                "game":{"solo_box":null,"solo_ref":{"face_scale":0.9},"sample_clip":"/s.mp4"}},
      "captions":{"size":80},"undeclared":1}})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");

  // From here the page's own fields come first, then the values it sent that had to be normalised,
  // then the fields that must keep their live values.
  const auto s = state().settings_copy();
  EXPECT_EQ(s.replay_folder, "/clips");
  EXPECT_TRUE(s.onboarded);
  EXPECT_TRUE(s.scenes.no_cam);
  EXPECT_EQ(s.scenes.game.sample_clip, "/s.mp4");
  EXPECT_EQ(s.captions.size, 80u);
  // "Full" is not kept as a chat look and becomes auto, while the facecam look "split" is stored
  // as split_fill. The fraction 0.9 is brought down to the upper bound of 0.65.
  EXPECT_EQ(s.scenes.chat.look, "auto");
  EXPECT_EQ(s.scenes.facecam.look, "split_fill");
  EXPECT_EQ(s.scenes.facecam.split_fraction, 0.65);
  EXPECT_EQ(s.version, 7u);
  EXPECT_EQ(s.preset, "gameplay");
  EXPECT_EQ(s.split_fraction, 0.55);
  EXPECT_EQ(s.portal_url, "https://p.example");
  EXPECT_EQ(s.cam_box, cam);
  // Keeping the live value also covers an empty one: game_box was unset and stays unset although
  // the page sent a full box. The same goes for solo_ref further down.
  EXPECT_EQ(s.game_box, std::nullopt);
  EXPECT_EQ(s.frame_ref, ref);
  EXPECT_EQ(s.scenes.facecam.cam_box, cam);
  EXPECT_EQ(s.scenes.facecam.game_box, game);
  EXPECT_EQ(s.scenes.facecam.frame_ref, ref);
  EXPECT_EQ(s.scenes.game.solo_box, solo);
  EXPECT_EQ(s.scenes.game.solo_ref, std::nullopt);

  auto on_disk = state::Settings::from_json(support::read_file(settings_file()));
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(*on_disk, s);
}

// A caption font name or colour that would reshape the caption script is
// refused at save with the reason; the live settings and the file stay.
TEST_F(Commands, SaveSettingsRefusesCaptionStyleValuesTheScriptCannotTake) {
  start();
  {
    // The font is set in memory without a save, so the settings file must still be absent after
    // each refusal.
    std::lock_guard lock(state().settings_mutex);
    state().settings.captions.font = "Impact";
  }
  // A comma or a line break in the font would end its field or line in the script, as the Dialogue
  // example shows. The line break is reported by the general control-character check, which is why
  // its message names captions.font and the others do not.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"font":"Impact,300"})", "The caption font name cannot contain a comma."},
      {R"({"font":"Impact\nDialogue: 0,0:00:00.00,0:00:09.00,Caption,,0,0,0,,HI"})",
       "Can't save the settings: captions.font holds a line break or another control character."},
      {R"({"font":"@Impact"})", "The caption font name cannot start with \"@\"."},
      {R"({"font":""})", "Choose a caption font."},
      {R"({"font":"Impact","color":"00,,00"})",
       "The caption text colour is not a colour (six hexadecimal digits, like FFD400)."},
      {R"({"font":"Impact","highlight":"#12"})",
       "The caption highlight colour is not a colour (six hexadecimal digits, like FFD400)."},
  };
  for (const auto& [captions, error] : cases) {
    auto answer = invoke("save_settings", std::string(R"({"settings":{"replay_folder":"/new","captions":)") +
                                              captions + "}}");
    EXPECT_FALSE(answer.ok) << captions;
    EXPECT_EQ(answer.json, nlohmann::json(error).dump()) << captions;
    // Each request also carries a valid replay_folder. It must stay empty, since a save is taken
    // whole or not at all.
    const auto s = state().settings_copy();
    EXPECT_EQ(s.captions.font, "Impact");
    EXPECT_EQ(s.replay_folder, "");
    EXPECT_FALSE(fs::exists(settings_file()));
  }
  // A colour with a leading # and lower-case digits is accepted, so "#12" above fails for its
  // length and not for the sign.
  ASSERT_TRUE(invoke("save_settings", R"({"settings":{"captions":{"font":"Segoe UI Black","color":"#ffd400"}}})").ok);
  EXPECT_EQ(state().settings_copy().captions.font, "Segoe UI Black");
}

TEST_F(Commands, SaveSettingsOfAnEmptyObjectTakesThePageDefaults) {
  start();
  {
    // Each of these belongs to the page, so leaving it out of the request resets it; a missing key
    // does not mean that the live value is kept.
    std::lock_guard lock(state().settings_mutex);
    state().settings.replay_folder = "/old";
    state().settings.skipped_guides = {"obs"};
    state().settings.scenes.facecam.split_fraction = 0.5;
  }
  ASSERT_EQ(invoke("save_settings", R"({"settings":{}})").json, "null");
  const auto s = state().settings_copy();
  EXPECT_EQ(s.replay_folder, "");
  EXPECT_TRUE(s.skipped_guides.empty());
  EXPECT_EQ(s.scenes.facecam.look, "split_fill");
  // The default of 0.4 replaces the live 0.5.
  EXPECT_EQ(s.scenes.facecam.split_fraction, 0.4);
  EXPECT_EQ(s.version, 1u);  // the live version, not the missing key's 0
}

TEST_F(Commands, SaveSettingsNormalisesTheSplitFraction) {
  start();
  // Positive values are held between 0.2 and 0.65, so 0.9 becomes 0.65 and 0.1 becomes 0.2. Zero
  // and below do not go to the nearer bound: they count as unset and give the default of 0.4.
  for (auto [sent, stored] : std::vector<std::pair<const char*, double>>{
           {"0.9", 0.65}, {"0.1", 0.2}, {"0", 0.4}, {"-1", 0.4}, {"0.5", 0.5}}) {
    const std::string args = std::string(R"({"settings":{"scenes":{"facecam":{"split_fraction":)") + sent + "}}}}";
    ASSERT_TRUE(invoke("save_settings", args).ok) << sent;
    EXPECT_EQ(state().settings_copy().scenes.facecam.split_fraction, stored) << sent;
  }
}

TEST_F(Commands, SaveSettingsRefusesControlCharactersInPathsAndNames) {
  // A NUL in replay_folder was stored; each path or name with a control
  // character is refused, naming its field, and nothing changes.
  start();
  // Taken once before the loop, so the comparison after it would show a change left behind by any
  // of the cases.
  const auto before = state().settings_copy();
  struct Case {
    const char* args;
    const char* field;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"settings":{"replay_folder":"/clips\u0000/x"}})", "replay_folder"},
           {R"({"settings":{"replay_folder":"/clips\nx"}})", "replay_folder"},
           {R"({"settings":{"sample_clip":"/a\u001b.mp4"}})", "sample_clip"},
           {R"({"settings":{"scenes":{"chat":{"sample_clip":"/a\r.mp4"}}}})", "scenes.chat.sample_clip"},
           {R"({"settings":{"scenes":{"facecam":{"sample_clip":"/a\u007f.mp4"}}}})", "scenes.facecam.sample_clip"},
           {R"({"settings":{"scenes":{"game":{"sample_clip":"/a\u0085.mp4"}}}})", "scenes.game.sample_clip"},
           {R"({"settings":{"captions":{"font":"Arial\tBlack"}}})", "captions.font"},
       }) {
    auto answer = invoke("save_settings", c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.json, json_string(std::string("Can't save the settings: ") + c.field +
                                       " holds a line break or another control character."))
        << c.args;
  }
  EXPECT_EQ(state().settings_copy(), before);
  EXPECT_FALSE(fs::exists(settings_file()));
  // Other characters, "=", "\" and quotes among them, are plain.
  ASSERT_TRUE(invoke("save_settings", R"({"settings":{"replay_folder":"/a=b\\c 'd\"é"}})").ok);
  // Decoding turns the doubled backslash into one and \" into a quote; the accented letter is
  // stored as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(state().settings_copy().replay_folder, "/a=b\\c 'd\"\xC3\xA9");
}

TEST_F(Commands, SaveSettingsArgumentFailuresChangeNothing) {
  start();
  // These requests fail while the arguments are being read, before there are settings to store, so
  // memory and file must both be untouched.
  const auto before = state().settings_copy();
  struct Case {
    const char* args;
    const char* failure;
  } cases[] = {
      {R"({"settings":null})",
       "invalid args `settings` for command `save_settings`: invalid type: null, expected struct Settings"},
      {R"({})", "invalid args `settings` for command `save_settings`: command save_settings missing required key "
                "settings"},
      {R"({"settings":"x"})",
       "invalid args `settings` for command `save_settings`: invalid type: string \"x\", expected struct Settings"},
      {R"({"settings":{"captions":{"size":96.5}}})",
       "invalid args `settings` for command `save_settings`: invalid type: floating point `96.5`, expected u32"},
      {R"({"settings":{"cam_box":[0,0,1,1,1]}})",
       "invalid args `settings` for command `save_settings`: invalid length 5, expected fewer elements in array"},
      {R"({"settings":{"cam_box":[0,0,1]}})",
       "invalid args `settings` for command `save_settings`: invalid length 3, expected an array of length 4"},
  };
  // A null is reported as a wrong type and a missing key as missing, so the two are not treated
  // alike. A box must have exactly four numbers, and five and three are refused with different
  // messages.
  for (const auto& c : cases) {
    auto answer = invoke("save_settings", c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.json, json_string(c.failure)) << c.args;
  }
  EXPECT_EQ(state().settings_copy(), before);
  EXPECT_FALSE(fs::exists(settings_file()));
}

// ---------------------------------------------------------------- boot

ordered_json boot_reply(support::Answer answer) {
  // Parsing into ordered_json keeps the keys in the order they were sent, which the test of the
  // reply's parts depends on; plain json would sort them.
  EXPECT_TRUE(answer.ok) << answer.json;
  return ordered_json::parse(answer.json);
}

// A data folder deleted while the app runs: the commands that work in it
// answer one clear error instead of raw file errors; others still answer.
TEST_F(Commands, ADataFolderGoneAnswersOneClearError) {
  // The folder is created and one command succeeds in it first, so the errors that follow come
  // from its removal and not from a root that was never there.
  fs::create_directories(scratch_ / "root");
  start();
  ASSERT_TRUE(invoke("history", "{}").ok) << invoke("history", "{}").json;
  fs::remove_all(state().root());
  const std::string want = "The data folder is gone (" + state().root().string() +
                           "). Set up quillmoor again to choose a folder.";
  // The same sentence is expected from commands that read, make a preview and start a run, so the
  // check has to come before the work particular to each.
  for (const char* name : {"history", "out_dir", "get_captions", "make_preview", "start_run"}) {
    auto answer = invoke(name, "{}");
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.json, json_string(want)) << name;
  }
  // These two do not need the data folder: skip_guide saves into the configuration folder, which
  // still exists.
  EXPECT_TRUE(invoke("job_status", "{}").ok);
  EXPECT_TRUE(invoke("skip_guide", R"({"name":"obs"})").ok);
}

TEST_F(Commands, BootOnAFreshFolderAnswersEveryPartInOrder) {
  start();
  auto reply = boot_reply(invoke("boot", "{}"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  // The list is compared in sequence, so moving a part of the reply fails the test just as
  // dropping one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "account", "ready", "issues", "setup", "version", "geometry",
                                            "inbox"}));
  // Comparing the dumped text, not the parsed value, also pins the key order to that of the saved
  // settings.
  EXPECT_EQ(reply["settings"].dump(), state().settings_copy().serialize());
  EXPECT_EQ(reply["issues"].dump(), "[]");
  EXPECT_EQ(reply["version"], "0.2.0");
  // The caption style's numbers are those of the page's caption_style.json.
  EXPECT_EQ(reply["geometry"].dump(),
            R"({"out_w":1080,"out_h":1920,"cam_fraction":0.4,"caption_style":)"
            R"({"side_margin":60,"safe_margin":20,"outline":7,"shadow":5,"pop_scale":112}})");
  EXPECT_EQ(reply["setup"]["root"], (scratch_ / "root").string());
  // The top-level flag repeats the one inside setup, and the two must agree whether or not this
  // machine counts as ready.
  EXPECT_EQ(reply["ready"], reply["setup"]["ready"]);
  EXPECT_EQ(reply["account"]["signed_in"], false);
  EXPECT_EQ(reply["inbox"]["offline"], false);
  EXPECT_EQ(reply["inbox"]["banner"], nullptr);
}

TEST_F(Commands, BootGeometryComesFromTheEngineConfiguration) {
  // The camera fraction is used only when it is above 0.1: 0.1 itself gives the default 0.4, while
  // 0.1001 and 0.9 pass unchanged. Negative numbers and nan also give 0.4. A width of the wrong
  // type or a file that does not parse leaves the default 1080 by 1920.
  struct Case {
    const char* local_toml;
    const char* geometry;
  } cases[] = {
      {"[render]\nwidth = 720\nheight = 1280\n[layout]\nsplit_cam_fraction = 0.1\n",
       R"({"out_w":720,"out_h":1280,"cam_fraction":0.4})"},
      {"[layout]\nsplit_cam_fraction = 0.1001\n", R"({"out_w":1080,"out_h":1920,"cam_fraction":0.1001})"},
      {"[layout]\nsplit_cam_fraction = 0.9\n", R"({"out_w":1080,"out_h":1920,"cam_fraction":0.9})"},
      {"[layout]\nsplit_cam_fraction = -0.5\n", R"({"out_w":1080,"out_h":1920,"cam_fraction":0.4})"},
      {"[layout]\nsplit_cam_fraction = nan\n", R"({"out_w":1080,"out_h":1920,"cam_fraction":0.4})"},
      {"[render]\nwidth = \"wide\"\n", R"({"out_w":1080,"out_h":1920,"cam_fraction":0.4})"},
      {"not toml at all [", R"({"out_w":1080,"out_h":1920,"cam_fraction":0.4})"},
  };
  const fs::path root = scratch_ / "root";
  start(root);
  for (const auto& c : cases) {
    // The app was started once, before the loop, so each boot has to read the configuration again
    // to see the new file.
    scratch_.write("root/config/local.toml", c.local_toml);
    auto reply = boot_reply(invoke("boot", "{}"));
    // The caption style does not vary between these cases and is checked in full by the
    // fresh-folder test, so it is taken out to keep the expected texts short.
    reply["geometry"].erase("caption_style");
    EXPECT_EQ(reply["geometry"].dump(), c.geometry) << c.local_toml;
  }
}

// The GPU question is asked by the start-up work, beside the page's load,
// not by the first `boot` while the page waits; `boot` answers what the
// tool said, waiting for it when it has not said it yet.
TEST_F(Commands, TheGpuQuestionIsAskedAtStartAndBootWaitsForItsAnswer) {
  const fs::path asked = scratch_ / "asked", release = scratch_ / "release";
  auto tool = scratch_.write("bin/nvidia-smi", "#!/bin/sh\n: > '" + asked.string() + "'\n"
                             "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n"
                             "echo 'RTX 3060, 12288, 551.86'\n");
  fs::permissions(tool, fs::perms::owner_all);
  // The destructor puts PATH back however the test ends, so later tests in this process do not
  // find the script. The script's folder goes in front of the old value, which keeps sleep and the
  // other programs reachable.
  struct SearchPath {
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ~SearchPath() { ::setenv("PATH", saved.c_str(), 1); }
  } search_path;
  ::setenv("PATH", ((scratch_ / "bin").string() + ":" + search_path.saved).c_str(), 1);

  start();
  // Nothing but the start has run: the tool is asked all the same.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The start-up work runs beside the test, so the mark is polled for up to 20 seconds and the
  // loop ends as soon as it shows.
  while (!fs::exists(asked) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A failure here does not end the test, so the release file is still written below and a script
  // that starts late does not wait for it in vain.
  EXPECT_TRUE(fs::exists(asked)) << "the start-up did not ask the GPU question";

  // Asked before the tool has answered, boot answers what it then says.
  auto reply = std::async(std::launch::async, [this] { return invoke("boot", "{}"); });
  // Whether boot has begun waiting by now is left open; both orders have to end in the same
  // answer.
  scratch_.write("release", "");
  EXPECT_EQ(boot_reply(reply.get())["setup"]["gpu"], "nvidia");
}

// ---------------------------------------------------------------- close and exit

TEST_F(Commands, CloseWithoutARunClosesAtOnce) {
  start();
  // False lets the window close, true holds it back while the question is open.
  EXPECT_FALSE(main::on_close_request(app_, "main"));
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(Commands, CloseDuringARunAsksAndQuitStopsTheRun) {
  start();
  // A real process is used so that the end of the test can check that it was killed. Left alone it
  // would sleep for ten minutes.
  process::Options sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"600"};
  auto started = process::start(sleeper, nullptr, nullptr);
  ASSERT_TRUE(started) << started.error();
  auto child = started.value();
  {
    // The run is set up by hand: the running flag makes the close ask, and the child handle gives
    // the stop something to end. Both are set under the lock that guards the jobs.
    std::lock_guard lock(state().jobs->mutex);
    state().jobs->running = true;
    auto handle = std::make_shared<jobs::ChildHandle>();
    handle->process = child;
    handle->pid = static_cast<uint32_t>(child->pid());
    state().jobs->child = handle;
  }

  EXPECT_TRUE(main::on_close_request(app_, "main"));
  EXPECT_TRUE(main::on_close_request(app_, "main"));  // a second request asks again
  ASSERT_EQ(dialogs_.size(), 2u);
  EXPECT_EQ(dialogs_[0].message, "Clips are still being made. Quit and stop them?");
  EXPECT_EQ(dialogs_[0].title, "quillmoor");
  EXPECT_EQ(dialogs_[0].confirm_label, "Quit");
  EXPECT_EQ(dialogs_[0].cancel_label, "Keep running");

  // Refusing must leave the run alone, so neither an exit nor a stop may follow. The second
  // request's answer is still open and can be given afterwards.
  answers_[0](false);  // "Keep running"
  EXPECT_TRUE(exits_.empty());
  EXPECT_FALSE(state().jobs->stop);

  answers_[1](true);  // "Quit"
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_TRUE(state().jobs->stop);
  // The wait returns once the child is gone, and signalled tells a killed process from one that
  // finished by itself.
  const auto exit = child->wait();
  EXPECT_TRUE(exit.signalled) << exit.text();
}

TEST_F(Commands, EveryExitStopsTheRun) {
  // Exit can come before start-up has built the states, so on_exit must cope with an app that has
  // none.
  main::on_exit(app_);  // before the states exist: nothing to stop
  start();
  {
    std::lock_guard lock(state().jobs->mutex);
    // There is no child handle this time, so the stop has to be recorded on the flag alone.
    state().jobs->running = true;
  }
  main::on_exit(app_);
  EXPECT_TRUE(state().jobs->stop);
}

TEST_F(Commands, ExitWaitsForTheJobThread) {
  start();
  // With exec the sleep takes over the shell's process, so stopping the engine stops the sleep
  // itself and leaves no child of the script behind.
  const auto engine = scratch_.write("engine.sh", "#!/bin/sh\necho ready\nexec sleep 600\n");
  ::chmod(engine.c_str(), 0755);
  auto jobs = state().jobs;
  ASSERT_TRUE(jobs::start(jobs, engine, {{"long", {}}}, std::nullopt));
  // Waits up to a minute (3000 times 20 ms) for the script's first line, so that the exit meets an
  // engine that is really running and not one still being started.
  for (int i = 0; i < 3000; ++i) {
    const auto lines = jobs::log_lines(*jobs);
    if (std::find(lines.begin(), lines.end(), "ready") != lines.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  main::on_exit(app_);
  // The thread is done with the run by the time the exit goes on.
  EXPECT_FALSE(jobs::status(*jobs).running);
  // A timeout of zero allows no further waiting: this is true only if the job thread had already
  // ended when on_exit returned.
  EXPECT_TRUE(jobs::wait_ended(*jobs, std::chrono::seconds(0)));
}

// ---------------------------------------------------------------- account events

TEST_F(Commands, SignOutStopsARunThenTellsThePage) {
  start();
  {
    // Marking a run as active is enough here, since the test looks at the stop flag and the reason
    // and not at a process.
    std::lock_guard lock(state().jobs->mutex);
    state().jobs->running = true;
  }
  account::AccountEvent out;
  out.kind = account::AccountEvent::Kind::SignedOut;
  out.reason = "expired";
  out.text = "You were signed out.";
  app_->accounts()->notify(out);
  // The kind is left at its default, which is the plain account change; the rev of 3 makes the
  // event recognisable in the payload.
  account::AccountEvent changed;
  changed.view.rev = 3;
  app_->accounts()->notify(changed);

  EXPECT_TRUE(state().jobs->stop);
  // The reason shown for the stopped run is the event's own text with a sentence added about the
  // clips already made.
  EXPECT_EQ(state().jobs->reason, "You were signed out. Finished clips are kept.");
  // Both events must have reached the page by the time notify returns, in the order they were
  // sent.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], R"(signed-out {"reason":"expired","text":"You were signed out."})");
  // Just the start of the payload is compared, so the remaining account fields can change without
  // breaking this test.
  EXPECT_EQ(events_[1].rfind(R"(account-changed {"rev":3,"signed_in":false,)", 0), 0u) << events_[1];
}

}  // namespace
