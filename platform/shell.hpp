// The application shell as the rest of the program sees it: one window with
// the embedded page, the command bridge, events to the page, dialogs,
// pickers, the system opener and the exit. The Linux form lives in
// platform/linux/gtk/; nothing here names a toolkit type.
//
// Threads: every function here may be called from any thread unless its
// comment says otherwise. Callbacks given to the shell run on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// ---------------------------------------------------------------- commands

// The answer to one page call. `json` is a JSON text: the reply value when
// `ok`, else the failure value (a JSON string, or an object for the account
// commands). The page sees {"ok":true,"value":…} or {"ok":false,"error":…}.
struct Reply {
  bool ok = false;
  std::string json;
};

Reply ok_json(std::string value_json);      // {"ok":true,"value":<value_json>}
Reply error_json(std::string error_json);   // {"ok":false,"error":<error_json>}
Reply error_text(const std::string& text);  // the error as a JSON string

// Delivers the reply of one call. Callable once, from any thread; the reply
// reaches the page on the main thread. Calling it again does nothing; a
// responder dropped without being called answers "No reply from the backend.".
using Responder = std::function<void(Reply)>;

// Called on the main thread for every `invoke` of the page with the command
// name and the JSON text of its argument value.
using CommandHandler = std::function<void(const std::string& name, const std::string& args_json, Responder respond)>;

// ---------------------------------------------------------------- the run

// What the program hands the shell before the event loop starts.
struct Handlers {
  // The start-up hook: called once on the main thread after the main window
  // exists and before the page is loaded, so no page command is handled
  // before it answers. Answers "" or an error text; an error ends the start
  // with "Failed to setup app: {error}" on the error output and exit code 101.
  std::function<std::string()> on_start;
  // The command dispatcher. When absent every command answers
  // "Command {name} not found".
  CommandHandler on_invoke;
  // A close request for the window with this label; answer true to veto it
  // (the window stays open). Absent: the window closes.
  std::function<bool(const std::string& label)> on_close_request;
  // Called once on the main thread when the event loop is about to end,
  // whatever the reason (last window closed, exit requested).
  std::function<void()> on_exit;
};

// The built-in configuration of the one window.
struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // smallest inner size
  bool dark = true;                   // dark theme preference
  unsigned icon_rgb = 0;              // opaque square icon of this colour (0xRRGGBB)
  std::string page = "index.html";    // path under app://localhost/
};

struct Config {
  std::string product_name;  // "quillmoor"
  std::string version;       // "0.2.0"
  std::string identifier;    // "com.quillmoor.app"
  WindowConfig window;
  bool automation = false;   // started with --automation (end-to-end tests)
};

// Builds the window from `config`, calls `on_start`, loads the page and runs
// the event loop on the calling thread (the process's main thread). Answers
// the process exit code: the one given to `exit`, 0 when the last window
// closed, 101 after a fatal start failure (its message already written to the
// error output). Call once.
int run(const Config& config, Handlers handlers);

// Whether this run serves an end-to-end test driver (`--automation`).
bool automation();

// Runs `fn` on the main thread: at once when called there, else queued on
// the event loop.
void run_on_main(std::function<void()> fn);

// Ends the event loop; `run` then answers `code`. When the loop is not
// running the process ends with `code` at once.
void exit(int code);

// ---------------------------------------------------------------- events

// Sends an event to the page: listeners of `event` get {event, payload} with
// `payload_json` parsed. Events sent before the page listens to that event
// name are kept (in order) and delivered when it does.
void emit(const std::string& event, const std::string& payload_json);

// ---------------------------------------------------------------- windows

struct Window {
  std::string label;
};

// The open window with this label, or nothing.
std::optional<Window> get_window(const std::string& label);

// Each request is posted to the event loop; a window that is gone by then is
// ignored.
void unminimize(const Window& window);
void show(const Window& window);
void set_focus(const Window& window);

// ---------------------------------------------------------------- dialogs

struct MessageDialog {
  std::string title;
  std::string message;
  std::string confirm_label;  // e.g. "Quit"
  std::string cancel_label;   // e.g. "Keep running"
};

// Shows the dialog without waiting. `on_answer` gets true for the confirming
// button, false for the cancelling one or a dialog closed without a choice.
void ask(const MessageDialog& dialog, std::function<void(bool confirmed)> on_answer);

// A file picker with one filter, e.g. {"Video", {"mp4", "mkv", "mov"}};
// extensions match in any letter case. Answers the chosen path, or nothing
// when cancelled. In automation mode the answer is $QUILLMOOR_TEST_PICK
// (unset or empty: cancelled) and no dialog shows.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
void pick_file(const std::string& title, const FileFilter& filter,
               std::function<void(std::optional<std::filesystem::path>)> on_answer);
void pick_folder(const std::string& title, std::function<void(std::optional<std::filesystem::path>)> on_answer);

// ---------------------------------------------------------------- opener

// Opens an existing path (as a file:// address) or an address with the
// system's default handler; no shell or command line is involved. Answers ""
// or why it was not opened, as words that can follow "Couldn't open it: "
// (for one, no program is set to open that kind of file). The caller
// decides what may be opened.
std::string open_path(const std::filesystem::path& path);
std::string open_uri(const std::string& uri);

}  // namespace shell
