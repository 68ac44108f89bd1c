// Batches of clips: the user's settings applied to the engine configuration
// and the run configuration written from them; the plan that cuts a run
// into parts and the clip durations it is cut by.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "app/state.hpp"
#include "engine/config.hpp"
#include "base/result.hpp"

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

// The configuration every command starts from (start-up sweeps, clip
// listing, previews, framing, runs, re-makes). A "config/local.toml" that
// cannot be read or parsed (nested too deep included) would refuse all of
// them until mended by hand: it is moved to "config/local.toml.bad" and the
// configuration loaded without it (the next run writes a new one). Any other
// failure of the load is answered as it is.
result::Result<config::Config> load_for_run(const std::filesystem::path& root);

// ---------------------------------------------------------------- planning

// A part of a run: clips [start, end) of the run's clip list.
struct Range {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Range&) const = default;
};

inline constexpr size_t PART_MAX_CLIPS = 50;
inline constexpr uint64_t PART_MAX_COST = 24000;      // bytes of command line
inline constexpr size_t PART_TIME_RULE_CLIPS = 10;    // the time rules need this many clips
inline constexpr double PART_MAX_SECS = 5400.0;       // adding may not go above this
inline constexpr double PART_CLOSE_SECS = 3600.0;     // a part closes once it reaches this

// Cuts the clips (one duration in seconds and one command-line cost each, in
// run order) into consecutive parts covering every clip once.
std::vector<Range> plan_chunks(const std::vector<double>& durations, const std::vector<uint64_t>& costs);

// ---------------------------------------------------------------- durations

// A file's size and modification second (0 before 1970).
struct FileStamp {
  uint64_t size = 0;
  uint64_t modified = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file (links followed), or nothing when its metadata
// cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

inline constexpr std::chrono::seconds PROBE_DEADLINE{8};
inline constexpr size_t PROBE_THREADS = 4;
inline constexpr double FALLBACK_BYTE_RATE = 600000.0;

// What is known of one clip while its duration is looked up.
struct DurationLookup {
  std::optional<double> duration;
  std::optional<FileStamp> stamp;
};

// The indexes of the clips to probe: no duration yet, but a stamp.
std::vector<size_t> unknown_clips(const std::vector<DurationLookup>& clips);

// Probes the clips at `order[next++]` until the list or the deadline runs
// out, appending (index, duration) pairs of the successful probes. Each
// probe is bounded by the deadline plus a grace, then its ffprobe is killed.
using Probe = std::function<std::optional<double>(const std::filesystem::path&, std::chrono::milliseconds limit)>;
void probe_worker(const std::vector<std::filesystem::path>& clips, const std::vector<size_t>& order,
                  std::atomic<size_t>& next, std::chrono::steady_clock::time_point deadline,
                  std::mutex& results_lock, std::vector<std::pair<size_t, double>>& results, const Probe& probe);

// Bytes per second of the clips with a duration above 1 s and a non-empty file.
std::vector<double> byte_rates(const std::vector<DurationLookup>& clips);

// Each clip's duration, else its size over the median byte rate (600,000
// without any rate), else 0.
std::vector<double> estimate_durations(const std::vector<DurationLookup>& clips);

// One duration in seconds per clip, in clip order, from the cheapest source
// that has it: the process-wide cache, the clip's work folder record, a
// bounded parallel probe, the file size. Never fails. `probe` replaces the
// ffprobe run (tests).
std::vector<double> clip_durations(const std::vector<std::filesystem::path>& clips,
                                   const std::vector<std::string>& slugs, const std::filesystem::path& work_dir,
                                   const Probe& probe = {});

// The duration ffprobe reports, within `limit`; nothing on failure.
std::optional<double> probe_duration(const std::filesystem::path& clip, std::chrono::milliseconds limit);

}  // namespace batch
