// The engine program's stand-in: makes the vertical clips of one run part
// with the engine library and ffmpeg, speaking the engine program's command
// line, progress lines and exit status. It has no speech recognition: a
// clip's words come from a transcript fixture beside it, when there is one.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/decimal.hpp"
#include "engine/config.hpp"
#include "engine/ffcmd.hpp"
#include "engine/probe.hpp"
#include "engine/reframe.hpp"
#include "engine/snap.hpp"
#include "engine/render.hpp"
#include "engine/strict_json.hpp"
#include "engine/subtitle.hpp"
#include "engine/transcript.hpp"
#include "engine/util.hpp"
#include "engine/vision.hpp"
#include "platform/files.hpp"
#include "platform/fonts.hpp"
#include "platform/selfexe.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* USAGE =
    "usage: quillmoor --root <data root> run <clip>... [--from subtitle] --variants <n> --slugs <a,b,...>\n"
    "\n"
    "Makes each clip's vertical videos in the output folder, named after its slug\n"
    "(<slug>_9x16.mp4, further variants <slug>_v<N>_9x16.mp4), and its work files in\n"
    "the clip's work folder (probe.json, vision.json, transcript.json,\n"
    "transcript_corrected.json, edit.json or edit_<N>.json, manifest.json last).\n"
    "Captions come from <clip>.transcript.json beside the clip when present; with\n"
    "--from subtitle they come from the work folder's transcript_edited.json, else\n"
    "its own transcripts. Exit status 0 only when every clip was made; 2 for a\n"
    "usage error.\n"
    "\n"
    "Environment:\n"
    "  QUILLMOOR_PROGRESS=1                 print \"@progress <fraction>\\t<step>\" lines\n"
    "  QUILLMOOR_ENGINE_STAGE_DELAY_MS=<n>  wait n ms before every stage (tests)\n"
    "  QUILLMOOR_ENGINE_FAIL_SLUGS=<a,b>    these slugs fail instead of being made (tests)\n"
    "  QUILLMOOR_ENGINE_LEAVE_CHILD=<file>  leave a sleeping child behind, its pid in <file> (tests)\n"
    "  QUILLMOOR_ENGINE_SETSID_CHILD=<file> leave a child in a session of its own that holds\n"
    "                                       the outputs open, its pid in <file> (tests)\n"
    "  QUILLMOOR_ENGINE_ORPHAN_CHILD=<file> leave a grandchild in a session of its own whose\n"
    "                                       parent is gone and that ignores SIGTERM, its pid\n"
    "                                       in <file> (tests)\n";

struct Args {
  fs::path root;
  std::vector<fs::path> clips;
  std::vector<std::string> slugs;
  uint64_t variants = 1;
  bool from_subtitle = false;
};

int usage_error(const std::string& text) {
  std::cerr << "quillmoor: " << text << "\n\n" << USAGE;
  return 2;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, by)) out.push_back(piece);
  if (!text.empty() && text.back() == by) out.emplace_back();
  return out;
}

