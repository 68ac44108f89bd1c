// Loopback fake of the maker's portal. Every endpoint the program calls
// answers like a working portal by default; tests queue error objects at any
// status, redirects or hangs with `script`.
//
// Defaults:
//   POST /api/session          200 {"token": portal_token, "account": {"email": account_email}}
//   POST /api/account/delete   200 {"ok": true}
//   POST /api/logout           200 {"ok": true}
//   POST /api/inbox            200 {"announcements": [], "now": <unix s>, "messages": [],
//                                   "reset": false, "last_id": 0, "blocked": false, "paused": false}
//   POST /api/messages         200 {"message": {"id": <n>, "from_dev": false, "body": <body>, "created_at": <unix s>}}
//   anything else              404 {"error": "not found", "code": "not_found"}
#pragma once

#include <atomic>
#include <string>

#include "tests/support/fake_server.hpp"

namespace testsupport {

class PortalFake : public FakeServer {
 public:
  explicit PortalFake(const Pki& pki = test_pki()) : FakeServer(pki) { begin(); }
  ~PortalFake() override { stop(); }

  // What the defaults answer; set before requests are made.
  std::string portal_token = "portal-credential-1";
  std::string account_email = "user@example.com";

  // {"error": error, "code": code} (without "code" when it is empty) at a status.
  static Scripted error_answer(int status, const std::string& error, const std::string& code = "");
  // A hang of `ms` before an empty 200 object.
  static Scripted hang(int ms);
  // A redirect to `location`.
  static Scripted redirect(int status, const std::string& location);

 protected:
  void serve_default(const httplib::Request& request, httplib::Response& response) override;

 private:
  std::atomic<long long> message_id_{0};
};

}  // namespace testsupport
