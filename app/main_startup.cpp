// Start-up (folders, data root, states, the setup hook), the boot reply,
// the settings commands, opening paths, window close and exit, and the
// account events sent to the page.
#include "app/main.hpp"

#include <algorithm>
#include <cstdio>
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
#include "app/safekeep.hpp"
#include "app/jobs.hpp"
#include "app/runtime.hpp"
#include "app/setup.hpp"
#include "app/syscheck.hpp"
#include "app/updater.hpp"
#include "app/state.hpp"
#include "engine/caption_fit.hpp"
#include "engine/config.hpp"
#include "engine/strict_json.hpp"
#include "engine/util.hpp"
#include "platform/fonts.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace sj = strict_json;

namespace main {

// ================================================================ open_path

namespace {
// What the page may open: made clips, source recordings and preview stills.
bool media_or_image_name(const std::filesystem::path& path) {
  static const char* const kExtensions[] = {"mp4", "mkv", "mov", "flv", "ts", "webm", "avi", "m4v",
                                            "jpg", "jpeg", "png", "webp", "gif", "bmp"};
  std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; });
}
}  // namespace

bool may_open(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return false;
  if (std::filesystem::is_directory(status)) return true;
  if (!std::filesystem::is_regular_file(status)) return false;
  // A link named like a clip must also lead to one: the system opens the
  // target by its own type.
  const auto target = std::filesystem::canonical(path, ec);
  if (ec) return false;
  return media_or_image_name(path) && media_or_image_name(target);
}

std::string open_path(const App& app, const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return "";
  const std::filesystem::path target(path);
  if (!may_open(target) || !app.host().open_path) return "";
  const std::string why = app.host().open_path(target);
  if (why.empty()) return "";
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) return "Couldn't open the folder " + path + ": " + why + ".";
  return "Couldn't open “" + files::path_text(target.filename()) + "”: " + why + ". The file is in " +
         files::path_text(target.parent_path()) + ".";
}

// ================================================================ settings commands

std::string skip_guide(state::AppState& state, const std::string& name) {
  {
    std::lock_guard lock(state.settings_mutex);
    auto& guides = state.settings.skipped_guides;
    if (std::find(guides.begin(), guides.end(), name) == guides.end()) guides.push_back(name);
  }
  return state.save_settings();
}

std::string save_settings(state::AppState& state, state::Settings settings) {
  if (std::string error = state::caption_style_error(settings.captions); !error.empty()) return error;
  {
    std::lock_guard lock(state.settings_mutex);
    const state::Settings& live = state.settings;
    // What only the backend changes: the format fields, the portal override
    // and the framing, which the framing commands may have changed since the
    // page took its copy.
    settings.version = live.version;
    settings.preset = live.preset;
    settings.split_fraction = live.split_fraction;
    settings.portal_url = live.portal_url;
    settings.cam_box = live.cam_box;
    settings.game_box = live.game_box;
    settings.solo_box = live.solo_box;
    settings.frame_ref = live.frame_ref;
    settings.solo_ref = live.solo_ref;
    settings.scenes.facecam.cam_box = live.scenes.facecam.cam_box;
    settings.scenes.facecam.game_box = live.scenes.facecam.game_box;
    settings.scenes.facecam.frame_ref = live.scenes.facecam.frame_ref;
    settings.scenes.game.solo_box = live.scenes.game.solo_box;
    settings.scenes.game.solo_ref = live.scenes.game.solo_ref;
    settings.normalize();
    state.settings = std::move(settings);
  }
  return state.save_settings();
}

// ================================================================ window close and exit

bool on_close_request(const std::shared_ptr<App>& app, const std::string& /*label*/) {
  auto state = app->state();
  if (!state || !jobs::status(*state->jobs).running) return false;
  if (app->host().ask) {
    shell::MessageDialog dialog;
    dialog.title = "quillmoor";
    dialog.message = std::string(kQuitQuestion);
    dialog.confirm_label = "Quit";
    dialog.cancel_label = "Keep running";
    std::weak_ptr<App> weak = app;
    app->host().ask(dialog, [weak](bool confirmed) {
      if (auto app = weak.lock()) on_quit_answer(app, confirmed);
    });
  }
  return true;
}

void on_quit_answer(const std::shared_ptr<App>& app, bool confirmed) {
  if (!confirmed) return;
  if (auto state = app->state()) jobs::stop(*state->jobs);
  if (app->host().exit) app->host().exit(0);
}

void on_exit(const std::shared_ptr<App>& app) {
  auto state = app->state();
  if (!state) return;
  jobs::stop(*state->jobs);
  // The process ends after this: the job thread gets a bounded moment to
  // see its engine gone and let go of what it holds.
  jobs::wait_ended(*state->jobs, kExitWait);
}

// ================================================================ account events

