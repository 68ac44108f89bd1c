/*
 * Maps commands, given by name with JSON arguments, to application functions and turns their
 * outcome into JSON replies. command_handler passes a call to invoke_handler, which finds the row
 * in table(), checks the data folder, parses the arguments and runs the row's function on a Call,
 * either at once on the caller's thread or as a runtime task. That function reads its arguments
 * through the Call, asks ready() for a decoding error or an unregistered state, and only then
 * touches the states. App holds those states as shared pointers behind one mutex, since
 * registration and commands may meet on different threads; a command that comes before its state
 * is registered gets an error reply.
 */
#include "app/main.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <cctype>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/batch.hpp"
#include "app/clips.hpp"
#include "app/framing.hpp"
#include "app/account.hpp"
#include "app/inbox.hpp"
#include "app/history.hpp"
#include "app/safekeep.hpp"
#include "app/jobs.hpp"
#include "app/runtime.hpp"
#include "app/setup.hpp"
#include "app/syscheck.hpp"
#include "app/updater.hpp"
#include "app/state.hpp"
#include "engine/caption_fit.hpp"
#include "engine/config.hpp"
#include "engine/gpu.hpp"
#include "engine/strict_json.hpp"
#include "engine/util.hpp"
#include "platform/fonts.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace sj = strict_json;

namespace main {

// ================================================================ App

void App::manage(std::shared_ptr<state::AppState> state) {
  // The pointer is replaced under the same lock the getters take, so a command on another thread
  // sees either the former state or the new one.
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}
void App::manage(std::shared_ptr<inbox::Store> store) {
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
}
void App::manage(std::shared_ptr<account::Accounts> accounts) {
  std::lock_guard lock(mutex_);
  accounts_ = std::move(accounts);
}
// Returns a copy of the pointer, so the caller's object stays alive even if manage() replaces it a
// moment later.
std::shared_ptr<state::AppState> App::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}
std::shared_ptr<inbox::Store> App::store() const {
  std::lock_guard lock(mutex_);
  return store_;
}
std::shared_ptr<account::Accounts> App::accounts() const {
  std::lock_guard lock(mutex_);
  return accounts_;
}

namespace {
bool ask_nvidia() { return gpu::query_nvidia().nvidia.has_value(); }
}  // namespace

void App::ask_nvidia_early() {
  std::lock_guard lock(mutex_);
  try {
    // The explicit async policy forces a thread of its own; the default policy may defer the query
    // until get(), and the early start would gain nothing.
    early_nvidia_ = std::async(std::launch::async, ask_nvidia);
  } catch (const std::system_error&) {
    // No thread to spare: the first boot asks the tool itself.
  }
}

bool App::nvidia() {
  std::future<bool> early;
  {
    std::lock_guard lock(mutex_);
    // Moving the future out makes the early answer good for one call: the next call finds an
    // invalid future and queries again. Only the move happens under the lock, because get() below
    // may wait for the query and would hold up the state getters meanwhile.
    early = std::move(early_nvidia_);
  }
  return early.valid() ? early.get() : ask_nvidia();
}

// ================================================================ replies

Reply reply_value(const nlohmann::ordered_json& value) { return Reply{true, sj::write_compact(value)}; }
Reply reply_null() { return Reply{true, "null"}; }
// The message goes out as a JSON string, which puts quotes around it and escapes line breaks and
// quotes inside it.
Reply reply_error(const std::string& text) { return Reply{false, sj::write_compact(nlohmann::ordered_json(text))}; }
// For failures that carry more than words, such as the objects with an error text and a code that
// the account commands answer.
Reply reply_error_value(const nlohmann::ordered_json& value) { return Reply{false, sj::write_compact(value)}; }

// ================================================================ dispatcher

std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

namespace {

// Expects a single bit, as missing_state passes it; a combination of bits would fall to the
// default. The store goes by the name messages in the error text.
std::string state_field_name(unsigned need) {
  switch (need) {
    case kAppState: return "state";
    case kStore: return "messages";
    case kAccounts: return "accounts";
    default: return "state";
  }
}

// One call on its way through the dispatcher: the command, its decoded
// argument object and the application it reaches states through.
class Call {
 public:
  Call(std::shared_ptr<App> app, const CommandInfo& info, std::optional<sj::Value> args)
      : app_(std::move(app)), info_(info), args_(std::move(args)) {}

  const std::string_view name() const { return info_.name; }
  App& app() const { return *app_; }
  const std::shared_ptr<App>& app_handle() const { return app_; }

  // ---- argument readers, in the order the command decodes them. After the
  // first failure the rest do nothing, so the first failure is the answer.

  Call& text(std::string_view key, std::string& out) { return required(key, out, sj::read_string); }
  Call& texts(std::string_view key, std::vector<std::string>& out) {
    return required(key, out, sj::read_string_list);
  }
  Call& unsigned_int(std::string_view key, uint64_t& out) {
    return required(key, out, [](const sj::Value& v, uint64_t& o) { return sj::read_u64(v, o); });
  }
  Call& box(std::string_view key, Box& out) { return required(key, out, sj::read_reals<4>); }
  // For types without a reader method of their own here: the caller hands in a function that fills
  // out and returns an error with a message, or nothing on success. The settings command uses it
  // with state::read_settings.
  template <class T, class Reader>
  Call& record(std::string_view key, T& out, Reader reader) {
    return required(key, out, reader);
  }

