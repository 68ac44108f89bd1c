/*
 * Implements the account client's transport, error texts and saved state. Requests go through
 * portal_request or service_call, which check the address, send JSON and reduce whatever comes
 * back to either a value or a typed error. service_error and portal_error then turn those errors
 * into the text, code and offers a user sees. An Accounts object holds the account record, the
 * waiting flow and the portal credential, each behind its own mutex, and load_accounts fills it
 * from disk before anyone shares it. Changes go to memory and disk first; a separate announce call
 * then raises `rev` and hands listeners a fresh view.
 */
#include "app/account.hpp"

#include <cstdio>

#include <algorithm>
#include <array>

#include "app/state.hpp"
#include "engine/strict_json.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"

#ifndef QUILLMOOR_SIGNIN_ENDPOINT
#define QUILLMOOR_SIGNIN_ENDPOINT ""
#endif
#ifndef QUILLMOOR_SIGNIN_PROJECT
#define QUILLMOOR_SIGNIN_PROJECT ""
#endif

namespace account {
namespace {

// Works on ASCII only and ignores the locale, so bytes of multi-byte UTF-8 characters pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string compact(const Json& value) { return strict_json::write_compact(value); }

}  // namespace

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  // Equal sizes are what keep b[i] in bounds in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// A missing key, a value of another type and a real empty text all come back as "", so callers
// that need the field must treat "" as a failure, as create_email_token and create_jwt do.
std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

Instant steady_now() { return std::chrono::steady_clock::now(); }

int64_t unix_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count, which is clamped to 0.
  return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

// ============================================================== addresses

std::optional<std::string> url_host(std::string_view after_scheme) {
  // The authority ends at the first "/", "?" or "#"; without one, the whole text is taken.
  // "Example.com:8443/a?b" gives "Example.com:8443", and the steps below reduce that to
  // "example.com".
  std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string host;
  if (authority.front() == '[') {
    // An IPv6 literal contains colons itself, so it is cut at "]" instead and the bracket is put
    // back: "[::1]:8080" gives "[::1]".
    host = std::string(authority.substr(0, authority.find(']'))) + "]";
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  for (char& c : host) c = ascii_lower(c);
  return host;
}

bool url_allowed(std::string_view url, bool local_http_only) {
  constexpr std::string_view https = "https://";
  constexpr std::string_view http_scheme = "http://";
  if (url.starts_with(https) && url.size() > https.size()) return url_host(url.substr(https.size())).has_value();
  if (url.starts_with(http_scheme)) {
    auto host = url_host(url.substr(http_scheme.size()));
    if (!host) return false;
    if (!local_http_only) return true;
    return *host == "localhost" || *host == "127.0.0.1" || *host == "[::1]";
  }
  return false;
}

// ============================================================== portal

Outcome<Json, PortalError> portal_request(const std::string& method, const std::string& url,
                                          const std::optional<std::string>& bearer, const std::optional<Json>& body) {
  // Checked before the request is built, so a bearer token never goes over plain http to a host
  // other than this machine.
  if (!url_allowed(url, true)) return PortalError::unreachable();
  http::Request request;
  request.method = method;
  request.url = url;
  if (method != "GET") request.headers.push_back({"Content-Type", "application/json"});
  if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer});
  // A call other than GET always declares a JSON body, so "{}" stands in when the caller gives
  // none.
  if (method != "GET") request.body = body ? compact(*body) : std::string("{}");

