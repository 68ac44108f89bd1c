#include "app/runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace runtime {

namespace {

// How long a thread waits for work before it ends.
constexpr auto kIdleLife = std::chrono::seconds(10);

struct Job {
  uint64_t id = 0;
  std::function<void()> body;
  std::function<void(const Abnormal&)> on_abnormal;
};

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  size_t idle = 0;     // threads waiting for work
  size_t threads = 0;  // threads alive
  std::atomic<uint64_t> next_id{1};
};

// Never destroyed: detached pool threads may still be running bodies while
// the process ends, and must not find the pool gone.
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

void report(const Job& job, const std::string& text) {
  if (!job.on_abnormal) return;
  try {
    job.on_abnormal(Abnormal{job.id, text});
  } catch (...) {
    // Nothing is left to tell.
  }
}

void run(Job& job) {
  try {
    job.body();
  } catch (const std::exception& error) {
    report(job, panicked(job.id, std::string(error.what())));
  } catch (...) {
    report(job, panicked(job.id, std::nullopt));
  }
}

void worker() {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (p.queue.empty()) {
      ++p.idle;
      const bool got = p.wake.wait_for(lock, kIdleLife, [&] { return !p.queue.empty(); });
      --p.idle;
      if (!got) {
        --p.threads;
        return;
      }
    }
    Job job = std::move(p.queue.front());
    p.queue.pop_front();
    lock.unlock();
    run(job);
    job = Job{};  // release what the body captured before waiting again
    lock.lock();
  }
}

}  // namespace

std::string panicked(uint64_t task, const std::optional<std::string>& message) {
  if (!message) return "task " + std::to_string(task) + " panicked";
  return "task " + std::to_string(task) + " panicked with message " + *message;
}

std::string cancelled(uint64_t task) { return "task " + std::to_string(task) + " was cancelled"; }

uint64_t spawn(std::function<void()> body, std::function<void(const Abnormal&)> on_abnormal) {
  Pool& p = pool();
  const uint64_t id = p.next_id.fetch_add(1);
  std::unique_lock lock(p.mutex);
  p.queue.push_back(Job{id, std::move(body), std::move(on_abnormal)});
  if (p.idle >= p.queue.size()) {
    p.wake.notify_one();
    return id;
  }
  try {
    std::thread(worker).detach();
    ++p.threads;
  } catch (const std::system_error&) {
    // No new thread: a busy one takes the task when it is free; with no
    // thread at all the task can never run.
    if (p.threads == 0) {
      Job job = std::move(p.queue.back());
      p.queue.pop_back();
      lock.unlock();
      report(job, cancelled(job.id));
    }
  }
  return id;
}

size_t thread_count() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.threads;
}

}  // namespace runtime
