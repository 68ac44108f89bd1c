// The asynchronous runtime of the command dispatcher: a pool of threads that
// grows on demand, because command bodies block for seconds to minutes
// (probes, renders, portal requests, dialogs). A task never waits for a free
// thread: when every thread is busy a new one is started. Threads that stay
// idle for a while end again.
//
// Tasks are numbered; a task whose body throws is reported by its number, so
// the command can answer the task-failure text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace runtime {

// How a task ended when it gave no result.
struct Abnormal {
  uint64_t task = 0;
  std::string text;  // "task 7 panicked", "task 7 panicked with message …", "task 7 was cancelled"
};

// Runs `body` on a pool thread. When `body` throws, `on_abnormal` runs on
// the same thread with the task-failure text. Answers the task's number.
uint64_t spawn(std::function<void()> body, std::function<void(const Abnormal&)> on_abnormal);

// Threads now in the pool (busy or idle), for tests and diagnostics.
size_t thread_count();

// The task-failure texts.
std::string panicked(uint64_t task, const std::optional<std::string>& message);
std::string cancelled(uint64_t task);

}  // namespace runtime
