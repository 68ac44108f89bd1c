// The account flows: signing up and in, codes, passwords, e-mail changes,
// deletion and sign-out, each a step the page follows.
#include "app/account.hpp"

#include <algorithm>
#include <array>

#include "app/state.hpp"
#include "engine/strict_json.hpp"
#include "engine/transcript.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"

namespace account {

// ============================================================== flows

namespace {

// Shared refusal for entry points that need `accounts.signin`; they test it first, so later code
// in them can dereference the config directly.
AcctError not_set_up() { return AcctError::make(kNotSetUp, "not_set_up"); }

// The cast drops fractions: 899.9 seconds counts as 899, which still passes a `< 900` check, while
// 900.0 does not.
int64_t age_seconds(Accounts& accounts, Instant since) {
  return std::chrono::duration_cast<std::chrono::seconds>(accounts.clock() - since).count();
}

// Builds a flow that already holds a session, as the password paths do. Flows that begin with an
// emailed code start from a bare prototype, and `send_code` fills in the rest.
Flow new_flow(Accounts& accounts, FlowKind kind, std::string email, std::optional<ServiceSession> session) {
  Flow flow;
  flow.kind = kind;
  flow.email = std::move(email);
  flow.session = std::move(session);
  flow.started = accounts.clock();
  return flow;
}

// Moves the session out and empties the field before the service call, so a second call on the
// same flow does nothing. It does not undo an e-mail change; callers that abandon a flow need
// `close_flow_session` for that.
void end_session(Accounts& accounts, Flow& flow) {
  if (!flow.session) return;
  ServiceSession session = std::move(*flow.session);
  flow.session.reset();
  if (accounts.signin) delete_current_session(*accounts.signin, std::move(session));
}

}  // namespace

// `fields` is copied in after "step", so a field with that same key would replace the step name.
// Keep "step" out of `fields`.
Json step_result(const std::string& step, const Json& fields) {
  Json out{{"step", step}};
  for (const auto& [key, value] : fields.items()) out[key] = value;
  return out;
}

// Removes the flow from shared state, so two requests cannot work on the same one. A caller that
// wants the page to be able to continue must hand it back with `put_flow`. An expired flow is
// closed here, and a missing one gives the same `kTooLong` text with a different code.
Outcome<Flow, AcctError> take_flow(Accounts& accounts) {
  std::optional<Flow> taken;
  {
    std::lock_guard lock(accounts.flow_mutex);
    taken = std::move(accounts.flow);
    // A moved-from optional still reports a value, so without the reset a later call would find an
    // empty shell of a flow.
    accounts.flow.reset();
  }
  if (!taken) return AcctError::make(kTooLong, "no_flow");
  if (age_seconds(accounts, taken->started) < 900) return std::move(*taken);
  // Closing may call the service, so it happens after `flow_mutex` is released.
  close_flow_session(accounts, std::move(*taken));
  return AcctError::make(kTooLong, "flow_expired");
}

// Replaces whatever is stored without closing it. `send_code` therefore calls `cancel_flow` first,
// while the other callers put back a flow they took. `started` is left as it was, so putting a
// flow back does not extend its 900 seconds.
void put_flow(Accounts& accounts, Flow flow) {
  std::lock_guard lock(accounts.flow_mutex);
  accounts.flow = std::move(flow);
}

void cancel_flow(Accounts& accounts) {
  std::optional<Flow> taken;
  {
    std::lock_guard lock(accounts.flow_mutex);
    taken = std::move(accounts.flow);
    accounts.flow.reset();
  }
  if (taken) close_flow_session(accounts, std::move(*taken));
}

// The way to abandon a flow: an e-mail change is first moved back at the service, then the session
// ends. The order matters, because the undo can use the flow's own session. For these flows
// `email` holds the new address and `from` the old one.
void close_flow_session(Accounts& accounts, Flow flow) {
  if (!accounts.signin) return;
  if (flow.kind == FlowKind::EmailChange) undo_email_move(accounts, flow.session, flow.from, flow.email, flow.password);
  end_session(accounts, flow);
}

// Applies the same 900-second limit as `take_flow` but leaves the flow in place, so asking does
// not disturb it. An expired deletion counts as not pending even while it is still stored.
bool pending_delete(Accounts& accounts) {
  std::lock_guard lock(accounts.flow_mutex);
  return accounts.flow && accounts.flow->kind == FlowKind::Delete && age_seconds(accounts, accounts.flow->started) < 900;
}

// Gives the service account its old address back, using the given session or a temporary one
// opened with the new address and password. Does nothing unless the saved move matches both
// addresses.
void undo_email_move(Accounts& accounts, std::optional<ServiceSession> session, const std::string& from,
                     const std::string& to, const std::string& password) {
  if (!accounts.signin) return;
  const SigninConfig& config = *accounts.signin;
  {
    std::lock_guard lock(accounts.file_mutex);
    const auto& moving = accounts.file.moving;
    // The saved move may belong to a newer change, or be finished and cleared by `finish_signin`.
    // Undoing on behalf of an older flow would then move the wrong address.
    if (!moving || moving->from != from || moving->to != to) return;
  }
  bool moved_back = false;
  if (session) {
    moved_back = update_email(config, *session, from, password).ok();
  } else {
    // Without a session, signing in has to use `to`, since the service already knows the account
    // by the new address. If that fails, the saved move stays for a later attempt.
    auto opened = create_email_session(config, to, password, accounts.clock);
    if (!opened.ok()) return;
    moved_back = update_email(config, opened.value(), from, password).ok();
    delete_current_session(config, std::move(opened.value()));
  }
  // The saved move is replaced only once the service confirms the old address. Otherwise it
  // remains, and `open_session` can use it the next time the old address is refused.
  if (moved_back) save_account(accounts, std::nullopt);
}

// Returns the trimmed, lower-cased form that the flows then use. It is a light check: at least
// three bytes, an "@", no "|" and no whitespace inside. "a@b" passes with exactly three bytes;
// "a@" fails.
Outcome<std::string, AcctError> check_email(std::string_view typed) {
  std::string email = util::to_lower(util::trim(typed));
  bool has_space = false;
  transcript::for_each_code_point(email,
                                  [&](UChar32 c, size_t, size_t) { has_space = has_space || transcript::is_space(c); });
  if (email.size() < 3 || email.find('@') == std::string::npos || email.find('|') != std::string::npos || has_space)
    return AcctError::make(kBadEmail, "invalid_email");
  return email;
}

// Common start of every flow that waits for an emailed code. `proto` carries what the caller
// knows, such as kind, password and old address; the address, user id, start time and step are set
// here, and any session is dropped.
Step send_code(Accounts& accounts, const std::string& email, Flow proto) {
  if (!accounts.signin) return not_set_up();
  std::string target = email;
  // While an address is being moved, the code goes to the new address. The flow and the page are
  // given that target too, so they can differ from the `email` passed in.
  if (auto moving = moving_target(accounts, email)) target = moving->to;
  auto token = create_email_token(*accounts.signin, target);
  if (!token.ok()) return service_error(ServiceOperation::Code, std::move(token.error()));
  Flow flow = std::move(proto);
  flow.email = target;
  flow.user_id = std::move(token.value());
  flow.session.reset();
  flow.started = accounts.clock();
  flow.step = "code";
  flow.can_retry = false;
  // The previous flow is cancelled only after the service accepts the request for a code, so a
  // failed request leaves that flow as it was.
  cancel_flow(accounts);
  put_flow(accounts, std::move(flow));
  accounts.announce_change();
  return step_result("code", Json{{"email", target}});
}

Step code_send(Accounts& accounts, const std::string& email) {
  if (!accounts.signin) return not_set_up();
  auto checked = check_email(email);
  if (!checked.ok()) return checked.error();
  Flow proto;
  proto.kind = FlowKind::CodeSignin;
  return send_code(accounts, checked.value(), std::move(proto));
}

// Asks for a new code within the stored flow, keeping its kind, password and old address. Success
// restarts the 900 seconds; failure puts the flow back with its old start time.
Step code_resend(Accounts& accounts) {
  if (!accounts.signin) return not_set_up();
  auto taken = take_flow(accounts);
  if (!taken.ok()) return taken.error();
  Flow flow = std::move(taken.value());
  end_session(accounts, flow);
  auto token = create_email_token(*accounts.signin, flow.email);
  if (!token.ok()) {
    put_flow(accounts, std::move(flow));
    return service_error(ServiceOperation::Code, std::move(token.error()));
  }
  // `code_verify` sends this id together with the typed code, so it must come from the latest
  // request.
  flow.user_id = std::move(token.value());
  flow.started = accounts.clock();
  flow.step = "code";
  flow.can_retry = false;
  // Copied before the flow is moved into storage, because the reply still needs the address.
  std::string email = flow.email;
  put_flow(accounts, std::move(flow));
  return step_result("code", Json{{"email", email}});
}

// Counts code points, not bytes: eight two-byte letters take 16 bytes but count as 8 and pass.
// Both ends, 8 and 256, are allowed.
bool password_fits(std::string_view password) {
  size_t characters = 0;
  transcript::for_each_code_point(password, [&](UChar32, size_t, size_t) { ++characters; });
  return characters >= 8 && characters <= 256;
}

namespace {
AcctError weak_password() { return AcctError::make(kWeakPassword, "weak_password").with_offer({"password"}); }
}  // namespace

Step signin(Accounts& accounts, const std::string& base, const std::string& email, const std::string& password) {
  if (!accounts.signin) return not_set_up();
  auto checked = check_email(email);
  if (!checked.ok()) return checked.error();
  // An empty password is answered here without calling the service, and the stored flow stays
  // untouched.
  if (password.empty())
    return AcctError::make("Wrong email or password.", "wrong_login").with_offer({"code", "forgot"});
  // Runs before the session is opened because cancelling an unfinished e-mail change may give the
  // account its old address back, which affects which address the service accepts next.
  cancel_flow(accounts);
  auto session = open_session(accounts, checked.value(), password);
  if (!session.ok()) return service_error(ServiceOperation::PasswordSignin, std::move(session.error()));
  Flow flow = new_flow(accounts, FlowKind::PasswordSignin, checked.value(), std::move(session.value()));
  return finish_signin(accounts, base, std::move(flow));
}

// Opens a session by password and copes with an e-mail change left half done. If the service
// refuses the address with 401 and a move is recorded, it tries the new address and then moves the
// account back. If that attempt fails too, the caller gets the first error.
Outcome<ServiceSession, ServiceError> open_session(Accounts& accounts, const std::string& email,
                                                   const std::string& password) {
  if (!accounts.signin) return ServiceError::unreachable();
  const SigninConfig& config = *accounts.signin;
  auto first = create_email_session(config, email, password, accounts.clock);
  if (first.ok()) return first;
  // Other errors, such as an unreachable service, say nothing about the address, so they are
  // returned without a second try.
  if (first.error().is_status(401)) {
    if (auto moving = moving_target(accounts, email)) {
      auto second = create_email_session(config, moving->to, password, accounts.clock);
      if (second.ok()) {
        // The undo receives a copy of the session, so the one returned below is still there for
        // the caller to use and end.
        undo_email_move(accounts, second.value(), moving->from, moving->to, password);
        return second;
      }
    }
  }
  return first;
}

// Checks the password before any code is sent, then keeps it in the flow. `code_verify` sets it at
// the service once the code has opened a session.
Step signup(Accounts& accounts, const std::string& email, const std::string& password) {
  if (!accounts.signin) return not_set_up();
  auto checked = check_email(email);
  if (!checked.ok()) return checked.error();
  if (!password_fits(password)) return weak_password();
  Flow proto;
  proto.kind = FlowKind::Signup;
  proto.password = password;
  return send_code(accounts, checked.value(), std::move(proto));
}

// Continues a flow that `finish_signin` or `finish_with_password` left at the "password" step. The
// flow is put back on a weak password, so the user can choose another without a new code.
Step set_password(Accounts& accounts, const std::string& base, const std::string& password) {
  if (!accounts.signin) return not_set_up();
  auto taken = take_flow(accounts);
  if (!taken.ok()) return taken.error();
  Flow flow = std::move(taken.value());
  // A flow still waiting for its code has no session. It is put back so the code can still be
  // entered.
  if (!flow.session) {
    put_flow(accounts, std::move(flow));
    return AcctError::make(kTooLong, "no_flow");
  }
  if (!password_fits(password)) {
    put_flow(accounts, std::move(flow));
    return weak_password();
  }
  return finish_with_password(accounts, base, std::move(flow), password);
}

Step finish_with_password(Accounts& accounts, const std::string& base, Flow flow, const std::string& password) {
  if (!accounts.signin) return not_set_up();
  if (!flow.session) return AcctError::make(kTooLong, "no_flow");
  // No current password is passed, since the user may not have one; `change_password` does pass
  // it.
  auto updated = update_password(*accounts.signin, *flow.session, password, std::nullopt);
  if (updated.ok()) {
    // A sign-up has no more use for the password once it is set. An e-mail change keeps its own,
    // because `undo_email_move` may need it to sign in again.
    if (flow.kind == FlowKind::Signup) flow.password.clear();
    return finish_signin(accounts, base, std::move(flow));
  }
  // On 401 the session cannot be used further, so the flow is closed. After other errors it is
  // kept at the "password" step for another try.
  if (updated.error().is_status(401)) {
    close_flow_session(accounts, std::move(flow));
  } else {
    flow.step = "password";
    put_flow(accounts, std::move(flow));
  }
  accounts.announce_change();
  return service_error(ServiceOperation::SetPassword, std::move(updated.error()));
}

// Trades the service session for a portal credential: create a JWT, post it to the portal, store
// the credential, then update the account file. Each way out either ends the session or puts the
// flow back for `retry` or `set_password`. The loop makes at most two passes, the second only
// after "jwt_used".
Step finish_signin(Accounts& accounts, const std::string& base, Flow flow) {
  if (!accounts.signin) return not_set_up();
  if (!flow.session) return AcctError::make(kTooLong, "no_flow");
  const SigninConfig& config = *accounts.signin;
  bool first_attempt = true;
  for (;;) {
    auto jwt = create_jwt(config, *flow.session);
    if (!jwt.ok()) {
      AcctError error = service_error(ServiceOperation::Jwt, std::move(jwt.error()));
      // An unreachable service may come back, so the flow and its session are kept for `retry`;
      // other failures close the flow.
      if (error.code == "signin_unreachable") {
        flow.step = "retry";
        flow.can_retry = true;
        put_flow(accounts, std::move(flow));
        error.offer = {"retry"};
      } else {
        close_flow_session(accounts, std::move(flow));
      }
      accounts.announce_change();
      return error;
    }

    std::optional<PortalError> portal_failure;
    std::optional<AcctError> outcome;
    {
      // Held from the request until the credential and file are saved, so a sign-out or deletion,
      // which takes the same lock, cannot fall between them. Announcements and session clean-up
      // wait until it is released.
      std::lock_guard lock(accounts.portal_lock);
      auto answer = portal_request("POST", base + "/api/session", std::nullopt,
                                   Json{{"jwt", jwt.value()}, {"app_version", accounts.app_version}});
      if (!answer.ok()) {
        portal_failure = std::move(answer.error());
      } else {
        const Json& body = answer.value();
        std::string credential = text_at(body, "token");
        // An empty token, or one that cannot be carried in a cookie, is treated as a failed answer
        // and is not stored.
        if (credential.empty() || !cookie_value_safe(credential)) {
          outcome = AcctError::make(kUnreachable, "unreachable");
        } else if (!accounts.store_credential(credential)) {
          outcome = AcctError::make(kSaveFailed, "save_failed");
        } else {
          std::string email = text_at(body.contains("account") ? body["account"] : Json(), "email");
          const int64_t now = accounts.wall_clock();
          accounts.update_file([&](AccountFile& file) {
            // The portal now reports the new address, so the move is complete. Clearing it here
            // makes a later `undo_email_move` for it do nothing.
            if (file.moving && equal_ascii_nocase(email, file.moving->to)) file.moving.reset();
            file.legacy = false;
            file.signed_out_reason.clear();
            // An answer without an address leaves the saved one unchanged.
            if (!email.empty()) file.email = email;
            file.checked_at = now;
          });
          accounts.offline.store(false);
        }
      }
    }

    if (!portal_failure && !outcome) {
      // Uses `end_session` rather than `close_flow_session`, which would try to take back an
      // e-mail change that has just succeeded.
      end_session(accounts, flow);
      accounts.announce_change();
      return step_result("done", Json{{"account", view_json(view(accounts))}});
    }
    if (outcome) {
      // The portal accepted the sign-in and only the credential failed, so the address is not
      // moved back; the account is saved with no move pending.
      if (flow.kind == FlowKind::EmailChange) save_account(accounts, std::nullopt);
      end_session(accounts, flow);
      accounts.announce_change();
      return *outcome;
    }
    PortalError& failure = *portal_failure;
    if (failure.is_unreachable()) {
      flow.step = "retry";
      flow.can_retry = true;
      put_flow(accounts, std::move(flow));
      accounts.announce_change();
      return portal_error(PortalOperation::Signin, std::move(failure)).with_offer({"retry"});
    }
    // A JWT reported as used is replaced once with a new one from the same session. A second
    // "jwt_used" falls through to the general failure below.
    if (failure.code == "jwt_used" && first_attempt) {
      first_attempt = false;
      continue;
    }
    // Not a failure for the page: the flow keeps its session and waits at "password" until
    // `set_password` brings it back here.
    if (failure.code == "password_required") {
      // The text is built before `put_flow` and the announcement, from the failure, which is
      // separate from the flow being moved.
      std::string text = portal_error_text(PortalOperation::Signin, failure.code, failure.message, failure.body);
      flow.step = "password";
      put_flow(accounts, std::move(flow));
      accounts.announce_change();
      return step_result("password", Json{{"text", text}});
    }
    if (failure.code == "identity_unavailable") {
      flow.step = "retry";
      flow.can_retry = true;
      put_flow(accounts, std::move(flow));
      accounts.announce_change();
      return portal_error(PortalOperation::Signin, std::move(failure));
    }
    // Saved first because the flow is moved away on the next line and the kind is still needed for
    // the choice of message.
    const FlowKind kind = flow.kind;
    close_flow_session(accounts, std::move(flow));
    accounts.announce_change();
    if (failure.code == "signin_code_required" && kind == FlowKind::PasswordSignin)
      return AcctError::make(
                 "This email already has a quillmoor password. Set a new one with the link we email you, then sign "
                 "in.",
                 "password_reset_required")
          .with_offer({"forgot"});
    return portal_error(PortalOperation::Signin, std::move(failure));
  }
}

// Repeats `finish_signin` with the kept session, so no new code or password is needed. Besides the
// flow's own 900 seconds, the session may be at most 599 whole seconds old: 599.9 passes, 600 does
// not. A flow not marked `can_retry` is closed rather than put back.
Step retry(Accounts& accounts, const std::string& base) {
  if (!accounts.signin) return not_set_up();
  auto taken = take_flow(accounts);
  if (!taken.ok()) return taken.error();
  Flow flow = std::move(taken.value());
  if (flow.session && age_seconds(accounts, flow.session->opened) <= 599 && flow.can_retry)
    return finish_signin(accounts, base, std::move(flow));
  close_flow_session(accounts, std::move(flow));
  accounts.announce_change();
  return AcctError::make(kTooLong, "flow_expired");
}

// ============================================================== changes, deletion, sign-out

Outcome<std::string, AcctError> require_signed_in(Accounts& accounts) {
  if (!accounts.signed_in()) return AcctError::make(kPleaseSignIn, "signed_out");
  std::lock_guard lock(accounts.file_mutex);
  return accounts.file.email;
}

// Opening a session with the current password serves as the check that the user knows it. That
// temporary session is deleted before the result is examined, so it ends on success and failure
// alike.
Step change_password(Accounts& accounts, const std::string& current, const std::string& next) {
  if (!accounts.signin) return not_set_up();
  auto email = require_signed_in(accounts);
  if (!email.ok()) return email.error();
  if (!password_fits(next)) return weak_password();
  auto session = open_session(accounts, email.value(), current);
  if (!session.ok()) return service_error(ServiceOperation::Recheck, std::move(session.error()));
  auto updated = update_password(*accounts.signin, session.value(), next, current);
  delete_current_session(*accounts.signin, std::move(session.value()));
  if (!updated.ok()) return service_error(ServiceOperation::ChangePassword, std::move(updated.error()));
  return step_result("done", Json{{"text", "Password changed."}});
}

// Changes the address at the service first, records the move, then sends a code to the new
// address. The account file keeps the old address until the code is verified and `finish_signin`
// hears the new one from the portal.
Step change_email(Accounts& accounts, const std::string& email, const std::string& password) {
  if (!accounts.signin) return not_set_up();
  auto current = require_signed_in(accounts);
  if (!current.ok()) return current.error();
  auto checked = check_email(email);
  if (!checked.ok()) return checked.error();
  const std::string& from = current.value();
  const std::string& to = checked.value();
  if (equal_ascii_nocase(from, to)) return AcctError::make("That's already your email.", "same_email");
  auto session = open_session(accounts, from, password);
  if (!session.ok()) return service_error(ServiceOperation::Recheck, std::move(session.error()));
  auto updated = update_email(*accounts.signin, session.value(), to, password);
  delete_current_session(*accounts.signin, std::move(session.value()));
  if (!updated.ok()) return service_error(ServiceOperation::ChangeEmail, std::move(updated.error()));
  // Saved before the code is sent, because `undo_email_move` acts only on a recorded move and
  // `open_session` relies on it if the flow is lost.
  save_account(accounts, Moving{from, to});
  Flow proto;
  proto.kind = FlowKind::EmailChange;
  proto.from = from;
  proto.password = password;
  Step sent = send_code(accounts, to, std::move(proto));
  // When sending fails the new flow was not stored, so no later cancel would take the change back.
  // The session is already deleted, hence `nullopt`: the undo signs in with the new address.
  if (!sent.ok()) undo_email_move(accounts, std::nullopt, from, to, password);
  return sent;
}

// Works signed in or out and leaves any stored flow alone, since the rest happens through the
// emailed link. Only the wording depends on whether the user is signed in.
Step forgot(Accounts& accounts, const std::string& base, const std::string& email) {
  if (!accounts.signin) return not_set_up();
  auto checked = check_email(email);
  if (!checked.ok()) return checked.error();
  auto reply = service_call(*accounts.signin, "POST", "/account/recovery", std::nullopt,
                            Json{{"email", checked.value()}, {"url", base + "/reset"}});
  if (!reply.ok()) return service_error(ServiceOperation::Recovery, std::move(reply.error()));
  std::string text = accounts.signed_in() ? "We emailed you a link to set a new password."
                                          : "We emailed you a link to set a new password. Then sign in here.";
  return step_result("reset_sent", Json{{"text", text}, {"email", checked.value()}});
}

// Deletion confirmed by password; `delete_code` is the route by emailed code. Both end in
// `portal_delete` with an open session.
Step delete_account(Accounts& accounts, const std::string& base, const std::string& password) {
  if (!accounts.signin) return not_set_up();
  auto email = require_signed_in(accounts);
  if (!email.ok()) return email.error();
  cancel_flow(accounts);
  auto session = open_session(accounts, email.value(), password);
  if (!session.ok()) return service_error(ServiceOperation::Recheck, std::move(session.error()));
  Flow flow = new_flow(accounts, FlowKind::Delete, email.value(), std::move(session.value()));
  return portal_delete(accounts, base, std::move(flow));
}

Step delete_code(Accounts& accounts) {
  if (!accounts.signin) return not_set_up();
  auto email = require_signed_in(accounts);
  if (!email.ok()) return email.error();
  Flow proto;
  proto.kind = FlowKind::Delete;
  return send_code(accounts, email.value(), std::move(proto));
}

// Needs two proofs: a JWT from the fresh service session and the stored portal credential. A used
// JWT is replaced once; if attempt 2 also gets "jwt_used", the loop ends and that error is
// returned. The flow is not put back after a failure, so the user has to confirm again.
Step portal_delete(Accounts& accounts, const std::string& base, Flow flow) {
  if (!accounts.signin) return not_set_up();
  if (!flow.session) return AcctError::make(kTooLong, "no_flow");
  const SigninConfig& config = *accounts.signin;
  AcctError failure;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto jwt = create_jwt(config, *flow.session);
    if (!jwt.ok()) {
      end_session(accounts, flow);
      return service_error(ServiceOperation::Jwt, std::move(jwt.error()));
    }
    bool deleted = false;
    std::optional<std::pair<std::string, std::string>> signed_out;  // reason, sentence
    {
      std::unique_lock lock(accounts.portal_lock);
      // Read under `portal_lock`, so the credential cannot be replaced by another holder of the
      // lock between reading and sending it.
      auto credential = accounts.credential();
      if (!credential) {
        failure = AcctError::make(kPleaseSignIn, "signed_out").with_offer({"signin"});
      } else {
        auto answer = portal_request("POST", base + "/api/account/delete", credential, Json{{"jwt", jwt.value()}});
        if (answer.ok()) {
          accounts.offline.store(false);
          deleted = true;
        } else if (answer.error().is_unreachable()) {
          accounts.offline.store(true);
          failure = AcctError::make(kUnreachable, "unreachable");
        } else if (answer.error().code == "signed_out") {
          std::string reason = text_at(answer.error().body, "reason");
          if (reason.empty()) reason = "unknown";
          // The portal no longer accepts this credential, so the local side signs out as well. The
          // announcement is held back until the lock is released.
          std::string sentence = sign_out_local(accounts, reason);
          signed_out = {reason, sentence};
          failure = AcctError::make(sentence, "signed_out").with_offer({"signin"});
        } else {
          failure = portal_error(PortalOperation::Delete, std::move(answer.error()));
        }
      }
    }
    if (signed_out) accounts.announce_signed_out(signed_out->first, signed_out->second);
    if (deleted) {
      // The service account is gone with its sessions; nothing to end.
      flow.session.reset();
      std::string sentence;
      {
        std::lock_guard lock(accounts.portal_lock);
        sentence = sign_out_local(accounts, "deleted");
      }
      accounts.announce_signed_out("deleted", sentence);
      return mark_deleted(accounts);
    }
    // Errors other than a used JWT would not change with a new one, so they stop the loop at once.
    if (failure.code != "jwt_used") break;
  }
  close_flow_session(accounts, std::move(flow));
  return failure;
}

