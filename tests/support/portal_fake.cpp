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

Scripted PortalFake::redirect(int status, const std::string& location) {
  Scripted answer = json_answer(status, "{}");
  answer.headers.push_back({"Location", location});
  return answer;
}

void PortalFake::serve_default(const httplib::Request& request, httplib::Response& response) {
  const std::string& p = request.path;
  if (request.method != "POST") {
    send(error_answer(405, "method not allowed", "bad_request"), response);
  } else if (p == "/api/session") {
    send(json_answer(200, nlohmann::ordered_json{{"token", portal_token}, {"account", {{"email", account_email}}}}.dump()),
         response);
  } else if (p == "/api/account/delete" || p == "/api/logout") {
    send(json_answer(200, R"({"ok":true})"), response);
  } else if (p == "/api/inbox") {
    nlohmann::ordered_json body{{"announcements", nlohmann::json::array()}, {"now", unix_now()},
                                {"messages", nlohmann::json::array()}, {"reset", false}, {"last_id", 0},
                                {"blocked", false}, {"paused", false}};
    send(json_answer(200, body.dump()), response);
  } else if (p == "/api/messages") {
    auto in = nlohmann::json::parse(request.body, nullptr, false);
    std::string text = in.is_object() && in.contains("body") && in["body"].is_string() ? in["body"].get<std::string>() : "";
    nlohmann::ordered_json message{{"id", ++message_id_}, {"from_dev", false}, {"body", text}, {"created_at", unix_now()}};
    send(json_answer(200, nlohmann::ordered_json{{"message", message}}.dump()), response);
  } else {
    send(error_answer(404, "not found", "not_found"), response);
  }
}

}  // namespace testsupport
