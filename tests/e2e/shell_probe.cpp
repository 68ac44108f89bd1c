// A stand-in program around the real shell for end-to-end tests of the shell
// itself: its commands exercise replies from other threads, failure values,
// dropped responders and events, without the application's modules.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

// The responders of "hold" calls; main thread only (commands arrive there).
static std::vector<shell::Responder>& held() {
  static std::vector<shell::Responder> responders;
  return responders;
}

int main(int argc, char** argv) {
  shell::Config config;
  config.product_name = "quillmoor";
  config.version = "0.0.0";
  config.identifier = "com.quillmoor.shell-probe";
  config.window.title = "quillmoor";
  config.window.width = 1180;
  config.window.height = 820;
  config.window.min_width = 940;
  config.window.min_height = 680;
  config.window.icon_rgb = 0x59C7F8;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--automation") config.automation = true;

  static std::atomic<int> close_requests{0};
  static std::atomic<bool> veto{false};
  shell::Handlers handlers;
  handlers.on_close_request = [](const std::string& label) {
    if (label == "main") ++close_requests;
    return veto.load();
  };
  // Sent before the page exists: kept until the page listens.
  handlers.on_start = [] {
    shell::emit("early", R"({"n":1})");
    shell::emit("early", R"({"n":2})");
    return std::string();
  };
  handlers.on_invoke = [](const std::string& name, const std::string& args, shell::Responder respond) {
    if (name == "echo") return respond(shell::ok_json(args));
    if (name == "fail_object") return respond(shell::error_json(R"({"code":"internal","message":"boom"})"));
    if (name == "twice") {
      respond(shell::ok_json("1"));
      return respond(shell::ok_json("2"));
    }
    if (name == "drop") return;
    if (name == "veto") {
      veto = args == "true";
      return respond(shell::ok_json("null"));
    }
    if (name == "close_requests") return respond(shell::ok_json(std::to_string(close_requests.load())));
    if (name == "from_thread") {
      std::thread([respond] { respond(shell::ok_json("\"worker\"")); }).detach();
      return;
    }
    // Answers from a worker thread after `ms` milliseconds: a slow command.
    if (name == "late") {
      auto a = nlohmann::json::parse(args, nullptr, false);
      if (!a.is_object() || !a["ms"].is_number_integer()) return respond(shell::error_text("bad args"));
      const int ms = a["ms"];
      std::thread([ms, respond] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        respond(shell::ok_json(nlohmann::json{{"slept", ms}}.dump()));
      }).detach();
      return;
    }
    // Kept unanswered until a later call of answer_held answers it from
    // inside that call's own message handler: a slow command finished by
    // another one (a stop, a newer request).
    if (name == "hold") {
      held().push_back(respond);
      return;
    }
    if (name == "answer_held") {
      std::vector<shell::Responder> waiting;
      waiting.swap(held());
      for (auto& r : waiting) r(shell::ok_json("\"released\""));
      return respond(shell::ok_json(std::to_string(waiting.size())));
    }
    if (name == "emit") {
      auto a = nlohmann::json::parse(args, nullptr, false);
      if (!a.is_object() || !a["event"].is_string() || !a["payload"].is_string())
        return respond(shell::error_text("bad args"));
      std::string event = a["event"], payload = a["payload"];
      std::thread([event, payload, respond] {
        shell::emit(event, payload);
        respond(shell::ok_json("null"));
      }).detach();
      return;
    }
    respond(shell::error_text("Command " + name + " not found"));
  };
  return shell::run(config, std::move(handlers));
}
