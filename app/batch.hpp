// Batches of clips: the user's settings applied to the engine configuration
// and the run configuration written from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "app/state.hpp"
#include "engine/config.hpp"
#include "engine/result.hpp"

namespace batch {

// Overlays the settings on a freshly loaded configuration: the scenes'
// boxes, references and looks, the caption style and position, the body
// mode. Every other key keeps its loaded value. Cannot fail.
void apply_settings(config::Config& config, const state::Settings& settings);

// Six upper-case hex digits from `text` (white space and leading "#"
// removed), else `fallback`.
std::string hex_color(std::string_view text, std::string_view fallback);

// Sets `key` to the box as an array of four floats, or removes it when absent.
result::Status toml_set_box(toml::table& table, std::string_view key, const std::optional<config::Box>& box);
// Sets `key` to the reference's table, or removes it when absent.
result::Status toml_set_ref(toml::table& table, std::string_view key,
                            const std::optional<config::LayoutRef>& ref);

// "config/local.toml" for a run: its path and complete new text.
struct RunConfigFile {
  std::filesystem::path path;
  std::string text;
  // The existing file was there but could not be read or parsed, so the new
  // text does not carry its keys; keep_unreadable_aside saves it first.
  bool replaces_unreadable = false;
};

// The text of "config/local.toml" for a run: the existing file's keys, with
// the keys the settings drive set from `config` (after apply_settings).
// Writes nothing.
result::Result<RunConfigFile> write_run_config(const std::filesystem::path& root, const config::Config& config);

// Before the run configuration replaces an existing "config/local.toml" that
// could not be read or parsed, moves that file to "config/local.toml.bad" so
// the user's overrides are not silently lost. Does nothing otherwise.
result::Status keep_unreadable_aside(const RunConfigFile& file);

}  // namespace batch