// Reads the command line; answers an error text for a usage error.
std::optional<std::string> parse_args(int argc, char** argv, Args& args) {
  bool have_root = false, have_run = false, have_variants = false, have_slugs = false;
  std::string slugs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      (void)name;
      return std::string(argv[++i]);
    };
    if (a == "--root") {
      auto v = value("--root");
      if (!v || v->empty()) return "--root needs a folder";
      args.root = *v;
      have_root = true;
    } else if (a == "--variants") {
      auto v = value("--variants");
      if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 3)
        return "--variants needs a whole number";
      args.variants = std::stoull(*v);
      if (args.variants < 1) return "--variants must be at least 1";
      have_variants = true;
    } else if (a == "--slugs") {
      auto v = value("--slugs");
      if (!v) return "--slugs needs a list";
      slugs = *v;
      have_slugs = true;
    } else if (a == "--from") {
      auto v = value("--from");
      if (!v || *v != "subtitle") return "--from takes only \"subtitle\"";
      args.from_subtitle = true;
    } else if (a == "run" && !have_run) {
      have_run = true;
    } else if (have_run && !a.empty() && a.front() != '-') {
      args.clips.emplace_back(a);
    } else if (have_run && a.size() > 1 && a[0] == '-' && a[1] != '-') {
      args.clips.emplace_back(a);  // a clip path that starts with "-"
    } else {
      return "unexpected argument " + a;
    }
  }
  if (!have_root) return "missing --root";
  if (!have_run) return "missing the run command";
  if (args.clips.empty()) return "no clips given";
  if (!have_variants) return "missing --variants";
  if (!have_slugs) return "missing --slugs";
  args.slugs = split(slugs, ',');
  if (args.slugs.size() != args.clips.size()) return "--slugs must name one slug per clip";
  for (const auto& slug : args.slugs)
    if (!util::valid_slug(slug)) return "bad slug: " + slug;
  if (args.from_subtitle && args.clips.size() != 1) return "--from subtitle makes one clip";
  return std::nullopt;
}

// ---------------------------------------------------------------- output

bool progress_on = false;
double last_fraction = 0.0;
std::mutex output_lock;  // a stage's ticker reports from a thread of its own

void say(const std::string& line) {
  std::lock_guard guard(output_lock);
  std::cout << line << "\n" << std::flush;
}

void report(double fraction, const std::string& step) {
  if (!progress_on) return;
  std::lock_guard guard(output_lock);
  fraction = std::clamp(fraction, last_fraction, 1.0);
  last_fraction = fraction;
  std::cout << "@progress " << decimal::fixed(fraction, 4) << "\t" << step << "\n" << std::flush;
}

void stage_delay() {
  if (auto ms = env("QUILLMOOR_ENGINE_STAGE_DELAY_MS")) {
    char* end = nullptr;
    long value = std::strtol(ms->c_str(), &end, 10);
    if (end && *end == '\0' && value > 0) std::this_thread::sleep_for(std::chrono::milliseconds(value));
  }
}

// Test switches: children the application must end with the part.
void leave_children() {
  auto spawn = [](const std::string& pidfile, bool own_session) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const char* argv[] = {"/bin/sleep", "600", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sleep", nullptr, &attr, const_cast<char**>(argv), environ) == 0) {
      files::write_all(pidfile, std::to_string(pid));
      say("left a child behind: " + std::to_string(pid));
    }
    posix_spawnattr_destroy(&attr);
  };
  if (auto file = env("QUILLMOOR_ENGINE_LEAVE_CHILD")) spawn(*file, false);
  if (auto file = env("QUILLMOOR_ENGINE_SETSID_CHILD")) spawn(*file, true);
  // A grandchild that is as hard to end as a child can be: in a session of
  // its own, its parent gone at once (a double fork), deaf to SIGTERM.
  if (auto file = env("QUILLMOOR_ENGINE_ORPHAN_CHILD")) {
    const std::string script = "trap '' TERM; setsid sleep 600 & echo $! > \"$0\"";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), file->c_str(), nullptr};
    pid_t shell = 0;
    if (posix_spawn(&shell, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      int status = 0;
      ::waitpid(shell, &status, 0);
      say("left an orphan behind: " + files::read_all(*file).value_or(""));
    }
  }
}

std::string now_text() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(ms));
  return full;
}

std::string write_json(const fs::path& path, const Json& value) {
  auto tmp = files::with_extension(path, "json.tmp");
  if (auto error = files::write_all(tmp, value.dump(2)); !error.empty()) return error;
  return files::replace(tmp, path);
}

std::string text(const fs::path& path) { return files::path_text(path); }

// ---------------------------------------------------------------- one clip

struct ClipJob {
  const Args& args;
  const config::Config& config;
  size_t index;
  double lo, hi;  // this clip's share of the part's progress