  auto outcome = http::exchange(request);
  if (!outcome.answer) return PortalError::unreachable();
  const http::Answer& answer = *outcome.answer;
  // From here on, an answer that can't be used (bad UTF-8, no JSON, a redirect, not an object) is
  // reported the same way as no answer at all, so callers have one "unreachable" case to handle.
  if (!files::is_utf8(answer.body)) return PortalError::unreachable();
  auto parsed = strict_json::parse_answer(answer.body, kAnswerLimits);
  if (!parsed) return PortalError::unreachable();
  Json value = std::move(*parsed);
  if (answer.status >= 300 && answer.status <= 399) return PortalError::unreachable();
  if (!value.is_object()) return PortalError::unreachable();
  auto error = value.find("error");
  if (error != value.end() && error->is_string()) {
    PortalError api;
    api.kind = PortalError::Kind::Api;
    api.message = error->get<std::string>();
    auto code = value.find("code");
    // An answer without a separate code uses its error text as the code: {"error":"bad_request"}
    // gives code "bad_request", which portal_error_text then finds in its table.
    api.code = (code != value.end() && code->is_string()) ? code->get<std::string>() : api.message;
    api.status = static_cast<uint16_t>(answer.status);
    // Must stay the last use of `value`: `error` and `code` are iterators into it, and moving it
    // earlier would leave them pointing into a moved-from object.
    api.body = std::move(value);
    return api;
  }
  // Only an object without a text "error" gets here. Below 400 it is the result; a 502 with
  // {"detail":"x"}, for example, counts as unreachable.
  if (answer.status < 400) return value;
  return PortalError::unreachable();
}

// ============================================================== sign-in service

std::optional<SigninConfig> make_signin_config(std::string_view endpoint, std::string_view project) {
  std::string_view e = util::trim(endpoint);
  while (e.ends_with('/')) e.remove_suffix(1);
  std::string_view p = util::trim(project);
  // The endpoint must be https even for this machine, so the `false` passed to url_allowed loosens
  // nothing; that call is here to require a host.
  if (e.size() <= 7 || !e.starts_with("https://") || p.empty() || !url_allowed(e, false)) return std::nullopt;
  // `e` and `p` are only views of the arguments, so the configuration takes its own copies.
  return SigninConfig{std::string(e), std::string(p)};
}

namespace {
// Guards test_signin, which signin_config may read on one thread while use_test_signin replaces it
// on another.
std::mutex test_signin_mutex;
std::optional<std::pair<std::string, std::string>> test_signin;
}  // namespace

void use_test_signin(std::string endpoint, std::string project) {
  std::lock_guard lock(test_signin_mutex);
  test_signin.emplace(std::move(endpoint), std::move(project));
}

std::optional<SigninConfig> signin_config() {
  {
    // Held while make_signin_config reads views into the stored pair; the result owns its texts,
    // so it can outlive the lock.
    std::lock_guard lock(test_signin_mutex);
    if (test_signin) return make_signin_config(test_signin->first, test_signin->second);
  }
  return make_signin_config(QUILLMOOR_SIGNIN_ENDPOINT, QUILLMOOR_SIGNIN_PROJECT);
}

// service_call uses this one name both to send the cookie and to find it in the answer, so the two
// can't drift apart.
std::string cookie_name(const SigninConfig& config) { return "a_session_" + config.project; }

// An empty value passes, since all_of is true for an empty range. Callers that need a value test
// for empty separately.
bool cookie_value_safe(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 32 && b <= 126 && c != ';';
  });
}

namespace {

// Applied to a whole header, so one control or non-ASCII byte anywhere, even in an attribute after
// the ";", rules that header out.
bool tabs_and_printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return c == '\t' || (b >= 32 && b <= 126);
  });
}

// The session cookie of an answer: "set-cookie" headers first, then the
// first "x-fallback-cookies" header.
std::optional<std::string> answer_cookie(const http::Answer& answer, const std::string& name) {
  // The first header with the right name and a usable value wins. Others are skipped rather than
  // ending the search, so an empty cookie of the same name doesn't hide a good one after it.
  for (const std::string& header : http::header_values(answer.headers, "set-cookie")) {
    if (!tabs_and_printable(header)) continue;
    std::string_view pair = std::string_view(header).substr(0, header.find(';'));
    // Splits at the first "=" only, so a value may contain more of them: "a_session_p1=abc=;
    // Path=/" gives the name "a_session_p1" and the value "abc=".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::trim_ascii(pair.substr(0, eq)) != name) continue;
    std::string_view value = util::trim_ascii(pair.substr(eq + 1));
    if (value.empty() || !cookie_value_safe(value)) continue;
    return std::string(value);
  }
  auto fallback = http::header_values(answer.headers, "x-fallback-cookies");
  if (fallback.empty() || !tabs_and_printable(fallback.front())) return std::nullopt;
  // If the header doesn't parse, the object is null, text_at answers "" and the test below reports
  // no cookie.
  Json object = strict_json::parse_answer(fallback.front(), kAnswerLimits).value_or(Json());
  std::string value = text_at(object, name.c_str());
  // After JSON decoding the text may hold anything ("\r\n" included).
  if (value.empty() || !cookie_value_safe(value)) return std::nullopt;
  return value;
}

}  // namespace

