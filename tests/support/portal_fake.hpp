// Loopback fake of the maker's portal. Every endpoint the program calls
// answers like a working portal by default; tests queue error objects at any
// status, redirects or hangs with `script`.
//
// Defaults:
//   POST /api/session          200 {"token": portal_token, "account": {"email": account_email}}
//   POST /api/account/delete   200 {"ok": true}
//   POST /api/logout           200 {"ok": true}
//   POST /api/inbox            200 {"announcements": <announcements>, "now": <unix s>, "messages": [the
//                                   kept messages with ids above "after"], "reset": false, "last_id": <largest
//                                   kept id, 0 when none>, "blocked": false, "paused": false}
//   POST /api/messages         200 {"message": {"id": <n>, "from_dev": false, "body": <body>, "created_at": <unix s>}}
//                              (the message is kept)
//   GET  /api/update/…         204, or 200 {"version": <offered>, "url", "signature"} while an update is
//                              offered (`offer_update`); the file itself is not served
//   anything else              404 {"error": "not found", "code": "not_found"}
//
// With `identify` set, "/api/session" answers the account whose address it
// gives for the JWT, and refuses a JWT it does not know with 401
// "identity_unavailable".
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_server.hpp"

namespace testsupport {

class PortalFake : public FakeServer {
 public:
  explicit PortalFake(const Pki& pki = test_pki()) : FakeServer(pki) { begin(); }
  ~PortalFake() override { stop(); }

  // What the defaults answer; set before requests are made.
  std::string portal_token = "portal-credential-1";
  std::string account_email = "user@example.com";
  // The "announcements" array of /api/inbox.
  nlohmann::ordered_json announcements = nlohmann::ordered_json::array();

  // The account address of a JWT, or none for a JWT nobody issued. Set
  // before requests are made; unset, every JWT is `account_email`'s.
  std::function<std::optional<std::string>(const std::string& jwt)> identify;

  // Adds a message of the maker to the kept thread; answers its id.
  long long add_reply(const std::string& body);

  // The version the update address offers from now on; none withdraws it.
  void offer_update(std::optional<std::string> version);

  // {"error": error, "code": code} (without "code" when it is empty) at a status.
  static Scripted error_answer(int status, const std::string& error, const std::string& code = "");
  // A hang of `ms` before an empty 200 object.
  static Scripted hang(int ms);
  // A portal address where nothing listens: the port of a fake already gone.
  static std::string dead_address();
  // A redirect to `location`.
  static Scripted redirect(int status, const std::string& location);

 protected:
  void serve_default(const httplib::Request& request, httplib::Response& response) override;

 private:
  nlohmann::ordered_json keep(bool from_dev, const std::string& body);

  std::mutex thread_mutex_;
  long long last_id_ = 0;
  std::optional<std::string> update_;
  std::vector<nlohmann::ordered_json> thread_;
};

}  // namespace testsupport