  Call& opt_text(std::string_view key, std::optional<std::string>& out) {
    return optional(key, out, sj::read_string);
  }
  Call& opt_bool(std::string_view key, std::optional<bool>& out) { return optional(key, out, sj::read_bool); }
  Call& opt_signed(std::string_view key, std::optional<int64_t>& out) {
    return optional(key, out, sj::read_i64);
  }
  Call& opt_box(std::string_view key, std::optional<Box>& out) { return optional(key, out, sj::read_reals<4>); }
  Call& opt_texts(std::string_view key, std::optional<std::vector<std::string>>& out) {
    return optional(key, out, sj::read_string_list);
  }

  // The failure of argument decoding or, on the asynchronous roads, of the
  // state lookup that follows it; nothing when the body may run.
  std::optional<Reply> ready() {
    // A decoding error takes precedence over a missing state on the asynchronous roads.
    if (failure_) return failure_;
    // On the Sync road invoke_handler has called missing_state() before the body started, so there
    // a missing state is reported ahead of bad arguments and need not be looked for again.
    if (info_.road != Road::Sync) return missing_state();
    return std::nullopt;
  }

  // The first state the command needs that is not registered, as the answer.
  std::optional<Reply> missing_state() const {
    // The order of this list decides the answer when several states are missing: with neither the
    // application state nor the accounts registered, the error names the field state.
    for (unsigned need : {kAppState, kStore, kAccounts}) {
      if (!(info_.needs & need)) continue;
      const bool present = need == kAppState ? app_->state() != nullptr
                           : need == kStore  ? app_->store() != nullptr
                                             : app_->accounts() != nullptr;
      if (!present) {
        return reply_error("state not managed for field `" + state_field_name(need) + "` on command `" +
                           std::string(info_.name) + "`");
      }
    }
    return std::nullopt;
  }

  // These three accessors do not test the pointer. They may be used only after the state check has
  // passed and only for states listed in the command's needs. The returned reference does not own
  // the object; App's registration keeps it alive while the body runs.
  state::AppState& app_state() const { return *app_->state(); }
  inbox::Store& store() const { return *app_->store(); }
  account::Accounts& accounts() const { return *app_->accounts(); }

  // The answer of a command whose body is not part of this build yet.
  Reply not_available() const { return reply_error(std::string(info_.name) + " is not available in this build yet"); }

 private:
  // Common frame of the decoding errors; the reason after the colon is either a text of this class
  // or the message of the reader that refused the value.
  std::string invalid(std::string_view key, const std::string& reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(info_.name) + "`: " + reason;
  }

  // The value under `key`: the last member with that exact key when the
  // arguments are an object; nothing for any other value (an array counts as
  // an object without keys).
  const sj::Value* find(std::string_view key) const {
    if (!args_ || args_->kind != sj::Kind::Object) return nullptr;
    const sj::Value* found = nullptr;
    for (const auto& member : args_->members) {
      if (member.key == key) found = &member.value;
    }
    return found;
  }

  // Records the failure for arguments that are not available as JSON. It is reached only when a
  // key is read, so a command that takes no arguments runs regardless of what was sent.
  bool bytes_payload(std::string_view key) {
    if (args_) return false;
    failure_ = reply_error(invalid(key, "command " + std::string(info_.name) + " expected a value for key " +
                                            std::string(key) + " but the IPC call used a bytes payload"));
    return true;
  }

  template <class T, class Reader>
  Call& required(std::string_view key, T& out, Reader reader) {
    // The test of failure_ comes first so that a later key cannot overwrite the error of an
    // earlier one; this is what lets the calls be chained without checks between them.
    if (failure_ || bytes_payload(key)) return *this;
    const sj::Value* value = find(key);
    if (!value) {
      // Example: regenerate without its argument answers that the args slug are invalid, with the
      // reason "command regenerate missing required key slug".
      failure_ = reply_error(
          invalid(key, "command " + std::string(info_.name) + " missing required key " + std::string(key)));
      return *this;
    }
    if (auto error = reader(*value, out)) failure_ = reply_error(invalid(key, error->message));
    return *this;
  }

  template <class T, class Reader>
  Call& optional(std::string_view key, std::optional<T>& out, Reader reader) {
    if (failure_ || bytes_payload(key)) return *this;
    const sj::Value* value = find(key);
    // An absent key and an explicit null mean the same: the optional is emptied, and that is no
    // failure.
    if (!value || value->is_null()) {
      out.reset();
      return *this;
    }
    // The value is read into a local first, so out is not filled with a half-read value when the
    // reader fails.
    T item{};
    if (auto error = reader(*value, item)) {
      failure_ = reply_error(invalid(key, error->message));
      return *this;
    }
    out = std::move(item);
    return *this;
  }

