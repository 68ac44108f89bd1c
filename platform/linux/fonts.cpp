#include "platform/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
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
  // The renderer's fallback list: every font fontconfig sorts for
  // "sans-serif"; the first that covers the character gives the family,
  // which is then drawn in bold like the rest of the caption.
  Pattern pattern(FcPatternCreate());
  if (!pattern) return std::nullopt;
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddBool(pattern.get(), FC_OUTLINE, FcTrue);
  if (!FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) return std::nullopt;
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  FcFontSet* sorted = FcFontSort(config, pattern.get(), FcTrue, nullptr, &result);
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

}  // namespace fonts
