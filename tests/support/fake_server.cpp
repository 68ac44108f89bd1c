/*
 * Ends TLS on one loopback port and relays each connection to a plain HTTP backend on another,
 * keeping a copy of each request on the way. The accept thread starts a relay thread per client,
 * which cuts the decrypted bytes into whole requests, records and forwards them, and encrypts what
 * the backend returns. The backend's handler takes a scripted answer or calls serve_default.
 * mutex_ guards the scripts, records and connection lists shared by these threads, and stop() ends
 * the accept loop, then the relays, then the backend.
 */
#include "tests/support/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace testsupport {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so each char goes
           // through unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads raw HTTP/1.1 requests from the bytes of one connection, in order.
class RequestReader {
 public:
  // Appends bytes; answers every request that became complete.
  std::vector<Recorded> feed(const char* data, size_t n) {
    buffer_.append(data, n);
    std::vector<Recorded> complete;
    for (;;) {
      // A parsed head stays in head_ while its body is still arriving, so the next feed goes on
      // with the body. The loop also handles several requests that came in one read.
      if (!head_) {
        auto end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) break;
        // The view points into buffer_, so parse_head must copy what it keeps before the erase on
        // the next line.
        head_ = parse_head(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end + 4);
      }
      // With "Content-Length: 5" and 3 bytes here, the request waits for 2 more. Without that
      // header the length is 0 and the request is complete at once.
      if (buffer_.size() < body_length_) break;
      head_->body = buffer_.substr(0, body_length_);
      buffer_.erase(0, body_length_);
      complete.push_back(std::move(*head_));
      head_.reset();
    }
    return complete;
  }

 private:
  Recorded parse_head(std::string_view head) {
    Recorded r;
    size_t pos = 0;
    bool first = true;
    // Reset for each head, or a request without a length would wait for the body size of the one
    // before it.
    body_length_ = 0;
    while (pos <= head.size()) {
      size_t end = head.find("\r\n", pos);
      // The last header line has no line break, since the search stopped before the blank line. It
      // runs to the end of the head, and pos then passes the size and ends the loop.
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      pos = end + 2;
      if (first) {
        first = false;
        // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4 on and the path is "/a".
        auto sp1 = line.find(' ');
        auto sp2 = line.find(' ', sp1 + 1);
        r.method = std::string(line.substr(0, sp1));
        r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        r.path = r.target.substr(0, r.target.find('?'));
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      http::Header header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
      if (same_name(header.name, "Content-Length")) body_length_ = std::stoul(header.value);
      r.headers.push_back(std::move(header));
    }
    return r;
  }

  std::string buffer_;
  std::optional<Recorded> head_;
  size_t body_length_ = 0;
};

// The request as the backend gets it. cpp-httplib answers "Range" by itself,
// which would take the choice of honouring it away from the fakes, so the
// header travels under another name (kClientRange).
std::string backend_form(const Recorded& r) {
  std::string wire = r.method + " " + r.target + " HTTP/1.1\r\n";
  for (const auto& h : r.headers)
    wire += (same_name(h.name, "Range") ? std::string(kClientRange) : h.name) + ": " + h.value + "\r\n";
  wire += "\r\n";
  wire += r.body;
  return wire;
}

bool write_all_fd(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send may take only part of the bytes, so the loop moves on by what was accepted.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string Recorded::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_name(h.name, name)) return h.value;
  return "";
}

bool Recorded::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const http::Header& h) { return same_name(h.name, name); });
}

std::vector<std::string> Recorded::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.name);
  return names;
}

Scripted json_answer(int status, const std::string& json_text) {
  Scripted answer;
  answer.status = status;
  answer.body = json_text;
  return answer;
}

// Binds both ports but starts no thread; begin() does that. Only a reference to `pki` is kept, so
// it must outlive the server.
FakeServer::FakeServer(const Pki& pki) : pki_(pki) {
  // A client that hangs up mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // The test CA must be trusted before any request goes out.
  (void)test_pki();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, pki_.cert_pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki_.key_pem.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("fake server: TLS set-up failed");
  ssl_ctx_ = ctx;

  auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
  backend_.Get(".*", handler);
  backend_.Post(".*", handler);
  backend_.Patch(".*", handler);
  backend_.Put(".*", handler);
  backend_.Delete(".*", handler);
  backend_.Options(".*", handler);
  backend_port_ = backend_.bind_to_any_port("127.0.0.1");
  if (backend_port_ <= 0) throw std::runtime_error("fake server: no port for the backend");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, and getsockname below reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("fake server: cannot listen");
  port_ = ntohs(addr.sin_port);
}

// The threads reach the virtual serve_default, so they may start only once the derived object is
// built. The wait at the end makes sure the backend is running before a test sends anything.
void FakeServer::begin() {
  backend_thread_ = std::thread([this] { backend_.listen_after_bind(); });
  accept_thread_ = std::thread([this] { accept_loop(); });
  while (!backend_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void FakeServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // The derived destructor and the base destructor both call stop(), so a second call must do
    // nothing.
    if (stopped_) return;
    stopped_ = true;
  }
  // Set before the listener is shut down, so that the accept loop sees its failed accept as the
  // end. It also releases handlers waiting in pause_ms.
  stopping_ = true;
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once this thread is joined no connection can be added, so the lists taken below are complete.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each relay needs mutex_ to
    // take its socket off the list before it ends.
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
  backend_.stop();
  if (backend_thread_.joinable()) backend_thread_.join();
}

