// libcurl (OpenSSL) behind the two client configurations of platform/http.hpp.
#include "platform/http.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace http {
namespace {

// Runs at the start of both exchange and download. call_once makes a second thread wait until the
// first has finished the setup, so no handle is created on a half-initialised library.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL (needed with threads) curl leaves SIGPIPE to the
    // program; a peer that closes mid-write must give an error, not end us.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

std::mutex test_ca_mutex;
std::optional<std::filesystem::path> test_ca_file;

// Returns a copy made under the lock, so a transfer keeps its own path while trust_test_ca_file
// may store another one.
std::optional<std::filesystem::path> current_test_ca() {
  std::lock_guard lock(test_ca_mutex);
  return test_ca_file;
}

// Adds the test CA to the connection's trust store next to the bundle that
// curl already loaded. A file that cannot be loaded fails the connection.
CURLcode add_test_ca(CURL*, void* ssl_ctx, void* user) {
  // This is the pointer prepare registered with CURLOPT_SSL_CTX_DATA. It points into the optional
  // owned by exchange or download, so that local must live through the handshake.
  auto* path = static_cast<const std::filesystem::path*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_locations(store, path->c_str(), nullptr) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Returns a view into the caller's bytes, without a copy. Line ends are cut only at the back: "
// text/html\r\n" gives "text/html", and a bare "\r\n" gives an empty view, which on_header_line
// takes as the end of a head.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Folds only A to Z, independent of the locale, so "Content-Type" matches "content-type" while
// bytes outside that range must be identical.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What one transfer collects from curl's callbacks.
struct Transfer {
  // Borrowed from the Easy in exchange or download, so the callbacks can ask for the response code
  // in mid-transfer.
  CURL* curl = nullptr;
  std::vector<Header> headers;
  bool head_complete = false;  // the head of the answer now being received ended
  int head_status = 0;
  // exchange
  std::string body;
  bool too_large = false;
  // download
  const Sink* sink = nullptr;
  // Set once a 2xx status has been accepted. It keeps on_head to one call, and download reads it
  // afterwards to learn whether the body callback got that far.
  bool sink_started = false;
  bool cancelled = false;
  std::string sink_error;
  // Zero means that no status was refused.
  int bad_status = 0;
  std::chrono::steady_clock::time_point head_deadline{};
  bool head_deadline_set = false;
  bool head_timed_out = false;
};

// curl hands over one complete header line per call, without a terminating zero, so the length
// must come from size * count. Returning any other number than n would abort the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a 1xx, or a followed redirect) replaces the last.
    t->headers.clear();
    t->head_complete = false;
    return n;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->head_status = static_cast<int>(status);
    t->head_complete = true;
    if (t->head_deadline_set) {
      // A 302 renews the deadline, a 200 or 404 ends it, and a 100 matches neither branch, so the
      // clock keeps running until the real answer arrives.
      if (status >= 300 && status < 400) {
        // A redirect: the next request gets its own time for its head.
        t->head_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDownloadHeadTimeoutMs);
      } else if (status >= 200) {
        t->head_deadline_set = false;
      }
    }
    return n;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  t->headers.push_back(Header{std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  return n;
}

size_t on_exchange_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Tested before appending, so the stored body stays within kMaxBody; a body of exactly that size
  // is accepted. This also catches answers that do not announce their length.
  if (t->body.size() + n > kMaxBody) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, n);
  return n;
}

// Cancellation is checked first, then the status, then the head is delivered, and only then the
// data. The sink therefore receives no bytes of an error page.
size_t on_download_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->sink->cancelled && t->sink->cancelled()) {
    t->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->sink_started) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // curl discards the bodies of redirects it follows, so the status seen here belongs to the
    // final answer.
    if (status < 200 || status > 299) {
      t->bad_status = static_cast<int>(status);
      return CURL_WRITEFUNC_ERROR;
    }
    t->sink_started = true;
    if (t->sink->on_head) {
      t->sink_error = t->sink->on_head(static_cast<int>(status), t->headers);
      if (!t->sink_error.empty()) return CURL_WRITEFUNC_ERROR;
    }
  }
  // curl may call with zero bytes for an empty body. Returning 0 equals n and counts as success;
  // the sink has had its head but gets no empty chunk.
  if (n == 0) return 0;
  if (t->sink->on_chunk) {
    t->sink_error = t->sink->on_chunk(std::string_view(data, n));
    if (!t->sink_error.empty()) return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// curl calls this while it waits as well as while data flows (at least once a
// second), so a pause is seen however still the transfer stands.
int on_download_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sink->cancelled && t->sink->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  // The deadline covers connecting and waiting for the head. on_header_line clears the flag at the
  // final head, so a long body is not cut off by it.
  if (t->head_deadline_set && std::chrono::steady_clock::now() > t->head_deadline) {
    t->head_timed_out = true;
    return 1;
  }
  return 0;
}

