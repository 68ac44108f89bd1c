/*
 * Works out where the data folder is, what setup still has to fetch or build there and whether the
 * program is ready, and unpacks archives. The chosen root goes into a SetupContext together with
 * the resources folder and the graphics card answer, and the later checks read these three.
 * setup_status takes the missing bytes from install_bytes and then asks sidecar_ready, which
 * builds on python_env_ready and on small files holding hashes. Readiness is thus worked out from
 * the disk at each call and not remembered.
 */
#include "app/setup.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>

#include <sodium.h>
#include <zip.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/state.hpp"
#include "engine/config.hpp"
#include "engine/gpu.hpp"
#include "engine/vision.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

// Addresses and digests of the Windows download list: settings of the build.
#ifndef QUILLMOOR_SOURCES_BASE
#define QUILLMOOR_SOURCES_BASE "https://downloads.quillmoor.app/setup"
#endif

namespace setup {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- text files

result::Status write_if_changed(const fs::path& given, std::string_view text) {
  // A link is written through: its target gets the text and the link stays.
  auto resolved = files::resolve_links(given);
  if (!resolved) return result::fail("cannot follow the links of " + given.string());
  const fs::path& path = *resolved;
  // A file of another size is not the text: read no more than the text's size.
  files::ReadError error = files::ReadError::None;
  if (auto current = files::read_all(path, error, text.size());
      current && files::is_utf8(*current) && *current == text) {
    // An equal file is not touched at all, so its modification time stays as well.
    return result::success();
  }
  if (path.has_parent_path()) {
    if (auto error = files::create_folders(path.parent_path()); !error.empty()) return result::fail(error);
  }
  // The rewritten file keeps the permissions of the one it replaces (a
  // private file stays private).
  const auto mode = files::permission_bits(path);
  const auto temporary = files::with_extension(path, "toml.tmp");
  // The mode goes on the temporary file because a renamed file brings its own permissions along.
  // With nothing to replace, the mode for new files is used.
  if (auto error = files::write_temporary(temporary, text, mode.value_or(files::new_file_mode())); !error.empty()) {
    return result::fail(error);
  }
  if (files::replace(temporary, path).empty()) return result::success();
  // A rename can fail where overwriting works, for example when the target is a mount point, so
  // the text is then written straight into the file.
  files::remove_file(temporary);
  if (auto error = files::write_all(path, text, true); !error.empty()) return result::fail(error);
  return result::success();
}

// ---------------------------------------------------------------- data root

namespace {
// Links are not followed, so a link whose target is gone still counts as an entry.
bool exists_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Follows links, so unlike exists_entry it answers false for a link whose target is gone.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}
}  // namespace

// The table ties the "root" key to the field that receives it. Another field of Location would
// need a row here and a key in write_location.
strict_json::Decoded read_location_record(const strict_json::Value& value, Location& out) {
  static const strict_json::Field<Location> fields[] = {
      {"root", [](const strict_json::Value& v, Location& r) { return strict_json::read_string(v, r.root); }, true},
  };
  return strict_json::read_record<Location>(value, "struct Location", fields, out);
}

// A record that cannot be read or does not qualify gives nullopt instead of an error, and
// setup_suggest then turns to default_root. The folder itself is not required to exist.
std::optional<fs::path> read_location(const fs::path& config_dir) {
  auto location = state::read_json<Location>(config_dir / "location.json", read_location_record);
  if (!location) return std::nullopt;
  // A relative root names a different folder from every working folder: it
  // is no record of where the data is.
  fs::path root(location->root);
  if (!root.is_absolute()) return std::nullopt;
  // Nor is one that setup would refuse (see setup_start).
  if (files::has_control(location->root)) return std::nullopt;
  return root;
}

// The root should be absolute and free of control characters, or read_location will ignore the
// record at the next start.
std::string write_location(const fs::path& config_dir, const fs::path& root) {
  nlohmann::ordered_json json;
  json["root"] = files::path_text(root);
  return state::write_json(config_dir / "location.json", json);
}

