// The account flows against the loopback sign-in service and portal: the
// request sequence of each road, retries, expiry and the checks made before
// any request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account.hpp"
#include "tests/support/portal_fake.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/service_fake.hpp"

namespace {

using account::Json;
using testsupport::PortalFake;
using testsupport::ServiceFake;
using Lines = std::vector<std::string>;

// Runs the account functions against two loopback fakes that write into one journal, so a test can
// check the order of requests across both servers and not just within one. A test calls the
// functions with the fixture's accounts object, then compares the journal, the recorded bodies,
// the view and the collected events. Steady time moves only when a test sets seconds, so expiry
// needs no waiting.
class AccountFlows : public ::testing::Test {
 protected:
  // The journal has to exist before the fakes are handed it. The service's endpoint and the
  // scratch path are ready at this point because members are built before the constructor body
  // runs.
  AccountFlows() {
    journal = std::make_shared<testsupport::Journal>();
    service.share_journal(journal);
    portal.share_journal(journal);
    accounts = account::load_accounts(account::SigninConfig{service.endpoint(), ServiceFake::kProject}, dir.path(),
                                      "0.2.0");
    // The lambda reads seconds at each call, so assigning to seconds moves the clock for flows
    // already started. It holds this, so accounts must not use it once the fixture is gone.
    accounts->clock = [this] { return base_time + std::chrono::seconds(seconds); };
    // A constant wall time lets a test compare checked_at with an exact number.
    accounts->wall_clock = [] { return int64_t{1'700'000'000}; };
    // Events pile up from here on, so a test that counts them clears the list after its own setup.
    accounts->set_listener([this](const account::AccountEvent& event) { events.push_back(event); });
  }

  // Signed in as `email`, as if a sign-in had finished earlier.
  void sign_in_as(const std::string& email) {
    // An ASSERT macro needs a function returning void, and its failure leaves this helper only:
    // the calling test goes on.
    ASSERT_TRUE(accounts->store_credential("portal-credential-0"));
    // The address is kept in the account file and the credential apart from it, so a signed-in
    // account with an address needs both steps.
    accounts->update_file([&](account::AccountFile& f) { f.email = email; });
  }

  // The portal address is passed with each call and not stored in accounts. A test can therefore
  // let one step fail against a dead address and send the next one to the live fake.
  std::string base() const { return portal.url(); }
  // Declared first and so destroyed last: the fixture lets go of accounts before the directory
  // object is destroyed.
  support::Scratch dir;
  ServiceFake service;
  PortalFake portal;
  std::shared_ptr<testsupport::Journal> journal;
  std::shared_ptr<account::Accounts> accounts;
  // Read once, since only the distance from this point matters to the tests.
  account::Instant base_time = std::chrono::steady_clock::now();
  int64_t seconds = 0;
  std::vector<account::AccountEvent> events;
};

// The requests that end a successful sign-in. The JWT comes first because the portal request
// carries it, and the service session is ended last because a refused JWT needs that session to
// get another.
const Lines kFinish = {"POST /v1/account/jwts", "POST /api/session", "DELETE /v1/account/sessions/current"};

// The first list is taken by value, so appending to it leaves the caller's list as it was.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(AccountFlows, CodeSignInRoad) {
  // Spelled unlike the typed address, to show which one wins at each stage: the waiting flow uses
  // the trimmed lower-case form, the finished account the portal's spelling.
  portal.account_email = "Player@Example.com";
  auto sent = account::code_send(*accounts, "  Player@Example.COM ");
  ASSERT_TRUE(sent.ok()) << sent.error().error;
  EXPECT_EQ(sent.value().dump(), R"({"step":"code","email":"player@example.com"})");
  EXPECT_EQ(account::view(*accounts).pending, "code");

  // Spaces are dropped inside the code as well as around it: " 12 34 " reaches the service as
  // "1234", as the body below shows.
  auto done = account::code_verify(*accounts, base(), " 12 34 ");
  ASSERT_TRUE(done.ok()) << done.error().error;
  EXPECT_EQ(done.value()["step"], "done");
  EXPECT_EQ(done.value()["account"]["signed_in"], true);
  EXPECT_EQ(done.value()["account"]["email"], "Player@Example.com");
  EXPECT_EQ(done.value()["account"]["checked_at"], 1'700'000'000);
  EXPECT_EQ(journal->lines(), concat({"POST /v1/account/tokens/email", "POST /v1/account/sessions/token"}, kFinish));

  auto requests = service.requests();
  // These indexes count the service's requests alone: 0 is the email token, 1 the session, 2 the
  // JWT and 3 the closing DELETE. The portal's request sits between 2 and 3 in the journal but
  // doesn't shift them.
  EXPECT_EQ(requests[1].body, R"({"userId":"user-1","secret":"1234"})");
  EXPECT_EQ(requests[3].header("Cookie"), ServiceFake::cookie_name() + "=session-secret-1");
  EXPECT_EQ(portal.requests()[0].body, R"({"jwt":"jwt-1","app_version":"0.2.0"})");
  // There is no portal credential yet at this point, so the JWT in the body is the sole proof
  // sent.
  EXPECT_FALSE(portal.requests()[0].has_header("Authorization"));
  EXPECT_EQ(accounts->credential(), "portal-credential-1");
  EXPECT_EQ(account::view(*accounts).pending, "");
}

TEST_F(AccountFlows, PasswordSignInRoad) {
  // With a password nothing is left waiting, so one call goes all the way to "done".
  auto done = account::signin(*accounts, base(), "user@example.com", "correct horse");
  ASSERT_TRUE(done.ok()) << done.error().error;
  EXPECT_EQ(done.value()["step"], "done");
  EXPECT_EQ(journal->lines(), concat({"POST /v1/account/sessions/email"}, kFinish));
  EXPECT_EQ(service.requests()[0].body, R"({"email":"user@example.com","password":"correct horse"})");
  // The password is nowhere on disk.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
    EXPECT_EQ(support::read_file(entry.path()).find("correct horse"), std::string::npos);
}

TEST_F(AccountFlows, SignUpRoad) {
  // Sign-up sends just the email code. The password is held by the flow and reaches the service in
  // code_verify, after the code has opened a session.
  auto sent = account::signup(*accounts, "new@example.com", "long enough");
  ASSERT_TRUE(sent.ok()) << sent.error().error;
  auto done = account::code_verify(*accounts, base(), "123456");
  ASSERT_TRUE(done.ok()) << done.error().error;
  // The PATCH stands between opening the session, which it needs, and the closing requests, which
  // end that session.
  EXPECT_EQ(journal->lines(), concat({"POST /v1/account/tokens/email", "POST /v1/account/sessions/token",
                                      "PATCH /v1/account/password"},
                                     kFinish));
  EXPECT_EQ(service.requests()[2].body, R"({"password":"long enough"})");
}

TEST_F(AccountFlows, EmailChangeRoad) {
  sign_in_as("old@example.com");
  portal.account_email = "NEW@example.com";
  auto sent = account::change_email(*accounts, "new@example.com", "secret-pw");
  ASSERT_TRUE(sent.ok()) << sent.error().error;
  EXPECT_EQ(sent.value().dump(), R"({"step":"code","email":"new@example.com"})");
  // At this point the service already has the new address although its code isn't confirmed. The
  // record keeps both addresses so that the change can be taken back.
  EXPECT_EQ(accounts->file.moving, (account::Moving{"old@example.com", "new@example.com"}));

  auto done = account::code_verify(*accounts, base(), "999");
  ASSERT_TRUE(done.ok()) << done.error().error;
  // The first four requests come from change_email: a session opened with the password, the
  // address change, the end of that session and the code to the new address. code_verify starts at
  // the second session.
  EXPECT_EQ(journal->lines(),
            concat({"POST /v1/account/sessions/email", "PATCH /v1/account/email", "DELETE /v1/account/sessions/current",
                    "POST /v1/account/tokens/email", "POST /v1/account/sessions/token"},
                   kFinish));
  EXPECT_EQ(service.requests()[1].body, R"({"email":"new@example.com","password":"secret-pw"})");
  EXPECT_FALSE(accounts->file.moving);
  EXPECT_EQ(done.value()["account"]["email"], "NEW@example.com");
}

TEST_F(AccountFlows, CancellingAnEmailChangeMovesTheAddressBack) {
  sign_in_as("old@example.com");
  ASSERT_TRUE(account::change_email(*accounts, "new@example.com", "secret-pw").ok());
  // Leaves just the cancel's requests in the journal. The service's own list is not cleared, which
  // is why it is indexed from its end below.
  journal->clear();
  // Cancelling signs in under the new address, the one the service knows by now, with the password
  // kept from change_email, and then patches the old address back.
  account::cancel_flow(*accounts);
  EXPECT_EQ(journal->lines(), (Lines{"POST /v1/account/sessions/email", "PATCH /v1/account/email",
                                     "DELETE /v1/account/sessions/current"}));
  auto requests = service.requests();
  // The last three service requests are the session at size - 3, the address change at size - 2
  // and the DELETE at size - 1.
  EXPECT_EQ(requests[requests.size() - 3].body, R"({"email":"new@example.com","password":"secret-pw"})");
  EXPECT_EQ(requests[requests.size() - 2].body, R"({"email":"old@example.com","password":"secret-pw"})");
  EXPECT_FALSE(accounts->file.moving);
}

TEST_F(AccountFlows, DeletionByCodeRoad) {
  sign_in_as("me@example.com");
  auto sent = account::delete_code(*accounts);
  ASSERT_TRUE(sent.ok()) << sent.error().error;
  EXPECT_TRUE(account::pending_delete(*accounts));
  // Drops what the setup and delete_code announced, so the two events counted below belong to the
  // deletion.
  events.clear();
  auto deleted = account::code_verify(*accounts, base(), "4242");
  ASSERT_TRUE(deleted.ok()) << deleted.error().error;
  EXPECT_EQ(deleted.value()["step"], "deleted");
  EXPECT_EQ(deleted.value()["text"], "This account was deleted.");
  EXPECT_EQ(deleted.value()["account"]["signed_in"], false);
  EXPECT_EQ(deleted.value()["account"]["signed_out_reason"], "deleted");
  // The service account is gone: its session is not ended afterwards.
  EXPECT_EQ(journal->lines(), (Lines{"POST /v1/account/tokens/email", "POST /v1/account/sessions/token",
                                     "POST /v1/account/jwts", "POST /api/account/delete"}));
  auto request = portal.requests().back();
  // Deletion carries two proofs: the stored credential in the header and a fresh JWT in the body.
  // Unlike /api/session it sends no app_version.
  EXPECT_EQ(request.header("Authorization"), "Bearer portal-credential-0");
  EXPECT_EQ(request.body, R"({"jwt":"jwt-1"})");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, account::AccountEvent::Kind::SignedOut);
  EXPECT_EQ(events[0].reason, "deleted");
  EXPECT_EQ(events[1].kind, account::AccountEvent::Kind::Changed);
  EXPECT_FALSE(accounts->signed_in());
  // The address outlives the deletion in the account file, although the account is signed out.
  EXPECT_EQ(accounts->file.email, "me@example.com");
}

TEST_F(AccountFlows, JwtUsedOnceTakesASecondJwt) {
  // A scripted answer serves one request. The next POST to this path gets the fake's normal answer
  // again, so the second attempt succeeds.
  portal.script("POST", "/api/session", PortalFake::error_answer(409, "JWT already used", "jwt_used"));
  auto done = account::signin(*accounts, base(), "user@example.com", "password1");
  ASSERT_TRUE(done.ok()) << done.error().error;
  // The second JWT comes from the same service session, with no new sign-in between. The session
  // is ended after the portal has accepted one.
  EXPECT_EQ(journal->lines(), (Lines{"POST /v1/account/sessions/email", "POST /v1/account/jwts", "POST /api/session",
                                     "POST /v1/account/jwts", "POST /api/session",
                                     "DELETE /v1/account/sessions/current"}));
  EXPECT_EQ(portal.requests()[1].body, R"({"jwt":"jwt-2","app_version":"0.2.0"})");
}

TEST_F(AccountFlows, JwtUsedTwiceAsksToSignInAgain) {
  // Two refusals are queued because the first one is answered by a silent second attempt. With
  // both used up the flow gives in.
  portal.script("POST", "/api/session", PortalFake::error_answer(409, "used", "jwt_used"));
  portal.script("POST", "/api/session", PortalFake::error_answer(409, "used", "jwt_used"));
  auto failed = account::signin(*accounts, base(), "user@example.com", "password1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().error, "Sign in again.");
  EXPECT_EQ(failed.error().code, "jwt_used");
  EXPECT_FALSE(accounts->signed_in());
  EXPECT_EQ(account::view(*accounts).pending, "");
  // The service session is closed on failure too, and no flow stays behind.
  EXPECT_EQ(journal->lines().back(), "DELETE /v1/account/sessions/current");
}

TEST_F(AccountFlows, UnreachablePortalOffersRetryWithin600Seconds) {
  // The service answers and the portal doesn't, so the password has already been accepted when
  // this fails. What is left can be repeated without asking for it again.
  auto failed = account::signin(*accounts, PortalFake::dead_address(), "user@example.com", "password1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_json().dump(),
            R"({"error":"quillmoor's server is unreachable.","code":"unreachable","offer":["retry"]})");
  EXPECT_EQ(account::view(*accounts).pending, "retry");

  // The last second at which a retry still works. This limit is shorter than the 900 seconds a
  // waiting code gets.
  seconds = 599;
  auto done = account::retry(*accounts, base());
  ASSERT_TRUE(done.ok()) << done.error().error;
  EXPECT_EQ(done.value()["account"]["signed_in"], true);
}

TEST_F(AccountFlows, RetryAt600SecondsHasExpired) {
  ASSERT_FALSE(account::signin(*accounts, PortalFake::dead_address(), "user@example.com", "password1").ok());
  // The limit itself is already too late: 599 passes, 600 does not.
  seconds = 600;
  journal->clear();
  auto expired = account::retry(*accounts, base());
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().code, "flow_expired");
  EXPECT_EQ(expired.error().error, "That took too long. Start again.");
  // An expired retry still makes one request, to end the service session the flow was holding.
  EXPECT_EQ(journal->lines(), Lines{"DELETE /v1/account/sessions/current"});
  // Answering the expiry used up the flow, so asking again finds none.
  EXPECT_EQ(account::retry(*accounts, base()).error().code, "no_flow");
}

TEST_F(AccountFlows, PasswordsAreCheckedBeforeAnyRequest) {
  // One character over the longest password accepted, which is 256.
  std::string too_long(257, 'a');
  std::string longest(256, 'a');
  EXPECT_EQ(account::signup(*accounts, "a@b.c", too_long).error().code, "weak_password");
  // Seven characters, one short of the minimum.
  EXPECT_EQ(account::signup(*accounts, "a@b.c", "1234567").error().to_json().dump(),
            R"({"error":"Use 8 or more characters.","code":"weak_password","offer":["password"]})");
  sign_in_as("a@b.c");
  EXPECT_EQ(account::change_password(*accounts, "current", too_long).error().code, "weak_password");
  // Has to stand before the last signup below, which passes the check and does send a request.
  EXPECT_TRUE(journal->lines().empty());

  EXPECT_TRUE(account::password_fits(longest));
  EXPECT_TRUE(account::password_fits("ééééééé "));  // 8 characters, 15 bytes
  EXPECT_FALSE(account::password_fits("ééé"));
  EXPECT_TRUE(account::signup(*accounts, "a@b.c", longest).ok());
}

TEST_F(AccountFlows, MalformedCodesKeepTheFlowWaiting) {
  ASSERT_TRUE(account::code_send(*accounts, "a@b.c").ok());
  journal->clear();
  // One code too long, one with a character that isn't allowed, and one that is empty once its
  // spaces are dropped.
  for (const std::string& code : {std::string(65, 'a'), std::string("12-34"), std::string("   ")}) {
    auto wrong = account::code_verify(*accounts, base(), code);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().code, "wrong_code") << code;
    // The flow survives a mistyped code, so the user can try again without a new email.
    EXPECT_EQ(account::view(*accounts).pending, "code");
  }
  EXPECT_TRUE(journal->lines().empty());

  // A code the service refuses keeps it waiting too.
  service.script("POST", "/v1/account/sessions/token",
                 ServiceFake::error_answer(401, "user_invalid_token", "Invalid token"));
  EXPECT_EQ(account::code_verify(*accounts, base(), "111111").error().code, "wrong_code");
  EXPECT_EQ(account::view(*accounts).pending, "code");
}

TEST_F(AccountFlows, NothingWaitingAnswersNoFlowEvenForAMalformedCode) {
  // The waiting flow is looked for before the code's form is checked. In the other order "--"
  // would answer wrong_code.
  EXPECT_EQ(account::code_verify(*accounts, base(), "--").error().code, "no_flow");
}

TEST_F(AccountFlows, ResendRestartsTheClockWithoutAnEvent) {
  ASSERT_TRUE(account::code_send(*accounts, "a@b.c").ok());
  // Still inside the first code's 900 seconds, so there is a flow to resend for.
  seconds = 800;
  events.clear();
  auto again = account::code_resend(*accounts);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().dump(), R"({"step":"code","email":"a@b.c"})");
  EXPECT_TRUE(events.empty());
  // 1699 seconds after the first code but 899 after the second, so the flow can be waiting only if
  // the resend restarted its clock.
  seconds = 800 + 899;
  EXPECT_EQ(account::view(*accounts).pending, "code");
}

TEST_F(AccountFlows, PortalAsksForAPassword) {
  portal.script("POST", "/api/session", PortalFake::error_answer(403, "password needed", "password_required"));
  ASSERT_TRUE(account::code_send(*accounts, "a@b.c").ok());
  auto asked = account::code_verify(*accounts, base(), "123");
  ASSERT_TRUE(asked.ok()) << asked.error().error;
  // The portal's refusal reaches the caller as a successful answer with a next step, not as an
  // error, and the waiting flow moves from "code" to "password".
  EXPECT_EQ(asked.value().dump(),
            R"({"step":"password","text":"Choose a password to finish setting up your account."})");
  EXPECT_EQ(account::view(*accounts).pending, "password");
  // Picks up the same flow without a new code. The scripted refusal is used up, so the portal now
  // accepts.
  auto done = account::set_password(*accounts, base(), "a good password");
  ASSERT_TRUE(done.ok()) << done.error().error;
  EXPECT_TRUE(accounts->signed_in());
}

TEST_F(AccountFlows, SigninCodeRequiredOnAPasswordSignIn) {
  portal.script("POST", "/api/session", PortalFake::error_answer(403, "code", "signin_code_required"));
  auto failed = account::signin(*accounts, base(), "a@b.c", "password1");
  ASSERT_FALSE(failed.ok());
  // The portal's code is turned into another one here, with the emailed link as the way on, and no
  // flow is left waiting.
  EXPECT_EQ(failed.error().code, "password_reset_required");
  EXPECT_EQ(failed.error().offer, Lines{"forgot"});
  EXPECT_EQ(account::view(*accounts).pending, "");
}

TEST_F(AccountFlows, EmptyPasswordLeavesAWaitingFlowAlone) {
  ASSERT_TRUE(account::code_send(*accounts, "a@b.c").ok());
  // An empty password is refused before the waiting flow is touched, so the code already sent can
  // still be entered.
  auto failed = account::signin(*accounts, base(), "a@b.c", "");
  EXPECT_EQ(failed.error().to_json().dump(),
            R"({"error":"Wrong email or password.","code":"wrong_login","offer":["code","forgot"]})");
  EXPECT_EQ(account::view(*accounts).pending, "code");
}

TEST_F(AccountFlows, EmailRule) {
  EXPECT_EQ(account::check_email("  A@B.C ").value(), "a@b.c");
  EXPECT_EQ(account::check_email("a@b").value(), "a@b");
  // Outer spaces are trimmed, but a space inside is refused, and so is the no-break space U+00A0.
  // A dot after the @ is not required, as "a@b" above shows.
  for (const char* bad : {"ab", "", "abc", "a|b@c", "a b@c", "a@b\u00a0c"})
    EXPECT_EQ(account::check_email(bad).error().code, "invalid_email") << bad;
}

TEST_F(AccountFlows, SignOutTellsThePortalAndTheListener) {
  sign_in_as("a@b.c");
  events.clear();
  // Signing out returns the view itself and not a result, so there is no error for a caller to
  // handle.
  auto out = account::signout(*accounts, base());
  EXPECT_FALSE(out.signed_in);
  EXPECT_EQ(out.signed_out_text, "Signed out.");
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(portal.requests()[0].path, "/api/logout");
  EXPECT_EQ(portal.requests()[0].header("Authorization"), "Bearer portal-credential-0");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, account::AccountEvent::Kind::SignedOut);
  EXPECT_EQ(events[1].kind, account::AccountEvent::Kind::Changed);

