// The page's files as compiled into the program: brotli-compressed bytes,
// keyed by their path with a leading slash ("/index.html"), decompressed on
// each request. The table is generated at build time from ui/.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace page_assets {

struct Asset {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // "text/html", "text/javascript", "text/css"
  const unsigned char* data;      // brotli stream
  std::size_t size;
  std::size_t original_size;
};

// The asset with exactly this key, or null.
const Asset* find(std::string_view path);

// Every asset, in key order.
std::span<const Asset> all();

// The original bytes, or nothing when the stream is damaged.
std::optional<std::string> decompress(const Asset& asset);

// The script the shell injects into the page before its own scripts run.
std::string_view bridge_script();

}  // namespace page_assets
