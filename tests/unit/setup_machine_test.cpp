// Setup on this machine, for real: the distribution's Python makes the
// sidecar environment, the shipped files land in the data root.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/setup.hpp"
#include "app/state.hpp"
#include "platform/process.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/scratch.hpp"

namespace fs = std::filesystem;

namespace {

// Starts setup into `root` and waits for the worker; answers its progress.
nlohmann::ordered_json run_setup_into(state::AppState& app, const fs::path& root) {
  auto started = setup::setup_start(app, root.string());
  EXPECT_TRUE(started.ok()) << started.error();
  if (!started) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    {
      std::lock_guard guard(app.setup->mutex);
      if (!app.setup->running) break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "setup did not finish";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return setup::progress_json(*app.setup);
}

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

// With the distribution's OpenCV hidden, setup cannot end ready: the
// sidecar's own check fails and names the package that brings it.
TEST(SetupOnThisMachine, WithoutOpenCvSetupFailsAndNamesThePackage) {
  if (!support::inside_private_mounts()) {
    process::Options where;
    where.program = "/usr/bin/python3";
    where.args = {"-c", "import cv2; print(cv2.__file__)"};
    auto found = process::run(where);
    ASSERT_TRUE(found && found->exit.success()) << "the distribution's OpenCV is needed";
    std::string module = found->out.substr(0, found->out.find('\n'));
    auto inner = support::rerun_in_private_mounts("mount --bind /dev/null '" + module + "'");
    if (!inner.available) GTEST_SKIP() << inner.output;
    EXPECT_EQ(inner.code, 0) << inner.output;
    return;
  }
  support::Scratch scratch;
  const fs::path resources = fs::path(QUILLMOOR_BUILD_DIR) / "resources";
  state::AppState app(scratch / "unused-root", resources, scratch / "config", true);
  const fs::path root = scratch / "root";
  auto progress = run_setup_into(app, root);
  EXPECT_EQ(progress["done"], false) << progress.dump();
  ASSERT_TRUE(progress["error"].is_string()) << progress.dump();
  const std::string error = progress["error"];
  EXPECT_NE(error.find("OpenCV"), std::string::npos) << error;
  EXPECT_NE(error.find("python3-opencv"), std::string::npos) << error;
  EXPECT_EQ(error.find("numpy"), std::string::npos) << error;
  // What boot reports: not ready.
  EXPECT_FALSE(setup::setup_status(setup::SetupContext{root, resources, false}, true).ready);
  process::Options boot;
  boot.program = std::string(QUILLMOOR_BUILD_DIR) + "/quillmoor-invoke";
  boot.args = {"--config", (scratch / "config").string(), "--resources", resources.string(), "boot", "{}"};
  auto booted = process::run(boot);
  ASSERT_TRUE(booted && booted->exit.success()) << (booted ? booted->err : booted.error());
  auto reply = nlohmann::json::parse(booted->out);
  EXPECT_EQ(reply["setup"]["root"], root.string());
  EXPECT_EQ(reply["setup"]["ready"], false) << booted->out;
}

// A small volume is enough for what setup installs here; a full one is
// refused before anything is written into it.
TEST(SetupOnThisMachine, SpaceOnRealVolumes) {
  if (!support::inside_private_mounts()) {
    support::Scratch mounts;
    fs::create_directories(mounts / "small");
    fs::create_directories(mounts / "full");
    auto inner = support::rerun_in_private_mounts(
        "mount -t tmpfs -o size=500m none '" + (mounts / "small").string() + "'\n" +
            "mount -t tmpfs -o size=1m none '" + (mounts / "full").string() + "'\n" + "mkdir '" +
            (mounts / "full/root").string() + "'\n" + "dd if=/dev/zero of='" + (mounts / "full/filler").string() +
            "' bs=4096 2>/dev/null || true",
        {{"QUILLMOOR_TEST_VOLUMES", mounts.path().string()}});
    if (!inner.available) GTEST_SKIP() << inner.output;
    EXPECT_EQ(inner.code, 0) << inner.output;
    return;
  }
  const fs::path volumes = std::getenv("QUILLMOOR_TEST_VOLUMES");
  ASSERT_EQ(setup::measured_free_bytes(volumes / "full"), 0u);
  support::Scratch scratch;
  const fs::path resources = fs::path(QUILLMOOR_BUILD_DIR) / "resources";

  state::AppState small(scratch / "unused-root", resources, scratch / "config-small", true);
  auto progress = run_setup_into(small, volumes / "small/root");
  EXPECT_EQ(progress["done"], true) << progress.dump();
  EXPECT_TRUE(setup::setup_status(setup::SetupContext{volumes / "small/root", resources, false}, true).ready);

  state::AppState full(scratch / "unused-root", resources, scratch / "config-full", true);
  progress = run_setup_into(full, volumes / "full/root");
  EXPECT_EQ(progress["done"], false) << progress.dump();
  ASSERT_TRUE(progress["error"].is_string()) << progress.dump();
  EXPECT_EQ(progress["error"].get<std::string>().rfind("Not enough space: needs 125 MB, 0 MB free.", 0), 0u)
      << progress.dump();
  EXPECT_TRUE(fs::is_empty(volumes / "full/root")) << "something was written into the full volume";
}

fs::path build_resources() { return fs::path(QUILLMOOR_BUILD_DIR) / "resources"; }

// What a fresh start of the program answers to `boot`.
nlohmann::json boot_reply(const fs::path& config, const fs::path& resources) {
  process::Options boot;
  boot.program = std::string(QUILLMOOR_BUILD_DIR) + "/quillmoor-invoke";
  boot.args = {"--config", config.string(), "--resources", resources.string(), "boot", "{}"};
  auto booted = process::run(boot);
  EXPECT_TRUE(booted && booted->exit.success()) << (booted ? booted->err : booted.error());
  if (!booted || !booted->exit.success()) return {};
  return nlohmann::json::parse(booted->out);
}

// Whether the environment's interpreter imports what the vision sidecar needs.
bool imports_cv2(const fs::path& root) {
  process::Options check;
  check.program = setup::python_interpreter(root).string();
  check.args = {"-c", "import cv2, numpy; print('imported')"};
  auto ran = process::run(check);
  return ran && ran->exit.success() && ran->out == "imported\n";
}

// The program is killed while setup checks the sidecar on a machine whose
// cv2 cannot load (here one that hangs, then fails, shadowing the real one
// beside the sidecar script). The next start must not call the root ready.
TEST(SetupOnThisMachine, KilledWhileCheckingIsNotReadyAtTheNextBoot) {
  support::Scratch scratch;
  const fs::path root = scratch / "root";
  scratch.write("root/sidecars/vision/cv2.py",
                "import time\ntime.sleep(120)\nraise ImportError('this cv2 cannot load')\n");
  std::string script = "setup_start " + nlohmann::json{{"root", root.string()}}.dump() + "\n";
  for (int i = 0; i < 3000; ++i) script += "wait 100\nsetup_progress {}\n";
  const fs::path script_file = scratch.write("script", script);

  std::mutex mutex;
  std::condition_variable seen;
  bool checking = false;
  std::string last_line;
  process::Options options;
  options.program = std::string(QUILLMOOR_BUILD_DIR) + "/quillmoor-invoke";
  options.args = {"--config", (scratch / "config").string(), "--resources", build_resources().string(), "--script",
                  script_file.string()};
  auto child = process::start(
      options,
      [&](std::string_view line) {
        std::lock_guard lock(mutex);
        last_line = line;
        if (line.find("\"step\":\"Checking Python packages\"") != std::string_view::npos) {
          checking = true;
          seen.notify_all();
        }
      },
      {});
  ASSERT_TRUE(child) << child.error();
  {
    std::unique_lock lock(mutex);
    const bool reached = seen.wait_for(lock, std::chrono::minutes(4), [&] { return checking; });
    if (!reached) (*child)->kill_tree();
    ASSERT_TRUE(reached) << "setup never reached its check; last progress: " << last_line;
  }
  // SIGKILL, the way a crash or a power cut ends it: nothing gets to clean up.
  (*child)->kill_tree();
  (*child)->wait();

  const auto reply = boot_reply(scratch / "config", build_resources());
  EXPECT_EQ(reply["setup"]["root"], root.string());
  EXPECT_EQ(reply["setup"]["ready"], false) << reply.dump();
  EXPECT_EQ(reply["ready"], false) << reply.dump();
  EXPECT_FALSE(setup::setup_status(setup::SetupContext{root, build_resources(), false}, true).ready);
}

// Setup checks the face model the vision run is given, loaded as the run
// loads it: with that model missing or empty (in the resources and the
// root alike), setup never ends ready.
TEST(SetupOnThisMachine, AMissingOrEmptyFaceModelNeverEndsReady) {
  struct Case {
    const char* name;
    const char* model;
    std::optional<std::string> content;  // nothing: removed
  } cases[] = {
      {"face model missing", "models/vision/haarcascade_frontalface_default.xml", std::nullopt},
      {"face model empty", "models/vision/haarcascade_frontalface_default.xml", ""},
      {"confirming detector empty", "models/vision/face_detection_front_128x128_barracuda.onnx", ""},
      {"turned-face cascade missing", "models/vision/haarcascade_profileface.xml", std::nullopt},
  };
  for (const auto& c : cases) {
    support::Scratch scratch;
    const fs::path resources = scratch / "resources";
    fs::copy(build_resources(), resources, fs::copy_options::recursive);
    const fs::path root = scratch / "root";
    for (const fs::path& where : {resources, root}) {
      fs::remove(where / c.model);
      if (c.content) {
        fs::create_directories((where / c.model).parent_path());
        std::ofstream(where / c.model) << *c.content;
      }
    }
    state::AppState app(scratch / "unused-root", resources, scratch / "config", true);
    auto progress = run_setup_into(app, root);
    EXPECT_EQ(progress["done"], false) << c.name << ": " << progress.dump();
    ASSERT_TRUE(progress["error"].is_string()) << c.name << ": " << progress.dump();
    EXPECT_NE(progress["error"].get<std::string>().find("face model"), std::string::npos)
        << c.name << ": " << progress.dump();
    EXPECT_FALSE(setup::setup_status(setup::SetupContext{root, resources, false}, true).ready) << c.name;
  }
}

// After setup has ended ready, a face model emptied in the root (and so no
// longer what was checked) makes the root not ready at the next start.
TEST(SetupOnThisMachine, AModelChangedAfterTheCheckIsNotReady) {
  support::Scratch scratch;
  state::AppState app(scratch / "unused-root", build_resources(), scratch / "config", true);
  const fs::path root = scratch / "root";
  auto progress = run_setup_into(app, root);
  ASSERT_EQ(progress["done"], true) << progress.dump();
  const setup::SetupContext context{root, build_resources(), false};
  ASSERT_TRUE(setup::setup_status(context, true).ready);
  std::ofstream(root / "models/vision/haarcascade_frontalface_default.xml", std::ios::trunc).flush();
  EXPECT_FALSE(setup::setup_status(context, true).ready);
}

// The environment's interpreter links into a Python that is gone (a data
// folder carried to another system). The next start says not ready, and
// Continue makes the environment again and ends ready with one that works.
TEST(SetupOnThisMachine, ABrokenInterpreterLinkIsRepairedByContinue) {
  support::Scratch scratch;
  state::AppState app(scratch / "unused-root", build_resources(), scratch / "config", true);
  const fs::path root = scratch / "root";
  auto progress = run_setup_into(app, root);
  ASSERT_EQ(progress["done"], true) << progress.dump();
  const setup::SetupContext context{root, build_resources(), false};
  ASSERT_TRUE(setup::setup_status(context, true).ready);

  const fs::path bin = setup::python_env_dir(root) / "bin";
  for (const char* name : {"python", "python3", "python3.11"}) {
    fs::remove(bin / name);
    fs::create_symlink("/opt/python-that-was-removed/bin/python3.11", bin / name);
  }
  ASSERT_FALSE(imports_cv2(root));
  EXPECT_EQ(boot_reply(scratch / "config", build_resources())["setup"]["ready"], false);

  progress = run_setup_into(app, root);  // Continue
  EXPECT_EQ(progress["done"], true) << progress.dump();
  EXPECT_EQ(progress["step"], "Ready");
  EXPECT_TRUE(imports_cv2(root));
  EXPECT_TRUE(setup::setup_status(context, true).ready);
  EXPECT_EQ(boot_reply(scratch / "config", build_resources())["setup"]["ready"], true);
}

// The environment's interpreter replaced by one that runs nothing and exits
// 0: its check gives no answer, so it does not pass, and setup run again
// makes the environment afresh instead of ending ready around it. A second
// setup on a ready root rewrites neither its stamp nor its check record.
TEST(SetupOnThisMachine, APythonThatRunsNothingIsNotReadyAndIsRepaired) {
  support::Scratch scratch;
  state::AppState app(scratch / "unused-root", build_resources(), scratch / "config", true);
  const fs::path root = scratch / "root";
  auto progress = run_setup_into(app, root);
  ASSERT_EQ(progress["done"], true) << progress.dump();
  const setup::SetupContext context{root, build_resources(), false};
  ASSERT_TRUE(setup::check_sidecar(context).ok());

  const fs::path stamp = setup::requirements_stamp(root), record = setup::check_record(root);
  const auto written = [&] { return std::make_pair(fs::last_write_time(stamp), fs::last_write_time(record)); };
  const auto first = written();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  progress = run_setup_into(app, root);
  ASSERT_EQ(progress["done"], true) << progress.dump();
  EXPECT_EQ(written(), first) << "a setup that changed nothing rewrote the stamp or the check record";

  const fs::path python = setup::python_interpreter(root);
  fs::remove(python);
  std::ofstream(python) << "#!/bin/sh\nexit 0\n";
  fs::permissions(python, fs::perms::owner_all);
  ASSERT_FALSE(imports_cv2(root));
  auto checked = setup::check_sidecar(context);
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().find("vision sidecar"), std::string::npos) << checked.error();

  progress = run_setup_into(app, root);  // setup again
  EXPECT_EQ(progress["done"], true) << progress.dump();
  EXPECT_TRUE(imports_cv2(root)) << "setup ended without repairing the environment";
  EXPECT_TRUE(setup::check_sidecar(context).ok());
  EXPECT_TRUE(setup::setup_status(context, true).ready);
}

// The first boot of a program that works removes an update a kill left
// staged beside it.
TEST(SetupOnThisMachine, BootRemovesAStaleStagedUpdate) {
  support::Scratch scratch;
  const fs::path invoke = fs::path(QUILLMOOR_BUILD_DIR) / "quillmoor-invoke";
  const fs::path staged = fs::path(QUILLMOOR_BUILD_DIR) / ".quillmoor-invoke.update";
  { std::ofstream(staged) << "half an update"; }
  ASSERT_TRUE(fs::exists(staged));
  boot_reply(scratch / "config", build_resources());
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(invoke));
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

// Only a full path names the same folder from every working folder.
TEST(SetupOnThisMachine, ARelativeOrEmptyFolderIsRefused) {
  support::Scratch scratch;
  state::AppState app(scratch / "root", scratch / "resources", scratch / "config", true);
  const auto before = fs::current_path();
  fs::current_path(scratch.path());
  auto relative = setup::setup_start(app, "relroot");
  auto empty = setup::setup_start(app, "");
  fs::current_path(before);
  EXPECT_EQ(relative.error(), "Can't use that folder: give its full path, starting with /.");
  EXPECT_EQ(empty.error(), "Choose a folder for quillmoor's data first.");
  EXPECT_FALSE(fs::exists(scratch / "relroot"));
  EXPECT_FALSE(fs::exists(scratch / "config/location.json"));
  EXPECT_EQ(app.root(), scratch / "root");
}

// A line break in the root reached the sidecar's arguments and its traceback
// reached the user; a root that holds one, or another control character, is
// refused at setup and never recorded.
TEST(SetupOnThisMachine, AFolderWithAControlCharacterIsRefused) {
  support::Scratch scratch;
  state::AppState app(scratch / "root", scratch / "resources", scratch / "config", true);
  for (const std::string name : {"line\nbreak", "tab\there", "bell\x07", "del\x7f", "c1\xc2\x85next"}) {
    auto status = setup::setup_start(app, (scratch / name).string());
    ASSERT_FALSE(status.ok()) << name;
    EXPECT_EQ(status.error(),
              "Can't use that folder: its path holds a line break or another control character.");
    EXPECT_FALSE(fs::exists(scratch / name));
  }
  EXPECT_FALSE(fs::exists(scratch / "config/location.json"));
  EXPECT_EQ(app.root(), scratch / "root");
  // A location recorded by hand with one counts as no record.
  scratch.write("config/location.json", "{\"root\": \"" + (scratch / "a").string() + "\\nb\"}");
  EXPECT_FALSE(setup::read_location(scratch / "config"));
}

}  // namespace
