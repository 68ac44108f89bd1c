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
#pragma once

#include <atomic>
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

 protected:
  void serve_default(const httplib::Request& request, httplib::Response& response) override;

 private:
  std::atomic<int> jwt_count_{0};
};

}  // namespace testsupport
