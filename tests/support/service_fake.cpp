/*
 * Imitates an account service in two modes, chosen by `keep_users`. The simple mode accepts each
 * sign-in and answers from preset values. The other mode keeps users, codes, passwords, sessions
 * and JWTs: an emailed code or a password opens a session, its cookie identifies the user in later
 * requests, and a JWT made from it leads back to the user's address. One mutex guards this state,
 * held by the request handler and by the lookups that tests call.
 */
#include "tests/support/service_fake.hpp"

#include <cstdint>
#include <random>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

// A missing field and one that is not a string both read as empty text, so the callers need no
// type checks of their own.
std::string body_text(const nlohmann::json& body, const char* key) {
  auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Scripted unauthorized(const std::string& type, const std::string& message) {
  return ServiceFake::error_answer(401, type, message);
}

std::mt19937_64& randomness() {
  static std::mt19937_64 random{std::random_device{}()};
  return random;
}

// A value nobody can guess or find by accident in a file: prefix and 16 hex digits.
std::string fresh_secret(const std::string& prefix) {
  static const char* digits = "0123456789abcdef";
  std::string text = prefix;
  // Each hex digit uses four of the 64 random bits, lowest first: bits ending in 0x2f give "f2" as
  // the first two digits.
  uint64_t bits = randomness()();
  for (int i = 0; i < 16; ++i, bits >>= 4) text += digits[bits & 15];
  return text;
}

}  // namespace

// Serves the simple mode: the cookie is whatever the caller passes, and nothing is recorded about
// the session.
Scripted ServiceFake::session_answer(const std::string& cookie) const {
  Scripted answer = json_answer(201, nlohmann::json{{"$id", "session-1"}, {"userId", user_id}}.dump());
  answer.headers.push_back({"Set-Cookie", cookie_name() + "=" + cookie + "; path=/; secure; httponly"});
  return answer;
}

Scripted ServiceFake::error_answer(int status, const std::string& type, const std::string& message) {
  return json_answer(status, nlohmann::json{{"message", message}, {"code", status}, {"type", type}}.dump());
}

// Users without a pending code are passed over. Signing in with a code clears it, so afterwards
// this answers none until another is requested.
std::optional<std::string> ServiceFake::last_code(const std::string& email) const {
  std::lock_guard lock(users_mutex_);
  for (const auto& [id, user] : users_)
    if (user.email == email && !user.code.empty()) return user.code;
  return std::nullopt;
}

// Goes from the JWT to the user id and from there to the user, so a JWT issued before a change of
// address answers the new address.
std::optional<std::string> ServiceFake::email_of_jwt(const std::string& jwt) const {
  std::lock_guard lock(users_mutex_);
  auto found = jwts_.find(jwt);
  if (found == jwts_.end()) return std::nullopt;
  auto user = users_.find(found->second);
  if (user == users_.end()) return std::nullopt;
  return user->second.email;
}

// Walks the header piece by piece: "a=1; " followed by the wanted cookie first yields "a=1", then
// the wanted piece once its leading space is gone. Without a match the result is empty, which no
// kept session has as its key.
std::string ServiceFake::request_cookie(const httplib::Request& request) {
  const std::string prefix = cookie_name() + "=";
  const std::string header = request.get_header_value("Cookie");
  std::string_view cookies = header;
  while (!cookies.empty()) {
    size_t end = cookies.find(';');
    std::string_view one = cookies.substr(0, end);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    if (one.starts_with(prefix)) return std::string(one.substr(prefix.size()));
    if (end == std::string_view::npos) break;
    cookies.remove_prefix(end + 1);
  }
  return "";
}

// Takes no lock itself, since serve_users already holds `users_mutex_`. The pointer leads into
// `users_`, so it may be used only while that lock is held.
ServiceFake::User* ServiceFake::session_user(const httplib::Request& request) {
  auto session = sessions_.find(request_cookie(request));
  if (session == sessions_.end()) return nullptr;
  auto user = users_.find(session->second);
  return user == users_.end() ? nullptr : &user->second;
}

// Adds a session without ending earlier ones, so one user can be signed in several times. The
// caller must hold `users_mutex_`.
Scripted ServiceFake::open_session(const User& user) {
  std::string cookie = fresh_secret("session-");
  sessions_[cookie] = user.id;
  Scripted answer = json_answer(201, nlohmann::json{{"$id", "session-" + std::to_string(++made_)}, {"userId", user.id}}.dump());
  answer.headers.push_back({"Set-Cookie", cookie_name() + "=" + cookie + "; path=/; secure; httponly"});
  return answer;
}

