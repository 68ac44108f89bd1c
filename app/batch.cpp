/*
 * Turns the user's settings into engine configuration and the text of a run's local TOML file, and
 * cuts a clip list into parts by count, command-line cost and duration. Configuration passes from
 * load_for_run through apply_settings, which overlays and clamps the choices, to write_run_config,
 * which merges them with the keys on disk and returns text without saving it.
 * keep_unreadable_aside has to run before that text replaces a file that could not be read. For
 * planning, clip_durations finds one duration per clip from a mutex-guarded cache, work folder
 * records, parallel ffprobe runs or size estimates, and plan_chunks groups clips by such durations
 * and their costs.
 */
#include "app/batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "engine/ffcmd.hpp"
#include "engine/probe.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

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

// Scales the characters allowed per caption line for each font; a larger factor allows more. The
// match is on the exact name, so apply_settings reduces Bahnschrift variants to the plain family
// name before calling this.
double width_factor(const std::string& font) {
  if (font == "Segoe UI Black") return 1.05;
  if (font == "Bahnschrift") return 1.2;
  if (font == "Impact") return 1.25;
  return 1.0;
}

double split_fraction(double s) {
  // Written as a negation so that NaN takes the default along with zero and negative values.
  // Positive values are clamped instead: 0.1 becomes 0.2 and 0.9 becomes 0.65.
  if (!(s > 0)) return config::LayoutCfg{}.split_cam_fraction;
  return std::min(std::max(s, kSplitMin), kSplitMax);
}

}  // namespace

void apply_settings(config::Config& config, const state::Settings& settings) {
  auto& layout = config.layout;
  auto& style = config.style;
  auto& captions = config.captions;
  const state::Scenes& scenes = settings.scenes;

  // Cleared up front because only the branch with a camera assigns them; without this, boxes from
  // the loaded configuration would survive into a run without one.
  layout.solo_box.reset();
  layout.solo_ref.reset();
  if (scenes.no_cam) {
    layout.split_cam_fraction = config::LayoutCfg{}.split_cam_fraction;
    layout.cam_panel = "fill_game";
    style.cam_game_split = "auto";
    style.face_fill = "auto";
    style.game_only = "always";
    layout.cam_box.reset();
    // Without a camera the solo box and its reference become the main game box and frame
    // reference, which is why layout.solo_box and layout.solo_ref stay empty here.
    layout.game_box = scenes.game.solo_box;
    layout.frame_ref = scenes.game.solo_ref;
  } else {
    const std::string& chat = scenes.chat.look;
    // Only these two looks are passed on; any other text, empty included, falls back to "auto".
    // The facecam look below is mapped the same way, with "fill_game" and "auto" as its defaults.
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
  // "Bahnschrift SemiBold", for instance, is stored as "Bahnschrift". This must come before the
  // line length is computed, since width_factor knows only the plain name.
  captions.font = (chosen.font.size() >= 11 && chosen.font.starts_with("Bahnschrift")) ? "Bahnschrift" : chosen.font;
  captions.font_size = std::clamp(chosen.size, kFontSizeMin, kFontSizeMax);
  // Uses the clamped size, so a stored size of 0 cannot divide by zero. At size 96 the base is
  // 2112 / 96 = 22 characters; Bahnschrift makes it 26.4, rounded to 26. At size 48 the result of
  // 44 is cut to 30.
  const double per_line = kCharsNumerator / captions.font_size * width_factor(captions.font);
  captions.max_chars = static_cast<uint64_t>(std::clamp(std::round(per_line), kCharsMin, kCharsMax));
  captions.primary_color = hex_color(chosen.color, "FFFFFF");
  captions.accent_color = hex_color(chosen.highlight, "FFD400");
  captions.outline_color = hex_color(chosen.outline, "000000");
  captions.uppercase = chosen.uppercase;
  // Zero words would leave a caption with nothing to show, so 0 becomes 1; 9 becomes 6.
  captions.max_words = chosen.words == 0 ? 1 : std::min(chosen.words, kMostWords);
  const std::string& position = chosen.position;
  // An unknown position leaves the loaded value in place, unlike the looks above, which fall back
  // to a fixed default.
  if (position == "top" || position == "middle" || position == "bottom" || position == "auto") {
    style.caption_position = position;
  }
}

std::string hex_color(std::string_view text, std::string_view fallback) {
  // A view into the caller's text; nothing is copied until the digits have passed the check.
  std::string_view digits = util::trim(text);
  while (digits.starts_with('#')) digits.remove_prefix(1);
  // Exactly six digits are required: "##ffd400" gives "FFD400", while the short form "#fff" gives
  // the fallback. The fallback is returned as passed, without a check or a change of case.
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
  // Absence has to erase the key: the table may come from the existing file, and a box left from
  // an earlier run would otherwise stay in force.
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
  // A failed conversion returns before the table is touched, so the key keeps its old value.
  if (!converted) return converted.failure();
  table.insert_or_assign(key, std::move(converted).value());
  return result::success();
}

namespace {

// The table under `key`, made an empty one when absent or not a table.
toml::table& table_at(toml::table& document, std::string_view key) {
  if (auto* existing = document.get_as<toml::table>(key)) {
    // toml++ prints a table carrying this flag in braces on one line; clearing it lets a table the
    // user wrote inline come out as an ordinary section.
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
  // Three outcomes: a table is carried over, a successful read without one starts from an empty
  // document, and a failed read also starts empty but sets the flag, so the caller knows that keys
  // are being lost.
  if (auto existing = config::read_toml(file.path)) {
    if (existing->has_value()) document = std::move(**existing);
  } else {
    file.replaces_unreadable = true;
  }

  try {
    toml::table& layout = table_at(document, "layout");
    layout.insert_or_assign("cam_panel", config.layout.cam_panel);
    layout.insert_or_assign("split_cam_fraction", config.layout.split_cam_fraction);
    // All five setters run while the list is built, before the loop looks at the first status. A
    // failure then abandons the whole result, so a partly updated document never gets out.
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

    // Rendered last, once every section is in place; keys not set above go out as they were read.
    file.text = config::render_toml(document);
  } catch (const std::exception& error) {
    return result::fail(error.what());
  }
  return file;
}

result::Status keep_unreadable_aside(const RunConfigFile& file) {
  if (!file.replaces_unreadable) return result::success();
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and is moved too.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file.path, ec))) return result::success();
  // concat appends to the file name without a separator, giving "local.toml.bad"; operator/ would
  // make it a child path.
  const auto aside = std::filesystem::path(file.path).concat(".bad");
  if (auto error = files::replace(file.path, aside); !error.empty()) return result::fail(error);
  return result::success();
}