  void stage(double at, const std::string& step) {
    stage_delay();
    report(lo + (hi - lo) * at, step);
  }
  // Progress inside a stage that runs from `from` to `to` of the clip.
  void within(double from, double to, double done, const std::string& step) {
    report(lo + (hi - lo) * (from + (to - from) * std::clamp(done, 0.0, 1.0)), step);
  }
};

// Moves the bar through a stage that reports nothing of its own (the face
// search), at the pace the stage is expected to go, up to 90 % of its share:
// a stage that takes longer waits there, one that ends sooner jumps ahead.
class StageTicker {
 public:
  StageTicker(ClipJob& job, double from, double to, double expected_seconds, std::string step)
      : thread_([=, &job, step = std::move(step)](std::stop_token stop) {
          const auto begin = std::chrono::steady_clock::now();
          std::mutex lock;
          std::unique_lock guard(lock);
          std::condition_variable_any wake;
          for (;;) {
            wake.wait_for(guard, stop, std::chrono::milliseconds(500), [] { return false; });
            if (stop.stop_requested()) return;
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            job.within(from, to, 0.9 * std::min(1.0, elapsed / expected_seconds), step);
          }
        }) {}

 private:
  std::jthread thread_;
};

// Seconds of face search per second of clip: measured on each clip of the
// part and used for the next one; the first starts from a typical value.
double vision_pace = 0.35;

// Renders with ffmpeg, reporting its own progress ("-progress pipe:1": an
// "out_time_us=" line about twice a second) as the stretch from..to of the
// clip, so the bar moves through the longest stage of all.
result::Status render_with_progress(ClipJob& job, std::vector<std::string> ff, double seconds, double from,
                                    double to, const std::string& step) {
  ff.insert(ff.begin(), {"-progress", "pipe:1", "-nostats"});
  return ffcmd::run_tool_lines(ffcmd::ffmpeg_path(), ff, [&](std::string_view line) {
    constexpr std::string_view kTime = "out_time_us=";
    if (!line.starts_with(kTime) || !(seconds > 0)) return;
    const auto micros = decimal::parse(line.substr(kTime.size()));
    if (!micros || !std::isfinite(*micros)) return;  // "N/A" before the first frame
    job.within(from, to, *micros / 1e6 / seconds, step);
  });
}

// Where each stage of one clip begins, as a share of the clip's time, so that
// the bar moves at an even pace and the time left it gives holds: the face
// search costs about as much as kVisionCost renders of the clip, the few
// steps around them next to nothing.
constexpr double kVisionCost = 0.5;
struct StagePoints {
  double transcribe = 0.01, vision = 0.02, captions, render, finish = 0.99;
};
StagePoints stage_points(uint64_t variants) {
  StagePoints at;
  const double vision_share = kVisionCost / (kVisionCost + static_cast<double>(variants));
  at.captions = at.vision + (at.finish - at.vision) * vision_share;
  at.render = at.captions;
  return at;
}

// The transcript the captions are made from.
result::Result<transcript::Transcript> load_words(const Args& args, const fs::path& clip, const fs::path& work) {
  auto read = [](const fs::path& path) -> result::Result<transcript::Transcript> {
    auto bytes = strict_json::read_file(path);
    if (!bytes) return result::fail("reading " + text(path), bytes.error());
    auto parsed = transcript::parse(*bytes);
    if (!parsed) return result::fail("parsing " + text(path), parsed.chain());
    return parsed;
  };
  if (args.from_subtitle) {
    for (const char* name : {"transcript_edited.json", "transcript_corrected.json", "transcript.json"}) {
      std::error_code ec;
      if (fs::exists(work / name, ec)) return read(work / name);
    }
    return result::fail("no transcript for that clip");
  }
  auto fixture = clip;
  fixture += ".transcript.json";
  std::error_code ec;
  if (fs::exists(fixture, ec)) return read(fixture);
  transcript::Transcript none;
  none.engine = "none";
  none.model = "none";
  none.device = "cpu";
  none.compute_type = "none";
  none.language = "en";
  return none;
}

