/*
 * Answers the portal's endpoints with fixed or remembered content. Messages from both sides go
 * through one helper into a single thread with rising ids, and the inbox endpoint reads that
 * thread back. The thread, its last id and the offered update share one mutex, because tests
 * change them while requests are being served. The public settings are read without that lock.
 */
#include "tests/support/portal_fake.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {
long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

Scripted PortalFake::error_answer(int status, const std::string& error, const std::string& code) {
  nlohmann::ordered_json body{{"error", error}};
  if (!code.empty()) body["code"] = code;
  return json_answer(status, body.dump());
}

Scripted PortalFake::hang(int ms) {
  Scripted answer = json_answer(200, "{}");
  answer.hang_ms = ms;
  return answer;
}

std::string PortalFake::dead_address() {
  // The inner scope destroys the fake before the address is returned, which frees the port;
  // outside it the server would still be listening.
  int port;
  {
    PortalFake gone;
    port = gone.port();
  }
  return "https://127.0.0.1:" + std::to_string(port);
}

Scripted PortalFake::redirect(int status, const std::string& location) {
  Scripted answer = json_answer(status, "{}");
  answer.headers.push_back({"Location", location});
  return answer;
}

// Taking the id and appending happen under one lock, so the thread stays sorted by id. The result
// is a copy, which callers can use after the lock is gone.
nlohmann::ordered_json PortalFake::keep(bool from_dev, const std::string& body) {
  std::lock_guard lock(thread_mutex_);
  ++last_id_;
  thread_.push_back(
      nlohmann::ordered_json{{"id", last_id_}, {"from_dev", from_dev}, {"body", body}, {"created_at", unix_now()}});
  return thread_.back();
}

long long PortalFake::add_reply(const std::string& body) { return keep(true, body)["id"].get<long long>(); }

void PortalFake::offer_update(std::optional<std::string> version) {
  std::lock_guard lock(thread_mutex_);
  update_ = std::move(version);
}

void PortalFake::serve_default(const httplib::Request& request, httplib::Response& response) {
  const std::string& p = request.path;
  // This test comes before the general refusal of methods other than POST. A GET for another path
  // therefore gets 405, even where a POST would get 404.
  if (request.method == "GET" && p.starts_with("/api/update/")) {
    std::optional<std::string> offered;
    {
      std::lock_guard lock(thread_mutex_);
      // Copied out so that the lock is not held while the answer is built and sent.
      offered = update_;
    }
    if (!offered) {
      response.status = 204;
      return;
    }
    nlohmann::ordered_json body{{"version", *offered}, {"url", url() + "/update.bin"}, {"signature", "unsigned"}};
    send(json_answer(200, body.dump()), response);
  } else if (request.method != "POST") {
    send(error_answer(405, "method not allowed", "bad_request"), response);
  } else if (p == "/api/session") {
    std::string email = account_email;
    if (identify) {
      // With exceptions turned off, malformed JSON yields a value that is not an object. It then
      // counts as an empty JWT, and `identify` decides about it.
      auto in = nlohmann::json::parse(request.body, nullptr, false);
      auto jwt = in.is_object() && in.contains("jwt") && in["jwt"].is_string() ? in["jwt"].get<std::string>() : "";
      auto known = identify(jwt);
      if (!known) return send(error_answer(401, "identity unavailable", "identity_unavailable"), response);
      email = *known;
    }
    send(json_answer(200, nlohmann::ordered_json{{"token", portal_token}, {"account", {{"email", email}}}}.dump()),
         response);
  } else if (p == "/api/account/delete" || p == "/api/logout") {
    send(json_answer(200, R"({"ok":true})"), response);
  } else if (p == "/api/inbox") {
    auto in = nlohmann::json::parse(request.body, nullptr, false);
    // A missing or non-integer "after" counts as 0. Ids start at 1, so that returns the whole
    // thread; with ids 1 to 3, an "after" of 2 returns message 3 alone.
    long long after = in.is_object() && in.contains("after") && in["after"].is_number_integer()
                          ? in["after"].get<long long>()
                          : 0;
    auto messages = nlohmann::ordered_json::array();
    long long last_id = 0;
    {
      std::lock_guard lock(thread_mutex_);
      for (const auto& m : thread_) {
        if (m["id"].get<long long>() > after) messages.push_back(m);
      }
      // Read under the same lock as the messages, so a message added meanwhile cannot raise
      // "last_id" without being in the list.
      last_id = last_id_;
    }
    nlohmann::ordered_json body{{"announcements", announcements}, {"now", unix_now()},
                                {"messages", messages}, {"reset", false}, {"last_id", last_id},
                                {"blocked", false}, {"paused", false}};
    send(json_answer(200, body.dump()), response);
  } else if (p == "/api/messages") {
    auto in = nlohmann::json::parse(request.body, nullptr, false);
    std::string text = in.is_object() && in.contains("body") && in["body"].is_string() ? in["body"].get<std::string>() : "";
    // The program's own message joins the same thread, so later inbox requests return it too, with
    // "from_dev" false.
    const nlohmann::ordered_json message = keep(false, text);
    send(json_answer(200, nlohmann::ordered_json{{"message", message}}.dump()), response);
  } else {
    send(error_answer(404, "not found", "not_found"), response);
  }
}

}  // namespace testsupport