result::Result<config::Config> load_for_run(const std::filesystem::path& root) {
  auto loaded = config::Config::load(root);
  if (loaded) return loaded;
  const auto local = root / "config/local.toml";
  // Only the user's own file is set aside, and only when it is the one that
  // cannot be read: a broken "config/default.toml" or a value of the wrong
  // kind is answered as before.
  if (config::read_toml(local) || !config::read_toml(root / "config/default.toml")) return loaded;
  RunConfigFile unreadable;
  unreadable.path = local;
  unreadable.replaces_unreadable = true;
  // If the move fails, that error is returned in place of the load error, and no second load is
  // tried.
  if (auto aside = keep_unreadable_aside(unreadable); !aside) return aside.failure();
  std::fprintf(stderr, "quillmoor: %s (%s): kept aside as config/local.toml.bad\n", loaded.error().c_str(),
               loaded.cause().c_str());
  // Loaded once more and not in a loop: a second failure goes to the caller.
  return config::Config::load(root);
}

// ---------------------------------------------------------------- planning

std::vector<Range> plan_chunks(const std::vector<double>& durations, const std::vector<uint64_t>& costs) {
  // If the lists differ in length, the surplus entries of the longer one are ignored.
  const size_t n = std::min(durations.size(), costs.size());
  std::vector<Range> plan;
  size_t start = 0;
  uint64_t cost_sum = 0;
  double secs_sum = 0.0;
  // Ends the current part before index end and starts the next one there with both sums back at
  // zero.
  auto close_at = [&](size_t end) {
    plan.push_back({start, end});
    start = end;
    cost_sum = 0;
    secs_sum = 0.0;
  };
  for (size_t j = 0; j < n; ++j) {
    size_t c = j - start;
    // Tests whether clip j still fits before it is added. Requiring one clip already in the part
    // prevents empty ranges and gives a clip costing 30000 a part of its own. A sum of exactly
    // 24000 still fits. Ten clips totalling 3000 s followed by one of 2500 s close at ten, as 5500
    // exceeds 5400.
    if (c >= 1 && (c >= PART_MAX_CLIPS || cost_sum + costs[j] > PART_MAX_COST ||
                   (c >= PART_TIME_RULE_CLIPS && secs_sum + durations[j] > PART_MAX_SECS))) {
      close_at(j);
    }
    cost_sum += costs[j];
    secs_sum += durations[j];
    // Tests again after adding. With cheap clips of 300 s each, the twelfth brings the sum to 3600
    // and closes the part as [0, 12).
    if (j + 1 - start >= PART_TIME_RULE_CLIPS && secs_sum >= PART_CLOSE_SECS) close_at(j + 1);
  }
  if (start < n) close_at(n);
  // A short last part is merged into the one before if the union keeps every limit. Fourteen cheap
  // clips of 300 s first give [0, 12) and [12, 14), then a single [0, 14) of 4200 s. With 25 clips
  // of 1000 s the last five stay apart, since 15000 s is over the limit.
  if (plan.size() >= 2 && plan.back().end - plan.back().start < PART_TIME_RULE_CLIPS) {
    Range joined{plan[plan.size() - 2].start, plan.back().end};
    uint64_t cost = 0;
    double secs = 0.0;
    for (size_t i = joined.start; i < joined.end; ++i) {
      cost += costs[i];
      secs += durations[i];
    }
    if (joined.end - joined.start <= PART_MAX_CLIPS && cost <= PART_MAX_COST && secs <= PART_MAX_SECS) {
      plan.pop_back();
      plan.back() = joined;
    }
  }
  return plan;
}