// The options both configurations share: method, headers, body, TLS.
// `headers` and `ca` must outlive the transfer.
void prepare(CURL* curl, const Request& request, List& headers, std::optional<std::filesystem::path>& ca) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The copy goes into the caller's variable because curl keeps only a pointer to it and uses it
  // later, during the handshake.
  ca = current_test_ca();
  if (ca) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_test_ca);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &*ca);
  }

  curl_slist* list = nullptr;
  for (const auto& header : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    list = curl_slist_append(list, line.c_str());
  }
  // Never wait for a 100-continue that the peer may not send.
  list = curl_slist_append(list, "Expect:");
  // curl does not copy the list, so the caller's List takes ownership and frees it after the
  // transfer.
  headers.reset(list);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  const std::string& method = request.method;
  if (method == "GET" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS already selects POST, so only other methods need their name set. A PUT with a
    // body is sent as a post under the name PUT; a DELETE without one is curl's default request
    // under the name DELETE.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.body) {
      // The explicit size lets a body contain zero bytes. POSTFIELDS stores just the pointer, so
      // the request must stay unchanged until the transfer ends.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    } else if (method == "POST") {
      // Without POSTFIELDS the handle would stay at its default GET, so a POST without a body is
      // sent with length zero.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
  }
}

// Prefers the text curl wrote for this failure; that buffer can be empty, and then the general
// text for the code is used.
std::string curl_text(CURLcode code, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  return text;
}

}  // namespace

// Repeated headers give one entry each, in order of arrival; an absent name gives an empty vector.
std::vector<std::string> header_values(const std::vector<Header>& headers, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& header : headers)
    if (equal_ascii_nocase(header.name, name)) values.push_back(header.value);
  return values;
}

void trust_test_ca_file(const std::filesystem::path& pem_file) {
  std::lock_guard lock(test_ca_mutex);
  test_ca_file = pem_file;
}

// A complete answer with any status, 404 included, is returned as an answer. The error text is for
// transfers that did not complete or grew too large.
Outcome exchange(const Request& request) {
  global_init();
  Outcome outcome;
  Easy curl(curl_easy_init());
  if (!curl) {
    outcome.error = "the HTTPS client could not be started";
    return outcome;
  }
  Transfer t;
  t.curl = curl.get();
  List headers;
  std::optional<std::filesystem::path> ca;
  prepare(curl.get(), request, headers, ca);
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed back to the caller as an ordinary answer with its Location header.
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBody));
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_exchange_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);

  CURLcode code = curl_easy_perform(curl.get());
  // Checked before the general code, since a stop in on_exchange_body reaches us only as a write
  // error. CURLE_FILESIZE_EXCEEDED is the case where curl itself applied the limit.
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    outcome.error = "the answer is larger than 10 MiB";
    return outcome;
  }
  if (code != CURLE_OK) {
    outcome.error = curl_text(code, detail);
    return outcome;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  Answer answer;
  answer.status = static_cast<int>(status);
  answer.headers = std::move(t.headers);
  answer.body = std::move(t.body);
  outcome.answer = std::move(answer);
  return outcome;
}

// The sink's functions run on the calling thread, inside curl_easy_perform, so the sink is needed
// only until this returns.
Streamed download(const Request& request, const Sink& sink) {
  global_init();
  Streamed result;
  Easy curl(curl_easy_init());
  if (!curl) {
    result.error = "the HTTPS client could not be started";
    return result;
  }
  Transfer t;
  t.curl = curl.get();
  t.sink = &sink;
  t.head_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDownloadHeadTimeoutMs);
  t.head_deadline_set = true;
  List headers;
  std::optional<std::filesystem::path> ca;
  prepare(curl.get(), request, headers, ca);
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  // A redirect to plain http fails the transfer.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, kDownloadUserAgent);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, kDownloadConnectTimeoutMs);
  // A body that delivers nothing for two minutes has stalled.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 262144L);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_download_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_download_progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
  // curl calls the progress function only with this switched off; the head deadline depends on it,
  // as does cancelling while no data flows.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);

  CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  // Read before the outcome is sorted, so failed and cancelled results carry the status too; it is
  // 0 if no answer arrived.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  result.status = static_cast<int>(status);
  // The flags come before curl's code, because a stop by our callbacks shows up there only as a
  // write or callback error without the reason.
  if (t.cancelled) {
    result.end = Streamed::End::Cancelled;
    return result;
  }
  if (!t.sink_error.empty()) {
    result.error = t.sink_error;
    return result;
  }
  if (t.head_timed_out) {
    result.error = "the server did not answer within 60 seconds";
    return result;
  }
  if (code == CURLE_OK && !t.sink_started) {
    // An answer without a body: its status still decides.
    if (status >= 200 && status <= 299) {
      t.sink_started = true;
      if (sink.on_head) {
        result.error = sink.on_head(static_cast<int>(status), t.headers);
        if (!result.error.empty()) return result;
      }
    } else {
      t.bad_status = static_cast<int>(status);
    }
  }
  // A 404 with a body was stopped by on_download_body, so code holds a write error here; testing
  // bad_status first reports the 404 instead.
  if (t.bad_status != 0) {
    result.error = "the server answered with status " + std::to_string(t.bad_status);
    return result;
  }
  // The connection closed before the announced length, say after 600 of 1000 bytes. The sink
  // already holds those 600, so this end is kept apart from other errors.
  if (code == CURLE_PARTIAL_FILE) {
    result.end = Streamed::End::EndedEarly;
    result.error = curl_text(code, detail);
    return result;
  }
  if (code != CURLE_OK) {
    result.error = curl_text(code, detail);
    return result;
  }
  result.end = Streamed::End::Complete;
  return result;
}

}  // namespace http