  std::shared_ptr<App> app_;
  // A reference, so the info has to outlive the call, which may run later on another thread. The
  // rows of table() qualify, as they sit in a static vector that is not changed after it is built.
  const CommandInfo& info_;
  std::optional<sj::Value> args_;  // nothing: the arguments came as raw bytes
  std::optional<Reply> failure_;
};

using Body = Reply (*)(Call&);

// Waits on this pool thread for a picker's answer, which arrives on the main
// thread. A picker that drops its callback unanswered counts as cancelled.
std::optional<std::filesystem::path> wait_for_pick(
    const std::function<void(std::function<void(std::optional<std::filesystem::path>)>)>& show) {
  // Shared by the copies of the callback. It settles the promise once: with the first answer
  // given, or with nothing when the last copy is destroyed.
  struct Answer {
    std::promise<std::optional<std::filesystem::path>> promise;
    std::once_flag once;
    void give(std::optional<std::filesystem::path> path) {
      // set_value throws when the promise is already settled, which would happen on a second
      // answer and also in the destructor after a normal one.
      std::call_once(once, [&] { promise.set_value(std::move(path)); });
    }
    ~Answer() { give(std::nullopt); }
  };
  // std::function needs a copyable callable, while a promise can only be moved, so the callback
  // holds it through a shared pointer.
  auto answer = std::make_shared<Answer>();
  auto future = answer->promise.get_future();
  show([answer](std::optional<std::filesystem::path> path) { answer->give(std::move(path)); });
  // Drops this thread's own reference before the wait. With it kept, the destructor could not run
  // when the picker discards its callback, and get() would wait forever.
  answer.reset();
  return future.get();
}

std::optional<std::filesystem::path> wait_for_folder(const App& app, const std::string& title) {
  // A host without a folder picker is answered like a cancelled dialog, as cmd_pick_clip does for
  // files.
  if (!app.host().pick_folder) return std::nullopt;
  return wait_for_pick([&](auto answer) { app.host().pick_folder(title, std::move(answer)); });
}

// One row of the table: what the dispatcher has to know before it runs the command, and the
// function that does the work.
struct Command {
  CommandInfo info;
  Body body;
};

// ---------------------------------------------------------------- the commands
//
// One function per command: it decodes its arguments in table order, asks
// `ready()` and then runs the body. A body that is not part of this build
// answers `not_available()` after its arguments decode.

// ---- application shell and settings

const updater::Config& updater_config();

Reply cmd_boot(Call& c) {
  if (auto f = c.ready()) return *f;
  auto reply = reply_value(boot(c.app(), c.app_state(), c.store(), c.accounts()));
  // The page has come up and asked: this program works, so an update staged
  // by an earlier process and never put in place (it was killed midway) is
  // only a stale copy.
  static std::once_flag staged_cleared;
  // Done once per process and only after boot() has returned. A page that loads again boots again,
  // and by then a staged update may belong to this process.
  std::call_once(staged_cleared, [] { updater::remove_stale_staging(updater_config().executable); });
  return reply;
}

Reply cmd_open_path(Call& c) {
  std::string path;
  c.text("path", path);
  if (auto f = c.ready()) return *f;
  // open_path, skip_guide and save_settings report through a string: empty means success, anything
  // else is the error text for the page.
  if (std::string failed = open_path(c.app(), path); !failed.empty()) return reply_error(failed);
  return reply_null();
}

Reply cmd_skip_guide(Call& c) {
  std::string name;
  c.text("name", name);
  if (auto f = c.ready()) return *f;
  if (std::string error = skip_guide(c.app_state(), name); !error.empty()) return reply_error(error);
  return reply_null();
}

Reply cmd_save_settings(Call& c) {
  state::Settings settings;
  c.record("settings", settings, state::read_settings);
  if (auto f = c.ready()) return *f;
  // This check has to stay ahead of the save below, which moves the settings away. It yields the
  // name of the offending field, which goes into the message.
  if (auto field = settings.control_field()) {
    return reply_error("Can't save the settings: " + *field + " holds a line break or another control character.");
  }
  if (std::string error = save_settings(c.app_state(), std::move(settings)); !error.empty()) {
    return reply_error(error);
  }
  return reply_null();
}

// ---- clip library and media tools

Reply cmd_list_clips(Call& c) {
  std::string folder;
  std::optional<bool> deep;
  c.text("folder", folder).opt_bool("deep", deep);
  if (auto f = c.ready()) return *f;
  // The list never fails: a listing that breaks off answers an empty one.
  try {
    // clip_listing_text already delivers the finished JSON text, so it goes into the Reply
    // directly; reply_value would encode it a second time as a string.
    return Reply{true, clip_listing_text(scan_clips(c.app_state().root(), folder, deep.value_or(false)))};
  } catch (...) {
    return reply_value(to_json(ClipList{}));
  }
}

// A null answer is a success and tells the page that nothing was chosen.
Reply pick_reply(const std::optional<std::filesystem::path>& chosen) {
  return chosen ? reply_value(files::path_text(*chosen)) : reply_null();
}

Reply cmd_pick_clip(Call& c) {
  if (auto f = c.ready()) return *f;
  const auto& pick_file = c.app().host().pick_file;
  // Tested before the wait, since calling an empty std::function throws.
  if (!pick_file) return reply_null();
  return pick_reply(
      wait_for_pick([&](auto answer) { pick_file("Choose a clip", video_filter(), std::move(answer)); }));
}

Reply cmd_pick_folder(Call& c) {
  if (auto f = c.ready()) return *f;
  return pick_reply(wait_for_folder(c.app(), "Choose a folder of clips"));
}

// ---- vision, framing and previews

Reply cmd_make_preview(Call& c) {
  std::string clip;
  c.text("clip", clip);
  if (auto f = c.ready()) return *f;
  auto& state = c.app_state();
  // Works on a copy of the settings, so a save that happens during the preview does not change
  // them halfway. state.preview is handed over as well; it is the object that cmd_preview_progress
  // reads while this command is still busy on its pool thread.
  auto answer = preview_blocking(state.settings_copy(), state.root(), clip, state.preview);
  return answer ? reply_value(*answer) : reply_error(answer.error());
}

Reply cmd_preview_progress(Call& c) {
  if (auto f = c.ready()) return *f;
  return reply_value(to_json(preview_progress(*c.app_state().preview)));
}

Reply cmd_frame_proxy(Call& c) {
  std::string clip;
  c.text("clip", clip);
  if (auto f = c.ready()) return *f;
  // The page tells a clip that is gone by this code, whatever the words, and
  // offers to pick another.
  std::error_code ec;
  // Only a lookup that succeeded and found nothing counts as a missing clip. If the lookup itself
  // fails, for instance for want of permission, ec is set and the command goes on, leaving the
  // error to frame_proxy_blocking.
  if (!std::filesystem::exists(std::filesystem::path(clip), ec) && !ec) {
    return reply_error_value({{"error", "clip not found: " + clip}, {"code", "clip_missing"}});
  }
  auto answer = frame_proxy_blocking(clip, c.app_state().root());
  return answer ? reply_value(to_json(*answer)) : reply_error(answer.error());
}

Reply cmd_auto_frame(Call& c) {
  std::string proxy;
  c.text("proxy", proxy);
  if (auto f = c.ready()) return *f;
  auto& state = c.app_state();
  const auto root = state.root();
  auto answer = auto_frame_blocking(state.settings_copy(), root, proxy);
  return answer ? reply_value(to_json(*answer)) : reply_error(answer.error());
}

Reply cmd_snap_box(Call& c) {
  std::string proxy;
  Box cam{};
  c.text("proxy", proxy).box("cam", cam);
  if (auto f = c.ready()) return *f;
  auto answer = snap_box_blocking(c.app_state().root(), proxy, cam);
  return answer ? reply_value(box_json(*answer)) : reply_error(answer.error());
}

Reply cmd_save_frame(Call& c) {
  std::string proxy;
  std::optional<Box> cam, game;
  // Either box may be absent or null independently of the other; save_frame then receives an empty
  // optional for it.
  c.text("proxy", proxy).opt_box("cam", cam).opt_box("game", game);
  if (auto f = c.ready()) return *f;
  auto answer = save_frame(c.app_state(), proxy, cam, game);
  return answer ? reply_value(to_json(*answer)) : reply_error(answer.error());
}

Reply cmd_clear_frame(Call& c) {
  std::string set;
  c.text("set", set);
  if (auto f = c.ready()) return *f;
  auto cleared = clear_frame(c.app_state(), set);
  return cleared ? reply_null() : reply_error(cleared.error());
}

Reply cmd_restore_old_frame(Call& c) {
  if (auto f = c.ready()) return *f;
  auto restored = restore_old_frame(c.app_state());
  if (!restored) return reply_error(restored.error());
  return reply_value(restored->to_json());
}

// ---- runs, outputs and captions

// Whether a run is active at this moment.
bool run_active(state::AppState& state) { return jobs::status(*state.jobs).running; }

Reply cmd_start_run(Call& c) {
  std::vector<std::string> clips;
  uint64_t variants = 0;
  std::optional<std::vector<std::string>> slugs;
  std::optional<bool> force;
  c.texts("clips", clips).unsigned_int("variants", variants).opt_texts("slugs", slugs).opt_bool("force", force);
  if (auto f = c.ready()) return *f;
  // Stands after ready(), so a call with wrong argument types gets the decoding error and not this
  // one.
  if (clips.empty()) return reply_error("no clips to process");
  // slugs is passed on as an optional, so start_run can tell an absent list from an empty one; an
  // absent force counts as false.
  auto started = start_run(c.app_state(), clips, variants, slugs, force.value_or(false));
  if (!started) return reply_error(started.error());
  return reply_value(to_json(*started));
}

Reply cmd_regenerate(Call& c) {
  std::string slug;
  c.text("slug", slug);
  if (auto f = c.ready()) return *f;
  auto started = regenerate(c.app_state(), slug);
  return started ? reply_null() : reply_error(started.error());
}

Reply cmd_stop_run(Call& c) {
  if (auto f = c.ready()) return *f;
  // Returns without waiting for the end of the run. The job thread still has to finish its current
  // part and its closing hooks, so job_status may report a running job for a while after this
  // answer.
  jobs::stop(*c.app_state().jobs);
  return reply_null();
}

Reply cmd_job_status(Call& c) {
  if (auto f = c.ready()) return *f;
  return reply_value(jobs::to_json(jobs::status(*c.app_state().jobs)));
}

Reply cmd_job_log(Call& c) {
  if (auto f = c.ready()) return *f;
  return reply_value(nlohmann::ordered_json(jobs::log_lines(*c.app_state().jobs)));
}

Reply cmd_out_dir(Call& c) {
  if (auto f = c.ready()) return *f;
  return reply_value(state::out_dir(c.app_state().root()));
}

Reply cmd_history(Call& c) {
  if (auto f = c.ready()) return *f;
  auto items = nlohmann::ordered_json::array();
  for (const history::HistoryItem& item : history::list(c.app_state().root())) items.push_back(to_json(item));
  return reply_value(items);
}

Reply cmd_delete_clip(Call& c) {
  std::string slug;
  c.text("slug", slug);
  if (auto f = c.ready()) return *f;
  // Comes before the lock is requested, so a run of this process is answered with its own text and
  // not with the one about another process.
  if (run_active(c.app_state())) return reply_error(std::string(history::kRunActiveDelete));
  // The result has to stay a named local: it holds the lock until the function returns and so
  // covers the deletion below.
  auto lock = safekeep::lock_root(c.app_state().root(), safekeep::kOtherProcessDelete);
  if (!lock) return reply_error(lock.error());
  auto freed = history::delete_clip(c.app_state().root(), slug);
  return freed.ok() ? reply_value(*freed) : reply_error(freed.error());
}

Reply cmd_get_captions(Call& c) {
  std::string slug;
  c.text("slug", slug);
  if (auto f = c.ready()) return *f;
  auto view = history::captions(c.app_state().root(), slug);
  return view.ok() ? reply_value(to_json(*view)) : reply_error(view.error());
}

Reply cmd_save_captions(Call& c) {
  std::string slug;
  std::vector<std::string> lines;
  c.text("slug", slug).texts("lines", lines);
  if (auto f = c.ready()) return *f;
  if (run_active(c.app_state())) return reply_error(std::string(history::kRunActive));
  auto changed = history::save_captions(c.app_state().root(), slug, lines);
  return changed.ok() ? reply_value(*changed) : reply_error(changed.error());
}

// The characters of the caption lines that no shipped face has in the given
// caption font, nor the fallback list: the remake would draw them as boxes.
Reply cmd_caption_font_gaps(Call& c) {
  std::string font;
  std::vector<std::string> lines;
  c.text("font", font).texts("lines", lines);
  if (auto f = c.ready()) return *f;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return reply_value(fonts::missing_characters(font, text));
}

Reply cmd_revert_captions(Call& c) {
  std::string slug;
  c.text("slug", slug);
  if (auto f = c.ready()) return *f;
  if (run_active(c.app_state())) return reply_error(std::string(history::kRunActive));
  auto reverted = history::revert_captions(c.app_state().root(), slug);
  return reverted.ok() ? reply_null() : reply_error(reverted.error());
}

// ---- setup, system check and update

Reply cmd_setup_pick(Call& c) {
  if (auto f = c.ready()) return *f;
  auto picked = wait_for_folder(c.app(), "Choose a folder for quillmoor's data");
  // A cancelled dialog is no error, so the page gets null and no root choice is computed.
  if (!picked) return reply_null();
  return reply_value(setup::root_choice_json(setup::root_from_pick(*picked)));
}

Reply cmd_setup_start(Call& c) {
  std::string root;
  c.text("root", root);
  if (auto f = c.ready()) return *f;
  auto started = setup::setup_start(c.app_state(), root);
  if (!started) return reply_error(started.error());
  return reply_null();
}

Reply cmd_setup_suggest(Call& c) {
  if (auto f = c.ready()) return *f;
  auto suggested = setup::setup_suggest(c.app_state().config_dir);
  if (!suggested) return reply_error(suggested.error());
  return reply_value(*suggested);
}

Reply cmd_setup_progress(Call& c) {
  if (auto f = c.ready()) return *f;
  return reply_value(setup::progress_json(*c.app_state().setup));
}

Reply cmd_setup_cancel(Call& c) {
  if (auto f = c.ready()) return *f;
  // Only raises the flag; nothing here waits for the setup to notice it, so the answer does not
  // mean that the setup has ended.
  c.app_state().setup_cancelled->store(true);
  return reply_null();
}

Reply cmd_system_check(Call& c) {
  std::optional<std::string> root;
  c.opt_text("root", root);
  if (auto f = c.ready()) return *f;
  auto& state = c.app_state();
  // A given root is examined in place of the current data folder, so a folder can be checked
  // without being the one in use.
  const std::filesystem::path chosen = root ? std::filesystem::path(*root) : state.root();
  return reply_value(syscheck::to_json(syscheck::system_check_body(chosen, state.resources, state.installed)));
}

// The updater of this build and process, made on first use.
const updater::Config& updater_config() {
  // The language guarantees a single initialisation even when boot and an update command arrive
  // here on different threads; afterwards they share the same object.
  static const updater::Config config = updater::build_config();
  return config;
}

Reply cmd_check_update(Call& c) {
  if (auto f = c.ready()) return *f;
  auto found = updater::check_update(c.app_state(), updater_config());
  if (!found) return reply_error(found.error());
  // Two layers: the result says whether the check worked, the optional inside it whether there is
  // an update. No update is a success and answers null, hence the double dereference for the
  // value.
  return *found ? reply_value(**found) : reply_null();
}

Reply cmd_install_update(Call& c) {
  if (auto f = c.ready()) return *f;
  // On success the program has started again and nothing answers.
  auto installed = updater::install_update(c.app_state(), updater_config());
  if (!installed) return reply_error(installed.error());
  return reply_null();
}

// ---- account client (failures are account error objects)

Reply account_reply(const account::Step& step) {
  // A successful step already carries JSON for the page. A failed one is sent as an object, so the
  // page can go by its code and need not compare words.
  return step.ok() ? reply_value(step.value()) : reply_error_value(step.error().to_json());
}

// The portal base of the current settings, read afresh at every call so a
// changed portal address counts from the next command on.
std::string portal_base(Call& c) { return state::portal_base(c.app_state()); }

inline constexpr const char* kDeleteQuestion = "Stop the run and delete the account?";
inline constexpr const char* kSignoutQuestion = "Stop the run and sign out?";

// The job-running refusal as the command's answer, or nothing when the
// operation may go on.
std::optional<Reply> run_guard(Call& c, const std::optional<bool>& stop_job, const char* question) {
  // A missing stopJob counts as false, so the consent to end a run has to be given explicitly. The
  // question becomes part of what require_no_run works with, which is why deletion and sign-out
  // pass different ones.
  auto refused = require_no_run(c.app(), stop_job.value_or(false), question);
  if (!refused) return std::nullopt;
  // The refusal is rebuilt as an account error, because the callers are account commands and their
  // failures are objects with a text and a code.
  return reply_error_value(account::AcctError::make(refused->error, refused->code).to_json());
}

Reply cmd_account_get(Call& c) {
  if (auto f = c.ready()) return *f;
  return reply_value(account::view_json(account::view(c.accounts())));
}

Reply cmd_account_signup(Call& c) {
  std::string email, password;
  c.text("email", email).text("password", password);
  if (auto f = c.ready()) return *f;
  return account_reply(account::signup(c.accounts(), email, password));
}

Reply cmd_account_signin(Call& c) {
  std::string email, password;
  c.text("email", email).text("password", password);
  if (auto f = c.ready()) return *f;
  const std::string base = portal_base(c);
  return account_reply(account::signin(c.accounts(), base, email, password));
}

Reply cmd_account_code_send(Call& c) {
  std::string email;
  c.text("email", email);
  if (auto f = c.ready()) return *f;
  return account_reply(account::code_send(c.accounts(), email));
}

Reply cmd_account_code_resend(Call& c) {
  if (auto f = c.ready()) return *f;
  return account_reply(account::code_resend(c.accounts()));
}

Reply cmd_account_code_verify(Call& c) {
  std::string code;
  std::optional<bool> stop_job;
  c.text("code", code).opt_bool("stopJob", stop_job);
  if (auto f = c.ready()) return *f;
  const std::string base = portal_base(c);
  auto& accounts = c.accounts();
  // Only a waiting deletion ends the sign-in; other codes need no leave.
  if (account::pending_delete(accounts)) {
    // Runs ahead of code_verify, so a refused call returns without the code having been handed on.
    if (auto refused = run_guard(c, stop_job, kDeleteQuestion)) return *refused;
  }
  return account_reply(account::code_verify(accounts, base, code));
}

Reply cmd_account_set_password(Call& c) {
  std::string password;
  c.text("password", password);
  if (auto f = c.ready()) return *f;
  const std::string base = portal_base(c);
  return account_reply(account::set_password(c.accounts(), base, password));
}

Reply cmd_account_change_password(Call& c) {
  std::string current, fresh;
  // The argument's key is new, which is a keyword in C++, so the local has another name.
  c.text("current", current).text("new", fresh);
  if (auto f = c.ready()) return *f;
  return account_reply(account::change_password(c.accounts(), current, fresh));
}

Reply cmd_account_change_email(Call& c) {
  std::string email, password;
  c.text("email", email).text("password", password);
  if (auto f = c.ready()) return *f;
  return account_reply(account::change_email(c.accounts(), email, password));
}

Reply cmd_account_forgot(Call& c) {
  std::string email;
  c.text("email", email);
  if (auto f = c.ready()) return *f;
  const std::string base = portal_base(c);
  return account_reply(account::forgot(c.accounts(), base, email));
}

Reply cmd_account_delete(Call& c) {
  std::string password;
  std::optional<bool> stop_job;
  c.text("password", password).opt_bool("stopJob", stop_job);
  if (auto f = c.ready()) return *f;
  const std::string base = portal_base(c);
  auto& accounts = c.accounts();
  // The guard precedes the request: when it refuses, delete_account is not called at all and the
  // account stays as it was.
  if (auto refused = run_guard(c, stop_job, kDeleteQuestion)) return *refused;
  return account_reply(account::delete_account(accounts, base, password));
}

Reply cmd_account_delete_code(Call& c) {
  std::optional<bool> stop_job;
  c.opt_bool("stopJob", stop_job);
  if (auto f = c.ready()) return *f;
  auto& accounts = c.accounts();
  if (auto refused = run_guard(c, stop_job, kDeleteQuestion)) return *refused;
  return account_reply(account::delete_code(accounts));
}

Reply cmd_account_signout(Call& c) {
  std::optional<bool> stop_job;
  c.opt_bool("stopJob", stop_job);
  if (auto f = c.ready()) return *f;
  const std::string base = portal_base(c);
  auto& accounts = c.accounts();
  if (auto refused = run_guard(c, stop_job, kSignoutQuestion)) return *refused;
  // signout yields a view and not a step, so there is no failure to translate here; the only error
  // this body returns itself is the refusal of the guard.
  return reply_value(account::view_json(account::signout(accounts, base)));
}

Reply cmd_account_retry(Call& c) {
  if (auto f = c.ready()) return *f;
  const std::string base = portal_base(c);
  return account_reply(account::retry(c.accounts(), base));
}

Reply cmd_account_cancel_flow(Call& c) {
  if (auto f = c.ready()) return *f;
  auto& accounts = c.accounts();
  account::cancel_flow(accounts);
  // Announced after the flow has been cancelled, so that whoever reacts to the change reads the
  // new situation. The view in the answer is taken last for the same reason.
  accounts.announce_change();
  return reply_value(account::view_json(account::view(accounts)));
}

// ---- inbox (failures are plain texts)

nlohmann::ordered_json inbox_check_blocking(inbox::Store& store, const std::string& base) {
  return inbox::view_json(inbox::check(store, base));
}

result::Result<nlohmann::ordered_json> inbox_send_blocking(account::Accounts& accounts, inbox::Store& store,
                                                           const std::optional<std::string>& email,
                                                           const std::string& base, const std::string& body,
                                                           const std::string& version) {
  auto sent = inbox::send_as_account(accounts, email, store, base, body, version);
  // The error is wrapped anew because the two results hold different value types: the inbox data
  // on one side, its JSON form on the other.
  if (!sent) return result::fail(sent.error());
  return inbox::view_json(*sent);
}

nlohmann::ordered_json inbox_mark_blocking(inbox::Store& store, const std::optional<std::string>& tab,
                                           std::optional<int64_t> dismiss) {
  return inbox::view_json(inbox::mark(store, tab.value_or(""), dismiss));
}

Reply cmd_inbox_check(Call& c) {
  if (auto f = c.ready()) return *f;
  const std::string base = state::portal_base(c.app_state());
  // A check never fails: a body that did not finish shows the stored inbox.
  try {
    return reply_value(inbox_check_blocking(c.store(), base));
  } catch (...) {
    // The fallback has the same shape as a normal answer, so the page needs no separate case for
    // it. An exception from this line itself would reach the task's abnormal handler.
    return reply_value(inbox::view_json(inbox::view(c.store(), true)));
  }
}

Reply cmd_inbox_send(Call& c) {
  std::string body;
  std::optional<std::string> email;
  c.text("body", body).opt_text("email", email);
  if (auto f = c.ready()) return *f;
  const std::string base = state::portal_base(c.app_state());
  auto sent = inbox_send_blocking(c.accounts(), c.store(), email, base, body, c.app().version());
  if (!sent) return reply_error(sent.error());
  return reply_value(*sent);
}

Reply cmd_inbox_mark(Call& c) {
  std::optional<std::string> tab;
  std::optional<int64_t> dismiss;
  c.opt_text("tab", tab).opt_signed("dismiss", dismiss);
  if (auto f = c.ready()) return *f;
  try {
    return reply_value(inbox_mark_blocking(c.store(), tab, dismiss));
  } catch (...) {
    // As with the check, a failed mark is answered with the inbox as it is stored, not with an
    // error.
    return reply_value(inbox::view_json(inbox::view(c.store(), false)));
  }
}

// ---------------------------------------------------------------- the table

constexpr unsigned S = kAppState;
// For account commands that also use the application state, for example to read the portal address
// from the settings.
constexpr unsigned SA = kAppState | kAccounts;

// Each row gives the name, the road, the states needed, whether failures are account objects, and
// the body. The needs must cover each state accessor the body calls, because those do not test for
// null: inbox_send uses all three and lists all three. Sync bodies run on the caller's thread and
// hold it until they return, so work that waits or takes long belongs on Pool or Task, which
// invoke_handler treats alike. The vector is static, so pointers and references to its rows stay
// valid.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {{"boot", Road::Sync, kAppState | kStore | kAccounts, false}, cmd_boot},
      {{"open_path", Road::Sync, kNoState, false}, cmd_open_path},
      {{"skip_guide", Road::Sync, S, false}, cmd_skip_guide},
      {{"save_settings", Road::Sync, S, false}, cmd_save_settings},

