// Setup's downloads and its worker: verified, resumable downloads of the
// items and the thread that installs them one by one with progress.
#include "app/setup.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "base/decimal.hpp"
#include "engine/gpu.hpp"
#include "platform/disk.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

namespace setup {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- downloads and the worker

nlohmann::ordered_json progress_json(SetupProgress& progress) {
  std::lock_guard guard(progress.mutex);
  nlohmann::ordered_json json;
  json["running"] = progress.running;
  json["done"] = progress.done;
  json["error"] = progress.error ? nlohmann::ordered_json(*progress.error) : nlohmann::ordered_json(nullptr);
  json["step"] = progress.step;
  json["bytes_done"] = progress.bytes_done;
  json["bytes_total"] = progress.bytes_total;
  return json;
}

void set_step(SetupProgress& progress, std::string step) {
  std::lock_guard guard(progress.mutex);
  progress.step = std::move(step);
}

namespace {

constexpr int kMaxAttempts = 6;

std::mutex pause_mutex;
std::function<void(int)>& retry_pause() {
  static std::function<void(int)> pause;
  return pause;
}

// Waits 3 s times the attempt number before the next attempt, ending early
// when setup is paused meanwhile.
void pause_after_attempt(int attempt, const std::atomic<bool>& cancel) {
  std::function<void(int)> pause;
  {
    std::lock_guard guard(pause_mutex);
    pause = retry_pause();
  }
  if (pause) return pause(3 * attempt);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3 * attempt);
  while (!cancel.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

uint64_t file_length(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

fs::path partial_path(const fs::path& dest) {
  std::string extension = dest.extension().string();
  fs::path out = dest;
  out.replace_extension(extension + ".part");
  return out;
}

// Whether a 206 answer's one "Content-Range" ("bytes A-B/T") starts at
// `have` and, when both are known, names a file of `size` bytes.
bool range_continues(const std::vector<std::string>& ranges, uint64_t have, uint64_t size) {
  if (ranges.size() != 1) return false;
  std::string_view range = ranges.front();
  constexpr std::string_view unit = "bytes ";
  if (!range.starts_with(unit)) return false;
  range.remove_prefix(unit.size());
  const size_t dash = range.find('-');
  const size_t slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
  auto number = [](std::string_view text) -> std::optional<uint64_t> {
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  const auto first = number(range.substr(0, dash));
  const auto last = number(range.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first != have || *last < *first) return false;
  const std::string_view total = range.substr(slash + 1);
  if (total == "*" || size == 0) return true;
  const auto whole = number(total);
  return whole && *whole == size && *last < size;
}

void add_done(SetupProgress& progress, uint64_t value) {
  std::lock_guard guard(progress.mutex);
  progress.bytes_done = value;
}

uint64_t bytes_done(SetupProgress& progress) {
  std::lock_guard guard(progress.mutex);
  return progress.bytes_done;
}

// A size for a message: gigabytes (10^9) with one decimal, or whole
// megabytes below one gigabyte, where "0.0 GB" would say nothing.
std::string size_text(uint64_t bytes) {
  if (bytes >= 1'000'000'000) return decimal::fixed(static_cast<double>(bytes) / 1e9, 1) + " GB";
  return decimal::fixed(static_cast<double>(bytes) / 1e6, 0) + " MB";
}

}  // namespace

void set_retry_pause(std::function<void(int seconds)> pause) {
  std::lock_guard guard(pause_mutex);
  retry_pause() = std::move(pause);
}

result::Status download_file(SetupProgress& progress, const std::atomic<bool>& cancel, const std::string& url,
                             const fs::path& dest, uint64_t size, const std::optional<std::string>& sha256,
                             uint64_t base) {
  const fs::path part = partial_path(dest);
  for (int attempt = 1;; ++attempt) {
    uint64_t have = file_length(part);
    // A partial file longer than the file can be is not a prefix of it.
    if (size != 0 && have > size) {
      files::remove_file(part);
      have = 0;
    }
    if (size != 0 && have == size) break;

    http::Request request;
    request.url = url;
    if (have != 0) request.headers.push_back({"Range", "bytes=" + std::to_string(have) + "-"});

    FILE* file = nullptr;
    uint64_t written = 0;
    // Set when what the partial file holds can no longer be trusted as the
    // file's first bytes; it is removed so that the next attempt starts over.
    bool start_over = false;
    http::Sink sink;
    sink.cancelled = [&] { return cancel.load(); };
    sink.on_head = [&](int status, const std::vector<http::Header>& headers) -> std::string {
      if (status == 206) {
        // A range answer is appended only when it continues exactly where the
        // partial file ends, and belongs to a file of the expected size.
        if (!range_continues(http::header_values(headers, "Content-Range"), have, size)) {
          start_over = true;
          return "the server resumed the download at the wrong place";
        }
        file = std::fopen(part.c_str(), "ab");
        written = have;
      } else {
        file = std::fopen(part.c_str(), "wb");
        written = 0;
      }
      if (!file) return "cannot open " + part.string() + ": " + std::strerror(errno);
      add_done(progress, base + written);
      return "";
    };
    sink.on_chunk = [&](std::string_view chunk) -> std::string {
      if (size != 0 && written + chunk.size() > size) {
        start_over = true;
        return "the server sent more than the file's " + std::to_string(size) + " bytes";
      }
      if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
        return "cannot write " + part.string() + ": " + std::strerror(errno);
      }
      written += chunk.size();
      add_done(progress, base + written);
      return "";
    };
    http::Streamed streamed = http::download(request, sink);
    if (file && std::fclose(file) != 0 && streamed.end == http::Streamed::End::Complete) {
      streamed.end = http::Streamed::End::Failed;
      streamed.error = "cannot write " + part.string() + ": " + std::strerror(errno);
    }
    if (start_over) files::remove_file(part);

    if (streamed.end == http::Streamed::End::Cancelled) return result::fail(std::string(kPausedText));
    if (streamed.end == http::Streamed::End::Failed) {
      if (cancel.load() || attempt == kMaxAttempts) return result::fail(streamed.error);
      pause_after_attempt(attempt, cancel);
      if (cancel.load()) return result::fail(std::string(kPausedText));
      continue;
    }
    // The body ended: complete when the file is exactly as long as expected.
    const uint64_t held = file_length(part);
    if (size != 0 && held > size) {
      files::remove_file(part);
      return result::fail("the server sent more than the file's " + std::to_string(size) + " bytes");
    }
    if (held < size) {
      if (attempt == kMaxAttempts) return result::fail("the download kept stopping early");
      continue;
    }
    break;
  }

  if (sha256) {
    set_step(progress, "Checking download");
    auto digest = file_sha256(part);
    if (!digest) return result::fail(digest.error());
    if (!digests_match(*digest, *sha256)) {
      files::remove_file(part);
      return result::fail("the file was corrupted in transit; it will be fetched again");
    }
  }
  if (auto error = files::replace(part, dest); !error.empty()) return result::fail(error);
  return result::success();
}

result::Status install_item(SetupProgress& progress, const std::atomic<bool>& cancel, const fs::path& root,
                            const DownloadItem& item) {
  set_step(progress, "Downloading " + item.label);
  const fs::path dest = root / item.dest;
  if (auto error = files::create_folders(dest.parent_path()); !error.empty()) return result::fail(error);
  const uint64_t base = bytes_done(progress);

  bool installed = false;
  std::string last_error = "no source can be verified";
  for (const Source& source : item.sources) {
    // Programs are only ever taken from a source whose digest is known.
    if (item.holds_programs && !source.sha256) continue;
    auto status = download_file(progress, cancel, source.url, dest, item.size, source.sha256, base);
    if (status) {
      installed = true;
      break;
    }
    if (cancel.load()) return status;
    last_error = status.error();
  }
  if (!installed) return result::fail("Couldn't download " + item.label + ": " + last_error);

  if (item.unpack_dir) {
    set_step(progress, "Unpacking " + item.label);
    if (auto status = unzip(dest, root / *item.unpack_dir, item.extract); !status) return status;
    files::remove_file(dest);
  }
  add_done(progress, base + item.size);
  return result::success();
}

void export_tool_env(const fs::path& root) {
  const fs::path bin = root / "tools" / "ffmpeg" / "bin";
  std::error_code ec;
  if (!fs::exists(bin / "ffmpeg", ec)) return;
  process::set_shared_env("QUILLMOOR_FFMPEG", (bin / "ffmpeg").string());
  process::set_shared_env("QUILLMOOR_FFPROBE", (bin / "ffprobe").string());
}

namespace {
// The last line of a tool's error output that is not blank, untrimmed.
std::string last_meaningful_line(const std::string& text) {
  std::string last;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r\v\f") != std::string::npos) last = line;
    start = end + 1;
  }
  return last;
}

result::Status run_python_tool(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               const std::string& start_failure) {
  process::Options options;
  options.program = program;
  options.args = args;
  options.env = env;
  auto ran = process::run(options);
  if (!ran) return result::fail(start_failure + ran.error());
  if (ran->exit.success()) return result::success();
  return result::fail("Python setup failed: " + last_meaningful_line(ran->err));
}
}  // namespace

std::vector<std::string> uv_venv_args(const fs::path& env_dir) {
  return {"venv", files::path_text(env_dir), "--python", "3.11", "--allow-existing"};
}

std::vector<std::string> uv_pip_args(const fs::path& interpreter, const std::vector<fs::path>& requirements) {
  std::vector<std::string> args = {"pip", "install", "--python", files::path_text(interpreter)};
  for (const fs::path& file : requirements) {
    args.push_back("-r");
    args.push_back(files::path_text(file));
  }
  return args;
}

result::Status run_uv(const fs::path& uv, const std::vector<std::string>& args, const fs::path& python_install_dir,
                      const fs::path& cache_dir) {
  return run_python_tool(uv.string(), args,
                         {{"UV_PYTHON_INSTALL_DIR", python_install_dir.string()},
                          {"UV_CACHE_DIR", cache_dir.string()},
                          {"UV_LINK_MODE", "copy"},
                          {"UV_PYTHON_PREFERENCE", "only-managed"},
                          {"UV_NO_CONFIG", "1"}},
                         "couldn't run uv: ");
}

result::Status create_python_env(const SetupContext& context, SetupProgress& progress) {
  const fs::path env_dir = python_env_dir(context.root);
  set_step(progress, "Installing Python");
  // venv keeps an interpreter link that is already there, even one into a
  // Python that is gone, so the environment is made afresh. Nothing
  // downloaded lives inside it.
  std::error_code ec;
  fs::remove_all(env_dir, ec);
  if (ec) return result::fail("Can't clear the Python environment " + files::path_text(env_dir) + ": " + ec.message());
  // Always the distribution's interpreter: another python3 first on the
  // search path may lack OpenCV.
  if (auto status = run_python_tool("/usr/bin/python3", {"-m", "venv", "--system-site-packages", env_dir.string()}, {},
                                    "couldn't run python3: ");
      !status) {
    return status;
  }
  set_step(progress, "Installing Python packages");
  std::vector<std::string> args = {"-m", "pip", "install", "--no-index", "--disable-pip-version-check", "--quiet"};
  for (const fs::path& file : requirements_files(context)) {
    args.push_back("-r");
    args.push_back(files::path_text(file));
  }
  return run_python_tool(python_interpreter(context.root).string(), args, {}, "couldn't run pip: ");
}

namespace {

// What the vision sidecar reports missing in its check, and the Debian
// package that brings it.
struct SidecarNeed {
  std::string_view reported;  // the check's line, up to its first space
  std::string_view what;
  std::string_view package;
};
constexpr SidecarNeed kSidecarNeeds[] = {
    {"cv2", "OpenCV for Python (cv2)", "python3-opencv"},
    {"numpy", "NumPy (numpy)", "python3-numpy"},
    {"model", "its face model", "opencv-data"},
};

std::string joined_with_and(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

// Whether the sidecar's check output ends with its positive answer: one
// JSON line saying it is ready, naming OpenCV's version and, among the
// models it loaded, the face model it was given. An interpreter that runs
// nothing also exits 0, so the exit alone proves nothing.
bool check_answered(const std::string& out, const std::string& face_model) {
  std::string_view rest(out);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  const std::string_view last = rest.substr(rest.rfind('\n') == std::string_view::npos ? 0 : rest.rfind('\n') + 1);
  const auto answer = nlohmann::json::parse(last, nullptr, false);
  if (!answer.is_object()) return false;
  const auto ready = answer.find("ready"), opencv = answer.find("opencv"), models = answer.find("models");
  if (ready == answer.end() || *ready != true) return false;
  if (opencv == answer.end() || !opencv->is_string() || opencv->get<std::string>().empty()) return false;
  if (models == answer.end() || !models->is_array()) return false;
  return std::find(models->begin(), models->end(), face_model) != models->end();
}

}  // namespace

result::Status check_sidecar(const SetupContext& context) {
  const auto sidecar = run_sidecar_files(context.root);
  process::Options options;
  options.program = files::path_text(sidecar.interpreter);
  options.args = {files::path_text(sidecar.script), "--check", "--model", files::path_text(sidecar.face_model)};
  options.env = {{"PYTHONUTF8", "1"}};
  // Loading OpenCV and both cascades takes about a second on an idle
  // machine and over a minute on a loaded one; a one-time step can wait.
  options.time_limit = std::chrono::seconds(180);
  auto ran = process::run(options);
  if (!ran) return result::fail("The vision sidecar can't run: " + ran.error());
  if (ran->exit.success()) {
    if (check_answered(ran->out, files::path_text(sidecar.face_model))) return result::success();
    return result::fail(
        "The vision sidecar can't run: its Python ended without answering its check (the environment may be "
        "broken). Press Continue to make it again.");
  }

  std::vector<std::string> whats, packages;
  size_t start = 0;
  const std::string& out = ran->out;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const std::string key = line.substr(0, line.find(' '));
    for (const SidecarNeed& need : kSidecarNeeds) {
      if (key != need.reported) continue;
      std::string what(need.what);
      if (key == "model" && line.size() > key.size() + 1) what += " (" + line.substr(key.size() + 1) + ")";
      whats.push_back(what);
      packages.push_back(std::string(need.package));
    }
  }
  if (whats.empty()) {
    std::string detail = last_meaningful_line(ran->err);
    if (detail.empty()) detail = ran->exit.timed_out ? "its check did not finish" : "its check failed";
    return result::fail("The vision sidecar can't run: " + detail);
  }
  return result::fail("The vision sidecar can't run without " + joined_with_and(whats) + ". Install the Debian " +
                      (packages.size() == 1 ? "package " : "packages ") + joined_with_and(packages) +
                      ", then press Continue.");
}

result::Status run_setup(const SetupContext& context, SetupProgress& progress, const std::atomic<bool>& cancel,
                         const std::vector<DownloadItem>& items,
                         std::optional<uint64_t> (*measure_free)(const fs::path&)) {
  std::vector<const DownloadItem*> plan;
  for (const DownloadItem& item : items) {
    if (item_needed(context, item)) plan.push_back(&item);
  }
  bool python_ready = python_env_ready(context);
  const uint64_t total = install_bytes(context, items);
  {
    std::lock_guard guard(progress.mutex);
    progress.bytes_total = total;
    progress.bytes_done = 0;
  }

  // Judged before anything is written into the root, by the same rule as the
  // system check's. What is needed includes the room kept free, so the two
  // figures never seem to say that the space would do.
  if (const auto free = measure_free(context.root); !enough_space(free, total)) {
    return result::fail("Not enough space: needs " + size_text(space_needed(total)) + ", " + size_text(*free) +
                        " free. Pick another folder.");
  }

  const fs::path downloads = context.root / "tools" / "downloads";
  if (auto error = files::create_folders(downloads); !error.empty()) {
    return result::fail("Can't write to " + files::path_text(context.root) + ": " + error);
  }
  files::replace_if_changed(context.root / kMarkerName, kMarkerText);
  context.sync_resource_files();

  // The runtime libraries of the Windows build are always present here.
  auto [ffmpeg_items, other_items] = split_ffmpeg_first(plan);
  for (const DownloadItem* item : ffmpeg_items) {
    if (cancel.load()) return result::fail(std::string(kPausedText));
    if (auto status = install_item(progress, cancel, context.root, *item); !status) return status;
  }
  export_tool_env(context.root);

  // An environment that reads as ready but whose sidecar does not answer
  // (its interpreter replaced, its packages gone) is made again.
  std::optional<result::Status> checked_as_found;
  if (python_ready) {
    set_step(progress, "Checking Python packages");
    checked_as_found = check_sidecar(context);
    python_ready = checked_as_found->ok();
  }
  if (!python_ready) {
    checked_as_found.reset();
    if (cancel.load()) return result::fail(std::string(kPausedText));
    // Until the new environment has passed its check, nothing in the root
    // may read as ready, whatever stops this run.
    files::remove_file(requirements_stamp(context.root));
    files::remove_file(check_record(context.root));
    // The bar moves through the Python step on time, then takes its whole share.
    const uint64_t base = bytes_done(progress);
    const uint64_t share = python_estimate(context);
    std::atomic<bool> building{true};
    std::thread ticker([&] {
      const auto start = std::chrono::steady_clock::now();
      while (building.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        add_done(progress, base + python_share_filled(share, elapsed.count()));
      }
    });
    auto status = create_python_env(context, progress);
    building.store(false);
    ticker.join();
    if (!status) return status;
    add_done(progress, base + share);
  }
  // An environment is only ready when the sidecar really runs in it: its own
  // check imports what it needs and loads the models a run loads. Only then
  // are its record and, last, the stamp written (each replaced whole), so a
  // run stopped anywhere before leaves a root that does not count as ready.
  set_step(progress, "Checking Python packages");
  auto checked = checked_as_found ? std::move(*checked_as_found) : check_sidecar(context);
  auto record = checked ? expected_check_record(context) : std::nullopt;
  if (checked && !record) checked = result::fail("The face models of the vision sidecar can't be read.");
  if (!checked) {
    files::remove_file(check_record(context.root));
    files::remove_file(requirements_stamp(context.root));
    return checked;
  }
  if (auto error = files::replace_if_changed(check_record(context.root), *record); !error.empty()) {
    return result::fail(error);
  }
  if (auto error = files::replace_if_changed(requirements_stamp(context.root), requirements_hash(context));
      !error.empty()) {
    return result::fail(error);
  }
  for (const DownloadItem* item : other_items) {
    if (cancel.load()) return result::fail(std::string(kPausedText));
    if (auto status = install_item(progress, cancel, context.root, *item); !status) return status;
  }
  std::error_code ec;
  fs::remove_all(downloads, ec);
  return result::success();
}

result::Status setup_start(state::AppState& app, const std::string& root_text) {
  if (!app.installed) return result::success();
  if (root_text.empty()) return result::fail("Choose a folder for quillmoor's data first.");
  const fs::path root(root_text);
  // A relative folder would be made under whatever the working folder is and
  // name another place on the next start.
  if (!root.is_absolute()) return result::fail("Can't use that folder: give its full path, starting with /.");
  // The root reaches ffmpeg's filter graphs, the sidecar's arguments and
  // the engine's configuration: a line break or another control character
  // in it would break each of them.
  if (files::has_control(root_text)) {
    return result::fail("Can't use that folder: its path holds a line break or another control character.");
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return result::fail("Can't use that folder: " + ec.message());
  // Unrecorded, the folder would be forgotten at the next start.
  if (std::string error = write_location(app.config_dir, root); !error.empty()) {
    return result::fail("Couldn't record the data folder in " + files::path_text(app.config_dir) + ": " + error);
  }
  app.set_root(root);
  start_setup_thread(app.setup, app.setup_cancelled, SetupContext::create(root, app.resources), download_items());
  return result::success();
}

void start_setup_thread(std::shared_ptr<SetupProgress> progress, std::shared_ptr<std::atomic<bool>> cancel,
                        SetupContext context, const std::vector<DownloadItem>& items) {
  {
    std::lock_guard guard(progress->mutex);
    if (progress->running) return;
    progress->step.clear();
    progress->error.reset();
    progress->bytes_done = 0;
    progress->bytes_total = 0;
    progress->running = true;
    progress->done = false;
  }
  cancel->store(false);
  std::thread([progress, cancel, context = std::move(context), &items] {
    auto status = run_setup(context, *progress, *cancel, items);
    std::lock_guard guard(progress->mutex);
    progress->running = false;
    if (status) {
      progress->done = true;
      progress->step = "Ready";
      export_tool_env(context.root);
    } else {
      progress->error = status.error();
    }
  }).detach();
}

}  // namespace setup