Outcome<ServiceReply, ServiceError> service_call(const SigninConfig& config, const std::string& method,
                                                 const std::string& path, const std::optional<std::string>& cookie,
                                                 const std::optional<Json>& body) {
  std::string url = config.endpoint + path;
  // Tested on the joined address and before any header is added, so the session cookie is not put
  // into a request that may not be sent.
  if (!url_allowed(url, true)) return ServiceError::unreachable();
  const std::string name = cookie_name(config);
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers.push_back({"X-Appwrite-Project", config.project});
  request.headers.push_back({"Content-Type", "application/json"});
  if (cookie) {
    request.headers.push_back({"Cookie", name + "=" + *cookie});
    // The same cookie goes out a second time as a JSON object from name to value, the shape
    // answer_cookie reads from the answer's "x-fallback-cookies".
    request.headers.push_back({"X-Fallback-Cookies", compact(Json{{name, *cookie}})});
  }
  // Other methods, such as the DELETE of delete_current_session, send no body, even if the caller
  // passes one.
  if (method == "POST" || method == "PATCH") request.body = body ? compact(*body) : std::string("{}");

  auto outcome = http::exchange(request);
  if (!outcome.answer) return ServiceError::unreachable();
  const http::Answer& answer = *outcome.answer;
  std::optional<std::string> found = answer_cookie(answer, name);
  if (!files::is_utf8(answer.body)) return ServiceError::unreachable();
  if (answer.status == 204) return ServiceReply{Json(nullptr), found};
  // A body that doesn't parse becomes null. For a 2xx status that is still a success, so callers
  // that need a field must check for it themselves.
  Json value = strict_json::parse_answer(answer.body, kAnswerLimits).value_or(Json());
  if (answer.status >= 200 && answer.status <= 299) return ServiceReply{std::move(value), found};
  // Only a 4xx with a readable body counts as the service's own verdict. A 404 with an HTML page,
  // or any 5xx, ends up as unreachable.
  if (answer.status >= 400 && answer.status <= 499 && !value.is_null()) {
    ServiceError api;
    api.kind = ServiceError::Kind::Api;
    api.type = text_at(value, "type");
    api.message = text_at(value, "message");
    api.status = static_cast<uint16_t>(answer.status);
    return api;
  }
  return ServiceError::unreachable();
}

Outcome<std::string, ServiceError> create_email_token(const SigninConfig& config, const std::string& email) {
  // "unique()" asks Appwrite to choose the id itself, so the id to work with is the one in the
  // answer; an answer without it is useless and is treated as a failure.
  auto reply = service_call(config, "POST", "/account/tokens/email", std::nullopt,
                            Json{{"userId", "unique()"}, {"email", email}});
  if (!reply.ok()) return reply.error();
  std::string user_id = text_at(reply.value().value, "userId");
  if (user_id.empty()) return ServiceError::unreachable();
  return user_id;
}

Outcome<ServiceSession, ServiceError> create_session(const SigninConfig& config, const std::string& path,
                                                     const Json& body, const Clock& clock) {
  auto reply = service_call(config, "POST", path, std::nullopt, body);
  if (!reply.ok()) return reply.error();
  // The session exists for us only as its cookie, so a success without one is a failure.
  // answer_cookie never yields an empty value, which keeps ServiceSession::cookie non-empty.
  if (!reply.value().cookie) return ServiceError::unreachable();
  // The clock is read after the answer has arrived, so `opened` doesn't include the time the
  // request took.
  return ServiceSession{*reply.value().cookie, clock()};
}

