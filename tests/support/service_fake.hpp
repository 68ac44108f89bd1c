// Loopback fake of the sign-in service (the Appwrite REST routes the account
// client uses), under "/v1". Default answers behave like a working service;
// tests queue other answers with `script` (paths include "/v1").
//
// Defaults:
//   POST   /v1/account/tokens/email       201 {"userId": user_id, ...}
//   POST   /v1/account/sessions/email     201, session cookie in "Set-Cookie"
//   POST   /v1/account/sessions/token     201, session cookie in "Set-Cookie"
//   PATCH  /v1/account/email              200 {"email": ...}
//   PATCH  /v1/account/password           200 {}
//   DELETE /v1/account/sessions/current   204
//   POST   /v1/account/jwts               201 {"jwt": "jwt-<n>"}, n counting from 1
//   POST   /v1/account/jwt                404 (a service that has only "jwts")
//   POST   /v1/account/recovery           201 {}
//   anything else                         404 {"message","code","type"}
//
// With `keep_users` set (before any request) the fake keeps accounts the way
// the real service does, for runs of the whole program:
//   tokens/email      makes the user of a new address and "e-mails" a fresh
//                     six-digit code (read back with `last_code`)
//   sessions/token    opens a session only with the user's latest code, once
//   sessions/email    opens a session only with the address's password
//   PATCH password    sets the session user's password ("oldPassword" must
//                     match once it has one)
//   PATCH email       moves the session user to the new address (password
//                     must match)
//   jwts              a JWT of the session's user (`email_of_jwt`)
//   DELETE sessions/current ends the session
// Refusals are the service's 401 error objects.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/fake_server.hpp"

namespace testsupport {

class ServiceFake : public FakeServer {
 public:
  static constexpr const char* kProject = "quillmoor-test";

  explicit ServiceFake(const Pki& pki = test_pki()) : FakeServer(pki) { begin(); }
  ~ServiceFake() override { stop(); }

  // The REST endpoint as a SigninConfig holds it.
  std::string endpoint() const { return url() + "/v1"; }
  // "a_session_" + project.
  static std::string cookie_name() { return std::string("a_session_") + kProject; }

  // What the defaults answer; set before requests are made.
  std::string user_id = "user-1";
  std::string session_cookie = "session-secret-1";

  // A scripted answer that opens a session: 201 with the cookie in
  // "Set-Cookie".
  Scripted session_answer(const std::string& cookie) const;
  // A service error object {"message","code","type"} at a status.
  static Scripted error_answer(int status, const std::string& type, const std::string& message);

  // Accounts kept as described above; set before requests are made.
  bool keep_users = false;
  // With `keep_users`: the last code sent to this address, if one is waiting.
  std::optional<std::string> last_code(const std::string& email) const;
  // With `keep_users`: the address of the user a JWT of this fake belongs to.
  std::optional<std::string> email_of_jwt(const std::string& jwt) const;

 protected:
  void serve_default(const httplib::Request& request, httplib::Response& response) override;

 private:
  struct User {
    std::string id;
    std::string email;
    std::string password;  // empty: none set yet
    std::string code;      // the waiting e-mailed code, empty when none
  };
  void serve_users(const httplib::Request& request, httplib::Response& response);
  // The value of the session cookie the request carries, or "".
  static std::string request_cookie(const httplib::Request& request);
  // The user of the request's session cookie, or null. Caller holds users_mutex_.
  User* session_user(const httplib::Request& request);
  Scripted open_session(const User& user);

  std::atomic<int> jwt_count_{0};
  mutable std::mutex users_mutex_;
  std::map<std::string, User> users_;               // by user id
  std::map<std::string, std::string> sessions_;     // cookie value -> user id
  std::map<std::string, std::string> jwts_;         // jwt -> user id
  int made_ = 0;                                    // ids made so far
};

}  // namespace testsupport
