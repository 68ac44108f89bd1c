// list_clips, pick_clip and pick_folder through the dispatcher.
#include <gtest/gtest.h>

#include <thread>

#include "app/state.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;

// The config folder is made before AppState is built on it, while the root is left uncreated. With
// the default Host no dialog callbacks are set, which is the state the cancel test relies on.
std::shared_ptr<main::App> app_with_root(const support::Scratch& s, main::Host host = {}) {
  auto app = support::test_app(std::move(host));
  fs::create_directories(s / "config");
  app->manage(std::make_shared<state::AppState>(s / "root", s / "resources", s / "config", true));
  return app;
}

TEST(ListClipsCommand, AnswersTheListingAndNeverFails) {
  support::Scratch s;
  auto app = app_with_root(s);
  // A folder that does not exist is a successful answer with an empty list, so the page needs no
  // error path for it.
  auto missing = support::invoke(app, "list_clips", R"({"folder":"/surely/not/here","deep":true})");
  ASSERT_TRUE(missing.ok) << missing.json;
  EXPECT_EQ(missing.json, R"({"clips":[],"truncated":false})");

  s.write("R/a/x.mp4", "");
  auto deep = support::invoke(app, "list_clips", nlohmann::json{{"folder", (s / "R").string()}, {"deep", true}}.dump());
  ASSERT_TRUE(deep.ok) << deep.json;
  auto parsed = nlohmann::json::parse(deep.json);
  ASSERT_EQ(parsed["clips"].size(), 1u);
  EXPECT_EQ(parsed["clips"][0]["rel"], "a/x.mp4");
  EXPECT_EQ(parsed["clips"][0]["slug"], "x");

  // A null "deep" reads as false: x.mp4 lies in R/a, one level below the listed folder, so the
  // flat listing of R comes back empty.
  auto flat = support::invoke(app, "list_clips", nlohmann::json{{"folder", (s / "R").string()}, {"deep", nullptr}}.dump());
  EXPECT_EQ(flat.json, R"({"clips":[],"truncated":false})");

  // Leaving out the folder is a failure of the arguments, unlike a folder that is merely absent
  // from the disk.
  auto bad = support::invoke(app, "list_clips", R"({"deep":true})");
  EXPECT_FALSE(bad.ok);
}

TEST(PickCommands, AnswerThePathOrNull) {
  struct Case {
    std::optional<fs::path> answer;
    bool drop;  // the dialog goes away without an answer
    std::string json;
  };
  for (const auto& c : std::vector<Case>{{fs::path("/clips/My Clip.MOV"), false, "\"/clips/My Clip.MOV\""},
                                         {std::nullopt, false, "null"},
                                         {std::nullopt, true, "null"}}) {
    support::Scratch s;
    auto seen = std::make_shared<std::vector<shell::FileFilter>>();
    auto titles = std::make_shared<std::vector<std::string>>();
    main::Host host;
    // Capturing by value copies the case and the shared pointers, so the detached thread holds
    // nothing that ends with this loop pass. In the drop case the thread lets its copy of the
    // callback go uncalled, and the command must still answer null instead of waiting on.
    host.pick_file = [=](const std::string& title, const shell::FileFilter& filter,
                         std::function<void(std::optional<fs::path>)> answer) {
      titles->push_back(title);
      seen->push_back(filter);
      // Answer later from another thread, as the main loop would.
      std::thread([=] {
        if (!c.drop) answer(c.answer);
      }).detach();
    };
    // This one answers on the calling thread before it returns, so between them the two pickers
    // cover a late answer and an immediate one.
    host.pick_folder = [=](const std::string& title, std::function<void(std::optional<fs::path>)> answer) {
      titles->push_back(title);
      if (!c.drop) answer(c.answer);
    };
    auto app = app_with_root(s, host);
    auto clip = support::invoke(app, "pick_clip", "{}");
    ASSERT_TRUE(clip.ok) << clip.json;
    EXPECT_EQ(clip.json, c.json);
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ((*seen)[0].name, "Video");
    EXPECT_EQ((*seen)[0].extensions, (std::vector<std::string>{"mp4", "mkv", "mov", "flv", "ts", "webm", "avi"}));
    // Arguments of plain null are accepted here, where the other calls send an empty object.
    auto folder = support::invoke(app, "pick_folder", "null");
    ASSERT_TRUE(folder.ok) << folder.json;
    EXPECT_EQ(folder.json, c.json);
    EXPECT_EQ(*titles, (std::vector<std::string>{"Choose a clip", "Choose a folder of clips"}));
  }
}

TEST(PickCommands, NoDialogServiceIsACancel) {
  support::Scratch s;
  // No host is passed, so neither picker exists; both commands must answer at once with the same
  // null as a cancelled dialog.
  auto app = app_with_root(s);
  EXPECT_EQ(support::invoke(app, "pick_clip", "{}").json, "null");
  EXPECT_EQ(support::invoke(app, "pick_folder", "{}").json, "null");
}

}  // namespace
