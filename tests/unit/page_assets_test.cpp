/*
 * Holds the page files built into the program against the source tree they come from. The first
 * test walks ui/ on disk, looks each file up by its key, unpacks it and compares bytes and content
 * type, then compares counts. The others check that lookup takes exact keys only, that unpacking
 * refuses a damaged stream, and that the bridge script equals its file. The source folder is read
 * while the tests run, so it must still be at the path compiled in.
 */
#include "platform/page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/files.hpp"

namespace {

const std::filesystem::path source_dir = QUILLMOOR_SOURCE_DIR;

// The page is every file under ui/ (its scripts in ui/js/), each keyed by
// "/" + its path below ui/.
TEST(PageAssets, EachFileDecompressesToItsSourceWithItsContentType) {
  const std::filesystem::path ui = source_dir / "ui";
  // A file under ui/ with any other extension fails the lookup below, so a new kind of file needs
  // its entry here.
  const std::map<std::string, std::string> types = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".json", "application/json"}};
  std::set<std::string> keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + entry.path().lexically_relative(ui).generic_string();
    SCOPED_TRACE(key);
    keys.insert(key);
    const page_assets::Asset* asset = page_assets::find(key);
    ASSERT_NE(asset, nullptr);
    auto type = types.find(entry.path().extension().string());
    ASSERT_NE(type, types.end());
    EXPECT_EQ(asset->content_type, type->second);
    auto source = files::read_all(entry.path());
    ASSERT_TRUE(source.has_value());
    auto bytes = page_assets::decompress(*asset);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(*bytes == *source) << "embedded bytes differ from " << entry.path();
  }
  EXPECT_TRUE(keys.count("/index.html"));
  // Every source file was looked up above, so equal counts also rule out an embedded asset whose
  // source is gone.
  EXPECT_EQ(page_assets::all().size(), keys.size());
}

TEST(PageAssets, OnlyExactKeysAreFound) {
  for (const char* key : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/index.html/", "/../ui/index.html",
                          "/ui/index.html", "/js/../index.html", "/js/", "/style.css\n", "/missing.js"}) {
    EXPECT_EQ(page_assets::find(key), nullptr) << key;
  }
}

TEST(PageAssets, DamagedStreamIsRefused) {
  const page_assets::Asset* asset = page_assets::find("/index.html");
  ASSERT_NE(asset, nullptr);
  // Cut short, and with the length it claims off by one.
  page_assets::Asset cut = *asset;
  cut.size /= 2;
  EXPECT_FALSE(page_assets::decompress(cut).has_value());
  page_assets::Asset longer = *asset;
  longer.original_size += 1;
  EXPECT_FALSE(page_assets::decompress(longer).has_value());
}

TEST(PageAssets, BridgeScriptIsTheSharedFile) {
  auto source = files::read_all(source_dir / "platform/linux/gtk/bridge.js");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(page_assets::bridge_script(), *source);
}

}  // namespace
