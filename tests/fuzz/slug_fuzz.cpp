// The slug maker over any clip name or folder path: whatever it answers must
// pass the strict slug rule (only "a"-"z", "0"-"9", "-", "." and "_", not
// empty, not dots alone, at most MAX_SLUG_BYTES), so it never carries a "/"
// or a control character into a folder name or an engine argument, and the
// checker must agree.
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/util.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

bool strict_slug(std::string_view text) {
  if (text.empty() || text.find_first_not_of('.') == std::string_view::npos) return false;
  if (text.size() > util::MAX_SLUG_BYTES) return false;  // the longest video name made from it fits a file name
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

void check_slug(const std::string& slug, const char* what) {
  if (!strict_slug(slug)) fuzz_support::fail(what);
  if (!util::valid_slug(slug)) fuzz_support::fail("valid_slug refuses what the slug maker made");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz_support::text(data, size);

  // The checker agrees with the rule on any text.
  if (util::valid_slug(text) != strict_slug(text)) fuzz_support::fail("valid_slug differs from the slug rule");

  // slugify may answer nothing (or dots alone), never anything else outside the rule.
  const std::string slug = util::slugify(text);
  if (!slug.empty() && slug.find_first_not_of('.') != std::string::npos) check_slug(slug, "slugify broke the rule");

  // A clip path's slug and every candidate follow the rule.
  const std::filesystem::path clip = std::filesystem::path("/replays") / std::string(text);
  check_slug(util::slug_from_name(clip), "slug_from_name broke the rule");
  for (const auto& candidate : util::slug_candidates(clip)) check_slug(candidate, "a slug candidate broke the rule");
  const std::filesystem::path nested(std::string("/") + std::string(text));
  for (const auto& candidate : util::slug_candidates(nested)) check_slug(candidate, "a slug candidate broke the rule");
  return 0;
}
