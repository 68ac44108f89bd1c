// The common part of the loopback HTTPS fakes: a TLS front on 127.0.0.1 with
// a certificate from the test CA, which records every request exactly as it
// came over the wire (method, target, headers in their order, body) and hands
// it to a cpp-httplib server behind it. Answers come from a script queue per
// method and path first, then from the fake's own defaults.
//
// A fake is ready when constructed and stops when destroyed; requests may come
// from any thread. Fakes built on this class call `begin()` at the end of
// their constructor and `stop()` first in their destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "platform/http.hpp"
#include "tests/support/test_pki.hpp"

namespace testsupport {

// The name under which a request's "Range" header reaches `serve_default`.
inline constexpr const char* kClientRange = "X-Client-Range";

struct Recorded {
  std::string method;
  std::string target;  // path with its query, as sent
  std::string path;    // without the query
  std::vector<http::Header> headers;
  std::string body;

  // The first value of a header (any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The header names in the order they were sent.
  std::vector<std::string> header_names() const;
};

struct Scripted {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Extra answer headers, sent in this order after the content type.
  std::vector<http::Header> headers;
  // Waits this long before answering (cut short when the fake stops).
  int hang_ms = 0;
};

// One ordering of the requests of several fakes: each fake that shares the
// journal adds "METHOD /path" as its requests arrive.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A JSON answer with a status.
Scripted json_answer(int status, const std::string& json_text);

class FakeServer {
 public:
  explicit FakeServer(const Pki& pki = test_pki());
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "https://127.0.0.1:<port>", no trailing "/".
  std::string url() const;
  int port() const { return port_; }

  // Queues an answer for the next request with this method and path; queued
  // answers are used once each, in order, before the fake's defaults.
  void script(const std::string& method, const std::string& path, Scripted answer);

  // Every request so far, in arrival order.
  std::vector<Recorded> requests() const;
  // "METHOD /path" of every request so far, in order.
  std::vector<std::string> request_lines() const;
  void clear_requests();
  // Every later request is also added to `journal`.
  void share_journal(std::shared_ptr<Journal> journal);

  void stop();

 protected:
  // The fake's own answer to a request without a scripted one.
  virtual void serve_default(const httplib::Request& request, httplib::Response& response);
  void send(const Scripted& answer, httplib::Response& response);
  void begin();
  // Waits up to `ms` or until the fake stops.
  void pause_ms(int ms);

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void accept_loop();
  void relay(int client_fd);
  void record(Recorded request);

  const Pki& pki_;
  httplib::Server backend_;
  std::thread backend_thread_;
  int backend_port_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ssl_ctx_ = nullptr;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::vector<Recorded> requests_;
  std::shared_ptr<Journal> journal_;
  std::map<std::pair<std::string, std::string>, std::deque<Scripted>> scripts_;
  std::vector<int> connection_fds_;
  std::vector<std::thread> connection_threads_;
};

}  // namespace testsupport
