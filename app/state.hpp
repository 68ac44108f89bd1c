// Application state and the small JSON files the application keeps.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/jobs.hpp"
#include "app/setup.hpp"
#include "engine/config.hpp"
#include "engine/progress.hpp"
#include "base/result.hpp"
#include "engine/strict_json.hpp"

namespace state {

// ---------------------------------------------------------------------------
// The user settings ("settings.json" in the per-user configuration folder).

using Box = config::Box;
// Declared with the engine configuration, whose layout section holds it too;
// `state::LayoutRef::to_toml` gives its run-configuration table.
using LayoutRef = config::LayoutRef;

struct ChatScene {
  std::string look = "auto";  // "auto", "band" or "full_bleed"
  std::string sample_clip;
  bool operator==(const ChatScene&) const = default;
};

struct FacecamScene {
  std::string look = "split_fill";  // "split_fill", "split_dark", "split_wide" or "gameplay"
  double split_fraction = config::LayoutCfg{}.split_cam_fraction;
  std::optional<Box> cam_box;
  std::optional<Box> game_box;
  std::optional<LayoutRef> frame_ref;
  std::string sample_clip;
  bool operator==(const FacecamScene&) const = default;
};

struct GameScene {
  std::optional<Box> solo_box;
  std::optional<LayoutRef> solo_ref;
  std::string sample_clip;
  bool operator==(const GameScene&) const = default;
};

struct Scenes {
  bool no_cam = false;
  ChatScene chat;
  FacecamScene facecam;
  GameScene game;
  bool operator==(const Scenes&) const = default;
};

struct CaptionStyle {
  std::string font = "Arial Black";
  uint32_t size = 96;
  std::string color = "FFFFFF";
  std::string highlight = "FFD400";
  std::string outline = "000000";
  bool uppercase = true;
  std::string position = "auto";  // "auto", "top", "middle" or "bottom"
  uint64_t words = 4;
  bool operator==(const CaptionStyle&) const = default;
};

// Everything the user chooses and the application remembers between starts.
// `preset`, `split_fraction` and the top-level boxes and references belong to
// the first (version 0) format: kept for the migration and for bringing the
// old framing back, never changed after they are read.
struct Settings {
  std::string replay_folder;
  std::string sample_clip;
  bool onboarded = false;
  std::vector<std::string> skipped_guides;
  uint32_t version = 1;
  Scenes scenes;
  std::string preset = "split_fill";
  uint64_t variants = 1;
  double split_fraction = 0.4;
  std::string body_mode = "whole";
  bool auto_start = false;
  bool include_subfolders = false;
  std::string portal_url;
  std::optional<Box> cam_box;
  std::optional<Box> game_box;
  std::optional<Box> solo_box;
  std::optional<LayoutRef> frame_ref;
  std::optional<LayoutRef> solo_ref;
  CaptionStyle captions;

  bool operator==(const Settings&) const = default;

  // File text (errors carry line and column) and page values (no position).
  // A missing `version` reads as 0, marking a first-format record.
  static result::Result<Settings> from_json(std::string_view text);
  static result::Result<Settings> from_value(const strict_json::Value& value);

  // Every key in declared order; absent boxes and references as null.
  nlohmann::ordered_json to_json() const;
  std::string serialize() const;  // the compact form
  std::string pretty() const;     // the form of "settings.json"

  // Repairs the two looks and the facecam split fraction; nothing else.
  void normalize();

