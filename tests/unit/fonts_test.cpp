// The shipped caption font mapping, loaded in-process: the look-ups use it
// whatever FONTCONFIG_FILE says, children started through the process layer
// are handed the file, and this process's own environment stays as it was.
#include "platform/fonts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace fs = std::filesystem;

TEST(CaptionFontMapping, LoadedInProcessAndHandedOnlyToChildren) {
  // A user's own setting, which names no usable file.
  ASSERT_EQ(::setenv("FONTCONFIG_FILE", "/nonexistent/own-fonts.conf", 1), 0);
  const fs::path resources = fs::path(QUILLMOOR_BUILD_DIR) / "resources";
  ASSERT_TRUE(fonts::use_shipped_config(resources));
  auto face = fonts::bold_face("Impact");
  ASSERT_TRUE(face);
  EXPECT_EQ(fs::path(face->file).filename(), "OpenSans-CondBold.ttf");
  EXPECT_STREQ(::getenv("FONTCONFIG_FILE"), "/nonexistent/own-fonts.conf");
  EXPECT_EQ(process::shared_env("FONTCONFIG_FILE"), fs::absolute(fonts::config_file(resources)).string());

  process::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", "printf %s \"$FONTCONFIG_FILE\""};
  auto out = process::run(options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, fs::absolute(fonts::config_file(resources)).string());
}

TEST(CaptionFontMapping, AMissingFileChangesNothing) {
  const auto before = process::shared_env("FONTCONFIG_FILE");
  EXPECT_FALSE(fonts::use_shipped_config("/nonexistent/resources"));
  EXPECT_EQ(process::shared_env("FONTCONFIG_FILE"), before);
}

// The window serves its page the faces of the offered caption names only:
// each the file the shipped mapping gives it, whatever the process's own
// configuration says; any other name, a path among them, gets nothing.
TEST(CaptionFontMapping, OfferedFacesAreTheMappedFiles) {
  const fs::path resources = fs::path(QUILLMOOR_BUILD_DIR) / "resources";
  const struct {
    const char* family;
    const char* file;
  } offered[] = {{"Arial Black", "Inter-Black.otf"},
                 {"Impact", "OpenSans-CondBold.ttf"},
                 {"Segoe UI Black", "OpenSans-ExtraBold.ttf"},
                 {"Bahnschrift", "Play-Bold.ttf"},
                 {"Nirmala UI", "AnnapurnaSIL-Bold.ttf"}};
  for (const auto& c : offered) {
    auto face = fonts::offered_face(resources, c.family);
    ASSERT_TRUE(face) << c.family;
    EXPECT_EQ(fs::path(face->file).filename(), c.file) << c.family;
  }
  for (const char* other : {"DejaVu Sans", "sans-serif", "arial black", "Impact ", "../../etc/passwd", ""})
    EXPECT_FALSE(fonts::offered_face(resources, other)) << other;
}

// The caption editor's warning: the characters that neither the chosen face
// nor the fallback list has, each once, in the order met.
TEST(CaptionFontMapping, MissingCharactersAreThoseNoFaceHas) {
  ASSERT_TRUE(fonts::use_shipped_config(fs::path(QUILLMOOR_BUILD_DIR) / "resources"));
  const struct {
    const char* family;
    const char* text;
    std::vector<std::string> missing;
  } cases[] = {
      {"Arial Black", "YOUR words, look!", {}},
      {"Impact", "na\xC3\xAFve \xC3\x85\xC3\x89\xC3\x87", {}},                       // naïve ÅÉÇ
      {"Bahnschrift", "GG\xF0\x9F\x98\x80", {}},                                    // the emoji from the fallback
      {"Nirmala UI", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", {}},  // नमस्ते
      {"Arial Black", "\xE0\xA4\xA8\xE0\xA4\xAE", {}},  // Devanagari from the fallback in a Latin face
      {"Arial Black", "a\xCD\xB8 b \xCD\xB8\xF4\x8F\xBF\xBD", {"\xCD\xB8", "\xF4\x8F\xBF\xBD"}},  // unassigned, private use
      {"Segoe UI Black", " \t\n\xC2\xA0\xE2\x80\xA8", {}},                              // white space only
      {"Arial Black", "ok \xFF\xFE", {}},                                              // not UTF-8 after "ok "
  };
  for (const auto& c : cases) EXPECT_EQ(fonts::missing_characters(c.family, c.text), c.missing) << c.text;
}
