// Loopback fake of a download server: files at paths, with Range honoured,
// ignored or answered from the wrong place, a number of 503 answers before
// the file, connections cut or stalled after a number of body bytes, and
// redirects. Unknown paths answer 404.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "tests/support/fake_server.hpp"

namespace testsupport {

struct ServedFile {
  std::string bytes;
  // Answer "Range: bytes=N-" with 206 and the rest of the file; when false
  // the whole file comes with 200.
  bool honour_range = true;
  // Answer this many requests for the file with 503 first.
  int fail_first = 0;
  // Close the connection after this many body bytes of each answer, although
  // the announced length is the full one.
  std::size_t cut_after = std::string::npos;
  // Answer a range request with 206 but from the file's first byte (with a
  // "Content-Range" that says so), as a broken cache might.
  bool range_from_start = false;
  // After this many body bytes of each answer send nothing more, holding the
  // connection open until the fake stops.
  std::size_t stall_after = std::string::npos;
};

// `n` bytes of a file to serve: a repeating run of letters from `seed` on,
// which a body cut short or doubled does not match.
std::string pattern_bytes(std::size_t n, char seed = 'a');

class DownloadFake : public FakeServer {
 public:
  explicit DownloadFake(const Pki& pki = test_pki()) : FakeServer(pki) { begin(); }
  ~DownloadFake() override { stop(); }

  void add_file(const std::string& path, ServedFile file);
  // `path` answers `status` with "Location: <location>".
  void add_redirect(const std::string& path, const std::string& location, int status = 302);

 protected:
  void serve_default(const httplib::Request& request, httplib::Response& response) override;

 private:
  std::mutex files_mutex_;
  std::map<std::string, ServedFile> files_;
  std::map<std::string, std::pair<std::string, int>> redirects_;
};

}  // namespace testsupport