std::string FakeServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeServer::script(const std::string& method, const std::string& path, Scripted answer) {
  std::lock_guard lock(mutex_);
  scripts_[{method, path}].push_back(std::move(answer));
}

std::vector<Recorded> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeServer::request_lines() const {
  std::vector<std::string> lines;
  // requests() returns a copy, so the lock is not held while the lines are built.
  for (const auto& r : requests()) lines.push_back(r.method + " " + r.path);
  return lines;
}

void FakeServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeServer::share_journal(std::shared_ptr<Journal> journal) {
  std::lock_guard lock(mutex_);
  journal_ = std::move(journal);
}

void FakeServer::record(Recorded request) {
  std::lock_guard lock(mutex_);
  // The journal line is built before the request is moved away on the next line.
  if (journal_) journal_->add(request.method + " " + request.path);
  requests_.push_back(std::move(request));
}

void FakeServer::pause_ms(int ms) {
  std::unique_lock lock(mutex_);
  // The wait gives up mutex_ while it sleeps, so other requests go on. If the fake is already
  // stopping it returns at once.
  stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void FakeServer::send(const Scripted& answer, httplib::Response& response) {
  if (answer.hang_ms > 0) pause_ms(answer.hang_ms);
  response.status = answer.status;
  for (const auto& h : answer.headers) response.headers.emplace(h.name, h.value);
  // Only a 204 with an empty body goes out without content; other empty answers still carry their
  // content type.
  if (!answer.body.empty() || answer.status != 204) response.set_content(answer.body, answer.content_type);
}

void FakeServer::serve_default(const httplib::Request&, httplib::Response& response) {
  send(json_answer(404, R"({"error":"not found","code":"not_found"})"), response);
}

void FakeServer::handle(const httplib::Request& request, httplib::Response& response) {
  std::optional<Scripted> scripted;
  {
    // The lock covers only the queue. Sending may call pause_ms, which locks mutex_ again and
    // would deadlock if it were still held here.
    std::lock_guard lock(mutex_);
    auto found = scripts_.find({request.method, request.path});
    if (found != scripts_.end() && !found->second.empty()) {
      scripted = std::move(found->second.front());
      found->second.pop_front();
    }
  }
  if (scripted)
    send(*scripted, response);
  else
    serve_default(request, response);
}

void FakeServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // Checked under the lock, so a client accepted while stop() is under way is closed instead of
    // getting a relay.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connection_fds_.push_back(fd);
    connection_threads_.emplace_back([this, fd] { relay(fd); });
  }
}

// One client connection: TLS in front, plain HTTP to the backend behind it.
void FakeServer::relay(int client_fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, client_fd);
  int backend_fd = -1;
  // A client that fails the handshake, for example by refusing the certificate, goes straight to
  // the clean-up and leaves no record.
  if (SSL_accept(ssl) == 1) {
    backend_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(backend_port_));
    if (::connect(backend_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      RequestReader reader;
      std::vector<char> buffer(64 * 1024);
      bool open = true;
      while (open && !stopping_) {
        pollfd fds[2] = {{client_fd, POLLIN, 0}, {backend_fd, POLLIN, 0}};
        // Bytes already decrypted inside the SSL object are invisible to poll, so they are read
        // without waiting. The 200 ms limit lets the loop look at stopping_ again on a quiet
        // connection.
        if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 200) <= 0) continue;
        if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
          int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
          if (n <= 0) break;
          bool forwarded = true;
          for (auto& r : reader.feed(buffer.data(), static_cast<size_t>(n))) {
            std::string wire = backend_form(r);
            // Recorded before it is forwarded, so a client that has its answer finds the request
            // in requests(). The wire text is built first because the record takes the request's
            // contents.
            record(std::move(r));
            if (!write_all_fd(backend_fd, wire.data(), wire.size())) forwarded = false;
          }
          if (!forwarded) break;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(backend_fd, buffer.data(), buffer.size(), 0);
          if (n <= 0) {
            open = false;
            break;
          }
          int written = 0;
          while (written < n) {
            // SSL_write may accept only part of the data, so the rest is offered again from the
            // new offset.
            int w = SSL_write(ssl, buffer.data() + written, static_cast<int>(n - written));
            if (w <= 0) {
              open = false;
              break;
            }
            written += w;
          }
        }
      }
      SSL_shutdown(ssl);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  if (backend_fd >= 0) ::close(backend_fd);
  std::lock_guard lock(mutex_);
  // Taken off the list and closed under one lock. Otherwise stop() could shut down a descriptor
  // number that the system had already given to another socket.
  connection_fds_.erase(std::remove(connection_fds_.begin(), connection_fds_.end(), client_fd), connection_fds_.end());
  ::close(client_fd);
}

}  // namespace testsupport