Json mark_deleted(Accounts& accounts) {
  return step_result("deleted", Json{{"text", "This account was deleted."}, {"account", view_json(view(accounts))}});
}

// Signs out locally even when the portal cannot be reached: the logout reply is ignored. The
// request has to come first because it needs the credential. The stored flow is cancelled before
// that, which also takes back an unfinished e-mail change.
View signout(Accounts& accounts, const std::string& base) {
  cancel_flow(accounts);
  std::string sentence;
  {
    std::lock_guard lock(accounts.portal_lock);
    if (auto credential = accounts.credential())
      (void)portal_request("POST", base + "/api/logout", credential, Json::object());
    sentence = sign_out_local(accounts, "signed_out");
  }
  accounts.announce_signed_out("signed_out", sentence);
  return view(accounts);
}

// ============================================================== code verification

Step code_verify(Accounts& accounts, const std::string& base, const std::string& code) {
  if (!accounts.signin) return not_set_up();
  std::string typed;
  // Drops whitespace anywhere in the code, so "123 456" is sent as "123456".
  transcript::for_each_code_point(code, [&](UChar32 c, size_t begin, size_t end) {
    if (!transcript::is_space(c)) typed.append(code.substr(begin, end - begin));
  });
  auto taken = take_flow(accounts);
  if (!taken.ok()) return taken.error();
  Flow flow = std::move(taken.value());
  const bool well_formed = !typed.empty() && typed.size() <= 64 &&
                           std::all_of(typed.begin(), typed.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                           });
  if (!well_formed) {
    // A malformed code costs no service call, and the flow goes back with its old start time so
    // the user can type again until the 900 seconds are over.
    put_flow(accounts, std::move(flow));
    return AcctError::make(kWrongCode, "wrong_code");
  }
  auto session = create_session(*accounts.signin, "/account/sessions/token",
                                Json{{"userId", flow.user_id}, {"secret", typed}}, accounts.clock);
  if (!session.ok()) {
    put_flow(accounts, std::move(flow));
    return service_error(ServiceOperation::Code, std::move(session.error()));
  }
  flow.session = std::move(session.value());
  switch (flow.kind) {
    case FlowKind::Signup: {
      // Copied because the same call moves `flow` away; a reference to `flow.password` could be
      // read after it has been emptied.
      std::string password = flow.password;
      return finish_with_password(accounts, base, std::move(flow), password);
    }
    case FlowKind::Delete:
      return portal_delete(accounts, base, std::move(flow));
    // Code sign-ins and e-mail changes need only the new session, so they go straight to the
    // portal.
    default:
      return finish_signin(accounts, base, std::move(flow));
  }
}

}  // namespace account
