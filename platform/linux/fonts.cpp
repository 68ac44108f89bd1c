#include "platform/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/process.hpp"

namespace fonts {

namespace {

namespace fs = std::filesystem;

// fontconfig's configurations are shared by the whole process; the lock
// keeps their loading and the sorted fallback list to one thread.
std::mutex fontconfig_lock;

// The shipped mapping once loaded (held for the process's life), else null:
// fontconfig's current configuration, as the environment has it.
FcConfig* shipped_config = nullptr;

// Called with the lock held: the configuration look-ups use.
FcConfig* current_config() {
  if (shipped_config) return shipped_config;
  return FcInit() ? FcConfigGetCurrent() : nullptr;
}

// The caption font names the program offers; the shipped mapping names a
// face for each.
constexpr std::array<std::string_view, 5> kOfferedFamilies = {"Arial Black", "Impact", "Segoe UI Black",
                                                              "Bahnschrift", "Nirmala UI"};

// Called with the lock held: loads the shipped file as the configuration
// look-ups use. False (and nothing changed) when it is missing or does not
// load.
bool load_shipped_config(const fs::path& resources, fs::path& loaded) {
  std::error_code ec;
  const fs::path file = fs::absolute(config_file(resources), ec);
  if (ec || !fs::is_regular_file(file, ec)) return false;
  FcConfig* config = FcConfigCreate();
  if (!config) return false;
  if (!FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue) ||
      !FcConfigBuildFonts(config)) {
    FcConfigDestroy(config);
    return false;
  }
  if (shipped_config) FcConfigDestroy(shipped_config);
  shipped_config = config;
  loaded = file;
  return true;
}

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

std::optional<Face> face_of(FcPattern* match) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
  int index = 0;
  if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  return Face{reinterpret_cast<const char*>(file), index};
}

// Called with the lock held: fontconfig's match for the family in bold
// upright, or null.
Pattern bold_match(FcConfig* config, const std::string& family) {
  Pattern pattern(FcPatternCreate());
  if (!pattern) return nullptr;
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern.get(), FC_WEIGHT, FC_WEIGHT_BOLD);
  FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
  FcPatternAddBool(pattern.get(), FC_OUTLINE, FcTrue);
  if (!FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) return nullptr;
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  return Pattern(FcFontMatch(config, pattern.get(), &result));
}

// Called with the lock held.
std::optional<Face> match_bold(const std::string& family) {
  FcConfig* config = current_config();
  if (!config) return std::nullopt;
  Pattern match = bold_match(config, family);
  if (!match) return std::nullopt;
  return face_of(match.get());
}

// Called with the lock held: the character set of the face `family`
// resolves to in bold, or null. The caller destroys it.
FcCharSet* bold_charset(FcConfig* config, const std::string& family) {
  Pattern match = bold_match(config, family);
  FcCharSet* charset = nullptr;
  if (!match || FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &charset) != FcResultMatch) return nullptr;
  return FcCharSetCopy(charset);
}

// Called with the lock held: the renderer's fallback list, every font
// fontconfig sorts for "sans-serif", or null. The caller destroys it.
FcFontSet* fallback_list(FcConfig* config) {
  Pattern pattern(FcPatternCreate());
  if (!pattern) return nullptr;
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddBool(pattern.get(), FC_OUTLINE, FcTrue);
  if (!FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) return nullptr;
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  return FcFontSort(config, pattern.get(), FcTrue, nullptr, &result);
}

// White space, controls, joiners and variation selectors: characters that
// shape their neighbours or leave room, which no face needs a glyph for.
bool draws_no_glyph(FcChar32 c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 ||
         c == 0xFEFF || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool list_covers(const FcFontSet* list, char32_t character) {
  for (int i = 0; i < list->nfont; ++i) {
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(list->fonts[i], FC_CHARSET, 0, &charset) == FcResultMatch &&
        FcCharSetHasChar(charset, static_cast<FcChar32>(character))) {
      return true;
    }
  }
  return false;
}

}  // namespace

fs::path config_file(const fs::path& resources) { return resources / "fonts" / "fonts.conf"; }

bool use_shipped_config(const fs::path& resources) {
  fs::path file;
  {
    std::lock_guard guard(fontconfig_lock);
    if (!load_shipped_config(resources, file)) return false;
  }
  process::set_shared_env("FONTCONFIG_FILE", file.string());
  return true;
}

std::optional<Face> offered_face(const fs::path& resources, std::string_view family) {
  if (std::find(kOfferedFamilies.begin(), kOfferedFamilies.end(), family) == kOfferedFamilies.end()) {
    return std::nullopt;
  }
  std::lock_guard guard(fontconfig_lock);
  fs::path loaded;
  if (!shipped_config && !load_shipped_config(resources, loaded)) return std::nullopt;
  return match_bold(std::string(family));
}

std::optional<Face> bold_face(const std::string& family) {
  std::lock_guard guard(fontconfig_lock);
  return match_bold(family);
}

std::optional<Face> fallback_face(char32_t character) {
  std::lock_guard guard(fontconfig_lock);
  FcConfig* config = current_config();
  if (!config) return std::nullopt;
  // The first face of the fallback list that covers the character gives
  // the family, which is then drawn in bold like the rest of the caption.
  FcFontSet* sorted = fallback_list(config);
  if (!sorted) return std::nullopt;
  std::string family;
  for (int i = 0; i < sorted->nfont && family.empty(); ++i) {
    FcCharSet* charset = nullptr;
    FcChar8* name = nullptr;
    if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &charset) == FcResultMatch &&
        FcCharSetHasChar(charset, static_cast<FcChar32>(character)) &&
        FcPatternGetString(sorted->fonts[i], FC_FAMILY, 0, &name) == FcResultMatch && name) {
      family = reinterpret_cast<const char*>(name);
    }
  }
  FcFontSetDestroy(sorted);
  if (family.empty()) return std::nullopt;
  return match_bold(family);
}

std::vector<std::string> missing_characters(const std::string& family, std::string_view text) {
  std::vector<std::string> missing;
  std::lock_guard guard(fontconfig_lock);
  FcConfig* config = current_config();
  if (!config) return missing;
  FcCharSet* face = bold_charset(config, family);
  FcFontSet* fallback = nullptr;
  const auto* bytes = reinterpret_cast<const FcChar8*>(text.data());
  int left = static_cast<int>(std::min<size_t>(text.size(), std::numeric_limits<int>::max()));
  while (left > 0) {
    FcChar32 c = 0;
    const int used = FcUtf8ToUcs4(bytes, &c, left);
    if (used <= 0) break;
    const std::string character(reinterpret_cast<const char*>(bytes), static_cast<size_t>(used));
    bytes += used;
    left -= used;
    if (draws_no_glyph(c)) continue;
    if (face && FcCharSetHasChar(face, c)) continue;
    if (std::find(missing.begin(), missing.end(), character) != missing.end()) continue;
    if (!fallback) fallback = fallback_list(config);
    if (fallback && list_covers(fallback, c)) continue;
    missing.push_back(character);
  }
  if (fallback) FcFontSetDestroy(fallback);
  if (face) FcCharSetDestroy(face);
  return missing;
}

}  // namespace fonts