// ---------------------------------------------------------------- durations

namespace {

// The duration holds only while the file's current stamp equals the stored one.
struct CachedDuration {
  FileStamp stamp;
  double duration = 0.0;
};

// Keyed by the path's components, so "a//b" and "a/b" are one clip.
std::mutex duration_cache_lock;
// Callers must hold duration_cache_lock for as long as they use the returned reference. Entries
// are overwritten but never removed, so the map lives as long as the process.
std::map<std::filesystem::path, CachedDuration>& duration_cache() {
  static std::map<std::filesystem::path, CachedDuration> cache;
  return cache;
}

// Time a probe under way may take past the deadline before its ffprobe is
// killed.
constexpr std::chrono::seconds PROBE_GRACE{4};

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.size = static_cast<uint64_t>(info.st_size);
  // A negative time cast straight to unsigned would wrap to a huge value.
  stamp.modified = info.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(info.st_mtim.tv_sec) : 0;
  return stamp;
}

std::vector<size_t> unknown_clips(const std::vector<DurationLookup>& clips) {
  std::vector<size_t> out;
  for (size_t i = 0; i < clips.size(); ++i)
    if (!clips[i].duration && clips[i].stamp) out.push_back(i);
  return out;
}

std::optional<double> probe_duration(const std::filesystem::path& clip, std::chrono::milliseconds limit) {
  std::error_code ec;
  // An absolute path begins with a slash, so ffprobe cannot take a clip named like "-a.mp4" for an
  // option.
  auto absolute = std::filesystem::absolute(clip, ec);
  if (ec) return std::nullopt;
  process::Options options;
  options.program = ffcmd::ffprobe_path();
  options.args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", absolute.native()};
  options.time_limit = limit;
  auto run = process::run(options);
  if (!run || !run->exit.success()) return std::nullopt;
  auto info = probe::read_probe_output(files::path_text(clip), files::lossy_text(run->out));
  if (!info) return std::nullopt;
  return info->duration;
}

void probe_worker(const std::vector<std::filesystem::path>& clips, const std::vector<size_t>& order,
                  std::atomic<size_t>& next, std::chrono::steady_clock::time_point deadline,
                  std::mutex& results_lock, std::vector<std::pair<size_t, double>>& results, const Probe& probe) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Checked before a position is claimed, so a worker never takes a clip and then leaves it
    // unprobed.
    if (now >= deadline) return;
    // The atomic increment hands each position to one worker only. The counter may run past the
    // end of the list, which the next line treats as finished.
    size_t position = next.fetch_add(1);
    if (position >= order.size()) return;
    size_t index = order[position];
    // With 3 s left to the deadline, a probe gets 3 + 4 = 7 s. One started at the last moment
    // still gets about 4 s.
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now + PROBE_GRACE);
    auto duration = probe ? probe(clips[index], limit) : probe_duration(clips[index], limit);
    // Zero, negative, NaN and infinite durations are dropped, so those clips are estimated from
    // their size instead.
    if (duration && *duration > 0.0 && std::isfinite(*duration)) {
      // The lock covers only the append; holding it during a probe would make the workers take
      // turns.
      std::lock_guard guard(results_lock);
      results.emplace_back(index, *duration);
    }
  }
}