Outcome<ServiceSession, ServiceError> create_email_session(const SigninConfig& config, const std::string& email,
                                                           const std::string& password, const Clock& clock) {
  return create_session(config, "/account/sessions/email", Json{{"email", email}, {"password", password}}, clock);
}

Outcome<Nothing, ServiceError> update_email(const SigninConfig& config, const ServiceSession& session,
                                            const std::string& email, const std::string& password) {
  auto reply = service_call(config, "PATCH", "/account/email", session.cookie,
                            Json{{"email", email}, {"password", password}});
  if (!reply.ok()) return reply.error();
  return Nothing{};
}

Outcome<Nothing, ServiceError> update_password(const SigninConfig& config, const ServiceSession& session,
                                               const std::string& password,
                                               const std::optional<std::string>& old_password) {
  Json body{{"password", password}};
  // The key is left out entirely, not sent empty, when the caller has no old password.
  if (old_password) body["oldPassword"] = *old_password;
  auto reply = service_call(config, "PATCH", "/account/password", session.cookie, body);
  if (!reply.ok()) return reply.error();
  return Nothing{};
}

// The outcome is dropped on purpose: callers get no sign of a failure, and nothing here tries
// again.
void delete_current_session(const SigninConfig& config, ServiceSession session) {
  (void)service_call(config, "DELETE", "/account/sessions/current", session.cookie, std::nullopt);
}

Outcome<std::string, ServiceError> create_jwt(const SigninConfig& config, const ServiceSession& session) {
  auto reply = service_call(config, "POST", "/account/jwts", session.cookie, Json::object());
  // The second path is tried only when the service itself answers 404 to the first. is_status is
  // false for an unreachable service, so a dead connection isn't tried twice.
  if (!reply.ok() && reply.error().is_status(404))
    reply = service_call(config, "POST", "/account/jwt", session.cookie, Json::object());
  if (!reply.ok()) return reply.error();
  std::string jwt = text_at(reply.value().value, "jwt");
  if (jwt.empty()) return ServiceError::unreachable();
  return jwt;
}

// ============================================================== errors and texts

Json AcctError::to_json() const {
  Json out{{"error", error}, {"code", code}};
  if (!offer.empty()) out["offer"] = offer;
  return out;
}

