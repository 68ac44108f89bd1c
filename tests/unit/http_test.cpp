/*
 * Exercises two client calls against scripted fake servers. http::exchange sends one request and
 * hands back either a whole answer or an error text, while http::download streams the body through
 * the callbacks of an http::Sink and reports how the transfer ended. A test that needs a server
 * builds its own fake, sets up its answers or files before calling the client, then compares the
 * result with the requests the fake recorded. Since no fake is shared, the recorded requests come
 * from that test alone.
 */
#include "platform/http.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/download_fake.hpp"
#include "tests/support/portal_fake.hpp"

namespace {

using testsupport::DownloadFake;
using testsupport::pattern_bytes;
using testsupport::PortalFake;
using testsupport::Scripted;
using testsupport::ServedFile;

// ------------------------------------------------------------ exchange

TEST(HttpExchange, SendsHeadersInOrderAndTheBody) {
  PortalFake portal;
  http::Request request{"POST", portal.url() + "/api/session",
                        {{"Zeta", "1"}, {"Content-Type", "application/json"}, {"Alpha", "2"}},
                        std::string(R"({"jwt":"x"})")};
  auto outcome = http::exchange(request);
  // This has to be an ASSERT: the following lines dereference answer, which is empty when the
  // exchange failed.
  ASSERT_TRUE(outcome.answer) << outcome.error;
  EXPECT_EQ(outcome.answer->status, 200);

  auto seen = portal.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/session");
  EXPECT_EQ(seen[0].body, R"({"jwt":"x"})");
  // The client may add headers of its own, such as Host or Content-Length, so only the three given
  // here are compared. Their order is deliberately not alphabetical: a client that kept headers in
  // a sorted map would send Alpha first and fail the check.
  std::vector<std::string> ours;
  for (const auto& name : seen[0].header_names())
    if (name == "Zeta" || name == "Content-Type" || name == "Alpha") ours.push_back(name);
  EXPECT_EQ(ours, (std::vector<std::string>{"Zeta", "Content-Type", "Alpha"}));
  // The portal configuration sends no User-Agent of its own.
  EXPECT_FALSE(seen[0].has_header("User-Agent"));
}

TEST(HttpExchange, DeleteWithoutBodySendsNoBody) {
  PortalFake portal;
  // A body of std::nullopt means no body at all, yet the caller's Content-Type must still be sent.
  auto outcome = http::exchange({"DELETE", portal.url() + "/x", {{"Content-Type", "application/json"}}, std::nullopt});
  ASSERT_TRUE(outcome.answer) << outcome.error;
  auto seen = portal.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

// An HTTP status never counts as a failure of exchange here: 418, 302 and 500 each come back as an
// answer with the body or headers intact, and the caller has to look at the status. The error text
// is for exchanges that yield no answer.
TEST(HttpExchange, ErrorStatusesAndRedirectsComeBackAsAnswers) {
  PortalFake portal;
  portal.script("POST", "/api/a", PortalFake::error_answer(418, "teapot", "short_and_stout"));
  portal.script("POST", "/api/b", PortalFake::redirect(302, portal.url() + "/api/session"));
  Scripted html;
  html.status = 500;
  html.body = "<html>oops</html>";
  html.content_type = "text/html";
  portal.script("POST", "/api/c", html);

  auto a = http::exchange({"POST", portal.url() + "/api/a", {}, std::string("{}")});
  ASSERT_TRUE(a.answer) << a.error;
  EXPECT_EQ(a.answer->status, 418);
  EXPECT_EQ(a.answer->body, R"({"error":"teapot","code":"short_and_stout"})");

  auto b = http::exchange({"POST", portal.url() + "/api/b", {}, std::string("{}")});
  ASSERT_TRUE(b.answer) << b.error;
  EXPECT_EQ(b.answer->status, 302);
  // Location has to survive in the answer's headers, because the caller is the one who decides
  // what to do with a redirect.
  EXPECT_EQ(http::header_values(b.answer->headers, "location"),
            std::vector<std::string>{portal.url() + "/api/session"});
  // Not followed: the fake saw only the two requests so far.
  EXPECT_EQ(portal.request_lines(), (std::vector<std::string>{"POST /api/a", "POST /api/b"}));

  auto c = http::exchange({"POST", portal.url() + "/api/c", {}, std::string("{}")});
  ASSERT_TRUE(c.answer) << c.error;
  EXPECT_EQ(c.answer->status, 500);
  EXPECT_EQ(c.answer->body, "<html>oops</html>");
}

TEST(HttpExchange, RepeatedAnswerHeadersKeepTheirOrder) {
  PortalFake portal;
  Scripted two = testsupport::json_answer(200, "{}");
  two.headers = {{"Set-Cookie", "first=1"}, {"Set-Cookie", "second=2"}};
  portal.script("POST", "/c", two);
  auto outcome = http::exchange({"POST", portal.url() + "/c", {}, std::string("{}")});
  ASSERT_TRUE(outcome.answer) << outcome.error;
  // Both values must come back separately and in the order sent, not merged or overwritten by the
  // later one. The lookup uses a lower-case name although the script wrote Set-Cookie, so
  // header_values has to ignore case.
  EXPECT_EQ(http::header_values(outcome.answer->headers, "set-cookie"),
            (std::vector<std::string>{"first=1", "second=2"}));
}

// Pins both sides of the limit: a body of exactly kMaxBody bytes is accepted whole, and one byte
// more gives an error with no answer, rather than a truncated body that looks complete.
TEST(HttpExchange, BodyLimitIsTenMebibytes) {
  PortalFake portal;
  portal.script("POST", "/big", testsupport::json_answer(200, std::string(http::kMaxBody, 'x')));
  portal.script("POST", "/bigger", testsupport::json_answer(200, std::string(http::kMaxBody + 1, 'x')));
  auto at_limit = http::exchange({"POST", portal.url() + "/big", {}, std::string("{}")});
  ASSERT_TRUE(at_limit.answer) << at_limit.error;
  EXPECT_EQ(at_limit.answer->body.size(), http::kMaxBody);
  auto over = http::exchange({"POST", portal.url() + "/bigger", {}, std::string("{}")});
  EXPECT_FALSE(over.answer);
  EXPECT_FALSE(over.error.empty());
}

TEST(HttpExchange, AHangPastTheLimitFailsAfterAboutTenSeconds) {
  PortalFake portal;
  portal.script("POST", "/api/inbox", PortalFake::hang(11'000));
  // The steady clock is not moved by adjustments to the system time, so the measured wait stays
  // valid.
  auto start = std::chrono::steady_clock::now();
  auto outcome = http::exchange({"POST", portal.url() + "/api/inbox", {}, std::string("{}")});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(outcome.answer);
  // The lower bound tells a timeout from a connection that failed at once; 9.5 leaves some slack
  // below ten seconds.
  EXPECT_GE(seconds, 9.5);
}

TEST(HttpExchange, RefusesAServerWhoseCertificateIsNotFromTheTrustedCa) {
  PortalFake stranger(testsupport::untrusted_pki());
  auto outcome = http::exchange({"POST", stranger.url() + "/api/session", {}, std::string("{}")});
  EXPECT_FALSE(outcome.answer);
  EXPECT_FALSE(outcome.error.empty());
  // The refusal must come before the request is sent, so that no header or body reaches a server
  // whose certificate was not accepted.
  EXPECT_TRUE(stranger.requests().empty());
}

TEST(HttpExchange, ConnectionRefusedIsAnError) {
  auto outcome = http::exchange({"POST", PortalFake::dead_address() + "/x", {}, std::string("{}")});
  EXPECT_FALSE(outcome.answer);
}

// ------------------------------------------------------------ downloads

struct Collected {
  // Records what a download delivers, so a test can check the callbacks as well as the returned
  // result. A heads count of 0 shows that the sink was never told of an answer.
  int head_status = 0;
  int heads = 0;
  std::string bytes;
  // Returned by the sink's first callback; true asks the download to stop.
  bool cancel = false;
  // The callbacks capture this, so the Collected object must stay in place and outlive the
  // download that uses the sink. The head and chunk callbacks return an error text, and the empty
  // string means carry on.
  http::Sink sink() {
    return http::Sink{[this] { return cancel; },
                      [this](int status, const std::vector<http::Header>&) {
                        head_status = status;
                        ++heads;
                        return std::string();
                      },
                      [this](std::string_view chunk) {
                        bytes.append(chunk);
                        return std::string();
                      }};
  }
};

TEST(HttpDownload, ResumesWithARangeRequest) {
  DownloadFake server;
  std::string file = pattern_bytes(300'000);
  server.add_file("/f.bin", ServedFile{file});
  Collected got;
  auto result = http::download({"GET", server.url() + "/f.bin", {{"Range", "bytes=1000-"}}, std::nullopt}, got.sink());
  ASSERT_EQ(result.end, http::Streamed::End::Complete) << result.error;
  EXPECT_EQ(got.head_status, 206);
  EXPECT_EQ(got.heads, 1);
  // The sink gets only the requested tail: 300'000 bytes less the first 1000 leaves 299'000.
  EXPECT_EQ(got.bytes, file.substr(1000));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=1000-");
  EXPECT_EQ(seen[0].header("User-Agent"), "quillmoor-setup");
}

TEST(HttpDownload, AServerIgnoringTheRangeAnswers200WithTheWholeFile) {
  DownloadFake server;
  std::string file = pattern_bytes(5000);
  // With the range ignored, 5000 bytes arrive from offset 0 instead of 4000 from offset 1000. This
  // still counts as Complete, so a resuming caller must check for 200 in the head callback and
  // start over, or it would append the whole file to the part it already has.
  server.add_file("/f.bin", ServedFile{file, /*honour_range=*/false});
  Collected got;
  auto result = http::download({"GET", server.url() + "/f.bin", {{"Range", "bytes=1000-"}}, std::nullopt}, got.sink());
  ASSERT_EQ(result.end, http::Streamed::End::Complete) << result.error;
  EXPECT_EQ(got.head_status, 200);
  EXPECT_EQ(got.bytes, file);
}

TEST(HttpDownload, FollowsHttpsRedirectsButNotToHttp) {
  DownloadFake server;
  std::string file = pattern_bytes(2000);
  server.add_file("/real.bin", ServedFile{file});
  server.add_redirect("/moved.bin", server.url() + "/real.bin");
  server.add_redirect("/plain.bin", "http://127.0.0.1:" + std::to_string(server.port()) + "/real.bin");

  Collected got;
  auto moved = http::download({"GET", server.url() + "/moved.bin", {}, std::nullopt}, got.sink());
  ASSERT_EQ(moved.end, http::Streamed::End::Complete) << moved.error;
  EXPECT_EQ(got.bytes, file);
  EXPECT_EQ(server.request_lines(), (std::vector<std::string>{"GET /moved.bin", "GET /real.bin"}));

  // Without this the list checked below would still hold the two requests of the first download.
  server.clear_requests();
  Collected refused;
  auto plain = http::download({"GET", server.url() + "/plain.bin", {}, std::nullopt}, refused.sink());
  EXPECT_EQ(plain.end, http::Streamed::End::Failed);
  EXPECT_FALSE(plain.error.empty());
  // The redirect answer itself must not be passed to the sink either.
  EXPECT_EQ(refused.heads, 0);
  EXPECT_EQ(server.request_lines(), std::vector<std::string>{"GET /plain.bin"});
}

TEST(HttpDownload, RefusesPlainHttpAddresses) {
  Collected got;
  auto result = http::download({"GET", "http://127.0.0.1:9/x", {}, std::nullopt}, got.sink());
  EXPECT_EQ(result.end, http::Streamed::End::Failed);
  EXPECT_EQ(got.heads, 0);
}

TEST(HttpDownload, ErrorStatusesFailWithoutReachingTheSink) {
  DownloadFake server;
  // The first request for this path is answered with 503 and later ones with the file, so the loop
  // uses up the failure and the download after it succeeds.
  server.add_file("/busy.bin", ServedFile{pattern_bytes(100), true, /*fail_first=*/1});
  struct Case {
    std::string path;
    int status;
  };
  for (const Case& c : {Case{"/busy.bin", 503}, Case{"/missing.bin", 404}}) {
    Collected got;
    auto result = http::download({"GET", server.url() + c.path, {}, std::nullopt}, got.sink());
    EXPECT_EQ(result.end, http::Streamed::End::Failed) << c.path;
    EXPECT_EQ(result.status, c.status) << c.path;
    // The status must also appear in the error text, so that a message shown or logged on its own
    // still tells 503 from 404.
    EXPECT_NE(result.error.find(std::to_string(c.status)), std::string::npos) << result.error;
    EXPECT_EQ(got.heads, 0) << c.path;
    EXPECT_TRUE(got.bytes.empty()) << c.path;
  }
  // The 503 was only the first answer.
  Collected again;
  auto ok = http::download({"GET", server.url() + "/busy.bin", {}, std::nullopt}, again.sink());
  EXPECT_EQ(ok.end, http::Streamed::End::Complete) << ok.error;
  EXPECT_EQ(again.bytes.size(), 100u);
}

TEST(HttpDownload, ACutConnectionEndsEarlyWithWhatArrived) {
  DownloadFake server;
  std::string file = pattern_bytes(200'000);
  server.add_file("/cut.bin", ServedFile{file, true, 0, /*cut_after=*/70'000});
  Collected got;
  auto result = http::download({"GET", server.url() + "/cut.bin", {}, std::nullopt}, got.sink());
  EXPECT_EQ(result.end, http::Streamed::End::EndedEarly) << result.error;
  // How many bytes get through before the cut is not fixed, so the comparison adapts to the amount
  // received: if 65'536 bytes arrived, they must equal the first 65'536 of the file. What was
  // delivered is then a true prefix that a later range request can continue from.
  EXPECT_EQ(got.bytes, file.substr(0, got.bytes.size()));
  EXPECT_LT(got.bytes.size(), file.size());
}

TEST(HttpDownload, ACancelStopsBeforeTheNextChunk) {
  DownloadFake server;
  server.add_file("/f.bin", ServedFile{pattern_bytes(100'000)});
  Collected got;
  // Set before the download starts, so the cancel must take effect before the first chunk is
  // delivered. Cancelled is an end of its own, distinct from Failed.
  got.cancel = true;
  auto result = http::download({"GET", server.url() + "/f.bin", {}, std::nullopt}, got.sink());
  EXPECT_EQ(result.end, http::Streamed::End::Cancelled);
  EXPECT_TRUE(got.bytes.empty());
}

TEST(HttpDownload, ASinkErrorEndsTheDownloadWithItsText) {
  DownloadFake server;
  server.add_file("/f.bin", ServedFile{pattern_bytes(100'000)});
  // The cancel callback is left null, so a sink that cannot cancel must be accepted. The chunk
  // callback fails on its first call, as a full disk would.
  http::Sink sink{nullptr, [](int, const std::vector<http::Header>&) { return std::string(); },
                  [](std::string_view) { return std::string("No space left on device"); }};
  auto result = http::download({"GET", server.url() + "/f.bin", {}, std::nullopt}, sink);
  EXPECT_EQ(result.end, http::Streamed::End::Failed);
  // The text comes back exactly as the sink gave it, with nothing added around it.
  EXPECT_EQ(result.error, "No space left on device");
}

TEST(HttpDownload, RefusesAnUntrustedCertificate) {
  DownloadFake stranger(testsupport::untrusted_pki());
  stranger.add_file("/f.bin", ServedFile{"x"});
  Collected got;
  auto result = http::download({"GET", stranger.url() + "/f.bin", {}, std::nullopt}, got.sink());
  EXPECT_EQ(result.end, http::Streamed::End::Failed);
  EXPECT_EQ(got.heads, 0);
}

}  // namespace
