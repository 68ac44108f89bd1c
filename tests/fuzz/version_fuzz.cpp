// The version parser of the update check and the signed manifest: two texts
// (the input split at its first line break) must be accepted exactly when
// the SemVer 2.0 grammar accepts them (numbers within 64 bits), and their
// order must be a consistent one.
#include <charconv>
#include <cstdint>
#include <regex>
#include <string>

#include "app/updater.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// The grammar as semver.org writes it.
const std::regex& semver() {
  static const std::regex grammar(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return grammar;
}

bool expected_version(const std::string& text) {
  std::smatch match;
  if (!std::regex_match(text, match, semver())) return false;
  for (int i = 1; i <= 3; ++i) {
    uint64_t number = 0;
    const std::string part = match[i].str();
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (error != std::errc() || end != part.data() + part.size()) return false;
  }
  return true;
}

int sign(int order) { return order > 0 ? 1 : order < 0 ? -1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;  // the grammar's regex recurses per character
  const std::string text(fuzz_support::text(data, size));
  const size_t line_break = text.find('\n');
  const std::string a = text.substr(0, line_break);
  const std::string b = line_break == std::string::npos ? "1.0.0" : text.substr(line_break + 1);

  for (const std::string* version : {&a, &b}) {
    const auto self = updater::compare_versions(*version, *version);
    if (self.has_value() != expected_version(*version)) fuzz_support::fail("accepted differs from the SemVer grammar");
    if (self && *self != 0) fuzz_support::fail("a version differs from itself");
    // The signed manifest names a version the same way: "quillmoor" and the
    // version as the next word.
    if (version->find_first_of(" \t") == std::string::npos) {
      const auto named = updater::signed_version("quillmoor " + *version);
      if (named.has_value() != self.has_value()) fuzz_support::fail("the trusted comment reads versions otherwise");
      if (named && *named != *version) fuzz_support::fail("the trusted comment's version changed");
    }
  }
  const auto forward = updater::compare_versions(a, b), backward = updater::compare_versions(b, a);
  if (forward.has_value() != backward.has_value()) fuzz_support::fail("order known one way only");
  if (forward && sign(*forward) != -sign(*backward)) fuzz_support::fail("order not antisymmetric");
  return 0;
}