// Picks the text from the operation as well as the status, since one status means different
// things: 401 is a wrong code for Code but a wrong password for ChangeEmail. A branch that finds
// no match does not return, and control drops to the end, where the service's own message is used.
AcctError service_error(ServiceOperation op, ServiceError error) {
  using Op = ServiceOperation;
  auto is = [&](std::initializer_list<Op> ops) { return std::find(ops.begin(), ops.end(), op) != ops.end(); };
  // Must come first: an unreachable error has status 0 and empty texts, so nothing below could
  // describe it.
  if (error.is_unreachable()) return AcctError::make(kSigninUnreachable, "signin_unreachable");
  const uint16_t status = error.status;
  bool fallback = false;
  if (status == 400) {
    if (is({Op::Code, Op::PasswordSignin, Op::ChangeEmail})) return AcctError::make(kBadEmail, "invalid_email");
    if (is({Op::SetPassword, Op::ChangePassword})) {
      // For these two types the service's message says what is wrong with the password, so it is
      // shown in place of the general length hint.
      if ((error.type == "password_recently_used" || error.type == "password_personal_data") && !error.message.empty())
        return AcctError::from_service(std::move(error.message), "weak_password").with_offer({"password"});
      return AcctError::make(kWeakPassword, "weak_password").with_offer({"password"});
    }
    if (op == Op::Recovery) return AcctError::make("Password reset isn't set up yet. Contact support.", "reset_unavailable");
    fallback = true;
  } else if (status == 401) {
    // Tested before the types below, so for Code every 401 reads as a wrong code, whatever type
    // the service gives.
    if (op == Op::Code) return AcctError::make(kWrongCode, "wrong_code");
    if (error.type == "user_blocked") return AcctError::make("This account has been blocked.", "account_blocked");
    if (error.type == "user_invalid_token") return AcctError::make(kWrongCode, "wrong_code");
    if (op == Op::PasswordSignin)
      return AcctError::make("Wrong email or password.", "wrong_login").with_offer({"code", "forgot"});
    // update_password without an old password is refused with 401 when the account already has
    // one, hence the offer to sign in with it.
    if (op == Op::SetPassword)
      return AcctError::make(
                 "This email already has a quillmoor password. Sign in with it, or use Forgot password to set a new "
                 "one.",
                 "password_exists")
          .with_offer({"signin", "forgot"});
    if (is({Op::Recheck, Op::ChangePassword, Op::ChangeEmail}))
      return AcctError::make("Wrong password.", "wrong_password").with_offer({"forgot"});
    // Reached by Recovery and Jwt, which have no 401 text of their own.
    fallback = true;
  } else if (status == 404 && op == Op::Recovery) {
    return AcctError::make("No quillmoor account uses that email.", "no_account");
  } else if (status == 409 && op == Op::ChangeEmail) {
    return AcctError::make("That email is already used by another account.", "email_taken");
  } else if (status == 429) {
    return AcctError::make("Too many tries. Wait a bit.", "rate_limited");
  }
  (void)fallback;
  // The service's type becomes the code here, so this path can hand out codes that appear nowhere
  // in this function.
  if (!error.message.empty()) return AcctError::from_service(std::move(error.message), std::move(error.type));
  return AcctError::make(kSigninUnreachable, "signin_unreachable");
}

std::string signed_out_text(std::string_view reason) {
  // The keys are the reasons stored in AccountFile::signed_out_reason or sent by the portal. A
  // reason not listed gets the general text at the end, so the answer is never empty.
  static const std::array<std::pair<std::string_view, const char*>, 7> table{{
      {"admin", "You were signed out by quillmoor support. Sign in again."},
      {"blocked", "This account has been blocked."},
      {"deleted", "This account was deleted."},
      {"expired", "You were signed out. Sign in again."},
      {"replaced", "You signed in again. This sign-in has ended."},
      {"signed_out", "Signed out."},
      {"other_device", "Signed in on another device."},
  }};
  for (const auto& [key, text] : table)
    if (key == reason) return text;
  return "Signed out. Sign in again.";
}

std::string portal_error_text(PortalOperation op, const std::string& code, const std::string& message,
                              const Json& body) {
  static const std::array<std::pair<std::string_view, const char*>, 14> table{{
      {"rate_limited", "Too many tries. Wait a few minutes and try again."},
      {"server_error", "quillmoor's server had a problem. Try again."},
      {"bad_request", "Update quillmoor."},
      {"jwt_used", "Sign in again."},
      {"jwt_invalid", "Your sign-in expired. Sign in again."},
      {"invalid_email", "This email address can't be used with quillmoor. Contact support."},
      {"account_blocked", "This account has been blocked."},
      {"reauth_required", "Confirm your password again to delete the account."},
      {"reauth_mismatch", "That's a different account. Confirm the password of the account you are deleting."},
      {"account_conflict", "This email belongs to a different quillmoor sign-in. Contact support."},
      {"password_required", "Choose a password to finish setting up your account."},
      {"email_not_verified", "Confirm your email first: sign in with the code we email you."},
      {"signin_code_required",
       "To finish setting up your account, confirm your email with the code we email you."},
      {"password_reset_required",
       "This email already has a quillmoor password. Set a new one with the link we email you, then sign in."},
  }};
  // This code and the next are handled before the table because their text also depends on the
  // answer's "reason" or on the operation.
  if (code == "signed_out") return signed_out_text(text_at(body, "reason"));
  if (code == "identity_unavailable") {
    return op == PortalOperation::Delete
               ? "quillmoor's server can't reach the sign-in service right now. Nothing was deleted. Try again later."
               : "quillmoor's server can't reach the sign-in service right now. Try again in a few minutes.";
  }
  for (const auto& [key, text] : table)
    if (key == code) return text;
  // A code not in the table shows the portal's own message, so the portal can add errors without a
  // change here.
  return message.empty() ? kUnreachable : message;
}

