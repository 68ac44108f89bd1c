// Numbers written for programs, files and the page's English texts, and read
// back. The C library's printf and strtod follow LC_NUMERIC, which the window
// toolkit takes from the user's environment at start: under a comma-decimal
// locale they write "0,300", which ffmpeg, filter graphs and every file
// format here refuse. These never look at the locale.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace decimal {

// `value` with exactly `places` digits after a point, rounded as printf's
// "%.*f" rounds in the C locale (the exact binary value to the nearest, ties
// to even): 12.3456 with 3 places is "12.346", 0.5 with 0 places is "0".
inline std::string fixed(double value, int places) {
  char text[400];  // the longest double written in full, with room for places
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places);
  return error == std::errc() ? std::string(text, end) : std::string();
}

// A whole text read as a plain decimal number with a point ("12.5", "-3",
// "1e-3"); nothing for anything else, a leading "+" or white space included.
inline std::optional<double> parse(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace decimal