// Whether `name` is one of the names this program gives a slug's videos.
bool own_video_name(const std::string& name, const std::string& slug) {
  constexpr std::string_view kEnd = "_9x16.mp4";
  if (!name.starts_with(slug) || !name.ends_with(kEnd) || name.size() < slug.size() + kEnd.size()) return false;
  std::string_view middle(name.data() + slug.size(), name.size() - slug.size() - kEnd.size());
  if (middle.empty()) return true;
  return middle.size() > 2 && middle.starts_with("_v") &&
         middle.substr(2).find_first_not_of("0123456789") == std::string_view::npos;
}

// After a re-run, what the earlier run made and this one did not (fewer
// variants, single against numbered names) must not outlive it: edit records
// other than this run's, and the earlier manifest's videos that this run did
// not make again, when they are this slug's own names in the output folder.
void remove_stale_outputs(const fs::path& work, const fs::path& out, const std::string& slug,
                          const std::vector<std::string>& outputs, const std::set<std::string>& edit_names) {
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool edit_record =
        name == "edit.json" || (name.starts_with("edit_") && name.ends_with(".json") && name.size() > 10 &&
                                name.substr(5, name.size() - 10).find_first_not_of("0123456789") == std::string::npos);
    std::error_code remove_ec;
    if (edit_record && !edit_names.count(name)) fs::remove(it->path(), remove_ec);
  }
  auto earlier = util::read_json(work, "manifest.json");
  if (!earlier || earlier->kind != strict_json::Kind::Object) return;
  const auto* listed = earlier->find("outputs");
  if (!listed || listed->kind != strict_json::Kind::Array) return;
  for (const auto& item : listed->items) {
    if (item.kind != strict_json::Kind::String) continue;
    const fs::path path(item.text);
    std::error_code same_ec;
    if (std::any_of(outputs.begin(), outputs.end(),
                    [&](const std::string& made) { return made == item.text || fs::equivalent(made, path, same_ec); }))
      continue;
    if (!own_video_name(text(path.filename()), slug) || !fs::equivalent(path.parent_path(), out, same_ec)) continue;
    if (fs::is_symlink(path, same_ec)) continue;
    std::error_code remove_ec;
    fs::remove(path, remove_ec);
  }
}

