// Setup on this machine, for real: the distribution's Python makes the
// sidecar environment, the shipped files land in the data root.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/setup.hpp"
#include "app/state.hpp"
#include "platform/process.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;

namespace {

TEST(SetupOnThisMachine, AnEmptyFolderEndsReady) {
  support::Scratch scratch;
  const fs::path resources = fs::path(QUILLMOOR_BUILD_DIR) / "resources";
  state::AppState app(scratch / "unused-root", resources, scratch / "config", true);
  const fs::path root = scratch / "data root";
  ASSERT_TRUE(setup::setup_start(app, root.string()).ok());
  EXPECT_EQ(app.root(), root);
  EXPECT_EQ(setup::read_location(scratch / "config"), root);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    {
      std::lock_guard guard(app.setup->mutex);
      if (!app.setup->running) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "setup did not finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto progress = setup::progress_json(*app.setup);
  ASSERT_EQ(progress["done"], true) << progress.dump();
  EXPECT_EQ(progress["step"], "Ready");

  EXPECT_TRUE(fs::exists(root / ".quillmoor-data"));
  for (const auto& name : setup::shipped_data_files()) {
    if (fs::exists(resources / name)) {
      EXPECT_TRUE(fs::exists(root / name)) << name;
    }
  }
  auto context = setup::SetupContext{root, resources, false};
  EXPECT_TRUE(setup::python_env_ready(context));
  process::Options check;
  check.program = setup::python_interpreter(root).string();
  check.args = {"-c", "import cv2, numpy; print('ok')"};
  auto ran = process::run(check);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_TRUE(ran->exit.success()) << ran->err;
  EXPECT_TRUE(setup::setup_status(context, true).ready);
}

TEST(SetupOnThisMachine, NotInstalledStartsNothing) {
  support::Scratch scratch;
  state::AppState app(scratch / "root", scratch / "resources", scratch / "config", false);
  ASSERT_TRUE(setup::setup_start(app, (scratch / "elsewhere").string()).ok());
  EXPECT_FALSE(fs::exists(scratch / "config/location.json"));
  EXPECT_EQ(app.root(), scratch / "root");
}

TEST(SetupOnThisMachine, AFolderThatCannotBeMadeIsRefused) {
  support::Scratch scratch;
  scratch.write("file", "x");
  state::AppState app(scratch / "root", scratch / "resources", scratch / "config", true);
  auto status = setup::setup_start(app, (scratch / "file/below").string());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("Can't use that folder: ", 0), 0u) << status.error();
  EXPECT_EQ(app.root(), scratch / "root");
}

}  // namespace