      {{"list_clips", Road::Pool, S, false}, cmd_list_clips},
      {{"pick_clip", Road::Task, kNoState, false}, cmd_pick_clip},
      {{"pick_folder", Road::Task, kNoState, false}, cmd_pick_folder},

      {{"make_preview", Road::Pool, S, false}, cmd_make_preview},
      {{"preview_progress", Road::Sync, S, false}, cmd_preview_progress},
      {{"frame_proxy", Road::Pool, S, false}, cmd_frame_proxy},
      {{"auto_frame", Road::Pool, S, false}, cmd_auto_frame},
      {{"snap_box", Road::Pool, S, false}, cmd_snap_box},
      {{"save_frame", Road::Pool, S, false}, cmd_save_frame},
      {{"clear_frame", Road::Sync, S, false}, cmd_clear_frame},
      {{"restore_old_frame", Road::Sync, S, false}, cmd_restore_old_frame},

      {{"start_run", Road::Pool, S, false}, cmd_start_run},
      {{"regenerate", Road::Pool, S, false}, cmd_regenerate},
      {{"stop_run", Road::Sync, S, false}, cmd_stop_run},
      {{"job_status", Road::Sync, S, false}, cmd_job_status},
      {{"job_log", Road::Sync, S, false}, cmd_job_log},
      {{"out_dir", Road::Sync, S, false}, cmd_out_dir},
      {{"history", Road::Pool, S, false}, cmd_history},
      {{"delete_clip", Road::Pool, S, false}, cmd_delete_clip},
      {{"get_captions", Road::Sync, S, false}, cmd_get_captions},
      {{"save_captions", Road::Sync, S, false}, cmd_save_captions},
      {{"caption_font_gaps", Road::Sync, S, false}, cmd_caption_font_gaps},
      {{"revert_captions", Road::Sync, S, false}, cmd_revert_captions},

