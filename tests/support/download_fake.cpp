/*
 * Answers each request from two maps keyed by path, redirects first and then files, with 404 when
 * neither knows the path. The choice of status and offset is made under files_mutex_, which also
 * guards the countdown of 503 answers. The body is sent later by a content provider that works on
 * its own copy of the bytes and applies the cut or the stall.
 */
#include "tests/support/download_fake.hpp"

#include <algorithm>
#include <memory>

namespace testsupport {

std::string pattern_bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  // 7 and 26 share no factor, so all 26 offsets come up before the run repeats. From 'a' it goes
  // a, h, o, v, c.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 26);
  return s;
}

void DownloadFake::add_file(const std::string& path, ServedFile file) {
  std::lock_guard lock(files_mutex_);
  files_[path] = std::move(file);
}

void DownloadFake::add_redirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard lock(files_mutex_);
  redirects_[path] = {location, status};
}

void DownloadFake::serve_default(const httplib::Request& request, httplib::Response& response) {
  std::shared_ptr<std::string> bytes;
  std::size_t offset = 0;
  std::size_t cut_after = std::string::npos;
  std::size_t stall_after = std::string::npos;
  {
    std::lock_guard lock(files_mutex_);
    if (auto r = redirects_.find(request.path); r != redirects_.end()) {
      response.status = r->second.second;
      response.set_header("Location", r->second.first);
      return;
    }
    auto found = files_.find(request.path);
    if (found == files_.end()) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    ServedFile& file = found->second;
    if (file.fail_first > 0) {
      --file.fail_first;
      response.status = 503;
      response.set_content("busy", "text/plain");
      return;
    }
    // The provider below runs after this function has returned and the lock is gone, so it shares
    // ownership of a copy instead of pointing into the map.
    bytes = std::make_shared<std::string>(file.bytes);
    cut_after = file.cut_after;
    stall_after = file.stall_after;
    std::string range = request.get_header_value(kClientRange);
    const std::string prefix = "bytes=";
    // Only the open form "bytes=N-" is honoured. "bytes=0-99" does not end in "-" and gets the
    // whole file with 200.
    if (file.honour_range && range.rfind(prefix, 0) == 0 && range.back() == '-') {
      offset = std::stoul(range.substr(prefix.size(), range.size() - prefix.size() - 1));
      if (file.range_from_start) offset = 0;
      if (offset >= bytes->size()) {
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(bytes->size()));
        return;
      }
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(bytes->size() - 1) +
                                               "/" + std::to_string(bytes->size()));
    } else {
      response.status = 200;
    }
  }
  std::size_t length = bytes->size() - offset;
  response.set_content_provider(
      length, "application/octet-stream",
      [this, bytes, offset, cut_after, stall_after](std::size_t at, std::size_t want, httplib::DataSink& sink) {
        // `at` counts from the start of this body, not of the file: with offset 400 and cut_after
        // 100, file bytes 400 to 499 are sent before the drop.
        if (at >= cut_after) return false;  // drop the connection mid-body
        if (at >= stall_after) {
          pause_ms(600'000);  // until the fake stops
          return false;
        }
        // The checks above keep both differences above zero, so the piece ends exactly on the cut
        // or stall point.
        std::size_t n = std::min({want, std::size_t{65536}, cut_after - at, stall_after - at});
        sink.write(bytes->data() + offset + at, n);
        return true;
      });
}

}  // namespace testsupport
