/*
 * Provides a temporary folder per object and small file helpers for tests: writing, reading,
 * setting times and making FIFOs. The last function runs code that may block on a FIFO in its own
 * thread and, if needed, releases it by acting as a writer, so that the thread can be joined.
 */
#include "tests/support/scratch.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace support {

Scratch::Scratch() {
  // mkdtemp replaces the X characters in place, so the name has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmoor-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch folder");
  path_ = pattern;
}

Scratch::~Scratch() {
  std::error_code ignored;
  // The walk below does not visit the top folder itself, and could not start without access to it.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  // Folders a test made read-only must not keep their contents alive.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // A folder is visited before the walk enters it, so its permissions are restored in time.
    // Symbolic links are left out because the change would reach their targets, possibly outside
    // this folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

// `relative` must not be absolute: joining would then discard the scratch folder and write to that
// place.
std::filesystem::path Scratch::write(const std::filesystem::path& relative, std::string_view bytes) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return full;
}

void set_mtime(const std::filesystem::path& path, time_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(path.c_str(), times);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::filesystem::path make_fifo(const Scratch& scratch, const std::filesystem::path& relative) {
  auto full = scratch / relative;
  std::filesystem::create_directories(full.parent_path());
  if (::mkfifo(full.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO at " + full.string());
  return full;
}

bool returns_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& body) {
  std::promise<void> finished;
  auto returned = finished.get_future();
  std::thread runner([&] {
    // `body` must not throw, because an exception leaving a thread's function ends the whole
    // program.
    body();
    finished.set_value();
  });
  // Recorded before any help is given, so a return caused by the loop below does not count.
  const bool by_itself = returned.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Repeats because `body` may open the FIFO more than once. The 10 ms wait sets the pace, and the
  // non-blocking open fails at once when there is no reader, so this thread cannot get stuck
  // itself.
  while (returned.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // A reader blocked in open() is let through; one blocked in read() sees the end.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  runner.join();
  return by_itself;
}

}  // namespace support
