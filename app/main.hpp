// The application layer above the shell: the start-up hook that builds the
// managed states, the command dispatcher with its table of page commands and
// their argument decoding, the reply records of the command layer, window
// close and exit, and the bodies of `boot`, `open_path`, `skip_guide` and
// `save_settings`.
//
// Nothing here depends on the window toolkit: what the commands need of the
// shell reaches them through `Host`, which the window's entry fills with the
// real shell and the test driver with stand-ins.
//
// Note for the process entry: a translation unit that defines the global
// `main` function cannot include this header (the namespace would clash);
// it declares `int run_application(int, char**)` instead.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/jobs.hpp"
#include "base/result.hpp"
#include "platform/shell.hpp"

namespace state {
struct AppState;
struct Settings;
}
namespace inbox {
struct Store;
}
namespace batch {
struct Range;
}
namespace account {
struct Accounts;
struct AccountEvent;
}  // namespace account

namespace main {

using shell::Reply;
using shell::Responder;

// ---------------------------------------------------------------- the application

// What the commands use of the shell. Every member may be called from any
// thread. An empty member counts as "nothing happens" (a picker answers
// nothing, the dialog answers "cancel").
struct Host {
  std::function<std::string(const std::filesystem::path&)> open_path;
  std::function<void(const std::string& event, const std::string& payload_json)> emit;
  std::function<void(const shell::MessageDialog&, std::function<void(bool)>)> ask;
  std::function<void(const std::string& title, const shell::FileFilter&,
                     std::function<void(std::optional<std::filesystem::path>)>)>
      pick_file;
  std::function<void(const std::string& title, std::function<void(std::optional<std::filesystem::path>)>)>
      pick_folder;
  std::function<void(int code)> exit;
  std::function<void(std::function<void()>)> run_on_main;
  // Un-minimises, shows and focuses the window "main" when it is open.
  std::function<void()> raise_main_window;
};

// The application handle: the shell's services, the configuration's version
// and the managed states. The states are registered once by the start-up
// hook; before that every lookup answers nothing.
class App {
 public:
  App(Host host, std::string version, std::string identifier)
      : host_(std::move(host)), version_(std::move(version)), identifier_(std::move(identifier)) {}

  const Host& host() const { return host_; }
  const std::string& version() const { return version_; }        // "0.2.0"
  const std::string& identifier() const { return identifier_; }  // "com.quillmoor.app"

  void manage(std::shared_ptr<state::AppState> state);
  void manage(std::shared_ptr<inbox::Store> store);
  void manage(std::shared_ptr<account::Accounts> accounts);

  std::shared_ptr<state::AppState> state() const;
  std::shared_ptr<inbox::Store> store() const;
  std::shared_ptr<account::Accounts> accounts() const;

  // Whether an NVIDIA card answers, the one thing `boot` needs from the GPU
  // query. The start-up work asks early (on a thread of its own, beside the
  // page's load) so that the first `boot` need not start the tool while the
  // page waits; `nvidia` takes that answer once, waiting for it if the tool
  // has not said yet, and asks the tool anew when there is none.
  void ask_nvidia_early();
  bool nvidia();

