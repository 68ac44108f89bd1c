// The account client: the sign-in service (a REST interface with short-lived
// cookie sessions and JWTs), the maker's portal, the account file, the
// in-memory account state with its view and events, and the account flows
// (code and password sign-in, sign-up, password and e-mail changes, reset,
// deletion, sign-out).
//
// Secrets: passwords, service session cookies and JWTs live in memory only.
// The portal credential of the signed-in user is kept in its own 0600 file in
// the configuration folder; it never appears in "account.json", the view,
// events, step answers or any output.
//
// Lock order: `portal_lock`, then any one of the account-data, flow, listener
// or credential locks. The latter are never held two at once, never across a
// request or a file write, and never while the listener runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/strict_json.hpp"

namespace account {

using Json = nlohmann::ordered_json;

// Whether two texts are equal, ASCII letters compared without case.
bool equal_ascii_nocase(std::string_view a, std::string_view b);

// The text under `key` of a JSON object, or "" when absent or not text.
std::string text_at(const Json& object, const char* key);
using Instant = std::chrono::steady_clock::time_point;
// The monotonic clock of flows and sessions; tests inject their own.
using Clock = std::function<Instant()>;
// Whole seconds since 1970 (0 before it); tests inject their own.
using WallClock = std::function<int64_t()>;

Instant steady_now();
int64_t unix_now();

// A value or an error of type E.
template <class T, class E>
class Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(E error) : state_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  E& error() { return std::get<1>(state_); }
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

struct Nothing {};

// ------------------------------------------------------------------ addresses

// The host of the text after "https://" or "http://", in ASCII lower case:
// nothing when the authority is empty or holds "@".
std::optional<std::string> url_host(std::string_view after_scheme);

// Whether the program may reach `url` at all: "https://" with a host; plain
// "http://" with a host, limited to localhost, 127.0.0.1 and [::1] when
// `local_http_only`. Schemes compare exactly, in lower case.
bool url_allowed(std::string_view url, bool local_http_only);

// ------------------------------------------------------------------ portal

struct PortalError {
  enum class Kind { Unreachable, Api };
  Kind kind = Kind::Unreachable;
  std::string code;     // Api: "code" when a text, else "error"
  std::string message;  // Api: "error"
  Json body;            // Api: the whole answer object
  uint16_t status = 0;  // Api: the HTTP status

  static PortalError unreachable() { return PortalError{}; }
  bool is_unreachable() const { return kind == Kind::Unreachable; }
};

// How much one answer of the portal or the sign-in service may hold: the
// bounds of every reader of outside bytes (see strict_json::Limits);
// deeper containers are dropped (see strict_json::parse_answer).
inline constexpr strict_json::Limits kAnswerLimits{};

// One JSON request to the portal: 10 s in all, no redirects, the answer
// object or a PortalError (an object with a text "error" is an error at any
// status but 3xx).
Outcome<Json, PortalError> portal_request(const std::string& method, const std::string& url,
                                          const std::optional<std::string>& bearer, const std::optional<Json>& body);

// ------------------------------------------------------------------ sign-in service

struct SigninConfig {
  std::string endpoint;  // https address of the REST interface, no trailing "/"
  std::string project;
};

// The build's sign-in settings, or nothing when they are not usable.
std::optional<SigninConfig> signin_config();
// The rule behind `signin_config`, for any pair of texts.
std::optional<SigninConfig> make_signin_config(std::string_view endpoint, std::string_view project);
// Tests only: later calls of `signin_config` read this endpoint and project
// (by the same rule) in place of the build's settings. Nothing in the program
// calls it; the test build of the program does, for its loopback service.
void use_test_signin(std::string endpoint, std::string project);

// "a_session_" + project.
std::string cookie_name(const SigninConfig& config);

struct ServiceSession {
  std::string cookie;  // never empty
  Instant opened{};
};

struct ServiceError {
  enum class Kind { Unreachable, Api };
  Kind kind = Kind::Unreachable;
  std::string type;
  std::string message;
  uint16_t status = 0;

