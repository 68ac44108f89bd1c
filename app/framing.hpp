// The preview and framing commands: the one-frame preview and its progress,
// the clip's light proxy for drawing, the proxy's cached vision record,
// automatic framing, edge snapping and the framing boxes kept in the
// settings. Part of the command layer (namespace main), kept apart from the
// dispatcher's own file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/main.hpp"
#include "app/state.hpp"
#include "engine/config.hpp"
#include "engine/progress.hpp"
#include "base/result.hpp"
#include "engine/vision.hpp"

namespace probe {
struct MediaInfo;
}

namespace main {

// ---------------------------------------------------------------- proxy names

// The bytes a clip's proxy name is hashed from: the path text as given, one
// 0xFF byte, then the size, the number 1 and the last-write time as a
// Windows FILETIME, each 8 bytes little-endian.
std::string proxy_hash_input(std::string_view clip_text, uint64_t size, uint64_t filetime);

// SipHash-1-3 with both keys 0.
uint64_t siphash13(std::string_view bytes);

// A modification time (seconds and nanoseconds since 1970) as a FILETIME:
// 100-nanosecond steps since 1601-01-01 UTC.
uint64_t filetime(int64_t seconds, int64_t nanoseconds);

// The previews folder's "frame_<16 hex>.mp4" for the clip as it is now on
// disk; creates nothing. Error: the system's text when the clip's metadata
// cannot be read.
result::Result<std::filesystem::path> proxy_path(const std::filesystem::path& root, const config::Config& config,
                                                 const std::string& clip);

// Whether `name` is "frame_" + 16 lower-case hex digits + ".mp4".
bool proxy_name(std::string_view name);

// Removes the partial proxies ("frame_" + 16 hex digits + ".part.mp4", files
// only) that an interrupted proxy left in the previews folder. Only call it
// while no proxy is being made (at start). Answers how many were removed.
size_t remove_partial_proxies(const std::filesystem::path& root);

// A proxy path from the page, accepted only when it names a real file (not
// a link) named like a proxy directly inside the previews folder. Error:
// "not a framing proxy: {path}".
result::Result<std::filesystem::path> checked_proxy(const std::filesystem::path& root, const config::Config& config,
                                                    const std::string& proxy);

// ---------------------------------------------------------------- vision record cache

// The proxy's vision file: its extension replaced by "vision.json".
std::filesystem::path vision_file(const std::filesystem::path& proxy);
// The build's working folder: previews folder / "frame_work" / proxy stem.
std::filesystem::path vision_work_dir(const std::filesystem::path& root, const config::Config& config,
                                      const std::filesystem::path& proxy);

// One lock per path text, for the life of the process: whoever builds the
// thing at that path holds it. Paths are compared exactly as given.
std::shared_ptr<std::mutex> path_lock(const std::filesystem::path& path);

// The record of a vision file; nothing when it cannot be read or parsed.
std::optional<vision::Vision> read_vision(const std::filesystem::path& path);

// The proxy's vision record from its file, else built once (concurrent
// callers wait for one build) and moved into place complete.
result::Result<vision::Vision> ensure_vision(const std::filesystem::path& root, const config::Config& config,
                                             const std::filesystem::path& proxy);

// The engine configuration with the settings applied and every drawn box
// and reference removed. Error: the loader's message alone.
result::Result<config::Config> load_config(const std::filesystem::path& root, const state::Settings& settings);

// ---------------------------------------------------------------- what the page is told

// What the page says when ffmpeg or ffprobe could not read a clip, and when
// a preview still could not be made of it.
inline constexpr std::string_view kClipUnreadable =
    "This clip could not be read. Pick another clip or check that the file is whole.";
inline constexpr std::string_view kPreviewFailed =
    "The preview could not be made from this clip. Try again, or pick another clip.";

// The log of the previews' tool failures under the data root,
// "logs/preview.log"; past 1 MiB it is moved to "logs/preview.old.log" and
// begun afresh.
std::filesystem::path preview_log(const std::filesystem::path& root);

// An error as the page shows it: a failed ffmpeg or ffprobe run (its exit
// and its last output) becomes `sentence`, and the whole text goes to the
// preview log with the time and `doing`; any other error stays as it is.
std::string for_the_page(const std::filesystem::path& root, std::string_view doing, const std::string& error,
                         std::string_view sentence);

// ---------------------------------------------------------------- proxy and snapping

// Where a clip of `duration` seconds is cut for its proxy (and where the
// proxy's vision record starts): a fifth in, no later than 30 s before the
// end, 0 for short or unknown clips.
double proxy_start(double duration);

// The body of `frame_proxy`: makes the clip's proxy once and answers its
// path and picture size. A tool that fails on the clip answers
// kClipUnreadable (for_the_page).
result::Result<FrameProxyResult> frame_proxy_blocking(const std::string& clip, const std::filesystem::path& root);

// The body of `snap_box`, after the proxy check; a failed probe of the
// proxy answers kClipUnreadable (for_the_page).
result::Result<Box> snap_box_blocking(const std::filesystem::path& root, const std::string& proxy, const Box& cam);

// ---------------------------------------------------------------- automatic framing

// For each caption position, the decision's caption alignment and margin
// with `style.caption_position` set to it.
std::vector<std::pair<std::string, std::array<uint32_t, 2>>> auto_frame_candidates(
    const config::Config& current, const probe::MediaInfo& media, const vision::Vision& record,
    const std::vector<std::string>& positions);

result::Result<AutoFrameResult> auto_frame_blocking(const state::Settings& settings, const std::filesystem::path& root,
                                                    const std::string& proxy);

// ---------------------------------------------------------------- saving and clearing framing

struct Measured {
  config::LayoutRef layout_ref;
  std::optional<std::string> scene;  // kind name of the decision (split sets only)
};

result::Result<Measured> save_frame_blocking(const state::Settings& settings, const std::optional<Box>& cam,
                                             const std::optional<Box>& game, const std::filesystem::path& root,
                                             const std::filesystem::path& proxy, bool solo);

// The whole `save_frame` command: the proxy is checked before anything is
// stored, then the boxes are saved, measured and their reference stored
// when no other command changed them meanwhile.
result::Result<SaveFrameResult> save_frame(state::AppState& state, const std::string& proxy,
                                           const std::optional<Box>& cam, const std::optional<Box>& game);

// "split" or "solo" back to automatic framing; else "no frame called {set}".
result::Status clear_frame(state::AppState& state, const std::string& set);

// Brings the first-format top-level framing into the facecam scene when it
// has none; answers the settings afterwards.
result::Result<state::Settings> restore_old_frame(state::AppState& state);

// ---------------------------------------------------------------- preview

// "still_{unix seconds}.jpg"; 0 for a clock before 1970.
std::string still_name(std::chrono::system_clock::time_point now);

// The progress reply, from one short look at the record.
PreviewProgressView preview_progress(progress::PreviewProgress& record);

// The preview itself: configuration, probe, cached vision record, the
// still's time, old stills removed, the engine's render. A tool that fails
// answers kClipUnreadable when it probed the clip, else kPreviewFailed
// (for_the_page).
result::Result<nlohmann::ordered_json> run_preview(const std::filesystem::path& root, const state::Settings& settings,
                                                   const std::string& clip);

// `run_preview` with the progress record kept up to date around it.
result::Result<nlohmann::ordered_json> preview_blocking(const state::Settings& settings,
                                                        const std::filesystem::path& root, const std::string& clip,
                                                        const std::shared_ptr<progress::PreviewProgress>& record);

}  // namespace main
