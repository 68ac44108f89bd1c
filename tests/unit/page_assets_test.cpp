#include "platform/page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/files.hpp"

namespace {

const std::filesystem::path source_dir = QUILLMOOR_SOURCE_DIR;

TEST(PageAssets, EachFileDecompressesToItsSourceWithItsContentType) {
  struct Case {
    const char* key;
    const char* source;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "ui/index.html", "text/html"},
      {"/app.js", "ui/app.js", "text/javascript"},
      {"/style.css", "ui/style.css", "text/css"},
      {"/caption_style.json", "ui/caption_style.json", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const page_assets::Asset* asset = page_assets::find(c.key);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->content_type, c.type);
    auto source = files::read_all(source_dir / c.source);
    ASSERT_TRUE(source.has_value());
    auto bytes = page_assets::decompress(*asset);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(*bytes == *source) << "embedded bytes differ from " << c.source;
  }
  EXPECT_EQ(page_assets::all().size(), 4u);
}

TEST(PageAssets, OnlyExactKeysAreFound) {
  for (const char* key : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/index.html/", "/../ui/app.js",
                          "/app.js\n", "/missing.js"}) {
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