 private:
  Host host_;
  std::string version_;
  std::string identifier_;
  mutable std::mutex mutex_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<inbox::Store> store_;
  std::shared_ptr<account::Accounts> accounts_;
  std::future<bool> early_nvidia_;
};

// ---------------------------------------------------------------- dispatcher

enum class Road { Sync, Pool, Task };

// The managed states a command takes, in this order.
enum Needs : unsigned { kNoState = 0, kAppState = 1, kStore = 2, kAccounts = 4 };

struct CommandInfo {
  std::string_view name;
  Road road;
  unsigned needs;
  bool account;  // failures are account error objects
};

// The 52 commands of the page, in table order.
const std::vector<CommandInfo>& commands();

// Handles one page call. Answers false for a name that is not a command
// (nothing runs; the caller answers "Command {name} not found"); otherwise
// the reply goes to `respond` exactly once: before this returns for a
// synchronous command, later from the runtime for an asynchronous one.
// `args_json` is the JSON text of the argument value; text that is not JSON
// is treated as a payload of raw bytes.
bool invoke_handler(const std::shared_ptr<App>& app, const std::string& name, const std::string& args_json,
                    Responder respond);

// The shell's command handler: `invoke_handler` plus the not-found answer.
shell::CommandHandler command_handler(std::shared_ptr<App> app);

// "Command {name} not found".
std::string not_found_text(const std::string& name);

// ---------------------------------------------------------------- replies

// Reply helpers: the value as compact JSON, or the failure value.
Reply reply_value(const nlohmann::ordered_json& value);
Reply reply_null();
Reply reply_error(const std::string& text);              // a JSON string
Reply reply_error_value(const nlohmann::ordered_json& value);  // e.g. an account error object

using Box = std::array<double, 4>;

nlohmann::ordered_json box_json(const std::optional<Box>& box);

// The reply of `start_run`.
struct StartRunResult {
  bool started = false;
  std::optional<std::string> space;
  uint64_t parts = 0;
};
nlohmann::ordered_json to_json(const StartRunResult& r);

// The reply of `frame_proxy`.
struct FrameProxyResult {
  std::string path;
  uint32_t width = 0;
  uint32_t height = 0;
};
nlohmann::ordered_json to_json(const FrameProxyResult& r);

// The reply of `preview_progress`.
struct PreviewProgressView {
  bool running = false;
  double fraction = 0.0;
  std::string step;
  double elapsed = 0.0;
};
nlohmann::ordered_json to_json(const PreviewProgressView& r);

// The reply of `auto_frame`. `caption_at` is written in ascending byte order
// of its keys (std::map over std::string compares bytes as unsigned).
struct AutoFrameResult {
  std::optional<Box> cam;
  std::optional<Box> game;
  std::string layout;
  std::optional<std::string> scene;
  bool drawn_used = false;
  std::optional<Box> used_cam;
  std::optional<Box> used_game;
  uint32_t cam_height = 0;
  std::string cam_panel;
  uint32_t block_y = 0;
  uint32_t block_height = 0;
  std::string background;
  uint32_t caption_align = 2;
  uint32_t caption_margin = 0;
  std::map<std::string, std::array<uint32_t, 2>> caption_at;
};
nlohmann::ordered_json to_json(const AutoFrameResult& r);

// The reply of `save_frame`; `layout_ref` is the reference's own JSON form
// (null when absent).
struct SaveFrameResult {
  std::optional<std::string> warning;
  nlohmann::ordered_json layout_ref;  // null or a reference object
};
nlohmann::ordered_json to_json(const SaveFrameResult& r);

// The reply of `list_clips`: the clips in their own JSON form.
struct ClipList {
  std::vector<nlohmann::ordered_json> clips;
  bool truncated = false;
};
nlohmann::ordered_json to_json(const ClipList& r);

// ---------------------------------------------------------------- window close and exit

inline constexpr std::string_view kQuitQuestion = "Clips are still being made. Quit and stop them?";

// A close request of a window: answers true to veto it. During a run the
// close is refused and the quit question is shown; its answer goes to
// `on_quit_answer`.
bool on_close_request(const std::shared_ptr<App>& app, const std::string& label);
// "Quit" stops the run and exits with code 0; anything else does nothing.
void on_quit_answer(const std::shared_ptr<App>& app, bool confirmed);
// The event loop is ending, whatever the reason: stops the run and waits, at
// most kExitWait, until its job thread has let go of everything it holds.
void on_exit(const std::shared_ptr<App>& app);
// Long enough for a stopped engine's leftover pipes (3 s at most) and the
// release of the sleep inhibitor.
inline constexpr std::chrono::seconds kExitWait{5};

// ---------------------------------------------------------------- start-up

struct Folders {
  std::filesystem::path resources;
  std::filesystem::path config;
};

// The resource folder and the per-user configuration folder of this
// installation, or the error that ends the start.
result::Result<Folders> find_folders(const std::string& identifier);

// The data root: the one "location.json" names, else the default root (and
// "location.json" is written when the default root holds the marker); fails
// when there is no record and no home folder to put a default in.
result::Result<std::filesystem::path> choose_data_root(const std::filesystem::path& config_dir);

// Builds and registers the managed states over the given folders: refreshes
// the data root when it exists, loads the settings, the inbox and the
// account, and connects the account events to the page.
void build_states(const std::shared_ptr<App>& app, const std::filesystem::path& root,
                  const std::filesystem::path& resources, const std::filesystem::path& config_dir);

// The start-up hook: folders, data root, states. Answers "" or the error that
// ends the start ("Failed to setup app: {error}", exit code 101). The process
// entry starts the second-instance listener once it has answered.
std::string setup_hook(const std::shared_ptr<App>& app);

// The account events to the page: a sign-out stops a running batch first.
void account_event_sink(const std::shared_ptr<App>& app, const account::AccountEvent& event);

// ---------------------------------------------------------------- bodies

// The output geometry of `boot`, from the engine configuration of `root`.
struct OutputGeometry {
  uint32_t out_w = 1080;
  uint32_t out_h = 1920;
  double cam_fraction = 0.4;
};
OutputGeometry output_geometry(const std::filesystem::path& root);
nlohmann::ordered_json to_json(const OutputGeometry& g);

// The reply of `boot`.
nlohmann::ordered_json boot(App& app, state::AppState& state, inbox::Store& store, account::Accounts& accounts);

// `skip_guide`: adds the guide's name to the skipped ones when absent, saves.
// Answers "" or why the settings could not be saved (they stay changed in
// memory).
std::string skip_guide(state::AppState& state, const std::string& name);
// `save_settings`: the page's settings with the fields only the backend
// changes carried over from the live record, normalised, put in place, saved.
// A caption style that the caption script cannot take is refused with the
// reason (state::caption_style_error) and nothing changes. A save that
// writes nothing answers why (the change stays in memory).
std::string save_settings(state::AppState& state, state::Settings settings);

// Opens an existing folder, or an existing regular media or image file, with
// the system's default handler; anything else is ignored. Answers "" or, when
// the system could not open it, a sentence that says why and where it is.
std::string open_path(const App& app, const std::string& path);
// Whether `open_path` may open this path.
bool may_open(const std::filesystem::path& path);

// ---------------------------------------------------------------- runs

// Held by a run start and a remake from before the test for an active run
// until the job has started or the call has ended, so two requests can
// never both find the runner idle.
extern std::mutex run_start_lock;

inline constexpr std::string_view kEngineMissing = "quillmoor.exe not found; build it first";
// The start of the answer of a command whose data folder is gone; the page
// knows it by these words and leads back to setup.
inline constexpr std::string_view kDataRootGone = "The data folder is gone";

// The engine program and the run configuration written for it.
struct PreparedEngine {
  std::filesystem::path program;
  jobs::RunConfigText config;
};

// Brings "config/local.toml" in line with the user's settings and finds the
// engine program (the resource folder's copy first, then the data root's
// release and debug builds).
result::Result<PreparedEngine> prepare_engine(state::AppState& state);

// The last component of a clip's path, or the whole text without one.
std::string clip_label(const std::string& clip);

// A clip's path as the engine gets it: a text that begins with "-" could be
// read as an option, so the same file is named through "./" instead.
std::string clip_argument(const std::string& clip);

// One part per range: the engine's arguments and the label shown while it
// is made.
std::vector<jobs::RunPart> build_run_parts(const std::vector<batch::Range>& ranges,
                                           const std::filesystem::path& root, const std::vector<std::string>& clips,
                                           uint64_t variants, const std::vector<std::string>& slugs, size_t n);

// Bytes a batch may need where clips are made: per clip its duration at
// 96,000 bytes a second plus, for the source copy and each variant, up to
// 120 s (context mode) or all of it at 2.5 MB a second; 10 % more, plus 1 GB.
uint64_t space_needed(const std::vector<double>& durations, uint64_t variants, bool context);
// "Only {free} free where clips are made. This batch may need about {need}."
std::string space_warning(uint64_t free, uint64_t need);

// Bytes free at a path, or nothing when the volume could not be asked.
using FreeSpace = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;

// The body of `start_run`: slugs, durations, the space estimate (unless
// `force`), the engine, the plan and the job. A lack of space answers
// `started` false with the warning; other failures answer their text.
// `measure_free` replaces the volume query (tests).
result::Result<StartRunResult> start_run(state::AppState& state, const std::vector<std::string>& clips,
                                         uint64_t variants, const std::optional<std::vector<std::string>>& slugs,
                                         bool force, const FreeSpace& measure_free = {});

// The body of `regenerate`: makes one made clip again from its captions
// (the engine's subtitle stage), with as many variants as its manifest
// lists, as a run of one part. The clip is looked up before the run test,
// so a bad slug is named as such even during a run.
result::Status regenerate(state::AppState& state, const std::string& slug);

// The job-running guard of the account commands that end a sign-in: nothing
// while no run is active or when the caller passed `stopJob` (the guard
// never stops a run itself; the sign-out stops it with a reason); otherwise
// the refusal the page asks about: the caller's question with the code
// "job_running" and no offers.
struct RunGuardError {
  std::string error;
  std::string code = "job_running";
};
std::optional<RunGuardError> require_no_run(const App& app, bool stop_job, const std::string& question);

}  // namespace main