      {{"setup_pick", Road::Task, kNoState, false}, cmd_setup_pick},
      {{"setup_start", Road::Sync, S, false}, cmd_setup_start},
      {{"setup_suggest", Road::Sync, S, false}, cmd_setup_suggest},
      {{"setup_progress", Road::Sync, S, false}, cmd_setup_progress},
      {{"setup_cancel", Road::Sync, S, false}, cmd_setup_cancel},
      {{"system_check", Road::Pool, S, false}, cmd_system_check},
      {{"check_update", Road::Task, S, false}, cmd_check_update},
      {{"install_update", Road::Task, S, false}, cmd_install_update},

      {{"account_get", Road::Sync, kAccounts, true}, cmd_account_get},
      {{"account_signup", Road::Pool, SA, true}, cmd_account_signup},
      {{"account_signin", Road::Pool, SA, true}, cmd_account_signin},
      {{"account_code_send", Road::Pool, SA, true}, cmd_account_code_send},
      {{"account_code_resend", Road::Pool, SA, true}, cmd_account_code_resend},
      {{"account_code_verify", Road::Pool, SA, true}, cmd_account_code_verify},
      {{"account_set_password", Road::Pool, SA, true}, cmd_account_set_password},
      {{"account_change_password", Road::Pool, SA, true}, cmd_account_change_password},
      {{"account_change_email", Road::Pool, SA, true}, cmd_account_change_email},
      {{"account_forgot", Road::Pool, SA, true}, cmd_account_forgot},
      {{"account_delete", Road::Pool, SA, true}, cmd_account_delete},
      {{"account_delete_code", Road::Pool, SA, true}, cmd_account_delete_code},
      {{"account_signout", Road::Pool, SA, true}, cmd_account_signout},
      {{"account_retry", Road::Pool, SA, true}, cmd_account_retry},
      {{"account_cancel_flow", Road::Pool, SA, true}, cmd_account_cancel_flow},

