// Runs as the commands start them: the plan of parts, the space check, the
// engine program and its configuration, making a clip again, and the
// guard that refuses or stops for a running batch.
#include "app/main.hpp"

#include <algorithm>
#include <limits>
#include <cctype>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

#include "app/batch.hpp"
#include "app/clips.hpp"
#include "app/framing.hpp"
#include "app/account.hpp"
#include "app/inbox.hpp"
#include "app/history.hpp"
#include "app/jobs.hpp"
#include "app/runtime.hpp"
#include "app/safekeep.hpp"
#include "app/setup.hpp"
#include "app/syscheck.hpp"
#include "app/updater.hpp"
#include "app/state.hpp"
#include "base/decimal.hpp"
#include "engine/caption_fit.hpp"
#include "engine/config.hpp"
#include "engine/strict_json.hpp"
#include "engine/util.hpp"
#include "platform/fonts.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace sj = strict_json;

namespace main {

// ================================================================ runs

// ---------------------------------------------------------------- runs

std::mutex run_start_lock;

// Lays the current settings over the loaded configuration, writes the result for the engine and
// then looks for the program. Both callers hold run_start_lock and the data folder's run lock, so
// two starts cannot write the configuration at once. The first step that fails ends it with that
// step's error.
result::Result<PreparedEngine> prepare_engine(state::AppState& state) {
  auto root = state.root();
  auto loaded = batch::load_for_run(root);
  if (!loaded) return result::fail(loaded.error());
  state::Settings settings = state.settings_copy();
  batch::apply_settings(*loaded, settings);
  auto file = batch::write_run_config(state.root(), *loaded);
  if (!file) return result::fail(file.error());
  // Has to come before the write below, which replaces the file at this path. If the old file
  // cannot be kept aside, nothing is written.
  if (file->replaces_unreadable) {
    if (auto aside = batch::keep_unreadable_aside(*file); !aside) return result::fail(aside.error());
  }
  if (auto written = setup::write_if_changed(file->path, file->text); !written) {
    return result::fail(written.cause().empty() ? written.error() : written.cause());
  }
  PreparedEngine prepared;
  prepared.config = jobs::RunConfigText{file->path, file->text};
  // Order matters, as the first match wins: the program among the resources, then a release build
  // under the data root, then a debug build.
  const std::filesystem::path candidates[] = {
      state.resources / "bin" / "quillmoor",
      root / "target" / "release" / "quillmoor",
      root / "target" / "debug" / "quillmoor",
  };
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // An entry whose status cannot be read is passed over like a missing one, and the next
    // candidate is tried.
    if (std::filesystem::symlink_status(candidate, ec).type() != std::filesystem::file_type::not_found && !ec) {
      prepared.program = candidate;
      return prepared;
    }
  }
  return result::fail(std::string(kEngineMissing));
}

namespace {

// Starts a run that holds the data folder's run lock until it ends, with
// each clip kept aside (`part_slugs`: the slugs of each part, in order) and
// put back unless its part made it.
result::Status start_kept_run(state::AppState& state, const std::filesystem::path& root, PreparedEngine engine,
                              std::vector<jobs::RunPart> parts, std::vector<std::vector<std::string>> part_slugs,
                              safekeep::RootLock lock) {
  // The flat list serves the steps that concern the whole run; part_slugs stays grouped so that
  // each part's end settles just its own clips.
  std::vector<std::string> all;
  for (const auto& slugs : part_slugs) all.insert(all.end(), slugs.begin(), slugs.end());
  // No run is active here (checked under the start lock) and no other
  // process runs one (the run lock): whatever is kept aside or partial is a
  // killed run's.
  safekeep::tidy(root);
  // Must follow tidy, which takes whatever is kept aside for a killed run's leftovers. A failure
  // here returns before any job is started.
  if (auto kept = safekeep::keep(root, all); !kept) return kept;
  jobs::RunHooks hooks;
  // Captures copies, because the hooks outlive this call. A part index past the list settles
  // nothing and gives an empty list.
  hooks.part_ended = [root, part_slugs](size_t part, bool ok) {
    return part < part_slugs.size() ? safekeep::settle(root, part_slugs[part], ok) : std::vector<std::string>{};
  };
  // The parts a stop left out made nothing: their clips are put back as
  // they were. The lock goes with the hooks.
  hooks.run_ended = [root, all, lock] { return safekeep::settle(root, all, false); };
  auto started = jobs::start(state.jobs, engine.program, std::move(parts), engine.config, std::move(hooks));
  // A run that did not start made nothing, so the clips set aside above are put back before the
  // error is returned.
  if (!started) safekeep::settle(root, all, false);
  return started;
}

}  // namespace