AcctError portal_error(PortalOperation op, PortalError error) {
  if (error.is_unreachable()) return AcctError::make(kUnreachable, "unreachable");
  // The text is translated but the code is passed on unchanged, so callers can still tell the
  // cases apart.
  AcctError out = AcctError::make(portal_error_text(op, error.code, error.message, error.body), error.code);
  if (error.code == "email_not_verified" || error.code == "signin_code_required") out.offer = {"code"};
  else if (error.code == "identity_unavailable" && op == PortalOperation::Signin) out.offer = {"retry"};
  else if (error.code == "password_reset_required") out.offer = {"forgot"};
  return out;
}

// ============================================================== account file

Json account_file_json(const AccountFile& file) {
  Json out{{"email", file.email}, {"legacy", file.legacy}};
  // "moving" is written only while an e-mail change is recorded; the other keys are always
  // present.
  if (file.moving) out["moving"] = Json{{"from", file.moving->from}, {"to", file.moving->to}};
  out["signed_out_reason"] = file.signed_out_reason;
  out["checked_at"] = file.checked_at;
  return out;
}

namespace {

strict_json::Decoded decode_moving(const strict_json::Value& v, Moving& out) {
  static const std::array<strict_json::Field<Moving>, 2> fields{{
      {"from", [](const strict_json::Value& x, Moving& m) { return strict_json::read_string(x, m.from); }},
      {"to", [](const strict_json::Value& x, Moving& m) { return strict_json::read_string(x, m.to); }},
  }};
  // The kind is tested first so that a value that isn't an object gives a type error instead of
  // reaching the field reader.
  if (v.kind != strict_json::Kind::Object) return strict_json::invalid_type(v, "struct Moving");
  return strict_json::read_record<Moving>(v, "struct Moving", fields, out);
}

strict_json::Decoded decode_account_file(const strict_json::Value& v, AccountFile& out) {
  using strict_json::Value;
  // Has to match account_file_json key for key. A new member of AccountFile needs an entry in
  // both, and a larger array size here, or it won't survive a restart.
  static const std::array<strict_json::Field<AccountFile>, 5> fields{{
      {"email", [](const Value& x, AccountFile& f) { return strict_json::read_string(x, f.email); }},
      {"legacy", [](const Value& x, AccountFile& f) { return strict_json::read_bool(x, f.legacy); }},
      {"moving",
       [](const Value& x, AccountFile& f) { return strict_json::read_optional<Moving>(x, f.moving, decode_moving); }},
      {"signed_out_reason",
       [](const Value& x, AccountFile& f) { return strict_json::read_string(x, f.signed_out_reason); }},
      {"checked_at", [](const Value& x, AccountFile& f) { return strict_json::read_i64(x, f.checked_at); }},
  }};
  if (v.kind != strict_json::Kind::Object) return strict_json::invalid_type(v, "struct AccountFile");
  return strict_json::read_record<AccountFile>(v, "struct AccountFile", fields, out);
}

}  // namespace

std::optional<AccountFile> read_account_file(const std::filesystem::path& path) {
  return state::read_json<AccountFile>(path, decode_account_file);
}

std::string write_account_file(const std::filesystem::path& path, const AccountFile& file) {
  return state::write_json(path, account_file_json(file));
}

// ============================================================== state, view, events

Accounts::Accounts(std::optional<SigninConfig> signin_, std::filesystem::path config_dir_, std::string app_version_)
    : signin(std::move(signin_)), config_dir(std::move(config_dir_)), app_version(std::move(app_version_)) {}

