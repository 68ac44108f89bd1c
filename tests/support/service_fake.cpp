#include "tests/support/service_fake.hpp"

#include <nlohmann/json.hpp>

namespace testsupport {

Scripted ServiceFake::session_answer(const std::string& cookie) const {
  Scripted answer = json_answer(201, nlohmann::json{{"$id", "session-1"}, {"userId", user_id}}.dump());
  answer.headers.push_back({"Set-Cookie", cookie_name() + "=" + cookie + "; path=/; secure; httponly"});
  return answer;
}

Scripted ServiceFake::error_answer(int status, const std::string& type, const std::string& message) {
  return json_answer(status, nlohmann::json{{"message", message}, {"code", status}, {"type", type}}.dump());
}

void ServiceFake::serve_default(const httplib::Request& request, httplib::Response& response) {
  const std::string& m = request.method;
  const std::string& p = request.path;
  if (m == "POST" && p == "/v1/account/tokens/email") {
    send(json_answer(201, nlohmann::json{{"$id", "token-1"}, {"userId", user_id}, {"secret", ""}}.dump()), response);
  } else if (m == "POST" && (p == "/v1/account/sessions/email" || p == "/v1/account/sessions/token")) {
    send(session_answer(session_cookie), response);
  } else if (m == "PATCH" && p == "/v1/account/email") {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string email = body.is_object() && body.contains("email") && body["email"].is_string() ? body["email"].get<std::string>() : "";
    send(json_answer(200, nlohmann::json{{"$id", user_id}, {"email", email}}.dump()), response);
  } else if (m == "PATCH" && p == "/v1/account/password") {
    send(json_answer(200, R"({"$id":")" + user_id + R"("})"), response);
  } else if (m == "DELETE" && p == "/v1/account/sessions/current") {
    Scripted none;
    none.status = 204;
    send(none, response);
  } else if (m == "POST" && p == "/v1/account/jwts") {
    send(json_answer(201, nlohmann::json{{"jwt", "jwt-" + std::to_string(++jwt_count_)}}.dump()), response);
  } else if (m == "POST" && p == "/v1/account/recovery") {
    send(json_answer(201, R"({"$id":"recovery-1"})"), response);
  } else {
    send(error_answer(404, "general_route_not_found", "Route not found"), response);
  }
}

}  // namespace testsupport
