// The caption writer: whatever the caption settings and the words hold, the
// script it writes reads back with the subtitle renderer's own parser as one
// caption style (of the font and size written) and one event per word.
//
// Input: fields separated by 0x1E: font, Devanagari font, the four colours,
// then the words separated by 0x1F. The first byte, when present, picks the
// font size and the words per line.
#include <ass/ass.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/subtitle.hpp"
#include "platform/files.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(separator, from);
    parts.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

void quiet(int, const char*, va_list, void*) {}

ASS_Library* library() {
  static ASS_Library* made = [] {
    ASS_Library* lib = ass_library_init();
    if (!lib) fuzz_support::fail("libass did not start");
    ass_set_message_cb(lib, quiet, nullptr);
    return lib;
  }();
  return made;
}

}  // namespace

// fontconfig keeps a few hundred bytes of its configuration parse
// unreachable when it first loads (whichever configuration file, the
// system's own included): a one-time loss inside the library, not a leak of
// the writer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz_support::text(data, size);
  config::Config cfg;
  if (!input.empty()) {
    const auto pick = static_cast<uint8_t>(input.front());
    cfg.captions.font_size = 48 + pick % 113;
    cfg.captions.max_words = 1 + pick / 113;
    input.remove_prefix(1);
  }
  const auto fields = split(input, '\x1e');
  std::string* const settings[] = {&cfg.captions.font,          &cfg.captions.font_devanagari,
                                   &cfg.captions.primary_color, &cfg.captions.accent_color,
                                   &cfg.captions.outline_color, &cfg.captions.shadow_color};
  for (size_t i = 0; i < std::size(settings) && i < fields.size(); ++i) *settings[i] = fields[i];

  transcript::Transcript t;
  transcript::Segment segment;
  if (fields.size() > std::size(settings)) {
    const auto words = split(fields[std::size(settings)], '\x1f');
    for (size_t i = 0; i < words.size() && i < 40; ++i) {
      segment.words.push_back(transcript::Word{0.3 * double(i), 0.3 * double(i + 1), words[i], 1.0});
    }
  }
  t.segments.push_back(segment);

  const auto path = fuzz_support::scratch() / "captions.ass";
  auto summary = subtitle::write_ass(cfg, t, std::nullopt, 0, {}, path);
  if (!summary) fuzz_support::fail("the caption script could not be written");
  auto text = files::read_all(path);
  if (!text) fuzz_support::fail("the caption script does not read back");

  ASS_Track* track = ass_read_memory(library(), text->data(), text->size(), nullptr);
  if (!track) fuzz_support::fail("libass cannot read the caption script");
  // libass puts its own "Default" style first.
  const bool one_style = track->n_styles == 2 && std::string(track->styles[1].Name) == "Caption";
  const bool font_kept = one_style && track->styles[1].FontName && summary->font == track->styles[1].FontName &&
                         track->styles[1].FontSize == double(cfg.captions.font_size);
  // Every selected word spoken for 0.3 s gets its own event.
  bool events_ok = track->n_events == static_cast<int>(summary->words);
  for (int e = 0; events_ok && e < track->n_events; ++e) events_ok = track->events[e].Style == 1;
  ass_free_track(track);
  if (!one_style) fuzz_support::fail("the caption script does not hold exactly its one style");
  if (!font_kept) fuzz_support::fail("the style's font or size reads back changed");
  if (!events_ok) fuzz_support::fail("the caption script does not hold one Caption event per word");
  return 0;
}