std::shared_ptr<Accounts> load_accounts(std::optional<SigninConfig> signin, std::filesystem::path config_dir,
                                        std::string app_version) {
  auto accounts = std::make_shared<Accounts>(std::move(signin), std::move(config_dir), std::move(app_version));
  // No locks are taken in this function because no other thread can have the object yet. Without a
  // readable file the record keeps its defaults.
  if (auto file = read_account_file(accounts->account_path())) accounts->file = std::move(*file);
  // An empty file counts as signed out, which is what makes the overwrite in forget_credential
  // work when the file can't be removed.
  if (auto bytes = files::read_all(accounts->credential_path())) {
    // Only a credential that can travel in a header counts.
    if (!bytes->empty() && cookie_value_safe(*bytes)) accounts->credential_ = std::move(*bytes);
  }
  return accounts;
}

void Accounts::set_listener(Listener listener) {
  // Kept behind a shared pointer so that notify can hold on to the listener it is calling while
  // another one is installed.
  auto shared = std::make_shared<const Listener>(std::move(listener));
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(shared);
}

void Accounts::notify(const AccountEvent& event) {
  std::shared_ptr<const Listener> listener;
  {
    std::lock_guard lock(listener_mutex_);
    // Only the pointer is copied under the lock. The call happens after it is released, so a
    // listener may itself call set_listener without a deadlock.
    listener = listener_;
  }
  // Both tests are needed: the pointer is null until a listener is set, and the function inside
  // may itself be empty.
  if (listener && *listener) (*listener)(event);
}

void Accounts::announce_change() {
  // Raised before the view is built so that the view carries the new number: the first change
  // after the start value of 1 is announced with rev 2.
  rev.fetch_add(1);
  AccountEvent event;
  event.kind = AccountEvent::Kind::Changed;
  event.view = view(*this);
  notify(event);
}

void Accounts::announce_signed_out(const std::string& reason, const std::string& text) {
  std::optional<Flow> dropped;
  {
    // This scope must end before view() is called below, since view() locks flow_mutex too and a
    // std::mutex can't be locked twice by one thread.
    std::lock_guard lock(flow_mutex);
    dropped = std::move(flow);
    // Moving from an optional leaves it engaged with a moved-from Flow. Without the reset, view()
    // would still see a waiting flow.
    flow.reset();
  }
  rev.fetch_add(1);
  AccountEvent signed_out;
  signed_out.kind = AccountEvent::Kind::SignedOut;
  signed_out.reason = reason;
  signed_out.text = text;
  notify(signed_out);
  AccountEvent changed;
  changed.kind = AccountEvent::Kind::Changed;
  changed.view = view(*this);
  notify(changed);
  // Comes last, so listeners hear of the sign-out without waiting for the flow to be closed.
  if (dropped) close_flow_session(*this, std::move(*dropped));
}

bool Accounts::signed_in() {
  std::lock_guard lock(credential_mutex_);
  // Holding a credential is the whole definition of being signed in; there is no separate flag to
  // keep in step.
  return credential_.has_value();
}

std::optional<std::string> Accounts::credential() {
  std::lock_guard lock(credential_mutex_);
  // Returns a copy, which stays valid after the lock is released but may be out of date by the
  // time it is used.
  return credential_;
}

bool Accounts::store_credential(const std::string& value) {
  std::lock_guard lock(credential_mutex_);
  // The same test as in load_accounts, so whatever is stored here will be accepted again at the
  // next start.
  if (value.empty() || !cookie_value_safe(value)) return false;
  // The file helpers answer an error text, so empty means success.
  if (!files::create_folders(config_dir).empty()) return false;
  if (!files::write_private(credential_path(), value).empty()) return false;
  credential_ = value;
  return true;
}

void Accounts::forget_credential() {
  std::lock_guard lock(credential_mutex_);
  // Memory is cleared first, so the program counts as signed out even if the file can't be
  // removed.
  credential_.reset();
  if (!files::remove_file(credential_path()).empty()) {
    // Cannot remove it: leave nothing usable behind.
    (void)files::write_private(credential_path(), "");
  }
}