// Gives the last path component: "/v/a.mp4" becomes "a.mp4", and "/v/day1//" becomes "day1" once
// the trailing slashes are dropped.
std::string clip_label(const std::string& clip) {
  std::string_view text = clip;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  auto slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // Paths without a usable last name are shown whole: "/" leaves an empty name, and "a/.." leaves
  // "..".
  if (last.empty() || last == "." || last == ".." || last == "/") return clip;
  return files::lossy_text(last);
}

// A clip named "-a.mp4" becomes "./-a.mp4", the same file, but no longer readable as an option on
// the engine's command line.
std::string clip_argument(const std::string& clip) {
  return !clip.empty() && clip.front() == '-' ? "./" + clip : clip;
}

// Builds one engine command line per range. Ranges are half-open indexes into clips and slugs,
// which must run in parallel, since the engine gets the two lists separately. The total n is used
// for labels only.
std::vector<jobs::RunPart> build_run_parts(const std::vector<batch::Range>& ranges, const std::filesystem::path& root,
                                           const std::vector<std::string>& clips, uint64_t variants,
                                           const std::vector<std::string>& slugs, size_t n) {
  std::vector<jobs::RunPart> parts;
  parts.reserve(ranges.size());
  for (const auto& range : ranges) {
    jobs::RunPart part;
    part.args = {"--root", files::path_text(root), "run"};
    for (size_t i = range.start; i < range.end; ++i) part.args.push_back(clips[i]);
    std::string joined;
    for (size_t i = range.start; i < range.end; ++i) joined += (i == range.start ? "" : ",") + slugs[i];
    part.args.insert(part.args.end(), {"--variants", std::to_string(variants), "--slugs", joined});
    if (ranges.size() >= 2) {
      // The start counts from 0 and the end is exclusive, so only the start gets +1: start 0 and
      // end 3 of 7 reads "Clips 1–3 of 7".
      part.label = "Clips " + std::to_string(range.start + 1) + "\u2013" + std::to_string(range.end) + " of " +
                   std::to_string(n);
    } else if (n == 1) {
      // clips holds the command-line spelling here; clip_label drops a "./" that clip_argument put
      // in front.
      part.label = clip_label(clips[range.start]);
    } else {
      part.label = std::to_string(n) + " clips";
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// Estimates bytes from durations in seconds, adds a tenth and then a fixed reserve. One 60 s clip
// with 1 variant: 5,760,000 + 300,000,000 = 305,760,000, times 1.1 is about 336 million, plus the
// reserve about 1.34 billion.
uint64_t space_needed(const std::vector<double>& durations, uint64_t variants, bool context) {
  double estimate = 0.0;
  for (double d : durations) {
    // In context mode the cap touches only the part that grows with the variants: a 600 s clip
    // counts as 120 s there, but as the full 600 s in the first term.
    double kept = context ? std::min(d, 120.0) : d;
    estimate += d * 96000.0 + kept * 2500000.0 * (static_cast<double>(variants) + 1.0);
  }
  double bytes = 1.1 * estimate;
  uint64_t need = 0;
  // Converting a double beyond the integer's range is undefined, so it is capped first. A negative
  // or NaN estimate fails both tests and leaves need at 0.
  if (bytes >= 18446744073709551615.0) {
    need = std::numeric_limits<uint64_t>::max();
  } else if (bytes > 0.0) {
    need = static_cast<uint64_t>(bytes);
  }
  const uint64_t reserve = 1000000000;
  // Compared before adding, so a huge estimate stays at the maximum instead of wrapping round to a
  // small number.
  return need > std::numeric_limits<uint64_t>::max() - reserve ? std::numeric_limits<uint64_t>::max() : need + reserve;
}

std::string space_warning(uint64_t free, uint64_t need) {
  auto gb = [](uint64_t bytes) { return decimal::fixed(static_cast<double>(bytes) / 1e9, 1) + " GB"; };
  return "Only " + gb(free) + " free where clips are made. This batch may need about " + gb(need) + ".";
}

// Too little space is not a failure: it comes back as a result with started false and the warning.
// Refusals and errors come back as failures. force skips the space check alone, and an empty
// measure_free falls back to the built-in measurement.
result::Result<StartRunResult> start_run(state::AppState& state, const std::vector<std::string>& clips,
                                         uint64_t variants, const std::optional<std::vector<std::string>>& slugs,
                                         bool force, const FreeSpace& measure_free) {
  if (clips.empty()) return result::fail("no clips to process");
  // Held until the return, so no other start or regenerate can slip in between the running check
  // and the job's start.
  std::lock_guard lock(run_start_lock);
  if (jobs::status(*state.jobs).running) return result::fail(std::string(history::kRunActive));
  auto root = state.root();
  auto root_lock = safekeep::lock_root(root);
  if (!root_lock) return result::fail(root_lock.error());
  auto config = batch::load_for_run(root);
  if (!config) return result::fail(config.error());
  auto work = config->work_dir(root);

  std::vector<std::string> texts;
  std::vector<std::filesystem::path> paths;
  for (const auto& clip : clips) {
    // Two forms of each clip: texts goes on the engine's command line, while paths keeps the name
    // as given for the library and the durations.
    texts.push_back(clip_argument(clip));
    paths.emplace_back(clip);
  }

  // The caller's slugs count only as a whole: with 3 clips and 2 slugs, or one invalid slug, the
  // entire list is dropped and sync_library names every clip.
  bool given = slugs && slugs->size() == clips.size() &&
               std::all_of(slugs->begin(), slugs->end(), [](const std::string& s) { return util::valid_slug(s); });
  std::vector<std::string> slug_list = given ? *slugs : util::sync_library(paths, work);
  // Slugs become folder names and engine arguments: the strict rule again.
  if (slug_list.size() != clips.size()) return result::fail("could not name the clips' work folders");
  for (size_t i = 0; i < slug_list.size(); ++i) {
    if (!util::valid_slug(slug_list[i])) return result::fail("could not name the work folder of " + clips[i]);
  }

  // More variants than names can number are not made: the names must fit.
  uint64_t v = std::clamp<uint64_t>(variants, 1, util::MAX_VARIANTS);
  auto durations = batch::clip_durations(paths, slug_list, work);

  if (!force) {
    bool context = false;
    {
      std::lock_guard settings(state.settings_mutex);
      context = state.settings.body_mode == "context";
    }
    uint64_t need = space_needed(durations, v, context);
    // A volume that could not be asked does not hold the run up; a full one
    // (0 bytes free is a real reading) does.
    auto free = measure_free ? measure_free(work) : setup::measured_free_bytes(work);
    // Free space equal to the need passes. This return comes before prepare_engine, so a batch
    // held back here has neither rewritten the run configuration nor set clips aside.
    if (free && *free < need) return StartRunResult{false, space_warning(*free, need), 0};
  }

  auto engine = prepare_engine(state);
  if (!engine) return result::fail(engine.error());

  std::vector<uint64_t> costs;
  // Weighs what a clip adds to its part's command line, where both its path and its slug appear: a
  // 20-byte path with a 10-byte slug costs 34.
  for (size_t i = 0; i < texts.size(); ++i) costs.push_back(texts[i].size() + slug_list[i].size() + 4);
  auto ranges = batch::plan_chunks(durations, costs);
  auto parts = build_run_parts(ranges, root, texts, v, slug_list, clips.size());
  std::vector<std::vector<std::string>> part_slugs;
  // Cut from the same ranges as the parts, so index i means the same clips in both lists; the
  // part_ended hook relies on that.
  for (const auto& range : ranges) {
    part_slugs.emplace_back(slug_list.begin() + static_cast<std::ptrdiff_t>(range.start),
                            slug_list.begin() + static_cast<std::ptrdiff_t>(range.end));
  }
  auto started = start_kept_run(state, root, std::move(*engine), std::move(parts), std::move(part_slugs), *root_lock);
  if (!started) return result::fail(started.error());
  return StartRunResult{true, std::nullopt, ranges.size()};
}

// Runs a single part from the "subtitle" step, with the source and variant count taken from the
// clip's history. It takes the two locks in the same order as start_run, but makes no space check.
result::Status regenerate(state::AppState& state, const std::string& slug) {
  auto root = state.root();
  auto source = history::clip_source(root, slug);
  if (!source) return result::fail(source.error());

  std::lock_guard lock(run_start_lock);
  if (jobs::status(*state.jobs).running) return result::fail(std::string(history::kRunActive));
  auto root_lock = safekeep::lock_root(root);
  if (!root_lock) return result::fail(root_lock.error());
  auto engine = prepare_engine(state);
  if (!engine) return result::fail(engine.error());

  const std::string clip = source->source.native();
  jobs::RunPart part;
  part.label = clip_label(clip) + " (captions)";
  part.args = {"--root", files::path_text(root), "run", clip_argument(clip), "--from", "subtitle",
               "--variants", std::to_string(source->variants), "--slugs", slug};
  std::vector<jobs::RunPart> parts;
  parts.push_back(std::move(part));
  // One part holding one slug, to match the single entry in parts.
  return start_kept_run(state, root, std::move(*engine), std::move(parts), {{slug}}, *root_lock);
}

// An empty answer means the caller may go on: no state yet, no run, or stop_job set. It stops
// nothing itself; with stop_job the running job is left to the caller.
std::optional<RunGuardError> require_no_run(const App& app, bool stop_job, const std::string& question) {
  auto state = app.state();
  if (stop_job || !state || !jobs::status(*state->jobs).running) return std::nullopt;
  return RunGuardError{question};
}

}  // namespace main