  // Nobody signed in, portal unreachable: no request, still signed out.
  portal.clear_requests();
  // With no credential there is nothing to revoke, and the dead address doesn't change the
  // outcome.
  auto again = account::signout(*accounts, PortalFake::dead_address());
  EXPECT_FALSE(again.signed_in);
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(AccountFlows, DeletionAnsweredSignedOutWithoutReason) {
  sign_in_as("a@b.c");
  portal.script("POST", "/api/account/delete", PortalFake::error_answer(401, "gone", "signed_out"));
  auto failed = account::delete_account(*accounts, base(), "password1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_json().dump(),
            R"({"error":"Signed out. Sign in again.","code":"signed_out","offer":["signin"]})");
  EXPECT_FALSE(accounts->signed_in());
  // The answer named no reason, so "unknown" is stored.
  EXPECT_EQ(accounts->file.signed_out_reason, "unknown");
}

TEST_F(AccountFlows, DeletionWithThePortalUnreachableGoesOffline) {
  sign_in_as("a@b.c");
  auto failed = account::delete_account(*accounts, PortalFake::dead_address(), "password1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "unreachable");
  EXPECT_TRUE(account::view(*accounts).offline);
  // A deletion that failed is not kept for a retry, unlike a sign-in that fails the same way.
  EXPECT_EQ(account::retry(*accounts, base()).error().code, "no_flow");
  // The service session opened with the password is ended even though the deletion never reached
  // the portal.
  EXPECT_EQ(journal->lines().back(), "DELETE /v1/account/sessions/current");
}

TEST_F(AccountFlows, ForgotPicksItsTextBySignedInState) {
  auto out = account::forgot(*accounts, base(), "A@B.C");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value().dump(),
            R"({"step":"reset_sent","text":"We emailed you a link to set a new password. Then sign in here.","email":"a@b.c"})");
  // The link's target is built from the portal address given to the call, with /reset added.
  EXPECT_EQ(service.requests()[0].body, R"({"email":"a@b.c","url":")" + base() + R"(/reset"})");
  sign_in_as("a@b.c");
  // Once signed in, the text loses its last sentence, "Then sign in here."
  EXPECT_EQ(account::forgot(*accounts, base(), "a@b.c").value()["text"], "We emailed you a link to set a new password.");
}

TEST_F(AccountFlows, NotSetUpWithoutSigninSettings) {
  auto bare = account::load_accounts(std::nullopt, dir.path(), "0.2.0");
  // With no step to suggest, the JSON has no "offer" key at all.
  EXPECT_EQ(account::code_send(*bare, "a@b.c").error().to_json().dump(),
            R"({"error":"Sign-in isn't set up in this build.","code":"not_set_up"})");
  EXPECT_EQ(account::signin(*bare, base(), "a@b.c", "x").error().code, "not_set_up");
  EXPECT_FALSE(account::signout(*bare, base()).signed_in);
  EXPECT_TRUE(journal->lines().empty());
}

}  // namespace