// Picks the fixed drive with the most free space, but stays with local_candidate when there is
// none or when it is C. With 100 GB free on C and 300 GB on D the candidate is "D:\quillmoor"; if
// other files already fill that folder, "quillmoor-data" below it is used.
fs::path choose_default_root(const fs::path& local_candidate, const std::vector<Drive>& drives) {
  const Drive* best = nullptr;
  for (const Drive& drive : drives) {
    if (!drive.fixed) continue;
    // The strict comparison lets the earlier drive win a tie.
    if (!best || drive.free_bytes > best->free_bytes) best = &drive;
  }
  fs::path candidate = local_candidate;
  if (best && best->letter != 'C') candidate = fs::path(std::string(1, best->letter) + ":\\quillmoor");
  if (is_usable_root(candidate)) return candidate;
  return candidate / "quillmoor-data";
}

result::Result<fs::path> default_root() {
  // Only absolute folders count: a relative one would name a different place
  // from every working folder, and no fallback may land in a folder that
  // every user can write (such as /tmp).
  fs::path data_home;
  // An empty or relative value is treated as unset, and HOME is tried next: /home/u leads to
  // /home/u/.local/share/quillmoor.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    data_home = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home && fs::path(home).is_absolute()) {
    data_home = fs::path(home) / ".local" / "share";
  } else {
    return result::fail(std::string(kNoHomeText));
  }
  // With no drives passed, the choice is only between this folder and "quillmoor-data" inside it.
  return choose_default_root(data_home / "quillmoor", {});
}

// Accepts a folder that does not exist yet, an empty one, or one that holds the marker. A regular
// file is refused because it cannot be listed.
bool is_usable_root(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // The status call also reports an error for a missing path, which is the normal case for a fresh
  // root.
  if (ec) return true;
  // Checked before emptiness, or a data folder already in use would be refused for its own
  // content.
  if (exists_entry(path / kMarkerName)) return true;
  fs::directory_iterator it(path, ec);
  if (ec) return false;
  return it == fs::directory_iterator();
}