// Takes the locks one after another, never two together, so the caller must hold none of
// file_mutex, flow_mutex or the credential lock.
View view(Accounts& accounts) {
  AccountFile file;
  {
    std::lock_guard lock(accounts.file_mutex);
    file = accounts.file;
  }
  const bool signed_in = accounts.signed_in();
  std::string pending, pending_email;
  {
    std::lock_guard lock(accounts.flow_mutex);
    if (accounts.flow) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(accounts.clock() - accounts.flow->started).count();
      // A flow shows as pending for just under 15 minutes. The cast drops fractions, so 899.9 s
      // counts as 899 and is shown, while 900 s is not. The flow is only hidden here, not removed.
      if (age <= 899) {
        pending = accounts.flow->step;
        pending_email = accounts.flow->email;
      }
    }
  }
  View v;
  v.rev = accounts.rev.load();
  v.signed_in = signed_in;
  v.sign_in_ready = accounts.signin.has_value();
  v.email = file.email;
  // Each state fills only its own fields and leaves the rest at their defaults, so a reason left
  // in the file from an earlier sign-out isn't shown while signed in.
  if (signed_in) {
    v.checked_at = file.checked_at;
    v.offline = accounts.offline.load();
  } else {
    v.legacy = file.legacy;
    v.signed_out_reason = file.signed_out_reason;
  }
  v.signed_out_text = v.signed_out_reason.empty() ? "" : signed_out_text(v.signed_out_reason);
  v.pending = std::move(pending);
  v.pending_email = std::move(pending_email);
  return v;
}

Json view_json(const View& v) {
  return Json{{"rev", v.rev},
              {"signed_in", v.signed_in},
              {"sign_in_ready", v.sign_in_ready},
              {"email", v.email},
              {"legacy", v.legacy},
              {"signed_out_reason", v.signed_out_reason},
              {"signed_out_text", v.signed_out_text},
              {"offline", v.offline},
              {"checked_at", v.checked_at},
              {"pending", v.pending},
              {"pending_email", v.pending_email}};
}

std::optional<Moving> moving_target(Accounts& accounts, std::string_view email) {
  std::lock_guard lock(accounts.file_mutex);
  // Matches the address being moved away from, not the new one, and hands out a copy that is safe
  // to use after the lock is gone.
  if (accounts.file.moving && equal_ascii_nocase(accounts.file.moving->from, email)) return accounts.file.moving;
  return std::nullopt;
}

void Accounts::update_file(const std::function<void(AccountFile&)>& change) {
  // Held from the change to the end of the write. Otherwise two callers could change the record in
  // one order and write their copies in the other, leaving the older one on disk.
  std::lock_guard write_lock(file_write_mutex_);
  AccountFile copy;
  {
    std::lock_guard lock(file_mutex);
    // Runs with file_mutex held, so `change` must not call view, moving_target or update_file,
    // which would lock it again. It should also be quick, as readers wait for it.
    change(file);
    copy = file;
  }
  // The account's state is also kept in memory for this run; a failed write
  // is only noted.
  if (std::string error = write_account_file(account_path(), copy); !error.empty()) {
    std::fprintf(stderr, "quillmoor: the account file was not saved: %s\n", error.c_str());
  }
}

void save_account(Accounts& accounts, std::optional<Moving> moving) {
  // Passing nothing clears the recorded move. The rest of the record is kept and saved again.
  accounts.update_file([&](AccountFile& file) { file.moving = std::move(moving); });
}

// Changes the state without telling anyone: raising `rev` and calling the listener is left to the
// caller, and the returned text suits announce_signed_out. The e-mail stays in the record, so the
// view can still show it after the sign-out.
std::string sign_out_local(Accounts& accounts, const std::string& reason) {
  accounts.forget_credential();
  accounts.update_file([&](AccountFile& file) {
    file.signed_out_reason = reason;
    file.checked_at = 0;
  });
  accounts.offline.store(false);
  return signed_out_text(reason);
}

}  // namespace account
