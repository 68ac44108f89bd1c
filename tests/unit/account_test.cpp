// The account client's foundations: addresses, portal requests, the sign-in
// service client, the error tables, the account file, the state and its view.
#include "app/account.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "tests/support/portal_fake.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_fake.hpp"

namespace {

using account::AcctError;
using account::Json;
using account::PortalError;
using account::PortalOperation;
using account::ServiceError;
using account::ServiceOperation;
using testsupport::PortalFake;
using testsupport::Scripted;
using testsupport::ServiceFake;

// ------------------------------------------------------------ addresses

TEST(AccountUrl, AllowedAddresses) {
  struct Case {
    const char* url;
    bool local_only;
    bool allowed;
  };
  const Case cases[] = {
      {"https://portal.example", true, true},
      {"https://portal.example", false, true},
      {"https://", true, false},
      {"https:///path", true, false},
      {"https://user@host/x", true, false},
      {"https://:443", true, true},
      {"HTTPS://portal.example", false, false},
      {"http://localhost:1/x", true, true},
      {"http://LOCALHOST:1/x", true, true},
      {"http://127.0.0.1:8080", true, true},
      {"http://127.0.0.2", true, false},
      {"http://127.0.0.2", false, true},
      {"http://example.com", true, false},
      {"http://example.com", false, true},
      {"http://[::1]:8080/x", true, true},
      {"http://[::1", true, true},
      {"http://", false, false},
      {"ftp://localhost", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(account::url_allowed(c.url, c.local_only), c.allowed) << c.url;
}

TEST(AccountUrl, HostOfAnAuthority) {
  // The argument starts after the scheme's slashes. Port and path are cut off and the host is
  // lower-cased.
  EXPECT_EQ(account::url_host("Example.COM:80/x"), "example.com");
  // The brackets stay on an IPv6 host, so its own colons aren't mistaken for the start of a port.
  EXPECT_EQ(account::url_host("[::1]:80"), "[::1]");
  // An empty host before a port is an answer of its own, an empty string. An authority with a user
  // part, or none at all, gives nullopt instead, so callers have to tell the two apart.
  EXPECT_EQ(account::url_host(":443"), "");
  EXPECT_EQ(account::url_host("a@b"), std::nullopt);
  EXPECT_EQ(account::url_host("/x"), std::nullopt);
}

TEST(AccountSigninConfig, TrimsAndRefuses) {
  // Outer spaces go, and so do all the slashes at the end. Paths such as "/account/recovery" are
  // appended to the endpoint and bring their own slash.
  auto config = account::make_signin_config("  https://auth.example/v1//  ", " proj ");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->endpoint, "https://auth.example/v1");
  EXPECT_EQ(config->project, "proj");
  EXPECT_FALSE(account::make_signin_config("http://auth.example/v1", "proj"));
  // The project is trimmed before it is checked, so one made of spaces counts as missing.
  EXPECT_FALSE(account::make_signin_config("https://auth.example/v1", "  "));
  EXPECT_FALSE(account::make_signin_config("https://", "proj"));
}

// ------------------------------------------------------------ portal requests

TEST(AccountPortal, AnswersAndErrors) {
  PortalFake portal;
  // One scripted answer and the result expected from it. The fields after ok are compared only
  // when ok is false, so a row that succeeds fills them with placeholders.
  struct Case {
    const char* name;
    Scripted answer;
    bool ok;
    PortalError::Kind kind;
    std::string code, message;
    uint16_t status;
  };
  Scripted html = testsupport::json_answer(500, "<html>down</html>");
  html.content_type = "text/html";
  // Built by hand and not with json_answer, because a 204 has no body.
  Scripted no_content;
  no_content.status = 204;
  const auto api = PortalError::Kind::Api;
  const auto unreachable = PortalError::Kind::Unreachable;
  // A JSON object with an "error" text is the portal speaking, even at status 200. The other
  // failures here, such as an array, HTML or a redirect, count as unreachable. Where "code" is
  // absent or not a string, the message stands in for it: {"error":"Bad","code":7} gives the code
  // "Bad".
  std::vector<Case> cases = {
      {"error at 200", testsupport::json_answer(200, R"({"error":"x"})"), false, api, "x", "x", 200},
      {"code and error at 400", testsupport::json_answer(400, R"({"error":"Bad","code":"bad_request"})"), false, api,
       "bad_request", "Bad", 400},
      {"numeric code", testsupport::json_answer(400, R"({"error":"Bad","code":7})"), false, api, "Bad", "Bad", 400},
      {"html 500", html, false, unreachable, "", "", 0},
      {"204", no_content, false, unreachable, "", "", 0},
      {"array", testsupport::json_answer(200, "[1]"), false, unreachable, "", "", 0},
      {"object without error at 404", testsupport::json_answer(404, R"({"x":1})"), false, unreachable, "", "", 0},
      {"302", PortalFake::redirect(302, portal.url() + "/api/session"), false, unreachable, "", "", 0},
      {"object at 200", testsupport::json_answer(200, R"({"b":1,"a":2})"), true, api, "", "", 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A path of its own for each case keeps one case's scripted answer from being served to
    // another.
    std::string path = "/api/case" + std::to_string(i);
    portal.script("POST", path, cases[i].answer);
    auto got = account::portal_request("POST", portal.url() + path, std::nullopt, std::nullopt);
    ASSERT_EQ(got.ok(), cases[i].ok) << cases[i].name;
    if (got.ok()) {
      // The keys come back as b, a, in the order they were sent and not sorted. The exact JSON
      // strings in these tests depend on that.
      EXPECT_EQ(got.value().dump(), R"({"b":1,"a":2})") << cases[i].name;
      continue;
    }
    EXPECT_EQ(got.error().kind, cases[i].kind) << cases[i].name;
    EXPECT_EQ(got.error().code, cases[i].code) << cases[i].name;
    EXPECT_EQ(got.error().message, cases[i].message) << cases[i].name;
    // An unreachable error has status 0 even when a status did arrive, as with the HTML page at
    // 500.
    EXPECT_EQ(got.error().status, cases[i].status) << cases[i].name;
  }
  // The redirect was not followed: one request per case, nothing more.
  EXPECT_EQ(portal.requests().size(), cases.size());
}

TEST(AccountPortal, RequestShape) {
  PortalFake portal;
  auto post = account::portal_request("POST", portal.url() + "/api/logout", std::string("cred"), std::nullopt);
  ASSERT_TRUE(post.ok());
  // A GET is handed a body on purpose, to show that it is left out. What counts is the recorded
  // request, so the answer isn't checked.
  auto get = account::portal_request("GET", portal.url() + "/api/x", std::string("cred"), Json{{"a", 1}});
  auto seen = portal.requests();
  ASSERT_EQ(seen.size(), 2u);
  // A POST without a body still sends an empty object, so the body agrees with its JSON content
  // type.
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer cred");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  // No body goes out with a GET, so no type is declared for one.
  EXPECT_FALSE(seen[1].has_header("Content-Type"));
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer cred");
}

TEST(AccountPortal, RefusedAddressesSendNothing) {
  auto got = account::portal_request("POST", "http://127.0.0.2:1/api/session", std::nullopt, std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is_unreachable());
}

TEST(AccountPortal, OversizedBodyIsUnreachable) {
  PortalFake portal;
  // The filler alone is 10 MiB, 10,485,760 bytes, and the JSON around it adds 8 more. The text is
  // valid JSON at status 200, so nothing but its size can make the request fail.
  std::string big = R"({"x":")" + std::string(10 * 1024 * 1024, 'a') + R"("})";
  portal.script("POST", "/api/big", testsupport::json_answer(200, big));
  auto got = account::portal_request("POST", portal.url() + "/api/big", std::nullopt, std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is_unreachable());
}

// ------------------------------------------------------------ sign-in service

class AccountService : public ::testing::Test {
 protected:
  ServiceFake service;
  // Declared after service because its initialiser asks the running fake for its endpoint.
  // Swapping the two would read a member that isn't built yet.
  account::SigninConfig config{service.endpoint(), ServiceFake::kProject};
};

TEST_F(AccountService, HeaderOrderOnADeleteWithoutBody) {
  account::delete_current_session(config, account::ServiceSession{"abc", {}});
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].path, "/v1/account/sessions/current");
  EXPECT_EQ(seen[0].body, "");
  // Collects the headers the client sets itself. The HTTP library adds others, such as Host, whose
  // place is not part of the check.
  std::vector<std::string> ours;
  // rfind with position 0 can match only at the start, so this tests for the prefix "X-".
  for (const auto& name : seen[0].header_names())
    if (name.rfind("X-", 0) == 0 || name == "Content-Type" || name == "Cookie") ours.push_back(name);
  // The names are compared as a sequence, so a changed order fails too. Content-Type is sent here
  // although this DELETE has no body.
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Appwrite-Project", "Content-Type", "Cookie", "X-Fallback-Cookies"}));
  EXPECT_EQ(seen[0].header("X-Appwrite-Project"), ServiceFake::kProject);
  EXPECT_EQ(seen[0].header("Cookie"), ServiceFake::cookie_name() + "=abc");
  // The session value travels twice: as an ordinary cookie, and as a JSON object that maps the
  // cookie's name to the same value.
  EXPECT_EQ(seen[0].header("X-Fallback-Cookies"), R"({")" + ServiceFake::cookie_name() + R"(":"abc"})");
}

TEST_F(AccountService, PostWithoutBodySendsAnEmptyObject) {
  auto reply = account::service_call(config, "POST", "/account/recovery", std::nullopt, std::nullopt);
  ASSERT_TRUE(reply.ok());
  // at() throws when no request was recorded, where operator[] would read past the end.
  EXPECT_EQ(service.requests().at(0).body, "{}");
}

TEST_F(AccountService, SessionCookieFromTheAnswer) {
  const std::string name = ServiceFake::cookie_name();
  // The headers of one answer and the session value to be taken from them, with nullopt where none
  // may be accepted.
  struct Case {
    const char* label;
    std::vector<http::Header> headers;
    std::optional<std::string> cookie;
  };
  // The cookie is found by name, and its value runs to the first semicolon with spaces trimmed: "=
  // value-2  ; path=/" gives "value-2". The fallback is read after JSON decoding, where \r\n has
  // become a real line break. The value is later sent back in a request header, where a line break
  // would end the header and a semicolon would begin another cookie, so both kinds are dropped.
  const std::vector<Case> cases = {
      {"second set-cookie", {{"Set-Cookie", "other=1; path=/"}, {"Set-Cookie", name + "=  value-2  ; path=/"}},
       "value-2"},
      {"fallback header", {{"X-Fallback-Cookies", R"({")" + name + R"(":"fb"})"}}, "fb"},
      {"empty set-cookie value", {{"Set-Cookie", name + "=; path=/"}}, std::nullopt},
      {"empty fallback value", {{"X-Fallback-Cookies", R"({")" + name + R"(":""})"}}, std::nullopt},
      {"fallback with CR LF after decoding",
       {{"X-Fallback-Cookies", R"({")" + name + R"(":"x\r\nX-Evil: 1"})"}}, std::nullopt},
      {"fallback with a semicolon", {{"X-Fallback-Cookies", R"({")" + name + R"(":"a;b"})"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    Scripted answer = testsupport::json_answer(201, R"({"$id":"s"})");
    answer.headers = c.headers;
    service.script("POST", "/v1/account/sessions/email", answer);
    auto reply = account::service_call(config, "POST", "/account/sessions/email", std::nullopt, Json::object());
    // A missing cookie doesn't make the call itself fail. Only opening a session insists on one,
    // as the end of this test shows.
    ASSERT_TRUE(reply.ok()) << c.label;
    EXPECT_EQ(reply.value().cookie, c.cookie) << c.label;
  }
  // No cookie: opening a session fails as unreachable.
  Scripted bare = testsupport::json_answer(201, "{}");
  service.script("POST", "/v1/account/sessions/email", bare);
  // The service answered 201, but without a cookie there is no session to work with, so the caller
  // sees the same error as for a service that is down.
  auto session = account::create_email_session(config, "a@b.c", "password");
  ASSERT_FALSE(session.ok());
  EXPECT_TRUE(session.error().is_unreachable());
}

TEST_F(AccountService, ErrorAnswers) {
  // One answer from the service. Where api is false the result has to be unreachable, with empty
  // texts and status 0.
  struct Case {
    const char* label;
    Scripted answer;
    bool api;
    std::string type, message;
    uint16_t status;
  };
  Scripted html = testsupport::json_answer(401, "<html>no</html>");
  html.content_type = "text/html";
  // The status decides first: 503 and 302 are unreachable although their bodies are JSON. A 4xx
  // counts as the service's own answer if its body is JSON, and an array at 400 merely leaves type
  // and message empty. HTML at 401 is not taken as its answer.
  std::vector<Case> cases = {
      {"401 object", ServiceFake::error_answer(401, "user_invalid_credentials", "Invalid credentials"), true,
       "user_invalid_credentials", "Invalid credentials", 401},
      {"401 html", html, false, "", "", 0},
      {"503 json", ServiceFake::error_answer(503, "down", "down"), false, "", "", 0},
      {"302", testsupport::json_answer(302, "{}"), false, "", "", 0},
      {"400 array", testsupport::json_answer(400, "[]"), true, "", "", 400},
  };
  for (const Case& c : cases) {
    service.script("POST", "/v1/account/tokens/email", c.answer);
    auto token = account::create_email_token(config, "a@b.c");
    ASSERT_FALSE(token.ok()) << c.label;
    EXPECT_EQ(!token.error().is_unreachable(), c.api) << c.label;
    EXPECT_EQ(token.error().type, c.type) << c.label;
    EXPECT_EQ(token.error().message, c.message) << c.label;
    EXPECT_EQ(token.error().status, c.status) << c.label;
  }
}

TEST_F(AccountService, JwtFallsBackToTheOldRouteOnce) {
  account::ServiceSession session{"c", {}};
  // A 404 on the first route makes the client try /account/jwt with the same session.
  service.script("POST", "/v1/account/jwts", ServiceFake::error_answer(404, "general_route_not_found", "no"));
  service.script("POST", "/v1/account/jwt", testsupport::json_answer(201, R"({"jwt":"old-route"})"));
  auto jwt = account::create_jwt(config, session);
  ASSERT_TRUE(jwt.ok());
  EXPECT_EQ(jwt.value(), "old-route");

  // When both routes answer 404, the error handed back is the second one. The messages differ so
  // that the test can tell which it got.
  service.script("POST", "/v1/account/jwts", ServiceFake::error_answer(404, "a", "first"));
  service.script("POST", "/v1/account/jwt", ServiceFake::error_answer(404, "b", "second"));
  auto both = account::create_jwt(config, session);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message, "second");

  // An empty token would be of no use to the portal, so a 201 that carries one is treated as no
  // proper answer.
  service.script("POST", "/v1/account/jwts", testsupport::json_answer(201, R"({"jwt":""})"));
  EXPECT_TRUE(account::create_jwt(config, session).error().is_unreachable());
}

TEST_F(AccountService, BodiesInDeclaredOrder) {
  account::ServiceSession session{"c", {}};
  // The new password comes first, both in the call and in the body. Mixing the two up would still
  // compile, since both are strings.
  ASSERT_TRUE(account::update_password(config, session, "new-pass", std::string("old-pass")).ok());
  ASSERT_TRUE(account::update_password(config, session, "new-pass", std::nullopt).ok());
  ASSERT_TRUE(account::create_email_token(config, "a@b.c").ok());
  auto seen = service.requests();
  EXPECT_EQ(seen[0].body, R"({"password":"new-pass","oldPassword":"old-pass"})");
  // Without an old password the key is left out, not sent as null.
  EXPECT_EQ(seen[1].body, R"({"password":"new-pass"})");
  // The text contains a closing bracket followed by a quote, in "unique()", which would end a
  // plain raw string. The extra j in the delimiter prevents that.
  EXPECT_EQ(seen[2].body, R"j({"userId":"unique()","email":"a@b.c"})j");
}

// ------------------------------------------------------------ error tables

ServiceError api(uint16_t status, std::string type = "", std::string message = "") {
  ServiceError e;
  e.kind = ServiceError::Kind::Api;
  e.status = status;
  e.type = std::move(type);
  e.message = std::move(message);
  return e;
}

TEST(AccountErrors, ServiceTable) {
  using Op = ServiceOperation;
  // One service error seen from one operation, with the code, offer and text it has to become. The
  // offer is compared as a list, so its order counts.
  struct Case {
    Op op;
    ServiceError error;
    std::string code;
    std::vector<std::string> offer;
    std::string text;  // checked when not empty
  };
  // The same status means different things to different operations: 401 is wrong_code for Code,
  // wrong_login for PasswordSignin, password_exists for SetPassword and wrong_password for
  // ChangeEmail. A known type can win over the status, so user_blocked gives account_blocked on
  // PasswordSignin, though Code still answers wrong_code. An error without a rule keeps the
  // service's own type and message, and one with no message becomes signin_unreachable.
  const std::vector<Case> cases = {
      {Op::Jwt, ServiceError::unreachable(), "signin_unreachable", {}, account::kSigninUnreachable},
      {Op::Code, api(400), "invalid_email", {}, account::kBadEmail},
      {Op::ChangePassword, api(400, "password_recently_used", ""), "weak_password", {"password"},
       account::kWeakPassword},
      {Op::SetPassword, api(400, "password_personal_data", "Too personal"), "weak_password", {"password"},
       "Too personal"},
      {Op::Recovery, api(400), "reset_unavailable", {}, ""},
      {Op::Jwt, api(400, "some_type", "Some message"), "some_type", {}, "Some message"},
      {Op::Jwt, api(400, "some_type", ""), "signin_unreachable", {}, account::kSigninUnreachable},
      {Op::Code, api(401, "user_blocked"), "wrong_code", {}, account::kWrongCode},
      {Op::PasswordSignin, api(401, "user_blocked"), "account_blocked", {}, "This account has been blocked."},
      {Op::Recheck, api(401, "user_invalid_token"), "wrong_code", {}, ""},
      {Op::PasswordSignin, api(401), "wrong_login", {"code", "forgot"}, "Wrong email or password."},
      {Op::SetPassword, api(401), "password_exists", {"signin", "forgot"}, ""},
      {Op::ChangeEmail, api(401), "wrong_password", {"forgot"}, "Wrong password."},
      {Op::Recovery, api(404), "no_account", {}, ""},
      {Op::ChangeEmail, api(409), "email_taken", {}, ""},
      {Op::Code, api(429), "rate_limited", {}, "Too many tries. Wait a bit."},
      {Op::Code, api(418, "teapot", "I'm a teapot"), "teapot", {}, "I'm a teapot"},
  };
  // The rows have no label, so the index is what names a failing one.
  for (size_t i = 0; i < cases.size(); ++i) {
    AcctError got = account::service_error(cases[i].op, cases[i].error);
    EXPECT_EQ(got.code, cases[i].code) << "case " << i;
    EXPECT_EQ(got.offer, cases[i].offer) << "case " << i;
    if (!cases[i].text.empty()) {
      EXPECT_EQ(got.error, cases[i].text) << "case " << i;
    }
  }
}

// Builds an answer from the portal for the table below. Its status is fixed at 400, so the
// differences between those rows come from the operation, the code, the message and the body.
PortalError portal_api(std::string code, std::string message = "", Json body = Json::object()) {
  PortalError e;
  e.kind = PortalError::Kind::Api;
  e.code = std::move(code);
  e.message = std::move(message);
  e.body = std::move(body);
  e.status = 400;
  return e;
}

TEST(AccountErrors, PortalTable) {
  using Op = PortalOperation;
  // One portal error seen from one operation. Unlike in the service table, the text is compared in
  // each row.
  struct Case {
    Op op;
    PortalError error;
    std::string text;
    std::string code;
    std::vector<std::string> offer;
  };
  // identity_unavailable depends on the operation: a sign-in offers a retry, a deletion says that
  // nothing was deleted and offers none. The text for signed_out follows the "reason" in the body.
  // A code without a rule is kept and shows the portal's message, or the unreachable text if that
  // is empty. Codes are matched by exact case, so "JWT_USED" is treated as unknown.
  const std::vector<Case> cases = {
      {Op::Signin, PortalError::unreachable(), "quillmoor's server is unreachable.", "unreachable", {}},
      {Op::Signin, portal_api("identity_unavailable"),
       "quillmoor's server can't reach the sign-in service right now. Try again in a few minutes.",
       "identity_unavailable", {"retry"}},
      {Op::Delete, portal_api("identity_unavailable"),
       "quillmoor's server can't reach the sign-in service right now. Nothing was deleted. Try again later.",
       "identity_unavailable", {}},
      {Op::Signin, portal_api("signed_out", "x", Json{{"reason", "other_device"}}), "Signed in on another device.",
       "signed_out", {}},
      {Op::Signin, portal_api("signed_out", "x"), "Signed out. Sign in again.", "signed_out", {}},
      {Op::Signin, portal_api("email_not_verified"),
       "Confirm your email first: sign in with the code we email you.", "email_not_verified", {"code"}},
      {Op::Signin, portal_api("password_reset_required"),
       "This email already has a quillmoor password. Set a new one with the link we email you, then sign in.",
       "password_reset_required", {"forgot"}},
      {Op::Signin, portal_api("jwt_used"), "Sign in again.", "jwt_used", {}},
      {Op::Signin, portal_api("mystery", "The portal says no"), "The portal says no", "mystery", {}},
      {Op::Signin, portal_api("mystery", ""), "quillmoor's server is unreachable.", "mystery", {}},
      {Op::Signin, portal_api("JWT_USED", "Upper"), "Upper", "JWT_USED", {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    AcctError got = account::portal_error(cases[i].op, cases[i].error);
    EXPECT_EQ(got.error, cases[i].text) << "case " << i;
    EXPECT_EQ(got.code, cases[i].code) << "case " << i;
    EXPECT_EQ(got.offer, cases[i].offer) << "case " << i;
  }
}

TEST(AccountErrors, SignedOutTexts) {
  EXPECT_EQ(account::signed_out_text("admin"), "You were signed out by quillmoor support. Sign in again.");
  EXPECT_EQ(account::signed_out_text("replaced"), "You signed in again. This sign-in has ended.");
  EXPECT_EQ(account::signed_out_text("signed_out"), "Signed out.");
  EXPECT_EQ(account::signed_out_text("deleted"), "This account was deleted.");
  // An empty reason gets the general text, and so does one that isn't known.
  EXPECT_EQ(account::signed_out_text(""), "Signed out. Sign in again.");
  // Reasons are matched by exact case: "deleted" has a text of its own, "Deleted" falls back to
  // the general one.
  EXPECT_EQ(account::signed_out_text("Deleted"), "Signed out. Sign in again.");
}

TEST(AccountErrors, JsonFormWritesOffersOnlyWhenThere) {
  // Without offers the key is missing altogether, not written as an empty list.
  EXPECT_EQ(AcctError::make("a", "b").to_json().dump(), R"({"error":"a","code":"b"})");
  EXPECT_EQ(AcctError::make("a", "b").with_offer({"code", "forgot"}).to_json().dump(),
            R"({"error":"a","code":"b","offer":["code","forgot"]})");
}

// ------------------------------------------------------------ account file

TEST(AccountFile, ReadingRules) {
  support::Scratch dir;
  // A file's text and what reading it must give. nullopt means the whole file is refused, not just
  // the bad field.
  struct Case {
    const char* text;
    std::optional<account::AccountFile> expected;
  };
  // The values are given in field order: email, legacy, moving, reason, checked time. The matching
  // JSON has its keys shuffled and two unknown ones added, and neither may matter.
  account::AccountFile full{"a@b.c", true, account::Moving{"a@b.c", "d@e.f"}, "deleted", 17};
  account::AccountFile moving_empty;
  // An empty "moving" object counts as a move with empty addresses, while null or a missing key
  // means there is no move.
  moving_empty.moving = account::Moving{};
  // Missing keys take their defaults. A wrong type, a repeated key, text after the object or a
  // number that doesn't fit refuses the file. 9223372036854775808 is one more than a signed 64-bit
  // integer can hold, and 1.5 is refused, not rounded.
  const std::vector<Case> cases = {
      {"{}", account::AccountFile{}},
      {R"({"checked_at":17,"signed_out_reason":"deleted","moving":{"to":"d@e.f","from":"a@b.c","x":1},"legacy":true,"email":"a@b.c","extra":[1]})",
       full},
      {R"({"moving":null})", account::AccountFile{}},
      {R"({"moving":{}})", moving_empty},
      {R"({"checked_at":1.5})", std::nullopt},
      {R"({"signed_out_reason":null})", std::nullopt},
      {R"({"email":"a","email":"b"})", std::nullopt},
      {R"({"checked_at":"5"})", std::nullopt},
      {R"({"checked_at":9223372036854775808})", std::nullopt},
      {R"({} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto path = dir.write("account.json", c.text);
    EXPECT_EQ(account::read_account_file(path), c.expected) << c.text;
  }
  // A missing file gives the same answer as an unreadable one, so this function alone can't tell a
  // first start from a damaged file.
  EXPECT_EQ(account::read_account_file(dir / "missing.json"), std::nullopt);
}

TEST(AccountFile, WrittenFormAndKeyOrder) {
  support::Scratch dir;
  // The config directory hasn't been made at this point, so the write has to create it.
  auto path = dir / "config" / "account.json";
  // The function returns an error text, so an empty string means success.
  EXPECT_EQ(account::write_account_file(path, account::AccountFile{"a@b.c", false, std::nullopt, "", 0}), "");
  // The form on disk is indented by two spaces with no newline at the end, and "moving" is left
  // out when there is no move.
  EXPECT_EQ(support::read_file(path),
            "{\n  \"email\": \"a@b.c\",\n  \"legacy\": false,\n  \"signed_out_reason\": \"\",\n  \"checked_at\": 0\n}");
  EXPECT_EQ(account::write_account_file(path, account::AccountFile{"a@b.c", false, account::Moving{"a", "b"}, "x", 3}), "");
  // Read back after the second write, so this also shows that the earlier content was replaced as
  // a whole.
  EXPECT_EQ(account::account_file_json(*account::read_account_file(path)).dump(),
            R"({"email":"a@b.c","legacy":false,"moving":{"from":"a","to":"b"},"signed_out_reason":"x","checked_at":3})");
  // No temporary file may be left beside the account file once a write has finished.
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / "account.json.tmp"));
}

// ------------------------------------------------------------ state and view

struct FakeClock {
  account::Instant base = std::chrono::steady_clock::now();
  int64_t seconds = 0;
  // The returned function points back to this object, so changes to seconds show at once. The
  // FakeClock has to outlive whatever uses the function.
  account::Clock clock() {
    return [this] { return base + std::chrono::seconds(seconds); };
  }
};

TEST(AccountState, FirstStartView) {
  support::Scratch dir;
  auto accounts = account::load_accounts(std::nullopt, dir.path(), "0.2.0");
  // The view of an account with no file and no credential. The revision starts at 1, not 0, and
  // sign_in_ready is false because no sign-in settings were given.
  EXPECT_EQ(account::view_json(account::view(*accounts)).dump(),
            R"({"rev":1,"signed_in":false,"sign_in_ready":false,"email":"","legacy":false,"signed_out_reason":"",)"
            R"("signed_out_text":"","offline":false,"checked_at":0,"pending":"","pending_email":""})");
  // Loading and viewing write nothing, so no file appears until something is changed.
  EXPECT_FALSE(std::filesystem::exists(dir / "account.json"));
}

TEST(AccountState, ACredentialSurvivesAReloadInItsOwnPrivateFile) {
  support::Scratch dir;
  // An unusual text, so finding it in another file can't be a chance match.
  const std::string secret = "portal-credential-XYZ-123";
  {
    // Lives in a block of its own so that this handle is gone before the reload, which then has to
    // get its state from disk.
    auto accounts = account::load_accounts(std::nullopt, dir.path(), "0.2.0");
    ASSERT_TRUE(accounts->store_credential(secret));
    accounts->update_file([](account::AccountFile& f) {
      f.email = "a@b.c";
      f.checked_at = 5;
    });
  }
  auto reloaded = account::load_accounts(std::nullopt, dir.path(), "0.2.0");
  EXPECT_TRUE(reloaded->signed_in());
  EXPECT_EQ(reloaded->credential(), secret);
  auto v = account::view(*reloaded);
  EXPECT_TRUE(v.signed_in);
  EXPECT_EQ(v.checked_at, 5);
  // The view is the form meant to be shown, so the credential must not appear anywhere in its
  // JSON.
  EXPECT_EQ(account::view_json(v).dump().find(secret), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat((dir / account::kCredentialFile).c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds. What is left, 0600, lets the owner
  // read and write and nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    // Skips the one file that is meant to hold the credential, and the directories, which have no
    // text to search.
    if (entry.path().filename() == account::kCredentialFile || !entry.is_regular_file()) continue;
    EXPECT_EQ(support::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
  }

  // Signing out forgets it on disk too.
  account::sign_out_local(*reloaded, "signed_out");
  // Checked through a fresh load, because the object in memory could look signed out while the
  // credential was still on disk.
  EXPECT_FALSE(account::load_accounts(std::nullopt, dir.path(), "0.2.0")->signed_in());
}

TEST(AccountState, AFlowIsPendingUnder900Seconds) {
  support::Scratch dir;
  FakeClock time;
  auto accounts = account::load_accounts(std::nullopt, dir.path(), "0.2.0");
  // Set before the flow takes its start time, so that the start and the later checks come from the
  // same clock.
  accounts->clock = time.clock();
  account::Flow flow;
  flow.email = "a@b.c";
  flow.step = "code";
  flow.started = accounts->clock();
  account::put_flow(*accounts, flow);
  // The last second at which the flow still counts: 899 is pending, 900 is not.
  time.seconds = 899;
  EXPECT_EQ(account::view(*accounts).pending, "code");
  EXPECT_EQ(account::view(*accounts).pending_email, "a@b.c");
  time.seconds = 900;
  EXPECT_EQ(account::view(*accounts).pending, "");
  EXPECT_EQ(account::view(*accounts).pending_email, "");
  // Still held until taken, and taking it then answers the expiry.
  auto taken = account::take_flow(*accounts);
  // Taking removes the flow even when it has expired, so the expiry is told once and the next call
  // answers no_flow.
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().code, "flow_expired");
  EXPECT_EQ(account::take_flow(*accounts).error().code, "no_flow");
}

TEST(AccountState, ListenerHearsTheSignOutThenTheChange) {
  support::Scratch dir;
  auto accounts = account::load_accounts(std::nullopt, dir.path(), "0.2.0");
  ASSERT_TRUE(accounts->store_credential("cred"));
  std::vector<account::AccountEvent> heard;
  accounts->set_listener([&](const account::AccountEvent& e) { heard.push_back(e); });
  // Read before the sign-out, so the check below can measure the step without relying on a fixed
  // number.
  const uint64_t before = account::view(*accounts).rev;
  // The returned text belongs to the reason. It is handed on to the announcement, so the listener
  // gets the wording that the view also shows.
  std::string text = account::sign_out_local(*accounts, "signed_out");
  accounts->announce_signed_out("signed_out", text);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].kind, account::AccountEvent::Kind::SignedOut);
  EXPECT_EQ(heard[0].reason, "signed_out");
  EXPECT_EQ(heard[0].text, "Signed out.");
  EXPECT_EQ(heard[1].kind, account::AccountEvent::Kind::Changed);
  EXPECT_FALSE(heard[1].view.signed_in);
  EXPECT_EQ(heard[1].view.signed_out_reason, "signed_out");
  EXPECT_EQ(heard[1].view.signed_out_text, "Signed out.");
  // The whole sign-out raises the revision by one, although the listener hears two events.
  EXPECT_EQ(heard[1].view.rev, before + 1);

  // A second listener replaces the first.
  int second = 0;
  accounts->set_listener([&](const account::AccountEvent&) { ++second; });
  accounts->announce_change();
  // The first list stays at two, so the change above went to the new listener alone.
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(second, 1);
}

TEST(AccountState, SignedInViewHidesTheFilesReason) {
  support::Scratch dir;
  support::Scratch unused;
  // Gives the file a reason that has no text of its own, and sets legacy and checked_at, so that
  // each can be seen to appear or vanish with the sign-in state.
  dir.write("account.json", R"({"email":"a@b.c","legacy":true,"signed_out_reason":"weird","checked_at":9})");
  auto accounts = account::load_accounts(std::nullopt, dir.path(), "0.2.0");
  auto out = account::view(*accounts);
  EXPECT_TRUE(out.legacy);
  EXPECT_EQ(out.signed_out_text, "Signed out. Sign in again.");
  // The file says 9, but the view shows 0 while nobody is signed in.
  EXPECT_EQ(out.checked_at, 0);
  // The credential alone turns the view round: the file's legacy mark and reason are hidden and
  // its checked_at is shown. The file was not edited in between.
  ASSERT_TRUE(accounts->store_credential("cred"));
  auto in = account::view(*accounts);
  EXPECT_FALSE(in.legacy);
  EXPECT_EQ(in.signed_out_reason, "");
  EXPECT_EQ(in.checked_at, 9);
}

TEST(AccountState, MovingTargetComparesAsciiCaseOnly) {
  support::Scratch dir;
  auto accounts = account::load_accounts(std::nullopt, dir.path(), "0.2.0");
  // Stores the move as old address, then new. The checks below ask about the old one.
  account::save_account(*accounts, account::Moving{"Old@Example.com", "new@example.com"});
  EXPECT_TRUE(account::moving_target(*accounts, "old@EXAMPLE.com"));
  // One character shorter than the stored address, so matching its beginning isn't enough. The
  // next line has the right length but another last letter.
  EXPECT_FALSE(account::moving_target(*accounts, "old@example.co"));
  EXPECT_FALSE(account::moving_target(*accounts, "old@example.con"));
  // Saving without a move takes the key out of the file and doesn't leave an empty one, which
  // would read back as a move with empty addresses.
  account::save_account(*accounts, std::nullopt);
  EXPECT_EQ(support::read_file(dir / "account.json").find("moving"), std::string::npos);
}

}  // namespace