std::optional<uint64_t> measured_free_bytes(const fs::path& path) {
  fs::path at = path;
  // A root that is yet to be created has no figure of its own, so the nearest readable folder
  // above it is measured: for /data/a/b with only /data present, that is /data.
  while (!metadata_readable(at)) {
    // The top folder is its own parent and a relative path runs out of parents; without this test
    // the climb would not end.
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
  return disk::available_bytes(at);
}

// Unknown turns into 0 here. A decision about space should start from measured_free_bytes, because
// 0 cannot be told from a full disk while enough_space lets an unknown amount pass.
uint64_t free_bytes(const fs::path& path) { return measured_free_bytes(path).value_or(0); }

// The picked folder comes first, so an empty one is used as it is, while one with other content
// leads to its "quillmoor" subfolder. If none of the three is usable the last is returned all the
// same, so the result is no promise that is_usable_root holds.
fs::path root_from_pick(const fs::path& picked) {
  for (const fs::path& candidate : {picked, picked / "quillmoor", picked / "quillmoor-data"}) {
    if (is_usable_root(candidate)) return candidate;
  }
  return picked / "quillmoor-data";
}

nlohmann::ordered_json root_choice_json(const fs::path& root) {
  nlohmann::ordered_json json;
  json["root"] = files::path_text(root);
  json["free_bytes"] = free_bytes(root);
  return json;
}

result::Result<nlohmann::ordered_json> setup_suggest(const fs::path& config_dir) {
  // A recorded root wins without a check that it is there; if it is missing, free_bytes describes
  // the nearest folder above it.
  if (auto recorded = read_location(config_dir)) return root_choice_json(*recorded);
  auto fallback = default_root();
  if (!fallback) return fallback.failure();
  return root_choice_json(*fallback);
}

// ---------------------------------------------------------------- setup items

namespace {
std::string source_url(std::string_view name) { return std::string(QUILLMOOR_SOURCES_BASE) + "/" + std::string(name); }

// Digests are settings of the build; these stand for the pinned files.
std::string pinned_digest(char fill) { return std::string(64, fill); }
}  // namespace

const std::vector<DownloadItem>& windows_download_items() {
  // Built at the first call and kept until the program ends, so pointers to the items, such as
  // those split_ffmpeg_first sorts, stay valid.
  static const std::vector<DownloadItem> items = {
      {"FFmpeg",
       {{source_url("ffmpeg-8.1.3-win64-gpl.zip"), pinned_digest('a')},
        {source_url("ffmpeg-8.1-latest-win64-gpl.zip"), std::nullopt}},
       "tools/downloads/ffmpeg.zip", "tools/ffmpeg/bin/ffprobe.exe", 193'125'612, "tools/ffmpeg/bin",
       {"ffmpeg.exe", "ffprobe.exe"}, 0, true},
      {"Speech model", {{source_url("asr/model.bin"), pinned_digest('b')}}, "models/asr/hinglish-prime/model.bin",
       "models/asr/hinglish-prime/model.bin", 6'174'511'117, std::nullopt, {}, 0, false},
      {"Speech model", {{source_url("asr/config.json"), std::nullopt}}, "models/asr/hinglish-prime/config.json",
       "models/asr/hinglish-prime/config.json", 12'160, std::nullopt, {}, 0, false},
      {"Speech model", {{source_url("asr/preprocessor_config.json"), std::nullopt}},
       "models/asr/hinglish-prime/preprocessor_config.json", "models/asr/hinglish-prime/preprocessor_config.json",
       340, std::nullopt, {}, 0, false},
      {"Speech model", {{source_url("asr/tokenizer.json"), std::nullopt}}, "models/asr/hinglish-prime/tokenizer.json",
       "models/asr/hinglish-prime/tokenizer.json", 3'930'645, std::nullopt, {}, 0, false},
      {"Speech model", {{source_url("asr/vocabulary.json"), std::nullopt}},
       "models/asr/hinglish-prime/vocabulary.json", "models/asr/hinglish-prime/vocabulary.json", 1'068'114,
       std::nullopt, {}, 0, false},
      {"AI runtime", {{source_url("llama-b11056-bin-win-cuda-12.4-x64.zip"), pinned_digest('c')}},
       "tools/downloads/llama-cuda.zip", "tools/llama/ggml-cuda.dll", 254'212'232, "tools/llama", {}, 1, true},
      {"AI runtime", {{source_url("cudart-llama-bin-win-cuda-12.4-x64.zip"), pinned_digest('d')}},
       "tools/downloads/cudart.zip", "tools/llama/cudart64_12.dll", 391'443'627, "tools/llama", {}, 1, true},
      {"AI runtime", {{source_url("llama-b11056-bin-win-vulkan-x64.zip"), pinned_digest('e')}},
       "tools/downloads/llama-vulkan.zip", "tools/llama/ggml-vulkan.dll", 31'837'896, "tools/llama", {}, 2, true},
      {"Hook model", {{source_url("Qwen3-4B-Instruct-2507-Q4_K_M.gguf"), pinned_digest('f')}},
       "models/gguf/Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "models/gguf/Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
       2'497'281'120, std::nullopt, {}, 0, false},
      {"Vision model", {{source_url("Qwen3-VL-4B-Instruct-Q4_K_M.gguf"), pinned_digest('1')}},
       "models/gguf/Qwen3-VL-4B-Instruct-Q4_K_M.gguf", "models/gguf/Qwen3-VL-4B-Instruct-Q4_K_M.gguf",
       2'497'282'336, std::nullopt, {}, 0, false},
      {"Vision model", {{source_url("mmproj-F16.gguf"), pinned_digest('2')}}, "models/gguf/mmproj-F16.gguf",
       "models/gguf/mmproj-F16.gguf", 836'180'640, std::nullopt, {}, 0, false},
  };
  return items;
}

// The list is empty, so the setup_status overload without an items argument counts only the Python
// environment as something to install.
const std::vector<DownloadItem>& download_items() {
  static const std::vector<DownloadItem> none;
  return none;
}

// Each path is relative to two folders: sync_resource_files reads it under the resources and
// writes it under the data root.
const std::vector<std::string>& shipped_data_files() {
  static const std::vector<std::string> names = {
      "config/default.toml",
      "sidecars/asr/transcribe.py",
      "sidecars/asr/quantize_model.py",
      "sidecars/vision/analyze.py",
      "models/vision/haarcascade_frontalface_default.xml",
      "models/vision/face_detection_front_128x128_barracuda.onnx",
      "models/vision/haarcascade_profileface.xml",
  };
  return names;
}

SetupContext SetupContext::create(fs::path root, fs::path resources) {
  SetupContext context;
  context.root = std::move(root);
  context.resources = std::move(resources);
  // Asked once and stored, so that the choice of archives, the requirements files and the reported
  // gpu agree with one another.
  context.nvidia = gpu::query_nvidia().nvidia.has_value();
  return context;
}

// Brings the root's copies in line with the shipped files. A copy that was edited in the data
// folder is overwritten, so these files are no place for lasting changes.
void SetupContext::sync_resource_files() const {
  for (const std::string& name : shipped_data_files()) {
    auto shipped = files::read_all(resources / name);
    // A file missing from the resources leaves the root's copy as it is.
    if (!shipped) continue;
    const fs::path target = root / name;
    files::ReadError error = files::ReadError::None;
    // The shipped size limits how much is read, since a longer file cannot be equal.
    if (auto current = files::read_all(target, error, shipped->size()); current && *current == *shipped) continue;
    files::create_folders(target.parent_path());
    files::write_replacing(target, *shipped);
  }
}

// A gpu value of 1 limits an item to machines with an NVIDIA card and 2 to those without; 0 suits
// both. Presence is judged by the check path alone, not by size or digest.
bool item_needed(const SetupContext& context, const DownloadItem& item) {
  if ((item.gpu == 1 && !context.nvidia) || (item.gpu == 2 && context.nvidia)) return false;
  return !metadata_readable(context.root / item.check);
}

// The order within each half is kept. The halves hold the caller's pointers, so the items must
// outlive them.
std::pair<std::vector<const DownloadItem*>, std::vector<const DownloadItem*>> split_ffmpeg_first(
    const std::vector<const DownloadItem*>& items) {
  std::pair<std::vector<const DownloadItem*>, std::vector<const DownloadItem*>> split;
  for (const DownloadItem* item : items) (item->label == "FFmpeg" ? split.first : split.second).push_back(item);
  return split;
}

// One missing library is enough to keep a program linked to it from starting, so a partial set
// counts as absent.
bool vc_runtime_present_in(const fs::path& system_folder) {
  for (const char* name : {"vcruntime140.dll", "vcruntime140_1.dll", "msvcp140.dll"}) {
    if (!exists_entry(system_folder / "System32" / name)) return false;
  }
  return true;
}

// The answer is fixed, so this condition does not hold back readiness in setup_status.
bool vc_runtime_present() { return true; }

uint64_t python_estimate(const SetupContext&) { return kPythonBytes; }

// Turns elapsed time into estimated progress on a curve that rises quickly and then flattens: for
// a share of 1000 bytes, 90 seconds give 1 - 1/e of it, or 632.
uint64_t python_share_filled(uint64_t share, double elapsed_secs) {
  constexpr double kExpectedSecs = 90;
  // Written as a negation so that NaN gives 0 too, along with zero and negative times.
  if (!(elapsed_secs > 0)) return 0;
  // The cap is reached after about 207 seconds. The last tenth stays open, so time alone does not
  // show the share as filled.
  const double part = std::min(0.9, 1.0 - std::exp(-elapsed_secs / kExpectedSecs));
  return static_cast<uint64_t>(part * static_cast<double>(share));
}

nlohmann::ordered_json to_json(const SetupStatus& status) {
  nlohmann::ordered_json json;
  json["ready"] = status.ready;
  json["installed"] = status.installed;
  json["root"] = status.root;
  json["gpu"] = status.gpu;
  json["need_bytes"] = status.need_bytes;
  json["free_bytes"] = status.free_bytes;
  return json;
}

SetupStatus setup_status(const SetupContext& context, bool installed, const std::vector<DownloadItem>& items) {
  SetupStatus status;
  status.installed = installed;
  status.root = files::path_text(context.root);
  status.gpu = context.nvidia ? "nvidia" : "other";
  status.free_bytes = free_bytes(context.root);
  // When nothing is to be installed the status is ready at once, need_bytes keeps its initial
  // value and no item is looked up.
  if (!installed) {
    status.ready = true;
    return status;
  }
  status.need_bytes = install_bytes(context, items);
  // The order matters for cost: sidecar_ready may hash whole model files, and it is reached only
  // when nothing is left to install.
  status.ready = status.need_bytes == 0 && sidecar_ready(context) && vc_runtime_present();
  return status;
}

// A missing item counts with its full size: two missing items of 340 and 12160 bytes with a ready
// environment give 12500. The Python part is added as an estimate.
uint64_t install_bytes(const SetupContext& context, const std::vector<DownloadItem>& items) {
  uint64_t need = 0;
  for (const DownloadItem& item : items) {
    if (item_needed(context, item)) need += item.size;
  }
  if (!python_env_ready(context)) need += python_estimate(context);
  return need;
}

uint64_t space_needed(uint64_t install_bytes) { return install_bytes + kSpaceMargin; }

// Space that could not be measured does not block an install. Otherwise the margin is part of the
// need, and free space exactly equal to the sum is enough.
bool enough_space(std::optional<uint64_t> free, uint64_t install_bytes) {
  return !free || *free >= space_needed(install_bytes);
}

SetupStatus setup_status(const SetupContext& context, bool installed) {
  return setup_status(context, installed, download_items());
}

// ---------------------------------------------------------------- Python environment

fs::path python_env_dir(const fs::path& root) { return root / "sidecars" / ".venv"; }
fs::path python_interpreter(const fs::path& root) { return python_env_dir(root) / "bin" / "python"; }
// This file has to hold the requirements_hash the environment was built for; python_env_ready
// compares the two.
fs::path requirements_stamp(const fs::path& root) { return python_env_dir(root) / ".quillmoor-requirements"; }

// The order is part of requirements_hash. The card matters as well: the extra file normally
// changes the hash, so an environment built without an NVIDIA card is not ready on a machine with
// one.
std::vector<fs::path> requirements_files(const SetupContext& context) {
  std::vector<fs::path> list = {context.resources / "runtime" / "requirements.txt"};
  if (context.nvidia) list.push_back(context.resources / "runtime" / "requirements-cuda.txt");
  return list;
}

namespace {
// The high half of a byte comes first and zeros are kept: 0x0f becomes "0f", so the text has
// exactly two characters for each byte.
std::string hex_of(const unsigned char* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}
}  // namespace

// The files run one after another into a single hash, so a change in either makes the stored stamp
// stale. One that cannot be read adds nothing.
std::string requirements_hash(const SetupContext& context) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (const fs::path& file : requirements_files(context)) {
    if (auto bytes = files::read_all(file)) {
      crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hex_of(digest, sizeof digest);
}

bool python_env_ready(const SetupContext& context) {
  // The interpreter of a virtual environment is often a link to the system's Python. The check
  // follows it, so an environment whose Python was uninstalled is not ready, whatever its stamp
  // says.
  if (!metadata_readable(python_interpreter(context.root))) return false;
  auto stamp = state::read_text(requirements_stamp(context.root));
  return stamp && *stamp == requirements_hash(context);
}

fs::path check_record(const fs::path& root) { return python_env_dir(root) / ".quillmoor-checked"; }

// Settings that fail to load are replaced by the defaults, so there are still model paths to
// check.
vision::SidecarFiles run_sidecar_files(const fs::path& root) {
  auto config = config::Config::load(root);
  return vision::sidecar_files(root, config ? *config : config::Config::defaults());
}

// Builds the text that the stored record must equal from the files as they are now. Each model's
// line holds its digest and its path, so replacing a model or moving the data folder makes an
// older record stale.
std::optional<std::string> expected_check_record(const SetupContext& context) {
  std::string record = "requirements " + requirements_hash(context) + "\n";
  const auto sidecar = run_sidecar_files(context.root);
  for (const fs::path& model : {sidecar.face_model, sidecar.confirm_model, sidecar.turned_model}) {
    auto digest = file_sha256(model);
    // One model that cannot be read leaves nothing to compare with, and sidecar_ready then answers
    // false.
    if (!digest) return std::nullopt;
    record += "model " + *digest + " " + files::path_text(model) + "\n";
  }
  return record;
}

bool sidecar_ready(const SetupContext& context) {
  // Answered first because the expected record below costs a full read of the three models.
  if (!python_env_ready(context)) return false;
  auto record = files::read_all(check_record(context.root));
  auto expected = expected_check_record(context);
  return record && expected && *record == *expected;
}

result::Result<std::string> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return result::fail("cannot open " + path.string());
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // The file passes through a single block of 1 MiB, so memory use does not grow with models of
  // several gigabytes.
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // count: a file of 2.5 MiB arrives as two full blocks and one of 524288 bytes.
    std::streamsize got = in.gcount();
    if (got > 0) crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()), got);
  }
  // Reaching the end sets the eof and fail bits but not bad, so this singles out a real read
  // error. Without it the digest of a partly read file would be returned as that of the whole.
  if (in.bad()) return result::fail("cannot read " + path.string());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hex_of(digest, sizeof digest);
}

bool digests_match(std::string_view computed, std::string_view expected) {
  if (computed.size() != expected.size()) return false;
  for (size_t i = 0; i < computed.size(); ++i) {
    // Hex digests may be written in either case, so "AB" equals "ab". The casts are needed because
    // tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(computed[i])) != std::tolower(static_cast<unsigned char>(expected[i]))) {
      return false;
    }
  }
  return true;
}

namespace {
// The entry's path relative to the extraction folder, or nothing when it is
// absolute, names a drive, holds a NUL or climbs out through "..". Both "/"
// and "\" separate folders.
std::optional<fs::path> safe_relative_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.empty()) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  // The path is rebuilt from its parts: "bin//./a\b.dll" becomes bin/a/b.dll. A ".." is refused
  // wherever it stands, even in "bin/../x", which would not leave the folder.
  fs::path out;
  size_t start = 0;
  // After a closing separator start equals the size; substr then gives an empty part, and the next
  // step moves start past the end.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  // A name such as "./" leaves no part and would otherwise stand for the extraction folder itself.
  if (out.empty()) return std::nullopt;
  return out;
}