result::Status make_clip(ClipJob& job) {
  const Args& args = job.args;
  const fs::path& clip = args.clips[job.index];
  const std::string& slug = args.slugs[job.index];
  const auto& config = job.config;
  auto work = config.work_dir(args.root) / slug;
  auto out = config.out_dir(args.root);
  if (auto made = util::create_dir(work); !made) return made;
  if (auto made = util::create_dir(out); !made) return made;

  job.stage(0.0, "Reading " + text(clip.filename()));
  std::error_code ec;
  auto absolute = fs::absolute(clip, ec);
  if (ec) absolute = clip;
  auto media = probe::probe_media(absolute);
  if (!media) return result::fail("probing " + text(clip), media.chain());
  Json probe_record;
  probe_record["source"] = text(absolute);
  probe_record["size_bytes"] = media->size;
  probe_record["duration"] = media->duration;
  probe_record["width"] = media->width;
  probe_record["height"] = media->height;
  probe_record["fps"] = media->fps;
  probe_record["video_codec"] = media->video_codec;
  probe_record["audio_streams"] = media->audio.size();
  if (auto error = write_json(work / "probe.json", probe_record); !error.empty())
    return result::fail("writing probe.json", error);

  if (auto failing = env("QUILLMOOR_ENGINE_FAIL_SLUGS")) {
    for (const auto& s : split(*failing, ','))
      if (s == slug) return result::fail("failing " + slug + " as asked");
  }

  const StagePoints at = stage_points(args.variants);
  job.stage(at.transcribe, "Transcribing");
  auto words = load_words(args, absolute, work);
  if (!words) return result::fail("loading the transcript", words.chain());
  if (!args.from_subtitle) {
    if (!words->duration) words->duration = media->duration;
    for (const char* name : {"transcript.json", "transcript_corrected.json"}) {
      if (auto saved = transcript::save(work / name, *words); !saved)
        return result::fail(std::string("writing ") + name, saved.chain());
    }
    // The user's corrections stay in force until they revert them: a fresh
    // run burns them too, so the video, the history's "edited" mark and the
    // caption editor tell the same story.
    if (fs::exists(work / "transcript_edited.json", ec)) {
      auto bytes = strict_json::read_file(work / "transcript_edited.json");
      result::Result<transcript::Transcript> edited = result::fail("unreadable");
      if (bytes) edited = transcript::parse(*bytes);
      if (edited) {
        words = std::move(edited);
        say("captions: the user's corrections");
      } else {
        say("captions: corrections unreadable, using the transcript: " + edited.chain());
      }
    }
  }

  job.stage(at.vision, "Finding the face camera");
  std::optional<reframe::LayoutDecision> decision;
  const auto vision_began = std::chrono::steady_clock::now();
  auto record = [&] {
    StageTicker ticker(job, at.vision, at.captions, std::max(1.0, vision_pace * media->duration),
                       "Finding the face camera");
    return vision::run_vision(args.root, config, absolute, work / "vision_work", work / "vision.json");
  }();
  if (media->duration > 0) {
    vision_pace = std::chrono::duration<double>(std::chrono::steady_clock::now() - vision_began).count() /
                  media->duration;
  }
  std::filesystem::remove_all(work / "vision_work", ec);
  if (record) {
    if (!config.layout.cam_box) snap::mark_webcam_frame(absolute, *media, *record);
    decision = reframe::decide_layout(config, *media, *record);
    say("layout: " + std::string(reframe::kind_name(decision->layout)) + " - " + decision->reason);
  } else if (record.error() == vision::kNoPictures) {
    say("no picture to look for faces in, centring the picture");
  } else {
    // A clip whose faces were never looked for is not made as if none were
    // there: a broken sidecar would otherwise centre every clip unnoticed.
    return result::fail("face finding failed", record.chain());
  }

  job.stage(at.captions, "Writing captions");
  auto ass = work / "captions.ass";
  std::optional<subtitle::Placement> placement;
  if (decision) placement = subtitle::Placement{decision->caption_align, decision->caption_margin};
  auto summary = subtitle::write_ass(config, *words, placement, 0.0, {}, ass);
  if (!summary) return result::fail("writing captions", summary.chain());
  say("captions: " + std::to_string(summary->lines) + " lines, " + std::to_string(summary->words) + " words");
  auto graph = render::layout_filter(args.root, config, ass, decision);

  std::vector<std::string> outputs;
  std::set<std::string> edit_names;
  Json hooks = Json::array();
  for (uint64_t v = 1; v <= args.variants; ++v) {
    std::string stem = v == 1 ? slug : slug + "_v" + std::to_string(v);
    auto part = out / (stem + "_9x16.part.mp4");
    auto final_path = out / (stem + "_9x16.mp4");
    const double share = (at.finish - at.render) / static_cast<double>(args.variants);
    const double from = at.render + share * static_cast<double>(v - 1);
    const std::string step = args.variants > 1 ? "Rendering variant " + std::to_string(v) : "Rendering";
    job.stage(from, step);
    std::vector<std::string> ff = {"-y", "-hide_banner", "-loglevel", "error", "-i", absolute.native()};
    if (graph.complex) {
      ff.insert(ff.end(), {"-filter_complex", graph.graph, "-map", "[v]", "-map", "0:a:0?"});
    } else {
      ff.insert(ff.end(), {"-vf", graph.graph, "-map", "0:v:0", "-map", "0:a:0?"});
    }
    ff.insert(ff.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", std::to_string(config.render.cq),
                         "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", config.render.audio_bitrate, "-movflags",
                         "+faststart", part.native()});
    // A clip that fails leaves none of the videos this run began: no
    // variant stands in the output folder without its manifest.
    auto abandon = [&] {
      files::remove_file(part);
      for (const std::string& made : outputs) files::remove_file(made);
    };
    auto rendered = render_with_progress(job, ff, media->duration, from, from + share, step);
    if (!rendered) {
      abandon();
      return result::fail("rendering " + text(final_path.filename()), rendered.chain());
    }
    if (auto error = files::replace(part, final_path); !error.empty()) {
      abandon();
      return result::fail("renaming " + text(part.filename()), error);
    }
    outputs.push_back(text(final_path));
    Json hook;
    hook["title"] = args.variants > 1 ? text(clip.stem()) + " (" + std::to_string(v) + ")" : text(clip.stem());
    hooks.push_back(hook);

    Json edit;
    edit["output"] = text(final_path);
    edit["total_seconds"] = media->duration;
    edit["body_seconds"] = media->duration;
    auto edit_name = args.variants > 1 ? "edit_" + std::to_string(v) + ".json" : std::string("edit.json");
    if (auto error = write_json(work / edit_name, edit); !error.empty())
      return result::fail("writing " + edit_name, error);
    edit_names.insert(edit_name);
  }
  remove_stale_outputs(work, out, slug, outputs, edit_names);

  job.stage(at.finish, "Finishing");
  Json manifest;
  manifest["clip"] = text(absolute);
  manifest["slug"] = slug;
  manifest["created"] = now_text();
  manifest["outputs"] = outputs;
  manifest["output"] = outputs.front();
  manifest["hooks"] = hooks;
  Json hook;
  hook["trim_start"] = 0.0;
  hook["trim_end"] = media->duration;
  manifest["hook"] = hook;
  Json media_record;
  media_record["size_bytes"] = media->size;
  media_record["duration"] = media->duration;
  manifest["media"] = media_record;
  manifest["layout"] = decision ? std::string(reframe::kind_name(decision->layout)) : "center_fallback";
  if (auto error = write_json(work / "manifest.json", manifest); !error.empty())
    return result::fail("writing manifest.json", error);
  return result::success();
}

}  // namespace

