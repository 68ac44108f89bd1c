/*
 * Cuts a light 30-second proxy from a clip, lets boxes be drawn and snapped on it, and turns boxes
 * and settings into layout decisions and preview stills. The files in the previews folder link the
 * steps: a proxy's name is hashed from the clip's path, size and write time, and its vision record
 * lies beside it, so run_preview can find both again from the clip alone. Proxy and record builds
 * hold the lock of path_lock for their target file and get their final name only when finished.
 * Settings are changed under settings_mutex and saved after it is released. Engine configuration
 * is loaded afresh for each command.
 */
#include "app/framing.hpp"

#include <highwayhash/sip_hash.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>

#include "app/batch.hpp"
#include "base/decimal.hpp"
#include "engine/ffcmd.hpp"
#include "engine/preview.hpp"
#include "engine/probe.hpp"
#include "engine/reframe.hpp"
#include "engine/snap.hpp"
#include "engine/strict_json.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace main {

namespace {

// Shifting the value instead of copying its memory keeps the bytes the same on every host: 1 gives
// 01 followed by seven 00 bytes.
void put_u64_le(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A duration as the probe reports it, with anything unusable counted as 0.
double usable_duration(double duration) { return std::isfinite(duration) && duration > 0 ? duration : 0.0; }

// Turns a crop in pixels into fractions of the picture, so that it holds at another size of the
// same picture: x 240 and w 480 in a width of 960 become 0.25 and 0.5. The crop and the size must
// be of the same picture, and the size must not be 0.
std::optional<Box> crop_box(const std::optional<reframe::CropPath>& crop, double width, double height) {
  if (!crop) return std::nullopt;
  return Box{crop->x / width, crop->y / height, crop->w / width, crop->h / height};
}

// The whole chain of an error as one message.
template <class T>
result::Failure flattened(const result::Result<T>& failed) {
  // Callers pass on just error(), so the deeper causes have to be in that one message;
  // for_the_page also tests that text to recognise a failed tool.
  return result::fail(failed.chain());
}

}  // namespace

// ================================================================ proxy names

std::string proxy_hash_input(std::string_view clip_text, uint64_t size, uint64_t filetime) {
  // These bytes are the cache key: another order, width or separator gives each clip a new proxy
  // name, and proxies and vision records already on disk are no longer found. 0xFF does not occur
  // in UTF-8, so it marks where such a path ends. A 10-byte path gives 10 + 1 + 24 = 35 bytes.
  std::string bytes(clip_text);
  bytes.push_back(static_cast<char>(0xFF));
  put_u64_le(bytes, size);
  put_u64_le(bytes, 1);
  put_u64_le(bytes, filetime);
  return bytes;
}

uint64_t siphash13(std::string_view bytes) {
  // The key is constant because the name must come out the same after a restart; a key chosen per
  // run would lose the cached files.
  const highwayhash::SipHash13State::Key key = {0, 0};
  return highwayhash::SipHash13(key, bytes.data(), bytes.size());
}

// Expects nanoseconds from 0 to 999,999,999 and drops what is below 100 ns. 0 and 0 give
// 116,444,736,000,000,000; 0 and 250 give 2 more. Times before 1970 work with negative seconds,
// back to 1601.
uint64_t filetime(int64_t seconds, int64_t nanoseconds) {
  constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;
  return static_cast<uint64_t>((seconds + kSecondsFrom1601To1970) * 10'000'000 + nanoseconds / 100);
}

// A clip that is replaced or rewritten gets a new name through its size or write time, so an older
// proxy is not taken for it. The path is hashed as written: two spellings of one file give two
// names.
result::Result<fs::path> proxy_path(const fs::path& root, const config::Config& config, const std::string& clip) {
  std::error_code ec;
  const fs::path path(clip);
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return result::fail(ec.message());
  const auto written = fs::last_write_time(path, ec);
  if (ec) return result::fail(ec.message());
  const auto since_1970 = std::chrono::file_clock::to_sys(written).time_since_epoch();
  // Rounds down, not towards zero, so that the remainder is not negative for times before 1970:
  // -0.5 s becomes -1 s and 500,000,000 ns, as filetime needs.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_1970);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970 - seconds);
  const uint64_t hash =
      siphash13(proxy_hash_input(clip, size, filetime(seconds.count(), nanoseconds.count())));
  // The name takes 6 + 16 + 4 = 26 characters and the closing zero. %016llx pads small hashes with
  // zeros, which keeps the length that proxy_name tests.
  char name[40];
  std::snprintf(name, sizeof name, "frame_%016llx.mp4", static_cast<unsigned long long>(hash));
  return config.previews_dir(root) / name;
}

bool proxy_name(std::string_view name) {
  constexpr std::string_view kPrefix = "frame_", kSuffix = ".mp4";
  // The length test comes first because the later substr and iterator ranges rely on exactly 26
  // characters.
  if (name.size() != kPrefix.size() + 16 + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(kPrefix.size() + 16) != kSuffix) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.begin() + kPrefix.size() + 16,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A configuration or folder that cannot be read counts as nothing to remove, and a file that
// cannot be deleted is passed over uncounted.
size_t remove_partial_proxies(const fs::path& root) {
  auto config = batch::load_for_run(root);
  if (!config) return 0;
  constexpr std::string_view kPartEnd = ".part.mp4";
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(config->previews_dir(root), ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kPartEnd)) continue;
    // Puts the final ending back so that proxy_name can judge the rest:
    // "frame_0123456789abcdef.part.mp4" is tested as "frame_0123456789abcdef.mp4". Other files
    // with the partial ending stay.
    if (!proxy_name(name.substr(0, name.size() - kPartEnd.size()) + ".mp4")) continue;
    std::error_code entry_ec;
    // symlink_status looks at the entry itself, so a link is left alone even when it points to a
    // regular file.
    if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

// The tests run from plain text to disk, and each refusal gives the same message. On success the
// path comes back as the page spelled it, not in canonical form.
result::Result<fs::path> checked_proxy(const fs::path& root, const config::Config& config, const std::string& proxy) {
  auto refuse = [&] { return result::fail("not a framing proxy: " + proxy); };
  // The system's file calls stop at a zero byte while the name test sees the whole string, so the
  // two could judge different paths.
  if (proxy.find('\0') != std::string::npos) return refuse();
  const fs::path path(proxy);
  if (!path.is_absolute() || !proxy_name(path.filename().string())) return refuse();
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return refuse();
  // Both folders are made canonical so that links, ".." or another spelling do not spoil the
  // comparison. The parent alone is resolved, as the file itself was just found not to be a link.
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return refuse();
  const fs::path previews = fs::canonical(config.previews_dir(root), ec);
  if (ec || folder != previews) return refuse();
  return path;
}

// ================================================================ vision record cache

fs::path vision_file(const fs::path& proxy) { return files::with_extension(proxy, "vision.json"); }

// The stem carries the hash, so builds for different proxies do not share working files.
fs::path vision_work_dir(const fs::path& root, const config::Config& config, const fs::path& proxy) {
  return config.previews_dir(root) / "frame_work" / files::path_text(proxy.stem());
}

// The table's own mutex is held just for the lookup; the caller then locks the mutex it gets.
// Entries are not removed, because a later caller would otherwise get a second mutex while the
// first is still held. The mutex is not recursive: a thread holding one must not lock the same
// path again.
std::shared_ptr<std::mutex> path_lock(const fs::path& path) {
  static std::mutex table_mutex;
  static std::map<fs::path::string_type, std::shared_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  auto& entry = table[path.native()];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

// A damaged record counts as absent, so ensure_vision builds it again and run_preview goes on
// without it.
std::optional<vision::Vision> read_vision(const fs::path& path) {
  auto record = vision::read_vision_json(path);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

result::Result<vision::Vision> ensure_vision(const fs::path& root, const config::Config& config,
                                             const fs::path& proxy) {
  const fs::path file = vision_file(proxy);
  // This first look takes no lock, which is why a build writes to its working folder and moves the
  // record here only after run_vision has succeeded.
  if (auto cached = read_vision(file)) return std::move(*cached);

  const auto lock = path_lock(file);
  std::lock_guard guard(*lock);
  // Another command may have built it while this one waited.
  if (auto cached = read_vision(file)) return std::move(*cached);

  const fs::path work = vision_work_dir(root, config, proxy);
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return result::fail(ec.message());
  const fs::path partial = work / "vision.part.json";
  auto record = vision::run_vision(root, config, proxy, work, partial);
  if (!record) return flattened(record);
  auto moved = util::move_file(partial, file);
  if (!moved) return result::fail(moved.error());
  return std::move(record).value();
}

// The resets must follow apply_settings, so that no drawn box or reference from either source is
// left. A decision made with this configuration then shows what automatic framing would choose.
result::Result<config::Config> load_config(const fs::path& root, const state::Settings& settings) {
  auto loaded = batch::load_for_run(root);
  if (!loaded) return result::fail(loaded.error());
  config::Config config = std::move(loaded).value();
  batch::apply_settings(config, settings);
  config.layout.cam_box.reset();
  config.layout.game_box.reset();
  config.layout.solo_box.reset();
  config.layout.frame_ref.reset();
  config.layout.solo_ref.reset();
  return config;
}

// ================================================================ what the page is told

fs::path preview_log(const fs::path& root) { return root / "logs" / "preview.log"; }

std::string for_the_page(const fs::path& root, std::string_view doing, const std::string& error,
                         std::string_view sentence) {
  // Errors that do not come from a tool go back unchanged and are not logged.
  if (!ffcmd::tool_failed(error)) return error;
  // Shared by all callers, so that one thread does not move the log away while another appends to
  // it.
  static std::mutex log_lock;
  std::lock_guard guard(log_lock);
  const fs::path log = preview_log(root);
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  // file_size answers the largest possible number on failure, so without the !ec test a log that
  // does not exist yet would count as too big.
  if (fs::file_size(log, ec) > (1u << 20) && !ec) fs::rename(log, log.parent_path() / "preview.old.log", ec);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  char stamp[32] = "";
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // A log that cannot be written loses only the details; the page still gets
  // its sentence.
  std::ofstream(log, std::ios::app) << stamp << " " << doing << "\n" << error << "\n\n";
  return std::string(sentence);
}

// ================================================================ proxy and snapping

double proxy_start(double duration) {
  const double d = usable_duration(duration);
  // 100 s gives min(20, 70) = 20; 36 s gives min(7.2, 6) = 6, so a full 30 s still fit; 30 s or
  // less gives 0. run_preview works out the start again from the clip's duration, so both must use
  // this function.
  return std::max(0.0, std::min(0.2 * d, std::max(d - 30.0, 0.0)));
}

namespace {

// Returns errors with the tool's full text; frame_proxy_blocking turns that into what the page
// sees. The size in the answer is the proxy's, not the clip's.
result::Result<FrameProxyResult> make_proxy(const std::string& clip, const fs::path& root) {
  auto config = batch::load_for_run(root);
  if (!config) return result::fail(config.error());
  auto proxy = proxy_path(root, *config, clip);
  if (!proxy) return result::fail(proxy.error());
  std::error_code ec;
  fs::create_directories(proxy->parent_path(), ec);
  if (ec) return result::fail(ec.message());

  // Two requests for the same clip run ffmpeg once: the second waits here and then finds the
  // finished file.
  const auto lock = path_lock(*proxy);
  std::lock_guard guard(*lock);
  (void)fs::status(*proxy, ec);
  // A missing file also sets ec, so this branch is the one where the proxy has yet to be made.
  if (ec) {
    auto source = probe::probe_media_remembered(clip);
    if (!source) return result::fail(source.error());
    // Keeping .mp4 at the end lets ffmpeg choose the container from the name, and it is the
    // pattern remove_partial_proxies looks for after an interrupted run.
    const fs::path partial = files::with_extension(*proxy, "part.mp4");
    // -ss and -t stand before -i, so they limit what is read from the clip. scale=960:-2 keeps the
    // shape and rounds the height to an even number, which yuv420p needs: 1920x1080 becomes
    // 960x540.
    auto made = ffcmd::run_tool(ffcmd::ffmpeg_path(),
                                {"-y", "-v", "error", "-ss", decimal::fixed(proxy_start(source->duration), 2), "-t",
                                 "30", "-i", ffcmd::arg_path(clip), "-an", "-vf", "scale=960:-2", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-crf", "26", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                                 ffcmd::arg_path(partial)});
    if (!made) {
      // A failed or cut-short ffmpeg leaves its partial file behind.
      std::error_code ignored;
      fs::remove(partial, ignored);
      return flattened(made);
    }
    // A proxy ffmpeg wrote without any picture (the cut fell past the last
    // frame) must never be cached under the final name. The file is our own
    // ffmpeg's MP4, so its video track is read in-process: a second ffprobe
    // start would cost more than the check.
    auto checked = probe::read_mp4_video(partial);
    if (!checked) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      return flattened(checked);
    }
    // Both names are in one folder, so the proxy appears under its final name complete. A
    // successful rename also clears the ec left set by the status call.
    fs::rename(partial, *proxy, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      return result::fail(ec.message());
    }
    return FrameProxyResult{files::path_text(*proxy), checked->width, checked->height};
  }
  // A proxy kept earlier is one of ours too: its size comes from the same
  // in-process read.
  auto kept = probe::read_mp4_video(*proxy);
  if (!kept) return flattened(kept);
  return FrameProxyResult{files::path_text(*proxy), kept->width, kept->height};
}

}  // namespace

result::Result<FrameProxyResult> frame_proxy_blocking(const std::string& clip, const fs::path& root) {
  auto made = make_proxy(clip, root);
  if (!made) return result::fail(for_the_page(root, "light copy of " + clip, made.error(), kClipUnreadable));
  return made;
}

result::Result<Box> snap_box_blocking(const fs::path& root, const std::string& proxy, const Box& cam) {
  auto config = batch::load_for_run(root);
  if (!config) return result::fail(config.error());
  auto path = checked_proxy(root, *config, proxy);
  if (!path) return result::fail(path.error());
  auto snapped = snap::snap_proxy_box(*path, cam);
  if (!snapped) return result::fail(for_the_page(root, "snapping on " + proxy, snapped.error(), kClipUnreadable));
  return *snapped;
}

// ================================================================ automatic framing

std::vector<std::pair<std::string, std::array<uint32_t, 2>>> auto_frame_candidates(
    const config::Config& current, const probe::MediaInfo& media, const vision::Vision& record,
    const std::vector<std::string>& positions) {
  // Each position gets its own copy of the configuration, so the decisions differ in that one
  // setting and `current` stays as it was.
  std::vector<std::pair<std::string, std::array<uint32_t, 2>>> out;
  for (const auto& position : positions) {
    config::Config copy = current;
    copy.style.caption_position = position;
    const auto decision = reframe::decide_layout(copy, media, record);
    out.push_back({position, {decision.caption_align, decision.caption_margin}});
  }
  return out;
}

// Makes two decisions on the same proxy and record: `used` follows the settings with their drawn
// boxes, `fresh` ignores these. The cam and game boxes of the reply are the automatic suggestion;
// the layout, panel and caption values describe what is in force.
result::Result<AutoFrameResult> auto_frame_blocking(const state::Settings& settings, const fs::path& root,
                                                    const std::string& proxy) {
  auto loaded = batch::load_for_run(root);
  if (!loaded) return result::fail(loaded.error());
  config::Config current = std::move(loaded).value();
  batch::apply_settings(current, settings);
  auto automatic = load_config(root, settings);
  if (!automatic) return result::fail(automatic.error());
  // Set after load_config, since the settings applied there may carry a fixed split.
  automatic->style.cam_game_split = "auto";

  auto path = checked_proxy(root, current, proxy);
  if (!path) return result::fail(path.error());
  // The proxy is measured, not the clip, so the crops are in proxy pixels and must be divided by
  // the proxy's size.
  auto media = probe::probe_media_remembered(*path);
  if (!media) return result::fail(media.error());
  auto record = ensure_vision(root, current, *path);
  if (!record) return result::fail(record.error());
  // Has to run before both decisions, so that they judge the same record.
  snap::mark_webcam_frame(*path, *media, *record);

  const auto used = reframe::decide_layout(current, *media, *record);
  const auto fresh = reframe::decide_layout(*automatic, *media, *record);
  const double width = media->width;
  const double height = media->height;

  AutoFrameResult r;
  r.cam = crop_box(fresh.cam_crop, width, height);
  // A decision without a separate game crop gives its single crop instead.
  r.game = crop_box(fresh.game_crop ? fresh.game_crop : fresh.crop, width, height);
  r.layout = std::string(reframe::kind_name(used.layout));
  r.scene = std::string(reframe::kind_name(used.scene));
  r.drawn_used = used.drawn_used;
  r.used_cam = crop_box(used.cam_crop, width, height);
  r.used_game = crop_box(used.game_crop ? used.game_crop : used.crop, width, height);
  r.cam_height = used.cam_height;
  r.cam_panel = used.cam_panel;
  r.block_y = used.block_y;
  r.block_height = used.block_height;
  r.background = used.background;
  r.caption_align = used.caption_align;
  r.caption_margin = used.caption_margin;
  for (auto& [position, placement] :
       auto_frame_candidates(current, *media, *record, {"auto", "top", "middle", "bottom"})) {
    r.caption_at[position] = placement;
  }
  return r;
}

// ================================================================ saving and clearing framing

namespace {

constexpr std::string_view kChattingWarning = "This is a Just chatting clip.";
constexpr std::string_view kFaceOutsideWarning = "Your face isn't inside the Facecam box.";

// Equal when both absent, or both present with the same four numbers.
bool same_box(const std::optional<Box>& a, const std::optional<Box>& b) {
  // If either is absent, they are equal only when both are.
  if (!a || !b) return !a && !b;
  return std::equal(a->begin(), a->end(), b->begin());
}

}  // namespace

// Measures boxes without storing anything. The configuration has no drawn boxes, so the scene is
// the automatic one, while check_drawn judges the given boxes against the record. A solo save
// skips the decision and leaves the scene empty.
result::Result<Measured> save_frame_blocking(const state::Settings& settings, const std::optional<Box>& cam,
                                             const std::optional<Box>& game, const fs::path& root,
                                             const fs::path& proxy, bool solo) {
  auto config = load_config(root, settings);
  if (!config) return result::fail(config.error());
  auto record = ensure_vision(root, *config, proxy);
  if (!record) return result::fail(record.error());
  Measured measured;
  if (!solo) {
    auto media = probe::probe_media_remembered(proxy);
    if (!media) return result::fail(media.error());
    const auto decision = reframe::decide_layout(*config, *media, *record);
    measured.scene = std::string(reframe::kind_name(decision.scene));
  }
  measured.layout_ref = reframe::check_drawn(*record, cam, game);
  return measured;
}

// Works in two steps: store the boxes, then measure them and store the reference. The settings
// lock is free in between, because measuring may have to build the vision record, and other
// commands can change the settings meanwhile.
result::Result<SaveFrameResult> save_frame(state::AppState& state, const std::string& proxy,
                                           const std::optional<Box>& cam, const std::optional<Box>& game) {
  // The absence of a cam box alone makes it a solo save; with no game box either, the solo box is
  // stored as absent.
  const bool solo = !cam;
  const fs::path root = state.root();
  // The proxy is checked before anything is stored, so a refused path
  // leaves the settings as they were.
  auto loaded = batch::load_for_run(root);
  if (!loaded) return result::fail(loaded.error());
  auto path = checked_proxy(root, *loaded, proxy);
  if (!path) return result::fail(path.error());

  state::Settings copy;
  {
    std::lock_guard lock(state.settings_mutex);
    auto& s = state.settings;
    if (solo) {
      s.scenes.game.solo_box = game;
      // The old reference was measured for the previous box and must not stay with the new one.
      s.scenes.game.solo_ref.reset();
    } else {
      s.scenes.facecam.cam_box = cam;
      s.scenes.facecam.game_box = game;
      s.scenes.facecam.frame_ref.reset();
    }
    copy = s;
  }
  // The boxes are saved before they are measured, so a failed measurement answers an error but
  // keeps them, without a reference.
  if (std::string error = state.save_settings(); !error.empty()) return result::fail(error);

  auto measured = save_frame_blocking(copy, cam, game, root, *path, solo);
  if (!measured) return result::fail(measured.error());

  SaveFrameResult reply;
  {
    std::lock_guard lock(state.settings_mutex);
    auto& s = state.settings;
    // Compares just the set this call wrote; a change to the other set or to other settings does
    // not discard the measurement.
    const bool unchanged = solo ? same_box(s.scenes.game.solo_box, game)
                                : same_box(s.scenes.facecam.cam_box, cam) && same_box(s.scenes.facecam.game_box, game);
    // A newer save, clear or restore of this set wins over a late measurement.
    if (!unchanged) return SaveFrameResult{std::nullopt, nullptr};
    // A solo save has no scene, so this is false for it; the face warning is tied to a cam box as
    // well.
    if (measured->scene == "face_fill") {
      reply.warning = std::string(kChattingWarning);
    } else if (cam && !measured->layout_ref.face_rel) {
      reply.warning = std::string(kFaceOutsideWarning);
    }
    if (solo) {
      s.scenes.game.solo_ref = measured->layout_ref;
    } else {
      s.scenes.facecam.frame_ref = measured->layout_ref;
    }
  }
  if (std::string error = state.save_settings(); !error.empty()) return result::fail(error);
  reply.layout_ref = config::layout_ref_json(measured->layout_ref);
  return reply;
}

result::Status clear_frame(state::AppState& state, const std::string& set) {
  {
    std::lock_guard lock(state.settings_mutex);
    auto& s = state.settings;
    if (set == "split") {
      s.scenes.facecam.cam_box.reset();
      s.scenes.facecam.game_box.reset();
      s.scenes.facecam.frame_ref.reset();
    } else if (set == "solo") {
      s.scenes.game.solo_box.reset();
      s.scenes.game.solo_ref.reset();
    } else {
      // Returns before anything was changed, so an unknown name also causes no save.
      return result::fail("no frame called " + set);
    }
  }
  if (std::string error = state.save_settings(); !error.empty()) return result::fail(error);
  return result::success();
}

result::Result<state::Settings> restore_old_frame(state::AppState& state) {
  bool changed = false;
  {
    std::lock_guard lock(state.settings_mutex);
    auto& s = state.settings;
    // A cam box already in the scene wins, so a second call changes nothing. The top-level values
    // are copied, not moved, and a call after clear_frame("split") brings them in again.
    if (!s.scenes.facecam.cam_box && s.cam_box) {
      s.scenes.facecam.cam_box = s.cam_box;
      s.scenes.facecam.game_box = s.game_box;
      s.scenes.facecam.frame_ref = s.frame_ref;
      // Held between 0.2 and 0.65: 0.8 becomes 0.65 and 0.1 becomes 0.2. Zero or less counts as
      // not set and leaves the scene's own split.
      if (s.split_fraction > 0) s.scenes.facecam.split_fraction = std::min(std::max(s.split_fraction, 0.2), 0.65);
      changed = true;
    }
  }
  if (changed) {
    if (std::string error = state.save_settings(); !error.empty()) return result::fail(error);
  }
  return state.settings_copy();
}

// ================================================================ preview

std::string still_name(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return "still_" + std::to_string(seconds > 0 ? seconds : 0) + ".jpg";
}

// Copies the fields under one lock so that they belong together, and works out the elapsed time
// after releasing it. Without a start time, elapsed keeps its default.
PreviewProgressView preview_progress(progress::PreviewProgress& record) {
  PreviewProgressView view;
  std::optional<std::chrono::steady_clock::time_point> started;
  {
    std::lock_guard lock(record.mutex);
    view.running = record.running;
    view.fraction = record.fraction;
    view.step = record.step;
    started = record.started;
  }
  if (started) view.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - *started).count();
  return view;
}

namespace {

// Deletes the earlier stills; what cannot be listed or deleted stays.
void remove_old_stills(const fs::path& previews) {
  std::error_code ec;
  fs::directory_iterator it(previews, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& entry = it->path();
    // rfind with position 0 tests the beginning of the name and does not search further.
    if (entry.filename().string().rfind("still_", 0) != 0) continue;
    std::error_code ignored;
    // fs::remove would delete an empty folder too. A link is not a folder here, and removing it
    // leaves its target.
    if (fs::is_directory(fs::symlink_status(entry, ignored))) continue;  // files only
    fs::remove(entry, ignored);
  }
}

}  // namespace

result::Result<nlohmann::ordered_json> run_preview(const fs::path& root, const state::Settings& settings,
                                                   const std::string& clip) {
  auto loaded = batch::load_for_run(root);
  if (!loaded) return result::fail(loaded.error());
  config::Config config = std::move(loaded).value();
  batch::apply_settings(config, settings);
  auto media = probe::probe_media_remembered(clip);
  if (!media) return result::fail(for_the_page(root, "preview of " + clip, media.error(), kClipUnreadable));
  const double duration = usable_duration(media->duration);

  std::optional<vision::Vision> cached;
  // Uses a vision record that framing has already built but does not build one: a clip without it
  // is previewed without.
  if (auto proxy = proxy_path(root, config, clip)) cached = read_vision(vision_file(*proxy));

  std::optional<preview::GivenVision> given;
  double t = 0;
  if (cached) {
    // The record was made from the proxy, whose time 0 is this point in the clip, so the start
    // goes along with it. If the window cannot be cut, the render gets no record but the still's
    // time is chosen the same way.
    const double start = proxy_start(duration);
    if (auto windowed = vision::window(std::move(*cached), start, start, 30)) {
      given = preview::GivenVision{std::move(*windowed), start};
    }
    // Eleven seconds into the proxy, but at least one second before the clip's end where that is
    // possible: 100 s gives start 20 and t 31; 8 s gives start 0 and t 7; an unknown duration
    // gives 0.
    t = std::max(start, std::min(start + 11, std::max(duration - 1, 0.0)));
  } else {
    t = preview::excerpt_start(duration);
  }

  const fs::path previews = config.previews_dir(root);
  // Runs before the render, so after a failed render the earlier still is gone as well.
  remove_old_stills(previews);
  const fs::path still = previews / still_name(std::chrono::system_clock::now());

  // `media` and `given` are handed over here and must not be read afterwards; the duration was
  // taken out above.
  auto made = preview::render_still(root, config, clip, t, still, std::move(given), std::move(media).value());
  // Passes the whole chain, so that a tool failure deeper down is recognised and logged.
  if (!made) return result::fail(for_the_page(root, "preview of " + clip, made.chain(), kPreviewFailed));

  nlohmann::ordered_json j;
  j["output"] = made->output;
  j["layout"] = made->layout;
  j["scene"] = made->scene ? nlohmann::ordered_json(*made->scene) : nlohmann::ordered_json(nullptr);
  j["reason"] = made->reason;
  j["caption_reason"] = made->caption_reason;
  j["words"] = made->words;
  j["seconds"] = strict_json::real(made->seconds);
  return j;
}

result::Result<nlohmann::ordered_json> preview_blocking(const state::Settings& settings, const fs::path& root,
                                                        const std::string& clip,
                                                        const std::shared_ptr<progress::PreviewProgress>& record) {
  {
    // The fields are reset under one lock, so preview_progress cannot see a running preview with
    // the last one's fraction or step.
    std::lock_guard lock(record->mutex);
    record->step = "Starting";
    record->started = std::chrono::steady_clock::now();
    record->fraction = 0;
    record->running = true;
  }
  // The reporter holds its own share of the record, which keeps it alive for as long as reports
  // can come in.
  progress::set_reporter([record](double fraction, const std::string& text) {
    std::lock_guard lock(record->mutex);
    record->fraction = fraction;
    record->step = text;
  });
  auto answer = run_preview(root, settings, clip);
  // Reached after a failure too, as run_preview returns its errors as values. Removing the
  // reporter first keeps reports from following the end of the run; the last fraction and step
  // stay readable.
  progress::set_reporter({});
  {
    std::lock_guard lock(record->mutex);
    record->running = false;
  }
  return answer;
}

}  // namespace main