namespace {
// The account change has already happened when its event goes out: an
// emission that fails must not turn the command's answer into a failure.
void emit_ignoring_failure(const App& app, const std::string& event, const nlohmann::ordered_json& payload) {
  const auto& emit = app.host().emit;
  if (!emit) return;
  try {
    emit(event, sj::write_compact(payload));
  } catch (...) {
  }
}
}  // namespace

void account_event_sink(const std::shared_ptr<App>& app, const account::AccountEvent& event) {
  if (event.kind == account::AccountEvent::Kind::SignedOut) {
    if (auto state = app->state()) jobs::stop_with_reason(*state->jobs, event.text);
    nlohmann::ordered_json payload;
    payload["reason"] = event.reason;
    payload["text"] = event.text;
    emit_ignoring_failure(*app, "signed-out", payload);
    return;
  }
  emit_ignoring_failure(*app, "account-changed", account::view_json(event.view));
}

// ================================================================ start-up

result::Result<Folders> find_folders(const std::string& identifier) {
  Folders folders;
  std::string error;
  folders.resources = folders::resource_dir(&error);
  if (folders.resources.empty()) return result::fail(error.empty() ? "no resource folder" : error);
  folders.config = folders::config_dir(identifier, &error);
  if (folders.config.empty()) return result::fail(error.empty() ? "no configuration folder" : error);
  return folders;
}

result::Result<std::filesystem::path> choose_data_root(const std::filesystem::path& config_dir) {
  if (auto recorded = setup::read_location(config_dir)) return *recorded;
  auto found = setup::default_root();
  if (!found) return found.failure();
  const std::filesystem::path root = *found;
  std::error_code ec;
  // The marker may be a file or a folder; what counts is that it is there.
  if (std::filesystem::exists(std::filesystem::status(root / std::string(setup::kMarkerName), ec))) {
    // Found again from its marker at the next start when this write fails.
    (void)setup::write_location(config_dir, root);
  }
  return root;
}

void build_states(const std::shared_ptr<App>& app, const std::filesystem::path& root,
                  const std::filesystem::path& resources, const std::filesystem::path& config_dir) {
  // The tool runs while the rest of the start and the page's load go on;
  // the first boot takes its answer.
  app->ask_nvidia_early();
  // The caption faces are looked up, and drawn by every child, with the
  // mapping the installation ships, in the app and in every driver of it.
  fonts::use_shipped_config(resources);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::status(root, ec))) {
    // No GPU query at start: the shipped files are the same for every GPU.
    setup::SetupContext context{root, resources, false};
    context.sync_resource_files();
    setup::export_tool_env(root);
    // Nothing of this process runs yet; while no other process makes clips
    // from this data folder (its run lock is free), what a stopped or killed
    // run left is mended now.
    if (auto lock = safekeep::lock_root(root)) safekeep::tidy(root);
    remove_partial_proxies(root);
  }

  auto state = std::make_shared<state::AppState>(root, resources, config_dir, true);
  auto store = inbox::load_store(state->config_dir);
  auto accounts = account::load_accounts(account::signin_config(), state->config_dir, app->version());

  std::weak_ptr<App> weak = app;
  accounts->set_listener([weak](const account::AccountEvent& event) {
    if (auto app = weak.lock()) account_event_sink(app, event);
  });

  app->manage(std::move(state));
  app->manage(std::move(store));
  app->manage(std::move(accounts));
}

std::string setup_hook(const std::shared_ptr<App>& app) {
  auto folders = find_folders(app->identifier());
  if (!folders) return folders.error();
  auto root = choose_data_root(folders->config);
  if (!root) return root.error();
  build_states(app, *root, folders->resources, folders->config);
  return "";
}

// ================================================================ boot

OutputGeometry output_geometry(const std::filesystem::path& root) {
  OutputGeometry geometry;
  auto loaded = batch::load_for_run(root);
  if (!loaded) return geometry;
  geometry.out_w = loaded->render.width;
  geometry.out_h = loaded->render.height;
  const double fraction = loaded->layout.split_cam_fraction;
  geometry.cam_fraction = fraction > 0.1 ? fraction : config::LayoutCfg{}.split_cam_fraction;
  return geometry;
}

nlohmann::ordered_json boot(App& app, state::AppState& state, inbox::Store& store, account::Accounts& accounts) {
  // The GPU query is bounded, so the window waits a few seconds at most,
  // and only when the tool asked at start has not answered yet.
  const setup::SetupContext context{state.root(), state.resources, app.nvidia()};
  const auto status = setup::setup_status(context, state.installed);
  const auto geometry = output_geometry(state.root());

  nlohmann::ordered_json payload;
  std::lock_guard lock(state.settings_mutex);
  payload["settings"] = state.settings.to_json();
  payload["account"] = account::view_json(account::view(accounts));
  payload["ready"] = status.ready;
  payload["issues"] = nlohmann::ordered_json::array();
  payload["setup"] = setup::to_json(status);
  payload["version"] = app.version();
  payload["geometry"] = to_json(geometry);
  payload["inbox"] = inbox::view_json(inbox::view(store, false));
  return payload;
}

}  // namespace main
