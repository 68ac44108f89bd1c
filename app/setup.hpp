// First-run setup: where the data root is, what setup installs into it, the
// sidecar Python environment, and configuration files written only on change.
// This header is included by app/state.hpp; it must not include it back
// (declare `namespace state { struct AppState; }` where a function needs it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "engine/strict_json.hpp"
#include "engine/vision.hpp"

namespace state {
struct AppState;
}

namespace setup {

// The progress of first-run setup: one per application, shared by the setup
// commands and the setup worker; guarded by `mutex`. Idle: empty step, no
// error, 0 of 0 bytes, neither running nor done.
struct SetupProgress {
  std::mutex mutex;
  bool running = false;
  bool done = false;
  std::optional<std::string> error;
  std::string step;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
};

// ---------------------------------------------------------------- text files

// Writes a configuration text file only when its text changes: equal text
// leaves the file (and its times) alone; otherwise the text goes through the
// "toml.tmp" sibling and is renamed into place, falling back to a direct
// write when the rename fails.
result::Status write_if_changed(const std::filesystem::path& path, std::string_view text);

// ---------------------------------------------------------------- data root

// The file whose presence marks a folder as a data root, and its content.
inline constexpr std::string_view kMarkerName = ".quillmoor-data";
inline constexpr std::string_view kMarkerText = "quillmoor data folder\n";

// "location.json" in the per-user configuration folder.
struct Location {
  std::string root;
};
strict_json::Decoded read_location_record(const strict_json::Value& value, Location& out);

std::optional<std::filesystem::path> read_location(const std::filesystem::path& config_dir);
// Answers "" or the error of the write.
[[nodiscard]] std::string write_location(const std::filesystem::path& config_dir, const std::filesystem::path& root);

// One drive as the Windows drive walk sees it.
struct Drive {
  char letter = 'C';
  bool fixed = false;
  uint64_t free_bytes = 0;
};

// The default-root rule over a list of drives: the fixed drive with the most
// free bytes (the earliest letter wins ties); drive C or no fixed drive gives
// `local_candidate`, another drive "<letter>:\quillmoor". A candidate that is
// not usable gets "quillmoor-data" appended.
std::filesystem::path choose_default_root(const std::filesystem::path& local_candidate,
                                          const std::vector<Drive>& drives);

// The proposed data root on this system: "${XDG_DATA_HOME:-~/.local/share}/quillmoor"
// (there are no drive letters to walk). Fails with `kNoHomeText` when neither
// variable names an absolute folder.
inline constexpr std::string_view kNoHomeText =
    "Neither HOME nor XDG_DATA_HOME names a home folder, so there is no safe default place for quillmoor's data.";
result::Result<std::filesystem::path> default_root();

// A folder may become a data root when it does not exist, holds the marker,
// or is an empty folder.
bool is_usable_root(const std::filesystem::path& path);

// Bytes available to the user on the volume of the nearest existing ancestor
// of `path` (the path itself included); nothing when none exists or the
// query fails. A full volume answers 0.
std::optional<uint64_t> measured_free_bytes(const std::filesystem::path& path);
// The same for the page's replies, where 0 also stands for "not measured".
uint64_t free_bytes(const std::filesystem::path& path);

// The data root made from a folder the user picked: the folder, its
// "quillmoor" or its "quillmoor-data" subfolder, the first usable.
std::filesystem::path root_from_pick(const std::filesystem::path& picked);

// {"root", "free_bytes"}: the reply of `setup_suggest` and `setup_pick`.
nlohmann::ordered_json root_choice_json(const std::filesystem::path& root);

// The body of `setup_suggest`: the recorded root, else the default one; fails
// only when there is neither.
result::Result<nlohmann::ordered_json> setup_suggest(const std::filesystem::path& config_dir);

// ---------------------------------------------------------------- setup items

struct Source {
  std::string url;
  std::optional<std::string> sha256;  // 64 hexadecimal digits
};

struct DownloadItem {
  std::string label;
  std::vector<Source> sources;
  std::string dest;   // relative to the data root, "/" separators
  std::string check;  // relative path whose existence means "installed"
  uint64_t size = 0;
  std::optional<std::string> unpack_dir;
  std::vector<std::string> extract;  // with unpack_dir: names to take; empty = all
  uint8_t gpu = 0;                   // 0 every machine, 1 NVIDIA only, 2 without NVIDIA
  bool holds_programs = false;       // archives of programs are never taken unverified
};

// The Windows download list, kept as data: what a Windows installation
// fetches. Addresses and digests are settings of the build.
const std::vector<DownloadItem>& windows_download_items();

// What this build downloads. On Linux ffmpeg and Python come from the
// distribution and the engine stand-in needs no models, so the list is empty.
const std::vector<DownloadItem>& download_items();

// The inputs of every setup operation.
struct SetupContext {
  std::filesystem::path root;
  std::filesystem::path resources;
  bool nvidia = false;