      {{"inbox_check", Road::Pool, kAppState | kStore, false}, cmd_inbox_check},
      {{"inbox_send", Road::Pool, kAppState | kAccounts | kStore, false}, cmd_inbox_send},
      {{"inbox_mark", Road::Pool, kStore, false}, cmd_inbox_mark},
  };
  return commands;
}

// Compares the names in table order and returns null for an unknown one. The pointer may be kept,
// since the table is not changed after it is built.
const Command* find_command(const std::string& name) {
  for (const Command& command : table()) {
    if (command.info.name == name) return &command;
  }
  return nullptr;
}

// The failure of a task that ended without a result.
Reply abnormal_reply(const CommandInfo& info, const std::string& text) {
  // Account commands promise an object with a text and a code even here, so their page code can
  // read the failure the same way as a regular one; the others answer the bare text.
  if (!info.account) return reply_error(text);
  nlohmann::ordered_json error;
  error["error"] = text;
  error["code"] = "internal";
  return reply_error_value(error);
}

}  // namespace

// Copies only the descriptive half of each row, once, so callers can inspect the commands without
// getting at their bodies.
const std::vector<CommandInfo>& commands() {
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const Command& command : table()) out.push_back(command.info);
    return out;
  }();
  return infos;
}

// The commands whose work lies inside the data folder.
bool works_in_data_root(std::string_view name) {
  // Kept by hand beside the table: a new command that works in the data folder has to be added
  // here, or it will skip the check for a deleted folder.
  static constexpr std::string_view names[] = {
      "make_preview", "frame_proxy", "auto_frame",    "snap_box",      "save_frame",     "start_run",
      "regenerate",   "history",     "out_dir",       "delete_clip",   "get_captions",   "save_captions",
      "revert_captions"};
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// A data folder deleted while the app runs: such commands answer one clear
// error, which the page turns into the road back to setup, in place of the
// raw file errors their bodies would meet.
std::optional<Reply> data_root_gone(const App& app, const CommandInfo& info) {
  if (!works_in_data_root(info.name)) return std::nullopt;
  auto state = app.state();
  // Without a state there is no folder to look for. The call goes on and the missing state is
  // reported later, by the check made for that.
  if (!state) return std::nullopt;
  std::error_code ec;
  // The overload with an error code does not throw; it returns false when the folder cannot be
  // examined, so that case counts as gone too.
  if (std::filesystem::is_directory(state->root(), ec)) return std::nullopt;
  return reply_error(std::string(kDataRootGone) + " (" + state->root().string() +
                     "). Set up quillmoor again to choose a folder.");
}

// Returns false only for an unknown name, and then without having used respond, so the caller has
// to answer. With true the answer has been given or, on the asynchronous roads, will come from a
// task later.
bool invoke_handler(const std::shared_ptr<App>& app, const std::string& name, const std::string& args_json,
                    Responder respond) {
  const Command* command = find_command(name);
  if (!command) return false;
  // Looked at before the arguments are parsed, so a deleted folder is reported even when the
  // arguments are wrong as well.
  if (auto gone = data_root_gone(*app, command->info)) {
    respond(*gone);
    return true;
  }

  std::optional<sj::Value> args;
  // Text that does not parse leaves args empty, which Call treats as a bytes payload: the first
  // key read reports it, and a command that reads none runs as usual.
  if (auto parsed = sj::parse(args_json)) args = std::move(parsed).value();

  if (command->info.road == Road::Sync) {
    Call call(app, command->info, std::move(args));
    // Has to happen before the body, because ready() leaves out the state check on this road.
    if (auto missing = call.missing_state()) {
      respond(*missing);
      return true;
    }
    Reply reply;
    try {
      // An exception must not travel into the caller of the handler, so both catch blocks turn it
      // into a reply in the form the command's failures have.
      reply = command->body(call);
    } catch (const std::exception& error) {
      reply = abnormal_reply(command->info, "command " + name + " failed: " + error.what());
    } catch (...) {
      reply = abnormal_reply(command->info, "command " + name + " failed");
    }
    // Stands outside the try, so an exception thrown while the answer is delivered is not mistaken
    // for a failed body and answered a second time.
    respond(std::move(reply));
    return true;
  }

  // Asynchronous: the call moves into a task on the runtime; its body blocks
  // on a pool thread of its own, never on the caller's.
  auto shared_respond = std::make_shared<Responder>(std::move(respond));
  // The call outlives this function, so the task shares ownership of it, and through it of the
  // App.
  auto call = std::make_shared<Call>(app, command->info, std::move(args));
  // Refers into the static table, not to a local, which is why the lambda below may capture it by
  // reference and use it after this function has returned.
  const CommandInfo& info = command->info;
  const Body body = command->body;
  // The first callback runs the body and answers with its result; the second answers in its place
  // when the runtime reports that the task ended abnormally. Both need the responder, hence the
  // shared pointer.
  runtime::spawn([call, body, shared_respond] { (*shared_respond)(body(*call)); },
                 [&info, shared_respond](const runtime::Abnormal& abnormal) {
                   (*shared_respond)(abnormal_reply(info, abnormal.text));
                 });
  return true;
}

shell::CommandHandler command_handler(std::shared_ptr<App> app) {
  return [app](const std::string& name, const std::string& args_json, Responder respond) {
    // invoke_handler takes its responder by value, so one moved into it would be lost when it
    // returns false. Sharing it leaves a copy here for the reply about an unknown command.
    auto shared_respond = std::make_shared<Responder>(std::move(respond));
    if (!invoke_handler(app, name, args_json, [shared_respond](Reply r) { (*shared_respond)(std::move(r)); })) {
      (*shared_respond)(reply_error(not_found_text(name)));
    }
  };
}

}  // namespace main