bool same_name_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

// With no names given, the archive's folders are recreated under out. With names, only files so
// called are taken and their folders are dropped: x/bin/FFmpeg.exe matches "ffmpeg.exe" and lands
// in out/FFmpeg.exe. Files written before a failure stay on disk.
result::Status unzip(const fs::path& archive, const fs::path& out, const std::vector<std::string>& names) {
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = "bad archive: " + std::string(zip_error_strerror(&error));
    zip_error_fini(&error);
    return result::fail(text);
  }
  // The text is taken by value because a message from zip_strerror belongs to the archive handle
  // and has to be copied before zip_discard frees it.
  auto close_with = [&](std::string text) {
    zip_discard(zip);
    return result::Status(result::fail(std::move(text)));
  };
  if (auto error = files::create_folders(out); !error.empty()) return close_with(error);

  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t info;
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &info) != 0) {
      return close_with(zip_strerror(zip));
    }
    std::string_view name = info.name ? info.name : "";
    // A closing separator marks a folder entry. Folders are made from the paths of the files
    // instead, so an empty one does not appear.
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
    // Only regular files: symbolic links and devices recorded by Unix zips are skipped.
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // The upper 16 bits hold the Unix mode, and the mask leaves its type. A symbolic link with
      // 0120777 gives 0120000 and is skipped; 0100644 gives 0100000 and passes, as does 0, where
      // no type was recorded.
      const unsigned mode = (attributes >> 16) & 0170000;
      if (mode != 0 && mode != 0100000) continue;
    }
    auto relative = safe_relative_path(name);
    // A refused name skips only this entry; the rest of the archive is still unpacked.
    if (!relative) continue;
    fs::path target;
    if (names.empty()) {
      target = out / *relative;
    } else {
      const std::string file_name = relative->filename().string();
      bool wanted = std::any_of(names.begin(), names.end(),
                                [&](const std::string& n) { return same_name_any_case(file_name, n); });
      if (!wanted) continue;
      target = out / file_name;
    }
    if (auto error = files::create_folders(target.parent_path()); !error.empty()) return close_with(error);
    zip_file_t* entry = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
    if (!entry) return close_with(zip_strerror(zip));
    // An existing file is emptied first. When dropped folders make two entries share one target,
    // the later entry replaces the earlier.
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if (!file) {
      zip_fclose(entry);
      return close_with("cannot create " + target.string());
    }
    char buffer[65536];
    for (;;) {
      zip_int64_t got = zip_fread(entry, buffer, sizeof buffer);
      if (got < 0) {
        // The message belongs to the entry, so it is copied before the entry is closed.
        std::string text = zip_file_strerror(entry);
        zip_fclose(entry);
        return close_with(text);
      }
      if (got == 0) break;
      file.write(buffer, got);
      if (!file) {
        zip_fclose(entry);
        return close_with("cannot write " + target.string());
      }
    }
    zip_fclose(entry);
  }
  // The archive was only read, so discarding it closes the handle with nothing to write back.
  zip_discard(zip);
  return result::success();
}

}  // namespace setup