  static ServiceError unreachable() { return ServiceError{}; }
  bool is_unreachable() const { return kind == Kind::Unreachable; }
  bool is_status(uint16_t s) const { return kind == Kind::Api && status == s; }
};

struct ServiceReply {
  Json value;                         // null for a 204 or a body that is not JSON
  std::optional<std::string> cookie;  // the session cookie of the answer
};

// One call of the service: headers in a fixed order, the session cookie sent
// when given and read from the answer.
Outcome<ServiceReply, ServiceError> service_call(const SigninConfig& config, const std::string& method,
                                                 const std::string& path, const std::optional<std::string>& cookie,
                                                 const std::optional<Json>& body);

// Whether a cookie value may be sent back in a header: printable ASCII
// without ";" (so a peer cannot add header lines or cookies).
bool cookie_value_safe(std::string_view value);

Outcome<std::string, ServiceError> create_email_token(const SigninConfig& config, const std::string& email);
Outcome<ServiceSession, ServiceError> create_session(const SigninConfig& config, const std::string& path,
                                                     const Json& body, const Clock& clock = steady_now);
Outcome<ServiceSession, ServiceError> create_email_session(const SigninConfig& config, const std::string& email,
                                                           const std::string& password,
                                                           const Clock& clock = steady_now);
Outcome<Nothing, ServiceError> update_email(const SigninConfig& config, const ServiceSession& session,
                                            const std::string& email, const std::string& password);
Outcome<Nothing, ServiceError> update_password(const SigninConfig& config, const ServiceSession& session,
                                               const std::string& password,
                                               const std::optional<std::string>& old_password);
void delete_current_session(const SigninConfig& config, ServiceSession session);
Outcome<std::string, ServiceError> create_jwt(const SigninConfig& config, const ServiceSession& session);

// ------------------------------------------------------------------ errors and texts

struct AcctError {
  std::string error;
  std::string code;
  std::vector<std::string> offer;

  static AcctError make(std::string error, std::string code) { return AcctError{std::move(error), std::move(code), {}}; }
  static AcctError from_service(std::string message, std::string code) { return make(std::move(message), std::move(code)); }
  AcctError with_offer(std::vector<std::string> offers) && {
    offer = std::move(offers);
    return std::move(*this);
  }
  // {"error", "code"[, "offer"]}: "offer" only when not empty.
  Json to_json() const;
};

enum class ServiceOperation { Code, PasswordSignin, Recheck, SetPassword, ChangePassword, ChangeEmail, Recovery, Jwt };
enum class PortalOperation { Signin, Delete };

AcctError service_error(ServiceOperation op, ServiceError error);
AcctError portal_error(PortalOperation op, PortalError error);
std::string portal_error_text(PortalOperation op, const std::string& code, const std::string& message, const Json& body);
std::string signed_out_text(std::string_view reason);

// The texts that several places use.
inline constexpr const char* kNotSetUp = "Sign-in isn't set up in this build.";
inline constexpr const char* kTooLong = "That took too long. Start again.";
inline constexpr const char* kUnreachable = "quillmoor's server is unreachable.";
inline constexpr const char* kSigninUnreachable = "quillmoor's sign-in service is unreachable. Try again in a few minutes.";
inline constexpr const char* kWeakPassword = "Use 8 or more characters.";
inline constexpr const char* kBadEmail = "That email address doesn't look right.";
inline constexpr const char* kWrongCode = "Wrong or expired code.";
inline constexpr const char* kPleaseSignIn = "Sign in to continue.";
inline constexpr const char* kSaveFailed = "Couldn't save your sign-in. Free some disk space and try again.";

// ------------------------------------------------------------------ account file

struct Moving {
  std::string from;
  std::string to;
  bool operator==(const Moving&) const = default;
};

struct AccountFile {
  std::string email;
  bool legacy = false;
  std::optional<Moving> moving;
  std::string signed_out_reason;
  int64_t checked_at = 0;
  bool operator==(const AccountFile&) const = default;
};

Json account_file_json(const AccountFile& file);
std::optional<AccountFile> read_account_file(const std::filesystem::path& path);
// Answers "" or the error of the write.
[[nodiscard]] std::string write_account_file(const std::filesystem::path& path, const AccountFile& file);

// The file that keeps the portal credential (mode 0600).
inline constexpr const char* kCredentialFile = "portal-credential";

// ------------------------------------------------------------------ state, view, events

enum class FlowKind { Signup, CodeSignin, PasswordSignin, EmailChange, Delete };

struct Flow {
  FlowKind kind = FlowKind::CodeSignin;
  std::string password;  // Signup, EmailChange: kept until used; memory only
  std::string from;      // EmailChange: the previous address
  std::string email;
  std::string user_id;
  std::optional<ServiceSession> session;
  Instant started{};
  std::string step;  // "code", "password", "retry"; empty while a password sign-in finishes
  bool can_retry = false;
};

struct View {
  uint64_t rev = 0;
  bool signed_in = false;
  bool sign_in_ready = false;
  std::string email;
  bool legacy = false;
  std::string signed_out_reason;
  std::string signed_out_text;
  bool offline = false;
  int64_t checked_at = 0;
  std::string pending;
  std::string pending_email;
};

Json view_json(const View& view);

struct AccountEvent {
  enum class Kind { Changed, SignedOut };
  Kind kind = Kind::Changed;
  View view;           // Changed
  std::string reason;  // SignedOut
  std::string text;    // SignedOut
};

using Listener = std::function<void(const AccountEvent&)>;

struct Accounts {
  Accounts(std::optional<SigninConfig> signin, std::filesystem::path config_dir, std::string app_version);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  const std::optional<SigninConfig> signin;
  const std::filesystem::path config_dir;
  const std::string app_version;