std::vector<double> byte_rates(const std::vector<DurationLookup>& clips) {
  std::vector<double> rates;
  for (const auto& clip : clips) {
    // These tests keep every rate above zero, so the estimate never divides by zero.
    if (clip.duration && *clip.duration > 1.0 && clip.stamp && clip.stamp->size != 0)
      rates.push_back(static_cast<double>(clip.stamp->size) / *clip.duration);
  }
  return rates;
}

std::vector<double> estimate_durations(const std::vector<DurationLookup>& clips) {
  auto rates = byte_rates(clips);
  double rate = FALLBACK_BYTE_RATE;
  if (!rates.empty()) {
    std::sort(rates.begin(), rates.end());
    // The middle element after sorting, or the upper of the two middle ones for an even count: of
    // four rates, the third smallest.
    rate = rates[rates.size() / 2];
  }
  std::vector<double> out;
  out.reserve(clips.size());
  for (const auto& clip : clips) {
    if (clip.duration) {
      out.push_back(*clip.duration);
    } else if (clip.stamp) {
      // At the fallback rate, a file of 60,000,000 bytes is taken as 100 s.
      out.push_back(static_cast<double>(clip.stamp->size) / rate);
    } else {
      out.push_back(0.0);
    }
  }
  return out;
}

std::vector<double> clip_durations(const std::vector<std::filesystem::path>& clips,
                                   const std::vector<std::string>& slugs, const std::filesystem::path& work_dir,
                                   const Probe& probe) {
  std::vector<DurationLookup> lookup(clips.size());
  // Stamps are taken before any lookup or probe. If a file changes while it is being probed, its
  // new stamp will not match the cached one and the next call looks it up again.
  for (size_t i = 0; i < clips.size(); ++i) lookup[i].stamp = file_stamp(clips[i]);

  {
    std::lock_guard guard(duration_cache_lock);
    auto& cache = duration_cache();
    for (size_t i = 0; i < clips.size(); ++i) {
      auto it = cache.find(clips[i]);
      if (it != cache.end() && lookup[i].stamp && *lookup[i].stamp == it->second.stamp)
        lookup[i].duration = it->second.duration;
    }
  }

  // Clips beyond the end of a shorter slug list skip this source and go on to the probe.
  for (size_t i = 0; i < clips.size() && i < slugs.size(); ++i) {
    if (lookup[i].duration) continue;
    // A slug that is not a plain folder name never becomes a path here.
    if (!util::valid_slug(slugs[i])) continue;
    auto record = util::source_info(work_dir / slugs[i]);
    // The record's source must also resolve to this clip, because a folder with the right slug may
    // describe a different one.
    if (record && record->duration && *record->duration > 0.0 && std::isfinite(*record->duration) &&
        util::resolve_clip(record->source, clips[i]))
      lookup[i].duration = *record->duration;
  }

  auto order = unknown_clips(lookup);
  if (!order.empty()) {
    // One deadline is shared by all workers, so the wait does not grow with the number of clips.
    auto deadline = std::chrono::steady_clock::now() + PROBE_DEADLINE;
    std::atomic<size_t> next{0};
    std::mutex results_lock;
    std::vector<std::pair<size_t, double>> results;
    std::vector<std::thread> threads;
    size_t count = std::min(order.size(), PROBE_THREADS);
    for (size_t t = 0; t < count; ++t) {
      try {
        threads.emplace_back(probe_worker, std::cref(clips), std::cref(order), std::ref(next), deadline,
                             std::ref(results_lock), std::ref(results), std::cref(probe));
      } catch (const std::system_error&) {
        break;  // fewer threads probe fewer clips; the rest are estimated
      }
    }
    // Joining comes first because the workers hold references to these locals; it also makes it
    // correct to read the results below without the lock.
    for (auto& thread : threads) thread.join();
    for (const auto& [index, duration] : results) lookup[index].duration = duration;
  }

  {
    // The lock was released during the record reads and probes, so concurrent calls do not wait
    // for each other's ffprobe runs; the later one to store a clip wins.
    std::lock_guard guard(duration_cache_lock);
    auto& cache = duration_cache();
    for (size_t i = 0; i < clips.size(); ++i) {
      // Only looked-up durations are stored. Estimates are made afterwards and never enter the
      // cache, so a clip that missed the deadline is probed again on a later call.
      if (lookup[i].duration && lookup[i].stamp) cache[clips[i]] = {*lookup[i].stamp, *lookup[i].duration};
    }
  }
  return estimate_durations(lookup);
}

}  // namespace batch
