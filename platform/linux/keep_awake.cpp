#include "platform/keep_awake.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/process.hpp"

namespace keep_awake {

namespace {

struct Held {
  std::mutex lock;
  std::function<void(bool)> observer;
  std::shared_ptr<process::Child> inhibitor;
};

// Never destroyed: a job thread may still release while the process exits,
// after static destructors have begun.
Held& held() {
  static Held* const record = new Held;
  return *record;
}

constexpr const char* INHIBIT = "/usr/bin/systemd-inhibit";

}  // namespace

void hold() {
  auto& [lock, observer, inhibitor] = held();
  std::lock_guard guard(lock);
  if (observer) {
    observer(true);
    return;
  }
  if (inhibitor || ::access(INHIBIT, X_OK) != 0) return;
  process::Options options;
  options.program = INHIBIT;
  options.args = {"--what=sleep", "--who=quillmoor", "--why=Clips are being made", "--mode=block",
                  "/bin/sleep", "infinity"};
  options.drain_bound = std::chrono::milliseconds(500);
  auto started = process::start(options, {}, {});
  // Without a session bus the inhibitor ends at once: nothing to hold then.
  if (started) inhibitor = std::move(started).value();
}

void release() {
  auto& [lock, observer, inhibitor] = held();
  std::shared_ptr<process::Child> child;
  {
    std::lock_guard guard(lock);
    if (observer) {
      observer(false);
      return;
    }
    child = std::move(inhibitor);
  }
  if (child) {
    child->kill_tree();
    child->wait();
  }
}

void set_observer(std::function<void(bool held)> callback) {
  std::lock_guard guard(held().lock);
  held().observer = std::move(callback);
}

}  // namespace keep_awake
