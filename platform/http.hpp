// The blocking HTTPS client, in the two configurations the program uses:
//
//  - `exchange`: the sign-in service and the portal. One request, one answer
//    read whole: at most 10 s for everything from the name lookup to the last
//    byte, redirects never followed (a 3xx comes back as an answer), 4xx and
//    5xx statuses come back as answers, bodies over 10 MiB are a failure.
//  - `download`: setup downloads and updates. The body streams to a sink in
//    chunks with a cancel check before each chunk; connection within 30 s,
//    answer head within 60 s, no limit on the body; redirects followed to
//    https addresses only; User-Agent "quillmoor-setup".
//
// TLS peers are always verified against the distribution's CA bundle. Tests
// may add one CA file of their own with `trust_test_ca_file`; nothing else in
// the program calls it. No request, header or body is ever logged.
//
// Every function blocks the calling thread and may be called from any thread;
// each call uses its own connection, so nothing survives between requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after the client's own Host (and, for downloads,
  // User-Agent) header.
  std::vector<Header> headers;
  // Sent as the body with a Content-Length; absent sends no body.
  std::optional<std::string> body;
};

struct Answer {
  int status = 0;
  // In the order received; the head of the final answer only.
  std::vector<Header> headers;
  std::string body;
};

// The answer, or `error` (a sentence from the client: connection, TLS, time
// limit, body too large) with no answer.
struct Outcome {
  std::optional<Answer> answer;
  std::string error;
};

// Largest answer body that `exchange` reads: 10 MiB.
inline constexpr std::size_t kMaxBody = 10u * 1024u * 1024u;
// Time limit of one whole `exchange`.
inline constexpr long kExchangeTimeoutMs = 10'000;

// One request of the portal/sign-in configuration. http:// and https://
// addresses only; which addresses may be used at all is the caller's rule.
Outcome exchange(const Request& request);

// All values of the answer's headers named `name` (compared without regard
// to ASCII case), in the order received.
std::vector<std::string> header_values(const std::vector<Header>& headers, std::string_view name);

// ------------------------------------------------------------------ downloads

struct Sink {
  // Checked before each chunk is handed on and, while nothing arrives (no
  // connection yet, a slow head, a stalled body), about once a second; true
  // stops the download within about a second whatever state it is in.
  std::function<bool()> cancelled;
  // Called once when the head of a 2xx answer arrived (after redirects), with
  // its status (so 206 can be told from 200) and its headers (so a range
  // answer's "Content-Range" can be checked). Answers "" or an error text,
  // which ends the download as `Failed` with that text.
  std::function<std::string(int status, const std::vector<Header>& headers)> on_head;
  // Called for each chunk of the body. Answers "" or an error text, which ends
  // the download as `Failed` with that text.
  std::function<std::string(std::string_view chunk)> on_chunk;
};

struct Streamed {
  enum class End {
    Complete,    // the body ended normally (perhaps shorter than the caller expects)
    EndedEarly,  // the connection closed before the announced length arrived
    Cancelled,   // the sink's cancel check answered true
    Failed,     // transport, TLS, non-2xx status, or a sink error
  };
  End end = End::Failed;
  int status = 0;     // the final status when a head arrived, else 0
  std::string error;  // with `Failed`
};

inline constexpr const char* kDownloadUserAgent = "quillmoor-setup";
inline constexpr long kDownloadConnectTimeoutMs = 30'000;
inline constexpr long kDownloadHeadTimeoutMs = 60'000;

// A GET (or the request's method) in the download configuration. https://
// only, including every redirect target.
Streamed download(const Request& request, const Sink& sink);

// ------------------------------------------------------------------ tests only

// Adds the certificates of a PEM file to the trusted roots of every later
// request of this process, next to the distribution's bundle. Only tests call
// this (their loopback fakes use a CA made at test start).
void trust_test_ca_file(const std::filesystem::path& pem_file);

}  // namespace http