  // Asks the NVIDIA query once for `nvidia`.
  static SetupContext create(std::filesystem::path root, std::filesystem::path resources);

  // Copies each shipped data file into the data root where it is missing or
  // differs (by content). Failures are ignored.
  void sync_resource_files() const;
};

// The data files the resource folder ships for the data root, in order.
const std::vector<std::string>& shipped_data_files();

bool item_needed(const SetupContext& context, const DownloadItem& item);

// The items labelled exactly "FFmpeg" first, then the others; order kept.
std::pair<std::vector<const DownloadItem*>, std::vector<const DownloadItem*>> split_ffmpeg_first(
    const std::vector<const DownloadItem*>& items);

// The Windows runtime check: vcruntime140.dll, vcruntime140_1.dll and
// msvcp140.dll in "<system folder>/System32".
bool vc_runtime_present_in(const std::filesystem::path& system_folder);
// Whether the runtime libraries the programs need are present: always on Linux.
bool vc_runtime_present();

// The Python environment's estimated size while it is not ready. The
// Windows build fetches a whole Python with its packages (more with the CUDA
// ones); here the venv only links the distribution's Python and sees its
// packages, whatever the graphics card: about 22 MB.
inline constexpr uint64_t kWindowsPythonBytesNvidia = 1'670'000'000;
inline constexpr uint64_t kWindowsPythonBytesOther = 420'000'000;
inline constexpr uint64_t kPythonBytes = 25'000'000;
uint64_t python_estimate(const SetupContext& context);
// The part of the Python step's share of the bar shown `elapsed_secs` into
// the step: the step reports no bytes of its own, so its share fills with
// time, along 1 - e^(-t / 90 s), and stops at 90 % until the step ends.
uint64_t python_share_filled(uint64_t share, double elapsed_secs);

// Room kept free beyond what setup installs. The Windows build keeps 1 GB
// for its multi-gigabyte models; what this build installs is small.
inline constexpr uint64_t kSpaceMargin = 100'000'000;

// The bytes setup still installs into the root: the needed items of `items`
// and, while the Python environment is not ready, its estimate.
uint64_t install_bytes(const SetupContext& context, const std::vector<DownloadItem>& items);
// The free space setup asks for to install `install_bytes`: the one figure
// that both the system check and the setup worker show and judge by.
uint64_t space_needed(uint64_t install_bytes);
// Whether `free` bytes are enough for `install_bytes`. A volume that could
// not be measured (nothing) is not refused; a full one (0) is.
bool enough_space(std::optional<uint64_t> free, uint64_t install_bytes);

struct SetupStatus {
  bool ready = false;
  bool installed = false;
  std::string root;
  std::string gpu;  // "nvidia" or "other"
  uint64_t need_bytes = 0;
  uint64_t free_bytes = 0;
};
nlohmann::ordered_json to_json(const SetupStatus& status);

SetupStatus setup_status(const SetupContext& context, bool installed, const std::vector<DownloadItem>& items);
SetupStatus setup_status(const SetupContext& context, bool installed);

// ---------------------------------------------------------------- Python environment

// The sidecar environment under the data root and its interpreter.
std::filesystem::path python_env_dir(const std::filesystem::path& root);
std::filesystem::path python_interpreter(const std::filesystem::path& root);
std::filesystem::path requirements_stamp(const std::filesystem::path& root);

// "runtime/requirements.txt", then "runtime/requirements-cuda.txt" with NVIDIA.
std::vector<std::filesystem::path> requirements_files(const SetupContext& context);
// SHA-256 over the requirements files' bytes in order, lower-case hex.
std::string requirements_hash(const SetupContext& context);
// The interpreter exists and the stamp equals the requirements hash exactly.
bool python_env_ready(const SetupContext& context);

// The record of the sidecar check that passed in the environment, beside the
// stamp: the requirements hash and the digest of every model a vision run
// loads. Written before the stamp, and only after the check passed.
std::filesystem::path check_record(const std::filesystem::path& root);
// The files a vision run in this root uses, as its configuration places them.
vision::SidecarFiles run_sidecar_files(const std::filesystem::path& root);
// What the record must hold for the environment and the models now in the
// root; nothing when a model the run loads cannot be read.
std::optional<std::string> expected_check_record(const SetupContext& context);
// The environment is ready and its record matches: the sidecar was seen to
// run with these very models. This is what "ready" means for Python.
bool sidecar_ready(const SetupContext& context);

// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB blocks.
result::Result<std::string> file_sha256(const std::filesystem::path& path);
// Digest comparison: equal length, letters compared without regard to case.
bool digests_match(std::string_view computed, std::string_view expected);

// Extracts a zip archive into `out`: with `names` empty every regular entry
// keeps its folders; otherwise only entries whose file name matches one of
// `names` (any letter case), written flat under their own name. Entries that
// are absolute, hold a NUL or ".." or are not regular files are skipped.
result::Status unzip(const std::filesystem::path& archive, const std::filesystem::path& out,
                     const std::vector<std::string>& names);

// ---------------------------------------------------------------- downloads and the worker

inline constexpr std::string_view kPausedText = "Setup paused. Press Continue to resume.";

// The reply of `setup_progress`: a copy taken under the mutex.
nlohmann::ordered_json progress_json(SetupProgress& progress);
void set_step(SetupProgress& progress, std::string step);

// The pause between failed attempts (3 s times the attempt number, ended
// early by a pause of setup); tests replace it so retries run at once, and
// give an empty function to restore it.
void set_retry_pause(std::function<void(int seconds)> pause);

// Downloads `url` into `dest` through "<dest>.part", resuming from the
// partial file's length, verifying the SHA-256 when given, and renaming into
// place. `size` 0 means the length is not known. Progress goes into
// `bytes_done` as base + bytes held.
result::Status download_file(SetupProgress& progress, const std::atomic<bool>& cancel, const std::string& url,
                             const std::filesystem::path& dest, uint64_t size,
                             const std::optional<std::string>& sha256, uint64_t base);

// Installs one item: its sources in order, then unpacking when it is an
// archive; `bytes_done` ends at base + the item's size.
result::Status install_item(SetupProgress& progress, const std::atomic<bool>& cancel,
                            const std::filesystem::path& root, const DownloadItem& item);

// Makes the media tools under the data root (when setup installed them)
// the ones every later child process uses.
void export_tool_env(const std::filesystem::path& root);

// The whole setup run in its fixed order, over `items`. `measure_free`
// answers the free bytes of the data root's volume (nothing: unknown). The
// space is judged before anything is written into the root.
result::Status run_setup(const SetupContext& context, SetupProgress& progress, const std::atomic<bool>& cancel,
                         const std::vector<DownloadItem>& items,
                         std::optional<uint64_t> (*measure_free)(const std::filesystem::path&) = measured_free_bytes);

// Starts the setup worker unless one is running. `items` must outlive it
// (the build's static list).
void start_setup_thread(std::shared_ptr<SetupProgress> progress, std::shared_ptr<std::atomic<bool>> cancel,
                        SetupContext context, const std::vector<DownloadItem>& items);

// ---------------------------------------------------------------- commands

// `setup_start`: makes `root` the data root (folder created, location
// recorded) and starts or resumes the worker. Fails when the text is empty
// or not an absolute path, or when the folder cannot be created.
result::Status setup_start(state::AppState& app, const std::string& root);

// Python environment creation on this system: whatever stood at the
// environment's place is cleared (an interpreter link into a Python that is
// gone is never kept), the distribution's python3 makes a venv that sees the
// system packages (OpenCV comes from there), then its pip installs the
// requirements from what is already on the machine. Writes no stamp.
result::Status create_python_env(const SetupContext& context, SetupProgress& progress);

// Runs the vision sidecar's own check the way a vision run starts it (the
// configured interpreter, the face model the run gives it, which loads the
// confirming cascade beside it): it imports what it needs and loads the
// models. A failure names what is missing and the Debian package that
// brings it.
result::Status check_sidecar(const SetupContext& context);

// The Windows form with the carried "uv", kept for that build: its two
// command lines and its runner.
std::vector<std::string> uv_venv_args(const std::filesystem::path& env_dir);
std::vector<std::string> uv_pip_args(const std::filesystem::path& interpreter,
                                     const std::vector<std::filesystem::path>& requirements);
result::Status run_uv(const std::filesystem::path& uv, const std::vector<std::string>& args,
                      const std::filesystem::path& python_install_dir, const std::filesystem::path& cache_dir);

}  // namespace setup
