// Caption fonts: the fontconfig file the installation ships, which maps the
// offered caption font names to installed faces, and the font files those
// names resolve to, chosen the way the subtitle renderer (libass inside
// ffmpeg) chooses them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fonts {

// "<resources>/fonts/fonts.conf".
std::filesystem::path config_file(const std::filesystem::path& resources);

// Loads the shipped file into a fontconfig configuration of this process's
// own, which the face look-ups below use from then on, whatever the
// process environment says; and names the file in FONTCONFIG_FILE of every
// child started through the process layer (each ffmpeg that burns captions
// in, the engine program), so they draw with the same mapping. The process
// environment itself is left alone. False (and nothing changed) when the
// file is missing or does not load.
bool use_shipped_config(const std::filesystem::path& resources);

// One face inside a font file.
struct Face {
  std::string file;
  int index = 0;
};

// The face an offered caption font name ("Arial Black", "Impact", "Segoe UI
// Black", "Bahnschrift", "Nirmala UI") resolves to with the shipped mapping,
// which is loaded first when this process has not loaded it yet. The window
// serves these files to its page, which declares the names as web fonts, so
// the web view draws them without the mapping in its environment. Absent for
// any other name, or when the mapping does not load.
std::optional<Face> offered_face(const std::filesystem::path& resources, std::string_view family);

// The face a family name resolves to in bold upright, the style every
// caption is drawn in. Absent only when fontconfig has no font at all.
std::optional<Face> bold_face(const std::string& family);

// The face the subtitle renderer draws a character with when the chosen face
// has no glyph for it: the first face of the system's sans-serif fallback
// list that covers the character, in bold. Absent when none covers it.
std::optional<Face> fallback_face(char32_t character);

// The characters of `text` (UTF-8) that neither the face `family` resolves
// to in bold nor any face of the fallback list has, each once, in the order
// met, each as its UTF-8 bytes: the renderer draws them as empty boxes.
// White space and control characters are never counted; from the first byte
// that is not UTF-8 on, the text counts as covered.
std::vector<std::string> missing_characters(const std::string& family, std::string_view text);

}  // namespace fonts