  // The paths and names the settings hold (folders, sample clips, the
  // caption font) must not carry a control character. The first field that
  // does, named by its key path ("replay_folder", "scenes.chat.sample_clip",
  // "captions.font"), or nothing.
  std::optional<std::string> control_field() const;
  // Puts every such field back to its default; answers their key paths.
  std::vector<std::string> drop_control_fields();
};

// The record decoders, for records that embed the settings' parts.
strict_json::Decoded read_settings(const strict_json::Value& value, Settings& out);
strict_json::Decoded read_caption_style(const strict_json::Value& value, CaptionStyle& out);
nlohmann::ordered_json caption_style_json(const CaptionStyle& style);

// Why the caption style cannot be saved, as a sentence for the user, or
// empty: its font name and colours go into the caption script's style line
// and must keep to their fields' forms.
std::string caption_style_error(const CaptionStyle& style);

// Sets each value of the style that `caption_style_error` would refuse back
// to its default; answers one notice per value replaced.
std::vector<std::string> repair_caption_style(CaptionStyle& style);

// Loads "settings.json" from `config_dir`; never fails and shows nothing.
// Caption style values the caption script cannot take are set back to their
// defaults, with a notice on the standard error. A file that does not parse is copied to "settings.bad.json"; a first-format
// file is migrated (its text kept once as "settings.v0.json") and saved.
Settings load_settings(const std::filesystem::path& config_dir);

// A state file read at start (settings, inbox) that holds more than
// strict_json::kMaxTextBytes is broken before it is read: it is moved to
// `aside` (replacing an earlier one) and a notice goes to standard error.
void set_aside_oversized(const std::filesystem::path& path, const std::filesystem::path& aside);

// The first-format mapping onto scenes; answers a record of version 1.
Settings migrate_v0(Settings settings);

// The portal base address: a usable "https://" `portal_url`, trimmed and
// without trailing "/", else the built-in address.
std::string portal_base(const Settings& settings);

// The output folder the page opens: the data root joined with "out", as text.
// Fixed; it does not follow the engine configuration's paths.
std::string out_dir(const std::filesystem::path& root);
extern const std::string_view DEFAULT_PORTAL;

// ---------------------------------------------------------------------------
// The application's one managed state.

struct AppState {
  AppState(std::filesystem::path root, std::filesystem::path resources, std::filesystem::path config_dir,
           bool installed);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path resources;
  const std::filesystem::path config_dir;
  const bool installed;

  // The settings as loaded at start and changed by commands since. Change
  // them under `settings_mutex`, release it, then call save_settings().
  // Never hold it while taking the data root's lock, nor the reverse.
  std::mutex settings_mutex;
  Settings settings;

  const std::shared_ptr<jobs::JobState> jobs;
  const std::shared_ptr<setup::SetupProgress> setup;
  const std::shared_ptr<std::atomic<bool>> setup_cancelled;
  const std::shared_ptr<progress::PreviewProgress> preview;

  // A copy of the data root at this moment.
  std::filesystem::path root() const;
  // Replaces the data root; only setup_start calls it.
  void set_root(std::filesystem::path root);

  // A copy of the settings, taken under their mutex.
  Settings settings_copy();

  // Writes the current settings to "settings.json": copies them under the
  // mutex, writes after releasing it. Saves are serialised so the copy taken
  // last is the one left on disk. Answers "" or, when nothing was written
  // (the file keeps its old content), a sentence naming the folder.
  [[nodiscard]] std::string save_settings();

 private:
  mutable std::shared_mutex root_mutex_;
  std::filesystem::path root_;
  std::mutex save_mutex_;
};

// The portal base of the current settings, read under their lock.
std::string portal_base(AppState& state);

// Stores `value` in `path` as pretty JSON: the parent folder is created, the
// text goes to the "json.tmp" sibling, is synced and renamed over the target.
// A failed temporary write is deleted and leaves the target untouched; only
// when the rename fails is the target written directly. Writes of one path
// never overlap. Answers "" or the error of the write that failed, for the
// callers that must report it.
[[nodiscard]] std::string write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// Reads a record from `path`: nothing when the file is missing, unreadable,
// not UTF-8, not JSON or not of the record's shape.
template <class T>
std::optional<T> read_json(const std::filesystem::path& path,
                           const std::function<strict_json::Decoded(const strict_json::Value&, T&)>& decode,
                           T initial = T{});

// The file's text when it can be read and is valid UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path);

template <class T>
std::optional<T> read_json(const std::filesystem::path& path,
                           const std::function<strict_json::Decoded(const strict_json::Value&, T&)>& decode,
                           T initial) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto record = strict_json::decode_text<T>(*text, decode, std::move(initial));
  if (!record) return std::nullopt;
  return std::move(record).value();
}

}  // namespace state
