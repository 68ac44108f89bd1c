#include "app/batch.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "platform/files.hpp"

namespace batch {

namespace {

constexpr double kSplitMin = 0.2;
constexpr double kSplitMax = 0.65;
constexpr uint32_t kFontSizeMin = 48;
constexpr uint32_t kFontSizeMax = 160;
constexpr double kCharsNumerator = 2112;
constexpr double kCharsMin = 8;
constexpr double kCharsMax = 30;
constexpr uint64_t kMostWords = 6;

double width_factor(const std::string& font) {
  if (font == "Segoe UI Black") return 1.05;
  if (font == "Bahnschrift") return 1.2;
  if (font == "Impact") return 1.25;
  return 1.0;
}

double split_fraction(double s) {
  if (!(s > 0)) return config::LayoutCfg{}.split_cam_fraction;
  return std::min(std::max(s, kSplitMin), kSplitMax);
}

}  // namespace

void apply_settings(config::Config& config, const state::Settings& settings) {
  auto& layout = config.layout;
  auto& style = config.style;
  auto& captions = config.captions;
  const state::Scenes& scenes = settings.scenes;

  layout.solo_box.reset();
  layout.solo_ref.reset();
  if (scenes.no_cam) {
    layout.split_cam_fraction = config::LayoutCfg{}.split_cam_fraction;
    layout.cam_panel = "fill_game";
    style.cam_game_split = "auto";
    style.face_fill = "auto";
    style.game_only = "always";
    layout.cam_box.reset();
    layout.game_box = scenes.game.solo_box;
    layout.frame_ref = scenes.game.solo_ref;
  } else {
    const std::string& chat = scenes.chat.look;
    style.face_fill = (chat == "band" || chat == "full_bleed") ? chat : "auto";
    const std::string& look = scenes.facecam.look;
    layout.cam_panel = look == "split_dark" ? "fill_dark" : look == "split_wide" ? "stretch" : "fill_game";
    style.cam_game_split = look == "gameplay" ? "game_only" : "auto";
    layout.split_cam_fraction = split_fraction(scenes.facecam.split_fraction);
    layout.cam_box = scenes.facecam.cam_box;
    layout.game_box = scenes.facecam.game_box;
    layout.frame_ref = scenes.facecam.frame_ref;
    layout.solo_box = scenes.game.solo_box;
    layout.solo_ref = scenes.game.solo_ref;
    style.game_only = "auto";
  }

  config.edit.body_mode = settings.body_mode == "context" ? "context" : "whole";

  const state::CaptionStyle& chosen = settings.captions;
  captions.font = (chosen.font.size() >= 11 && chosen.font.starts_with("Bahnschrift")) ? "Bahnschrift" : chosen.font;
  captions.font_size = std::clamp(chosen.size, kFontSizeMin, kFontSizeMax);
  const double per_line = kCharsNumerator / captions.font_size * width_factor(captions.font);
  captions.max_chars = static_cast<uint64_t>(std::clamp(std::round(per_line), kCharsMin, kCharsMax));
  captions.primary_color = hex_color(chosen.color, "FFFFFF");
  captions.accent_color = hex_color(chosen.highlight, "FFD400");
  captions.outline_color = hex_color(chosen.outline, "000000");
  captions.uppercase = chosen.uppercase;
  captions.max_words = chosen.words == 0 ? 1 : std::min(chosen.words, kMostWords);
  const std::string& position = chosen.position;
  if (position == "top" || position == "middle" || position == "bottom" || position == "auto") {
    style.caption_position = position;
  }
}

std::string hex_color(std::string_view text, std::string_view fallback) {
  std::string_view digits = state::trim_space(text);
  while (digits.starts_with('#')) digits.remove_prefix(1);
  if (digits.size() != 6 || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return std::string(fallback);
  }
  std::string upper(digits);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

result::Status toml_set_box(toml::table& table, std::string_view key, const std::optional<config::Box>& box) {
  if (!box) {
    table.erase(key);
    return result::success();
  }
  try {
    toml::array array;
    for (double v : *box) array.push_back(v);
    table.insert_or_assign(key, std::move(array));
  } catch (const std::exception& error) {
    return result::fail(error.what());
  }
  return result::success();
}

result::Status toml_set_ref(toml::table& table, std::string_view key,
                            const std::optional<config::LayoutRef>& ref) {
  if (!ref) {
    table.erase(key);
    return result::success();
  }
  auto converted = ref->to_toml();
  if (!converted) return converted.failure();
  table.insert_or_assign(key, std::move(converted).value());
  return result::success();
}

namespace {

// The table under `key`, made an empty one when absent or not a table.
toml::table& table_at(toml::table& document, std::string_view key) {
  if (auto* existing = document.get_as<toml::table>(key)) {
    existing->is_inline(false);
    return *existing;
  }
  document.insert_or_assign(key, toml::table{});
  return *document.get_as<toml::table>(key);
}

}  // namespace

result::Result<RunConfigFile> write_run_config(const std::filesystem::path& root, const config::Config& config) {
  RunConfigFile file;
  file.path = root / "config/local.toml";

  toml::table document;
  if (auto existing = config::read_toml(file.path)) {
    if (existing->has_value()) document = std::move(**existing);
  } else {
    file.replaces_unreadable = true;
  }

  try {
    toml::table& layout = table_at(document, "layout");
    layout.insert_or_assign("cam_panel", config.layout.cam_panel);
    layout.insert_or_assign("split_cam_fraction", config.layout.split_cam_fraction);
    for (auto status : {toml_set_box(layout, "cam_box", config.layout.cam_box),
                        toml_set_box(layout, "game_box", config.layout.game_box),
                        toml_set_ref(layout, "frame_ref", config.layout.frame_ref),
                        toml_set_box(layout, "solo_box", config.layout.solo_box),
                        toml_set_ref(layout, "solo_ref", config.layout.solo_ref)}) {
      if (!status) return status.failure();
    }

    toml::table& captions = table_at(document, "captions");
    const config::Captions& c = config.captions;
    captions.insert_or_assign("font", c.font);
    captions.insert_or_assign("font_size", static_cast<int64_t>(c.font_size));
    captions.insert_or_assign("primary_color", c.primary_color);
    captions.insert_or_assign("accent_color", c.accent_color);
    captions.insert_or_assign("outline_color", c.outline_color);
    captions.insert_or_assign("uppercase", c.uppercase);
    // Counts beyond TOML's integer range cannot occur after apply_settings
    // (at most 6 words and 30 characters); clamp rather than wrap regardless.
    auto integer = [](uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); };
    captions.insert_or_assign("max_words", integer(c.max_words));
    captions.insert_or_assign("max_chars", integer(c.max_chars));

    toml::table& edit = table_at(document, "edit");
    edit.insert_or_assign("body_mode", config.edit.body_mode);

    toml::table& style = table_at(document, "style");
    style.insert_or_assign("cam_game_split", config.style.cam_game_split);
    style.insert_or_assign("face_fill", config.style.face_fill);
    style.insert_or_assign("caption_position", config.style.caption_position);
    style.insert_or_assign("game_only", config.style.game_only);

    file.text = config::render_toml(document);
  } catch (const std::exception& error) {
    return result::fail(error.what());
  }
  return file;
}

result::Status keep_unreadable_aside(const RunConfigFile& file) {
  if (!file.replaces_unreadable) return result::success();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file.path, ec))) return result::success();
  const auto aside = std::filesystem::path(file.path).concat(".bad");
  if (auto error = files::replace(file.path, aside); !error.empty()) return result::fail(error);
  return result::success();
}

}  // namespace batch
