// quillmoor-invoke: runs page commands through the real dispatcher, with the
// real start-up states, and no window.
//
//   quillmoor-invoke --config DIR [--root DIR] [--resources DIR] COMMAND [JSON]
//       prints the reply as compact JSON and exits 0, or prints the failure
//       value and exits 1.
//   quillmoor-invoke --config DIR [--root DIR] [--resources DIR] --script FILE
//       runs one "COMMAND JSON" per line in this one process and prints one
//       line per command: {"ok":true,"value":…} or {"ok":false,"error":…}.
//       "wait MS" pauses; empty lines and lines starting with "#" are skipped.
//       Exits 0 when every command succeeded, else 1.
//
// Without --root the data root is chosen as at a real start ("location.json"
// in the configuration folder, else the default root). Without --resources
// the build's resource folder is used. Events for the page are printed to the
// error output as "event NAME PAYLOAD". Pickers answer $QUILLMOOR_TEST_PICK
// (unset or empty: cancelled); the quit question answers "Keep running".
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/main.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

// The driver's stand-in for the shell's event loop: the main thread runs
// synchronous commands and whatever other threads post to it while it waits
// for a reply.
class MainLoop {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    wake_.notify_all();
  }

  void deliver(shell::Reply reply) {
    std::lock_guard lock(mutex_);
    if (!reply_) reply_ = std::move(reply);
    wake_.notify_all();
  }

  // Runs posted work until a reply arrives.
  shell::Reply wait_reply() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return reply_.has_value() || !queue_.empty(); });
      if (reply_) {
        shell::Reply reply = std::move(*reply_);
        reply_.reset();
        return reply;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::optional<shell::Reply> reply_;
};

MainLoop& loop() {
  static MainLoop* instance = new MainLoop;
  return *instance;
}

std::shared_ptr<main::App>& the_app() {
  static std::shared_ptr<main::App> app;
  return app;
}

[[noreturn]] void finish(int code) {
  if (the_app()) main::on_exit(the_app());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

std::optional<fs::path> test_pick() {
  const char* pick = std::getenv("QUILLMOOR_TEST_PICK");
  if (!pick || !*pick) return std::nullopt;
  return fs::path(pick);
}

main::Host driver_host() {
  main::Host host;
  host.open_path = [](const fs::path& path) {
    std::fprintf(stderr, "open %s\n", path.c_str());
    return std::string();
  };
  host.emit = [](const std::string& event, const std::string& payload) {
    std::fprintf(stderr, "event %s %s\n", event.c_str(), payload.c_str());
  };
  host.ask = [](const shell::MessageDialog&, std::function<void(bool)> answer) { answer(false); };
  host.pick_file = [](const std::string&, const shell::FileFilter&,
                      std::function<void(std::optional<fs::path>)> answer) { answer(test_pick()); };
  host.pick_folder = [](const std::string&, std::function<void(std::optional<fs::path>)> answer) {
    answer(test_pick());
  };
  host.exit = [](int code) { finish(code); };
  host.run_on_main = [](std::function<void()> fn) { loop().post(std::move(fn)); };
  host.raise_main_window = [] {};
  return host;
}

shell::Reply run_command(const std::string& name, const std::string& args) {
  const bool handled = main::invoke_handler(the_app(), name, args, [](shell::Reply r) { loop().deliver(std::move(r)); });
  if (!handled) return main::reply_error(main::not_found_text(name));
  return loop().wait_reply();
}

int usage() {
  std::fputs(
      "usage: quillmoor-invoke --config DIR [--root DIR] [--resources DIR] COMMAND [JSON]\n"
      "       quillmoor-invoke --config DIR [--root DIR] [--resources DIR] --script FILE\n",
      stderr);
  return 2;
}

// "COMMAND JSON": the name up to the first space, the rest the arguments
// ("{}" when there are none).
std::pair<std::string, std::string> split_line(const std::string& line) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return {line, "{}"};
  std::string args = line.substr(space + 1);
  if (args.find_first_not_of(" \t") == std::string::npos) args = "{}";
  return {line.substr(0, space), args};
}

}  // namespace

// The process entry is in quillmoor_invoke_entry.cpp: a file that defines the
// global `main` cannot see the `main` namespace.
int quillmoor_invoke(int argc, char** argv) {
  std::optional<fs::path> config, root, resources, script;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::optional<fs::path>& out) {
      if (i + 1 >= argc) return false;
      out = fs::absolute(argv[++i]);
      return true;
    };
    if (arg == "--config") {
      if (!value(config)) return usage();
    } else if (arg == "--root") {
      if (!value(root)) return usage();
    } else if (arg == "--resources") {
      if (!value(resources)) return usage();
    } else if (arg == "--script") {
      if (!value(script)) return usage();
    } else {
      rest.push_back(arg);
    }
  }
  if (!config) return usage();
  if (script ? !rest.empty() : (rest.empty() || rest.size() > 2)) return usage();

  // What an earlier start left when it was killed together with the keeper
  // of a run ends first, as at a window start.
  process::end_abandoned_trees();

  if (!resources) resources = fs::path(QUILLMOOR_BUILD_DIR) / "resources";
  if (!root) {
    auto chosen = main::choose_data_root(*config);
    if (!chosen) {
      std::fprintf(stderr, "%s\n", chosen.error().c_str());
      return 1;
    }
    root = *chosen;
  }

  the_app() = std::make_shared<main::App>(driver_host(), QUILLMOOR_VERSION, QUILLMOOR_IDENTIFIER);
  main::build_states(the_app(), *root, *resources, *config);

  if (!script) {
    const shell::Reply reply = run_command(rest[0], rest.size() > 1 ? rest[1] : "{}");
    std::printf("%s\n", reply.json.c_str());
    finish(reply.ok ? 0 : 1);
  }

  std::ifstream in(*script);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", script->c_str());
    finish(2);
  }
  bool all_ok = true;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto [name, args] = split_line(line);
    if (name == "wait") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoll(args.c_str(), nullptr, 10)));
      continue;
    }
    const shell::Reply reply = run_command(name, args);
    all_ok = all_ok && reply.ok;
    std::printf("%s\n", reply.ok ? ("{\"ok\":true,\"value\":" + reply.json + "}").c_str()
                                 : ("{\"ok\":false,\"error\":" + reply.json + "}").c_str());
    std::fflush(stdout);
  }
  finish(all_ok ? 0 : 1);
}