int main(int argc, char** argv) {
  // Captions are measured here and drawn by ffmpeg with the caption font
  // mapping the installation ships (this program lies in its bin folder);
  // a mapping chosen by the caller stays.
  if (!std::getenv("FONTCONFIG_FILE")) fonts::use_shipped_config(selfexe::executable().parent_path().parent_path());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      return 0;
    }
  }
  Args args;
  if (auto error = parse_args(argc, argv, args)) return usage_error(*error);
  progress_on = env("QUILLMOOR_PROGRESS").value_or("") == "1";

  auto config = config::Config::load(args.root);
  if (!config) {
    std::cerr << "error: " << config.chain() << "\n";
    return 1;
  }
  leave_children();

  size_t made = 0;
  const size_t n = args.clips.size();
  // Each clip's share of the part follows its size, which stands for its
  // length: the work of a clip grows with it.
  std::vector<double> weights;
  double total_weight = 0.0;
  for (const auto& clip : args.clips) {
    std::error_code ec;
    const auto size = fs::file_size(clip, ec);
    weights.push_back(ec ? 0.0 : static_cast<double>(size));
    total_weight += weights.back();
  }
  double begin = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const auto& slug = args.slugs[i];
    say("clip " + std::to_string(i + 1) + " of " + std::to_string(n) + ": " + text(args.clips[i]) + " -> " + slug);
    const double end = i + 1 == n            ? 1.0
                       : total_weight > 0.0 ? begin + weights[i] / total_weight
                                            : static_cast<double>(i + 1) / static_cast<double>(n);
    ClipJob job{args, *config, i, begin, end};
    begin = end;
    auto status = make_clip(job);
    if (status) {
      ++made;
      say("made " + slug);
    } else {
      std::cerr << "error: " << slug << ": " << status.chain() << "\n" << std::flush;
    }
    report(end, status ? "Made " + slug : "Failed " + slug);
  }
  say("made " + std::to_string(made) + " of " + std::to_string(n) + " clips");
  return made == n ? 0 : 1;
}