void ServiceFake::serve_users(const httplib::Request& request, httplib::Response& response) {
  const std::string& m = request.method;
  const std::string& p = request.path;
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  // Malformed JSON and bodies that are not objects become an empty object, so the branches below
  // see missing fields.
  if (!body.is_object()) body = nlohmann::json::object();
  std::unique_lock lock(users_mutex_);
  // Stands as the answer when none of the branches below matches.
  Scripted answer = error_answer(404, "general_route_not_found", "Route not found");
  if (m == "POST" && p == "/v1/account/tokens/email") {
    const std::string email = body_text(body, "email");
    User* user = nullptr;
    for (auto& [id, one] : users_)
      if (one.email == email) user = &one;
    if (email.empty()) {
      answer = error_answer(400, "general_argument_invalid", "Invalid `email` param: Value must be a valid email address");
    } else {
      if (!user) {
        // Users, tokens and sessions draw on one counter, so numbers are unique but not
        // consecutive per kind: a first sign-in by code makes "user-1", "token-2" and "session-3".
        std::string id = "user-" + std::to_string(++made_);
        user = &users_[id];
        user->id = id;
        user->email = email;
      }
      // The range gives six digits without a leading zero. A new request replaces the earlier
      // code, which then stops working.
      user->code = std::to_string(std::uniform_int_distribution<int>(100000, 999999)(randomness()));
      answer = json_answer(201, nlohmann::json{{"$id", "token-" + std::to_string(++made_)}, {"userId", user->id},
                                               {"secret", ""}}.dump());
    }
  } else if (m == "POST" && p == "/v1/account/sessions/token") {
    auto user = users_.find(body_text(body, "userId"));
    const std::string secret = body_text(body, "secret");
    // The check for an empty code matters: without it, a request lacking "secret" would match a
    // user who has no code pending.
    if (user == users_.end() || user->second.code.empty() || user->second.code != secret) {
      answer = unauthorized("user_invalid_token", "Invalid token passed in the request.");
    } else {
      // Cleared before the session opens, so each code works once.
      user->second.code.clear();
      answer = open_session(user->second);
    }
  } else if (m == "POST" && p == "/v1/account/sessions/email") {
    const std::string email = body_text(body, "email");
    const std::string password = body_text(body, "password");
    const User* found = nullptr;
    // Accounts made through an emailed code have no password at first. Skipping empty ones keeps a
    // request without a password from matching them.
    for (const auto& [id, one] : users_)
      if (one.email == email && !one.password.empty() && one.password == password) found = &one;
    answer = found ? open_session(*found)
                   : unauthorized("user_invalid_credentials", "Invalid credentials. Please check the email and password.");
  } else if (m == "POST" && p == "/v1/account/recovery") {
    answer = json_answer(201, R"({"$id":"recovery-1"})");
  } else if (User* user = session_user(request); !user && p.starts_with("/v1/account")) {
    // The order of branches matters. The sign-in and recovery paths above work without a session;
    // other account paths stop here when there is none. The branches below can therefore use
    // `user` without a null check, and an unknown account path gets 404 only with a valid session.
    answer = unauthorized("user_unauthorized", "The current user is not authorized to perform the requested action.");
  } else if (m == "PATCH" && p == "/v1/account/password") {
    // The old password is asked for only when one is set, so a user who signed in by code can
    // choose a first password.
    if (!user->password.empty() && body_text(body, "oldPassword") != user->password) {
      answer = unauthorized("user_invalid_credentials", "Invalid credentials. Please check the email and password.");
    } else {
      user->password = body_text(body, "password");
      answer = json_answer(200, nlohmann::json{{"$id", user->id}, {"email", user->email}}.dump());
    }
  } else if (m == "PATCH" && p == "/v1/account/email") {
    if (!user->password.empty() && body_text(body, "password") != user->password) {
      answer = unauthorized("user_invalid_credentials", "Invalid credentials. Please check the email and password.");
    } else {
      // Sessions and JWTs refer to the user id, so they stay valid under the new address.
      user->email = body_text(body, "email");
      answer = json_answer(200, nlohmann::json{{"$id", user->id}, {"email", user->email}}.dump());
    }
  } else if (m == "DELETE" && p == "/v1/account/sessions/current") {
    // Ends this one session; other sessions of the user and JWTs already issued remain.
    sessions_.erase(request_cookie(request));
    // Replaces the prepared 404 answer entirely, so that its body does not go out with the 204.
    answer = Scripted{};
    answer.status = 204;
  } else if (m == "POST" && p == "/v1/account/jwts") {
    std::string jwt = fresh_secret("jwt-");
    // Remembered by user id for email_of_jwt to look up.
    jwts_[jwt] = user->id;
    answer = json_answer(201, nlohmann::json{{"jwt", jwt}}.dump());
  }
  // Released before sending, so other requests and the tests' lookups need not wait for the answer
  // to go out.
  lock.unlock();
  send(answer, response);
}

void ServiceFake::serve_default(const httplib::Request& request, httplib::Response& response) {
  // Without kept users, the code below checks neither codes, passwords nor cookies.
  if (keep_users) return serve_users(request, response);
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
    // Numbered so that a renewed JWT differs from the one before. These are not recorded, so
    // email_of_jwt does not know them.
    send(json_answer(201, nlohmann::json{{"jwt", "jwt-" + std::to_string(++jwt_count_)}}.dump()), response);
  } else if (m == "POST" && p == "/v1/account/recovery") {
    send(json_answer(201, R"({"$id":"recovery-1"})"), response);
  } else {
    send(error_answer(404, "general_route_not_found", "Route not found"), response);
  }
}

}  // namespace testsupport
