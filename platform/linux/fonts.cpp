#include "platform/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <stdlib.h>

#include <memory>
#include <mutex>

namespace fonts {

namespace {

namespace fs = std::filesystem;

// fontconfig's current configuration is shared by the whole process; the
// lock keeps its first load and the sorted fallback list to one thread.
std::mutex fontconfig_lock;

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

// Called with the lock held.
std::optional<Face> match_bold(const std::string& family) {
  if (!FcInit()) return std::nullopt;
  Pattern pattern(FcPatternCreate());
  if (!pattern) return std::nullopt;
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern.get(), FC_WEIGHT, FC_WEIGHT_BOLD);
  FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
  FcPatternAddBool(pattern.get(), FC_OUTLINE, FcTrue);
  if (!FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) return std::nullopt;
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
  if (!match) return std::nullopt;
  return face_of(match.get());
}

}  // namespace

fs::path config_file(const fs::path& resources) { return resources / "fonts" / "fonts.conf"; }

bool use_shipped_config(const fs::path& resources) {
  const fs::path file = config_file(resources);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  return ::setenv("FONTCONFIG_FILE", fs::absolute(file, ec).c_str(), 1) == 0;
}

std::optional<Face> bold_face(const std::string& family) {
  std::lock_guard guard(fontconfig_lock);
  return match_bold(family);
}

std::optional<Face> fallback_face(char32_t character) {
  std::lock_guard guard(fontconfig_lock);
  if (!FcInit()) return std::nullopt;
  // The renderer's fallback list: every font fontconfig sorts for
  // "sans-serif"; the first that covers the character gives the family,
  // which is then drawn in bold like the rest of the caption.
  Pattern pattern(FcPatternCreate());
  if (!pattern) return std::nullopt;
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddBool(pattern.get(), FC_OUTLINE, FcTrue);
  if (!FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) return std::nullopt;
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  FcFontSet* sorted = FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &result);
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
