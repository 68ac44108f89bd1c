/*
 * Turns a command's callback-style reply into a plain return value: the dispatcher's callback
 * parks the reply in a shared slot, and the calling thread waits on that slot with a time limit.
 * It also builds the application that tests pass in.
 */
#include "tests/support/invoke.hpp"

#include <condition_variable>
#include <mutex>

namespace support {

std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

Answer invoke(const std::shared_ptr<main::App>& app, const std::string& name, const std::string& args_json,
              std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<shell::Reply> reply;
  };
  // Owned jointly with the callback, so a reply that arrives after the wait has given up still
  // finds a live mutex and slot.
  auto slot = std::make_shared<Slot>();
  const bool handled = main::invoke_handler(app, name, args_json, [slot](shell::Reply reply) {
    std::lock_guard lock(slot->mutex);
    // The first reply wins; a later one is dropped.
    if (!slot->reply) slot->reply = std::move(reply);
    slot->done.notify_all();
  });
  Answer answer;
  answer.handled = handled;
  if (!handled) return answer;
  std::unique_lock lock(slot->mutex);
  if (!slot->done.wait_for(lock, limit, [&] { return slot->reply.has_value(); })) {
    answer.json = "\"no reply within the limit\"";
    return answer;
  }
  answer.ok = slot->reply->ok;
  answer.json = slot->reply->json;
  return answer;
}

std::shared_ptr<main::App> test_app(main::Host host) {
  return std::make_shared<main::App>(std::move(host), "0.2.0", "com.quillmoor.app");
}

}  // namespace support