  // Clocks; replace only before the state is shared.
  Clock clock = steady_now;
  WallClock wall_clock = unix_now;

  std::mutex file_mutex;  // the account-data lock
  AccountFile file;

  std::mutex flow_mutex;
  std::optional<Flow> flow;

  std::atomic<uint64_t> rev{1};
  std::atomic<bool> offline{false};

  // Serialises the portal calls that use or change the signed-in state.
  std::mutex portal_lock;

  void set_listener(Listener listener);
  void notify(const AccountEvent& event);
  // Drops the waiting flow, raises `rev`, tells the listener of the sign-out
  // and then of the new view, and closes the dropped flow.
  void announce_signed_out(const std::string& reason, const std::string& text);
  // Raises `rev`, builds the view and tells the listener.
  void announce_change();

  // The signed-in state and the portal credential.
  bool signed_in();
  std::optional<std::string> credential();
  // Keeps the credential (written to its 0600 file first). Answers false when
  // it could not be written; the state is then unchanged.
  bool store_credential(const std::string& credential);
  void forget_credential();

  // Changes the account record under the account-data lock and writes a copy
  // of it to "account.json" after releasing that lock. Writes are serialised
  // so the copy taken last is the one left on disk.
  void update_file(const std::function<void(AccountFile&)>& change);

  std::filesystem::path account_path() const { return config_dir / "account.json"; }
  std::filesystem::path credential_path() const { return config_dir / kCredentialFile; }

 private:
  friend std::shared_ptr<Accounts> load_accounts(std::optional<SigninConfig>, std::filesystem::path, std::string);
  std::mutex file_write_mutex_;
  std::mutex listener_mutex_;
  std::shared_ptr<const Listener> listener_;
  std::mutex credential_mutex_;
  std::optional<std::string> credential_;
};

std::shared_ptr<Accounts> load_accounts(std::optional<SigninConfig> signin, std::filesystem::path config_dir,
                                        std::string app_version);
View view(Accounts& accounts);
std::optional<Moving> moving_target(Accounts& accounts, std::string_view email);
void save_account(Accounts& accounts, std::optional<Moving> moving);
std::string sign_out_local(Accounts& accounts, const std::string& reason);

// ------------------------------------------------------------------ flows

using Step = Outcome<Json, AcctError>;

Json step_result(const std::string& step, const Json& fields);
Outcome<Flow, AcctError> take_flow(Accounts& accounts);
void put_flow(Accounts& accounts, Flow flow);
void cancel_flow(Accounts& accounts);
void close_flow_session(Accounts& accounts, Flow flow);
bool pending_delete(Accounts& accounts);
void undo_email_move(Accounts& accounts, std::optional<ServiceSession> session, const std::string& from,
                     const std::string& to, const std::string& password);
Outcome<std::string, AcctError> check_email(std::string_view typed);
Step send_code(Accounts& accounts, const std::string& email, Flow kind_and_payload);
Step code_send(Accounts& accounts, const std::string& email);
Step code_resend(Accounts& accounts);

// Whether a password has 8 to 256 characters (Unicode scalar values).
bool password_fits(std::string_view password);

Step signin(Accounts& accounts, const std::string& base, const std::string& email, const std::string& password);
Outcome<ServiceSession, ServiceError> open_session(Accounts& accounts, const std::string& email,
                                                   const std::string& password);
Step signup(Accounts& accounts, const std::string& email, const std::string& password);
Step set_password(Accounts& accounts, const std::string& base, const std::string& password);
Step finish_with_password(Accounts& accounts, const std::string& base, Flow flow, const std::string& password);
Step finish_signin(Accounts& accounts, const std::string& base, Flow flow);
Step retry(Accounts& accounts, const std::string& base);

Outcome<std::string, AcctError> require_signed_in(Accounts& accounts);
Step change_password(Accounts& accounts, const std::string& current, const std::string& next);
Step change_email(Accounts& accounts, const std::string& email, const std::string& password);
Step forgot(Accounts& accounts, const std::string& base, const std::string& email);
Step delete_account(Accounts& accounts, const std::string& base, const std::string& password);
Step delete_code(Accounts& accounts);
Step portal_delete(Accounts& accounts, const std::string& base, Flow flow);
Json mark_deleted(Accounts& accounts);
View signout(Accounts& accounts, const std::string& base);

Step code_verify(Accounts& accounts, const std::string& base, const std::string& code);

}  // namespace account
