// The application's process entry: the single-instance guard, the built-in
// shell configuration (made on a thread with an 8 MiB stack), the program's
// handlers, then the shell's event loop on the main thread.
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/main.hpp"
#include "platform/instance.hpp"
#include "platform/process.hpp"
#include "platform/page_assets.hpp"
#include "platform/shell.hpp"

namespace main {

namespace fs = std::filesystem;

// The built-in shell configuration. The page's files are already compiled in
// (page_assets); the check here only refuses a build without them.
shell::Config generate_context(bool automation) {
  if (!page_assets::find("/index.html")) throw std::runtime_error("the page's index.html is not embedded");
  shell::Config config;
  config.product_name = "quillmoor";
  config.version = QUILLMOOR_VERSION;
  config.identifier = QUILLMOOR_IDENTIFIER;
  config.window.label = "main";
  config.window.title = "quillmoor";
  config.window.width = 1180;
  config.window.height = 820;
  config.window.min_width = 940;
  config.window.min_height = 680;
  config.window.dark = true;
  config.window.icon_rgb = 0x59C7F8;
  config.window.page = "index.html";
  config.automation = automation;
  return config;
}

// Brings "main" to the front each time a later start signals.
void second_instance_listener(instance::Wakeup wakeup) {
  while (instance::wait_for_wakeup(wakeup)) {
    auto window = shell::get_window("main");
    if (!window) continue;
    shell::unminimize(*window);
    shell::show(*window);
    shell::set_focus(*window);
  }
}

// The shell's services as the commands see them.
Host shell_host() {
  Host host;
  host.open_path = [](const fs::path& path) { return shell::open_path(path); };
  host.emit = [](const std::string& event, const std::string& payload) { shell::emit(event, payload); };
  host.ask = [](const shell::MessageDialog& dialog, std::function<void(bool)> answer) {
    shell::ask(dialog, std::move(answer));
  };
  host.pick_file = [](const std::string& title, const shell::FileFilter& filter,
                      std::function<void(std::optional<fs::path>)> answer) {
    shell::pick_file(title, filter, std::move(answer));
  };
  host.pick_folder = [](const std::string& title, std::function<void(std::optional<fs::path>)> answer) {
    shell::pick_folder(title, std::move(answer));
  };
  host.exit = [](int code) { shell::exit(code); };
  host.run_on_main = [](std::function<void()> fn) { shell::run_on_main(std::move(fn)); };
  host.raise_main_window = [] {
    auto window = shell::get_window("main");
    if (!window) return;
    shell::unminimize(*window);
    shell::show(*window);
    shell::set_focus(*window);
  };
  return host;
}

// The program's handlers: start-up hook, dispatcher, close veto, exit event.
// The second-instance listener is started by the entry after the hook has
// answered, so the hook need not start it.
shell::Handlers program_handlers() {
  auto app = std::make_shared<App>(shell_host(), QUILLMOOR_VERSION, QUILLMOOR_IDENTIFIER);
  shell::Handlers handlers;
  handlers.on_start = [app] { return setup_hook(app); };
  handlers.on_invoke = command_handler(app);
  handlers.on_close_request = [app](const std::string& label) { return on_close_request(app, label); };
  handlers.on_exit = [app] { on_exit(app); };
  return handlers;
}

struct ContextJob {
  bool automation = false;
  shell::Config config;
  bool ok = false;
};

void* context_thread_body(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->config = generate_context(job->automation);
    job->ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "creating the generated shell configuration failed: %s\n", e.what());
  }
  return nullptr;
}

// In automation mode every run has its own instance folder, so test
// instances never meet each other or the user's own instance.
fs::path instance_folder(bool automation) {
  fs::path base = instance::runtime_folder();
  if (!automation || base.empty()) return base;
  std::string pattern = (base / "quillmoor-automation-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;

  const fs::path folder = instance_folder(automation);
  // Without it there would be neither the single-instance guard nor the
  // records through which the trees of killed keepers are ended.
  if (folder.empty()) {
    std::fputs("quillmoor cannot start: no private folder for its instance lock and process records\n", stderr);
    return 101;
  }
  instance::Guard guard = instance::single_instance_guard("app", folder);
  if (!guard.proceed) return 0;
  // What a run of an earlier start left when that start and the keeper of
  // its engine were killed together ends now.
  process::end_abandoned_trees();

  shell::Handlers handlers = program_handlers();

  ContextJob job;
  job.automation = automation;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  if (pthread_attr_setstacksize(&attr, 8u << 20) != 0 || pthread_create(&thread, &attr, context_thread_body, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 101;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.ok) return 101;

  // The listener starts once the start-up hook has answered.
  auto hook = std::move(handlers.on_start);
  handlers.on_start = [hook = std::move(hook), wakeup = guard.wakeup]() -> std::string {
    if (hook) {
      std::string error = hook();
      if (!error.empty()) return error;
    }
    if (wakeup.valid()) {
      try {
        std::thread(second_instance_listener, wakeup).detach();
      } catch (const std::exception&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::fflush(stderr);
        ::_exit(101);
      }
    }
    return "";
  };

  int code = shell::run(job.config, std::move(handlers));
  if (automation && !folder.empty()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  return code;
}

}  // namespace main

// The global `main` lives in quillmoor_app.cpp: a translation unit cannot
// hold both it and the namespace `main`.
int quillmoor_main(int argc, char** argv) { return main::main(argc, argv); }
