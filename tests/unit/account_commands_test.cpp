// The account commands through the dispatcher, against the loopback sign-in
// service and portal: what each answers, the job-running question, and the
// events a sign-out sends to the page after stopping the run.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/account.hpp"
#include "app/jobs.hpp"
#include "app/main.hpp"
#include "app/state.hpp"
#include "engine/strict_json.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/portal_fake.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_fake.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::PortalFake;
using testsupport::ServiceFake;
using Lines = std::vector<std::string>;

namespace {

// An application whose account reaches the fakes, with a host that records
// the events sent to the page and a clock the tests move.
class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = std::make_shared<testsupport::Journal>();
    // Both fakes write to one journal, so a test can check the order of requests across the two
    // servers.
    service_.share_journal(journal_);
    portal_.share_journal(journal_);

    main::Host host;
    host.emit = [this](const std::string& event, const std::string& payload) {
      // Throws before anything is recorded, so a failed emission leaves `events_` as it was.
      if (emit_fails_) throw std::runtime_error("no web view");
      std::lock_guard lock(mutex_);
      events_.push_back(event + " " + payload);
    };
    app_ = support::test_app(host);
    main::build_states(app_, scratch_ / "root", scratch_ / "resources", scratch_ / "config");

    // The account object aimed at the fake service is handed to the application after
    // build_states, and before any test sends a command.
    auto accounts = account::load_accounts(account::SigninConfig{service_.endpoint(), ServiceFake::kProject},
                                           scratch_ / "config", app_->version());
    // Time stands still until a test stores another value in `seconds_`, so expiry can be tested
    // to the second without sleeping.
    accounts->clock = [this] { return start_ + std::chrono::seconds(seconds_.load()); };
    accounts->wall_clock = [] { return int64_t{1'700'000'000}; };
    // The application holds the accounts and the accounts hold this listener; a shared pointer
    // here would close the circle and keep the application alive for good.
    std::weak_ptr<main::App> weak = app_;
    accounts->set_listener([weak](const account::AccountEvent& event) {
      if (auto app = weak.lock()) main::account_event_sink(app, event);
    });
    app_->manage(accounts);
    set_portal(portal_.url());
  }

  // Also called in the middle of a test, to make an unreachable portal reachable again.
  void set_portal(const std::string& url) {
    auto& state = *app_->state();
    std::lock_guard lock(state.settings_mutex);
    state.settings.portal_url = url;
  }

  // Writes the credential and the address straight into the account's storage. No request is made,
  // so the journal stays empty and tests can compare it whole.
  void sign_in_as(const std::string& email) {
    ASSERT_TRUE(accounts().store_credential("portal-credential-0"));
    accounts().update_file([&](account::AccountFile& f) { f.email = email; });
  }

  // Only raises the flag that the commands look at; no job is started. What a command did to the
  // run is then read back from `stop` and the status reason.
  void begin_run() {
    auto& jobs = *app_->state()->jobs;
    std::lock_guard lock(jobs.mutex);
    jobs.running = true;
  }
  jobs::JobState& run() { return *app_->state()->jobs; }

  account::Accounts& accounts() { return *app_->accounts(); }
  support::Answer invoke(const std::string& name, const std::string& args) {
    return support::invoke(app_, name, args);
  }
  // Goes through the dispatcher, so it shows the account as the page would get it, not the
  // object's inner state.
  json view() { return json::parse(invoke("account_get", "{}").json); }
  Lines events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Members are destroyed in reverse order, so the folder and both fakes outlast `app_`.
  support::Scratch scratch_;
  ServiceFake service_;
  PortalFake portal_;
  std::shared_ptr<testsupport::Journal> journal_;
  std::shared_ptr<main::App> app_;
  account::Instant start_ = std::chrono::steady_clock::now();
  std::atomic<int> seconds_{0};
  std::atomic<bool> emit_fails_{false};
  std::mutex mutex_;
  Lines events_;
};

// The requests that end a successful sign-in, whichever way it began: get a JWT from the service,
// trade it at the portal, then close the service's session.
const Lines kFinish = {"POST /v1/account/jwts", "POST /api/session", "DELETE /v1/account/sessions/current"};

// ---------------------------------------------------------------- sign-in roads

TEST_F(AccountCommands, CodeSignInSendsTheCodeWithoutSpaces) {
  auto sent = invoke("account_code_send", R"({"email":"user@example.com"})");
  ASSERT_TRUE(sent.ok) << sent.json;
  EXPECT_EQ(sent.json, R"({"step":"code","email":"user@example.com"})");

  // Spaces are dropped inside the code as well as around it: " 12 34 " must arrive as "1234".
  auto done = invoke("account_code_verify", R"({"code":" 12 34 "})");
  ASSERT_TRUE(done.ok) << done.json;
  auto answer = json::parse(done.json);
  EXPECT_EQ(answer["step"], "done");
  EXPECT_EQ(answer["account"]["signed_in"], true);
  // Request 0 asked for the e-mailed code; request 1 is the one that carries the secret.
  EXPECT_EQ(service_.requests()[1].body, R"({"userId":"user-1","secret":"1234"})");
  Lines expected = {"POST /v1/account/tokens/email", "POST /v1/account/sessions/token"};
  expected.insert(expected.end(), kFinish.begin(), kFinish.end());
  EXPECT_EQ(journal_->lines(), expected);
  EXPECT_EQ(view()["signed_in"], true);
  // The change reached the page.
  ASSERT_FALSE(events().empty());
  // Searching backwards from position 0 is a "starts with" test; the revision number after the
  // prefix is left open.
  EXPECT_EQ(events().back().rfind(R"(account-changed {"rev":)", 0), 0u) << events().back();
}

TEST_F(AccountCommands, AnOverlongCodeIsWrongAndTheFlowKeepsWaiting) {
  ASSERT_TRUE(invoke("account_code_send", R"({"email":"user@example.com"})").ok);
  // Drops the request that sent the code, so the empty journal below proves that the 65-character
  // code was turned down without asking the service.
  journal_->clear();
  auto wrong = invoke("account_code_verify", json{{"code", std::string(65, 'a')}}.dump());
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(json::parse(wrong.json)["code"], "wrong_code");
  EXPECT_TRUE(journal_->lines().empty());
  EXPECT_EQ(view()["pending"], "code");
  // The same flow still takes the right code.
  EXPECT_TRUE(invoke("account_code_verify", R"({"code":"123456"})").ok);
}

TEST_F(AccountCommands, JwtUsedOnceTakesASecondJwtTwiceAsksToSignInAgain) {
  // One scripted refusal, then the portal's default answer: "jwt-1" is refused as used, "jwt-2" is
  // accepted. The service's session is closed only after the second attempt, since it is needed to
  // make the second JWT.
  portal_.script("POST", "/api/session", PortalFake::error_answer(409, "JWT already used", "jwt_used"));
  auto done = invoke("account_signin", R"({"email":"user@example.com","password":"password1"})");
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(json::parse(done.json)["step"], "done");
  EXPECT_EQ(journal_->lines(), (Lines{"POST /v1/account/sessions/email", "POST /v1/account/jwts",
                                      "POST /api/session", "POST /v1/account/jwts", "POST /api/session",
                                      "DELETE /v1/account/sessions/current"}));
  EXPECT_EQ(portal_.requests()[1].body, R"({"jwt":"jwt-2","app_version":"0.2.0"})");

  ASSERT_TRUE(invoke("account_signout", "{}").ok);
  // Two refusals use up both attempts of a single sign-in, so the command fails instead of asking
  // for a third JWT.
  portal_.script("POST", "/api/session", PortalFake::error_answer(409, "used", "jwt_used"));
  portal_.script("POST", "/api/session", PortalFake::error_answer(409, "used", "jwt_used"));
  auto failed = invoke("account_signin", R"({"email":"user@example.com","password":"password1"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"({"error":"Sign in again.","code":"jwt_used"})");
  EXPECT_EQ(view()["signed_in"], false);
}

// A retry of a finishing step that found the portal unreachable: within 600
// seconds it finishes, from then on the flow has expired.
struct RetryCase {
  // Seconds on the test clock between the start of the flow and the retry.
  int seconds;
  bool finishes;
};

class AccountRetry : public AccountCommands, public ::testing::WithParamInterface<RetryCase> {};

// Only the portal is down, so the password is accepted by the service and the sign-in stops at its
// finishing step, which is what account_retry picks up.
TEST_P(AccountRetry, UnreachablePortalOffersRetryUntilTheFlowExpires) {
  set_portal(PortalFake::dead_address());
  auto failed = invoke("account_signin", R"({"email":"user@example.com","password":"password1"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"({"error":"quillmoor's server is unreachable.","code":"unreachable","offer":["retry"]})");
  EXPECT_EQ(view()["pending"], "retry");

  // The portal address is read at every call.
  set_portal(portal_.url());
  // The flow began at second 0, so this is its age at the retry: 599 still finishes, while 600 is
  // already too old. The limit itself counts as expired.
  seconds_ = GetParam().seconds;
  auto retried = invoke("account_retry", "{}");
  if (GetParam().finishes) {
    ASSERT_TRUE(retried.ok) << retried.json;
    EXPECT_EQ(json::parse(retried.json)["account"]["signed_in"], true);
  } else {
    EXPECT_FALSE(retried.ok);
    EXPECT_EQ(retried.json, R"({"error":"That took too long. Start again.","code":"flow_expired"})");
    // An expired flow is dropped, so the page has nothing left to retry.
    EXPECT_EQ(view()["pending"], "");
  }
}

INSTANTIATE_TEST_SUITE_P(AtTheLimit, AccountRetry, ::testing::Values(RetryCase{599, true}, RetryCase{600, false}));

// Covers both ways to set a password: sign-up while signed out, and a change while signed in. The
// journal is checked once at the end for both, which works because sign_in_as sends nothing.
TEST_F(AccountCommands, AnOverlongPasswordIsRefusedBeforeAnyRequest) {
  const std::string too_long(257, 'a');
  auto signup = invoke("account_signup", json{{"email", "a@b.co"}, {"password", too_long}}.dump());
  EXPECT_FALSE(signup.ok);
  EXPECT_EQ(json::parse(signup.json)["code"], "weak_password");

  sign_in_as("a@b.co");
  auto change = invoke("account_change_password", json{{"current", "password1"}, {"new", too_long}}.dump());
  EXPECT_FALSE(change.ok);
  EXPECT_EQ(json::parse(change.json)["code"], "weak_password");
  EXPECT_TRUE(journal_->lines().empty());
}

// ---------------------------------------------------------------- the job-running question

TEST_F(AccountCommands, SignOutDuringARunAsksFirstThenStopsTheRunAndTellsThePage) {
  sign_in_as("me@example.com");
  begin_run();
  clear_events();

  // A missing flag, null and false all count as "not confirmed" and get the same question.
  for (const char* args : {"{}", R"({"stopJob":null})", R"({"stopJob":false})"}) {
    auto asked = invoke("account_signout", args);
    EXPECT_FALSE(asked.ok) << args;
    EXPECT_EQ(asked.json, R"({"error":"Stop the run and sign out?","code":"job_running"})") << args;
  }
  // An ill-typed flag is the shell's argument error and changes nothing.
  auto ill = invoke("account_signout", R"({"stopJob":"yes"})");
  EXPECT_FALSE(ill.ok);
  // An argument error is a bare JSON string, unlike the objects with "error" and "code" that the
  // account commands answer, so it is read as a string.
  EXPECT_EQ(json::parse(ill.json).get<std::string>().rfind("invalid args `stopJob` for command `account_signout`", 0),
            0u)
      << ill.json;
  // After three questions and one argument error the sign-in, the run, the servers and the page
  // must all be untouched.
  EXPECT_TRUE(accounts().signed_in());
  EXPECT_FALSE(run().stop);
  EXPECT_TRUE(journal_->lines().empty());
  EXPECT_TRUE(events().empty());

  auto out = invoke("account_signout", R"({"stopJob":true})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(json::parse(out.json)["signed_in"], false);
  EXPECT_TRUE(run().stop);
  EXPECT_EQ(jobs::status(run()).reason, "Signed out. Finished clips are kept.");
  // Signing out tells the portal alone; the service's session was a matter of the sign-in and is
  // not asked about here.
  EXPECT_EQ(journal_->lines(), Lines{"POST /api/logout"});
  EXPECT_EQ(portal_.requests()[0].header("Authorization"), "Bearer portal-credential-0");
  // One copy is taken under the lock, so the count and the contents checked below belong to the
  // same moment.
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  // The page hears why the sign-in ended before it gets the new account view, so the order of the
  // two events is part of the check.
  EXPECT_EQ(sent[0], R"(signed-out {"reason":"signed_out","text":"Signed out."})");
  EXPECT_EQ(sent[1].rfind(R"(account-changed {"rev":)", 0), 0u) << sent[1];
  EXPECT_NE(sent[1].find(R"("signed_in":false)"), std::string::npos) << sent[1];
}

// With no run there is nothing to confirm: the call without `stopJob` succeeds at once and sends
// the page the same number of events as a confirmed sign-out.
TEST_F(AccountCommands, SignOutWithoutARunAsksNothing) {
  sign_in_as("me@example.com");
  auto out = invoke("account_signout", "{}");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(json::parse(out.json)["signed_in"], false);
  EXPECT_EQ(events().size(), 2u);
}

// Deletion by code takes two commands, and each asks for itself. Confirming the first one only
// lets the code be sent; that consent is not carried over, so the verification, which really ends
// the sign-in, asks again.
TEST_F(AccountCommands, DeletionByCodeAsksOnlyWhenItWouldEndTheSignIn) {
  sign_in_as("me@example.com");
  begin_run();
  EXPECT_EQ(invoke("account_delete_code", "{}").json,
            R"({"error":"Stop the run and delete the account?","code":"job_running"})");
  EXPECT_EQ(invoke("account_delete", R"({"password":"whatever"})").json,
            R"({"error":"Stop the run and delete the account?","code":"job_running"})");
  EXPECT_TRUE(journal_->lines().empty());

  // Only a code is e-mailed: the run goes on.
  auto sent = invoke("account_delete_code", R"({"stopJob":true})");
  ASSERT_TRUE(sent.ok) << sent.json;
  EXPECT_EQ(json::parse(sent.json)["step"], "code");
  EXPECT_FALSE(run().stop);

  // Forgets the requests that sent the code, so the next check shows that the question is put
  // before any server is contacted.
  journal_->clear();
  EXPECT_EQ(invoke("account_code_verify", R"({"code":"4242"})").json,
            R"({"error":"Stop the run and delete the account?","code":"job_running"})");
  EXPECT_TRUE(journal_->lines().empty());
  // The question does not use up the flow: the same code is accepted below once `stopJob` is true.
  EXPECT_EQ(view()["pending"], "code");

  clear_events();
  auto deleted = invoke("account_code_verify", R"({"code":"4242","stopJob":true})");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(json::parse(deleted.json)["step"], "deleted");
  EXPECT_EQ(jobs::status(run()).reason, "This account was deleted. Finished clips are kept.");
  const auto sent_events = events();
  ASSERT_EQ(sent_events.size(), 2u);
  EXPECT_EQ(sent_events[0], R"(signed-out {"reason":"deleted","text":"This account was deleted."})");
  EXPECT_EQ(sent_events[1].rfind("account-changed ", 0), 0u);
}

// Expiry is checked before the running job. Otherwise the user would be asked to stop a run for a
// deletion that can no longer happen.
TEST_F(AccountCommands, AnExpiredDeletionAnswersItsExpiryWithoutAQuestion) {
  sign_in_as("me@example.com");
  begin_run();
  ASSERT_TRUE(invoke("account_delete_code", R"({"stopJob":true})").ok);
  // The flow started at second 0 and is expired at an age of 900.
  seconds_ = 900;
  journal_->clear();
  auto expired = invoke("account_code_verify", R"({"code":"4242"})");
  EXPECT_FALSE(expired.ok);
  EXPECT_EQ(json::parse(expired.json)["code"], "flow_expired") << expired.json;
  EXPECT_FALSE(run().stop);
  EXPECT_TRUE(accounts().signed_in());
  // Other requests would be tolerated here; what must not appear is the portal's delete route.
  for (const auto& line : journal_->lines()) EXPECT_EQ(line.find("/api/account/delete"), std::string::npos);
}

// The counterpart to deletion by code: the same command with a run going, but the waiting flow is
// a sign-in, which ends nothing, so no `stopJob` is needed.
TEST_F(AccountCommands, SignInCodeDuringARunIsVerifiedWithoutAQuestion) {
  begin_run();
  ASSERT_TRUE(invoke("account_code_send", R"({"email":"user@example.com"})").ok);
  auto done = invoke("account_code_verify", R"({"code":"123456"})");
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(json::parse(done.json)["step"], "done");
  EXPECT_FALSE(run().stop);
}

// Although `stopJob` is true, the password is checked first. The scripted 401 refuses it, and the
// run may be stopped only once the deletion can go ahead.
TEST_F(AccountCommands, DeleteWithAWrongPasswordLeavesTheRunAlone) {
  sign_in_as("me@example.com");
  begin_run();
  service_.script("POST", "/v1/account/sessions/email",
                  ServiceFake::error_answer(401, "user_invalid_credentials", "Invalid credentials"));
  auto refused = invoke("account_delete", R"({"password":"wrong-password","stopJob":true})");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(json::parse(refused.json)["code"], "job_running");
  EXPECT_FALSE(run().stop);
  EXPECT_TRUE(accounts().signed_in());
}

// ---------------------------------------------------------------- the rest

TEST_F(AccountCommands, CancelFlowAnnouncesAViewOneRevisionHigher) {
  // Reading the view does not raise the revision, so it can serve as the starting point.
  const auto before = view()["rev"].get<uint64_t>();
  clear_events();
  // No flow is waiting here, and the cancel still succeeds and counts as a change.
  auto answer = invoke("account_cancel_flow", "{}");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json)["rev"], before + 1);
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  // The comma closes the number: with an expected revision of 6, an event with 60 would not match.
  EXPECT_EQ(sent[0].rfind("account-changed {\"rev\":" + std::to_string(before + 1) + ",", 0), 0u) << sent[0];
}

TEST_F(AccountCommands, CancelFlowDropsAWaitingCode) {
  ASSERT_TRUE(invoke("account_code_send", R"({"email":"user@example.com"})").ok);
  EXPECT_EQ(view()["pending"], "code");
  ASSERT_TRUE(invoke("account_cancel_flow", "{}").ok);
  EXPECT_EQ(view()["pending"], "");
  // Once the flow is gone a code is neither right nor wrong, so the answer is "no_flow" and not
  // "wrong_code".
  EXPECT_EQ(json::parse(invoke("account_code_verify", R"({"code":"1234"})").json)["code"], "no_flow");
}

TEST_F(AccountCommands, WithoutSignInSettingsOnlyTheLocalCommandsWork) {
  auto accounts = account::load_accounts(std::nullopt, scratch_ / "config", app_->version());
  // Takes the place of the account object from SetUp, so the commands below run without a service
  // to talk to. No listener is set on this one.
  app_->manage(accounts);
  EXPECT_EQ(invoke("account_signin", R"({"email":"a@b.co","password":"password1"})").json,
            R"({"error":"Sign-in isn't set up in this build.","code":"not_set_up"})");
  begin_run();
  // The question comes before the missing settings.
  EXPECT_EQ(json::parse(invoke("account_delete", R"({"password":"p"})").json)["code"], "job_running");
  EXPECT_EQ(json::parse(invoke("account_delete", R"({"password":"p","stopJob":true})").json)["code"], "not_set_up");
  EXPECT_TRUE(invoke("account_cancel_flow", "{}").ok);
  EXPECT_TRUE(invoke("account_signout", R"({"stopJob":true})").ok);
  // The fakes are still listening, so an empty journal shows that neither the refused nor the
  // local commands tried to reach them.
  EXPECT_TRUE(journal_->lines().empty());
}

TEST_F(AccountCommands, AFailedEmissionDoesNotFailTheSignOut) {
  sign_in_as("me@example.com");
  begin_run();
  // From here on each event to the page throws. The sign-out must still be carried through and the
  // run stopped with its usual reason.
  emit_fails_ = true;
  auto out = invoke("account_signout", R"({"stopJob":true})");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(json::parse(out.json)["signed_in"], false);
  EXPECT_EQ(jobs::status(run()).reason, "Signed out. Finished clips are kept.");
}

TEST_F(AccountCommands, ABodyThatBreaksOffAnswersAnInternalAccountError) {
  // Cancelling a flow announces the change through this listener, so the exception breaks off the
  // command's own body and must come back as an answer, not escape the dispatcher.
  accounts().set_listener([](const account::AccountEvent&) { throw std::runtime_error("boom"); });
  auto answer = invoke("account_cancel_flow", "{}");
  EXPECT_FALSE(answer.ok);
  auto error = json::parse(answer.json);
  EXPECT_EQ(error["code"], "internal");
  const std::string text = error["error"];
  // What stands between "task " and " panicked" is left unchecked; only the two fixed parts are
  // compared.
  EXPECT_EQ(text.rfind("task ", 0), 0u) << text;
  EXPECT_NE(text.find(" panicked with message boom"), std::string::npos) << text;
  EXPECT_FALSE(error.contains("offer"));
}

TEST_F(AccountCommands, MissingArgumentRunsNothing) {
  auto answer = invoke("account_signin", R"({"password":"password1"})");
  EXPECT_FALSE(answer.ok);
  // The expected text is dumped as a JSON string, so its quotes and escapes match the raw reply.
  EXPECT_EQ(answer.json, json("invalid args `email` for command `account_signin`: command account_signin missing "
                              "required key email")
                             .dump());
  EXPECT_TRUE(journal_->lines().empty());
}

}  // namespace
