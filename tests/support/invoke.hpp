// Calling page commands in tests: through the real dispatcher, waiting for
// the answer of asynchronous commands.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/main.hpp"

namespace support {

struct Answer {
  bool handled = false;  // false: not a command ("Command … not found")
  bool ok = false;
  std::string json;      // the reply value or the failure value
};

// Runs one command and waits (up to `limit`) for its reply.
Answer invoke(const std::shared_ptr<main::App>& app, const std::string& name, const std::string& args_json,
              std::chrono::milliseconds limit = std::chrono::minutes(5));

// `text` as a JSON string, as a reply or an argument carries it.
std::string json_string(const std::string& text);

// An application with a host that records what the commands ask of the shell.
std::shared_ptr<main::App> test_app(main::Host host = {});

}  // namespace support
