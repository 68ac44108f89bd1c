/*
 * Checks where the configuration folder and the shipped resources are looked for. The first test
 * runs a table of XDG_CONFIG_HOME and HOME values, each row under guards that put the old values
 * back. The second works out the expected folder from what lies beside the running test program.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or clears an environment variable for the life of the object.
struct EnvOverride {
  std::string name;
  std::optional<std::string> saved;
  EnvOverride(const char* n, const char* value) : name(n) {
    // Copied before setenv can overwrite the text getenv points at.
    if (const char* old = std::getenv(n)) saved = old;
    if (value) ::setenv(n, value, 1);
    else ::unsetenv(n);
  }
  ~EnvOverride() {
    if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(Folders, ConfigFolderFollowsXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;  // null: no folder
  };
  // An empty or relative XDG_CONFIG_HOME counts as unset. HOME must be absolute too, or there is
  // no folder and the error is filled in.
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config/com.quillmoor.app"},
      {nullptr, "/home/u", "/home/u/.config/com.quillmoor.app"},
      {"", "/home/u", "/home/u/.config/com.quillmoor.app"},
      {"relative/config", "/home/u", "/home/u/.config/com.quillmoor.app"},
      {nullptr, nullptr, nullptr},
      {nullptr, "relative", nullptr},
  };
  for (const auto& c : cases) {
    EnvOverride xdg("XDG_CONFIG_HOME", c.xdg);
    EnvOverride home("HOME", c.home);
    std::string error;
    auto dir = folders::config_dir("com.quillmoor.app", &error);
    if (c.expected) {
      EXPECT_EQ(dir.string(), c.expected);
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(dir.empty());
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(Folders, ResourceFolderIsBesideTheExecutableOrInShare) {
  auto exe = folders::exe_dir();
  ASSERT_FALSE(exe.empty());
  std::error_code ec;
  // Without a resources folder, an executable in /opt/q/bin gives /opt/q/share/quillmoor once the
  // ".." is folded away.
  auto expected = std::filesystem::is_directory(exe / "resources", ec)
                      ? exe / "resources"
                      : (exe / ".." / "share" / "quillmoor").lexically_normal();
  EXPECT_EQ(folders::resource_dir(), expected);
}

}  // namespace
