/*
 * Moves whole files between memory and disk with direct POSIX calls, and tests or repairs text as
 * UTF-8. The reading functions end in read_all_at, which checks the opened descriptor before it
 * loads anything. Safe replacement goes through write_temporary, which fills and syncs a sibling
 * file, and a rename then puts that file in place, so a failure before the rename leaves the
 * target as it was. The writers that answer text use an empty string for success and otherwise
 * build the message from errno. lossy_text relies on is_utf8 both to pass good text through and to
 * find character boundaries in bad text.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {
// Reads errno at the time of the call, so callers build the text before close or unlink can
// overwrite it.
std::string system_error(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}
}  // namespace

std::optional<std::string> read_all(const std::filesystem::path& path) {
  ReadError error = ReadError::None;
  return read_all(path, error);
}

std::optional<std::string> read_all(const std::filesystem::path& path, ReadError& error, size_t max_bytes) {
  return read_all_at(AT_FDCWD, path, error, max_bytes);
}

std::optional<std::string> read_all_at(int dir_fd, const std::filesystem::path& path, ReadError& error,
                                       size_t max_bytes) {
  error = ReadError::None;
  // Opened without waiting: a FIFO or a device put where a file belongs
  // would otherwise block here until a writer appears, perhaps for ever.
  int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // ENOENT also covers a missing parent folder and a link whose target is gone; every other open
    // error counts as Failed.
    error = errno == ENOENT ? ReadError::Missing : ReadError::Failed;
    return std::nullopt;
  }
  struct stat info {};
  // Asking the descriptor rather than the path ensures that the file checked is the one read, even
  // if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    error = ReadError::Failed;
    return std::nullopt;
  }
  if (info.st_size > 0 && static_cast<uint64_t>(info.st_size) > max_bytes) {
    ::close(fd);
    error = ReadError::TooLarge;
    return std::nullopt;
  }
  std::string bytes;
  // The size is only a hint for the allocation: some files, such as those under /proc, report 0
  // yet have content, so the loop reads until end of file regardless.
  if (info.st_size > 0) bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      error = ReadError::Failed;
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked again for each chunk because the file may have grown since fstat. The subtraction
    // cannot wrap, as bytes never exceeds max_bytes: with a bound of 10 and 8 bytes held, a read
    // of 3 is refused because 3 > 2.
    if (static_cast<size_t>(n) > max_bytes - bytes.size()) {
      ::close(fd);
      error = ReadError::TooLarge;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

CreateResult create_new(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes the existence test and the creation one step, so of two callers racing for the
  // same name only one gets Created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
  bool ok = true;
  size_t written = 0;
  while (ok && written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      written += static_cast<size_t>(n);
    }
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  // Close runs even after an error, and its own failure counts too, since some file systems report
  // a write error only here.
  if (::close(fd) != 0) ok = false;
  return ok ? CreateResult::Created : CreateResult::Failed;
}

std::string write_all(const std::filesystem::path& path, std::string_view bytes, bool flush) {
  // O_TRUNC empties an existing file before the first write, so a later failure leaves it short or
  // empty; write_replacing keeps the old content instead.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error("cannot create", path);
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = system_error("cannot write", path);
      ::close(fd);
      return error;
    }
    // write may accept fewer bytes than offered, so the next round continues from the new offset.
    written += static_cast<size_t>(n);
  }
  if (flush && ::fsync(fd) != 0) {
    std::string error = system_error("cannot flush", path);
    ::close(fd);
    return error;
  }
  if (::close(fd) != 0) return system_error("cannot close", path);
  return "";
}

// The leftover is unlinked first because O_EXCL would otherwise refuse the name. The result of
// unlink needs no check: if something is still there, the open fails and reports it.
std::string write_temporary(const std::filesystem::path& temporary, std::string_view bytes, unsigned mode) {
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return system_error("cannot create", temporary);
  std::string error;
  size_t written = 0;
  while (error.empty() && written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = system_error("cannot write", temporary);
    } else {
      written += static_cast<size_t>(n);
    }
  }
  if (error.empty() && ::fsync(fd) != 0) error = system_error("cannot flush", temporary);
  // fchmod sets the bits exactly, whereas a mode passed to open would be reduced by the umask.
  if (error.empty() && ::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    error = system_error("cannot set the permissions of", temporary);
  }
  // Close stands first in the condition so that it runs in any case; the first error met is the
  // one kept.
  if (::close(fd) != 0 && error.empty()) error = system_error("cannot close", temporary);
  if (!error.empty()) ::unlink(temporary.c_str());
  return error;
}

std::string write_private(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary = path;
  // Appends to the whole name, so "a.json" becomes "a.json.tmp" in the same folder, which lets
  // rename work within one file system.
  temporary += ".tmp";
  std::string error = write_temporary(temporary, bytes, 0600);
  if (error.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = system_error("cannot rename onto", path);
    ::unlink(temporary.c_str());
  }
  return error;
}

std::optional<unsigned> permission_bits(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<unsigned>(info.st_mode & 07777);
}

unsigned new_file_mode() {
  // The umask is read from /proc: setting it to learn it would race with
  // files other threads create meanwhile.
  static const unsigned mode = [] {
    unsigned mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        // Skips the six characters of "Umask:"; strtoul passes over the white space and reads the
        // digits as octal.
        mask = static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8));
        break;
      }
    }
    return 0644u & ~mask;
  }();
  return mode;
}

std::string write_replacing(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // For a link, the mode comes from the file it points to, while the rename replaces the link
  // itself.
  std::string error = write_temporary(temporary, bytes, permission_bits(path).value_or(new_file_mode()));
  if (error.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = system_error("cannot rename onto", path);
    ::unlink(temporary.c_str());
  }
  return error;
}

std::string replace_if_changed(const std::filesystem::path& path, std::string_view bytes) {
  ReadError ignored = ReadError::None;
  // One byte above the expected size is enough to tell a longer file apart without loading it all.
  // Any read failure, a missing file included, leads to a write.
  if (auto held = read_all(path, ignored, bytes.size() + 1); held && *held == bytes) return "";
  return write_replacing(path, bytes);
}

std::optional<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int hops = 0; hops <= 40; ++hops) {
    std::error_code ec;
    // A path that does not exist, or cannot be examined, is returned as it stands, so a dangling
    // link yields its missing target.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec)) || ec) return at;
    std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) return std::nullopt;
    // The joined path is not normalised: "/a/link" pointing to "../b/f" gives "/a/../b/f".
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return std::nullopt;
}

std::string replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return system_error("cannot rename onto", to);
  return "";
}

std::string create_folders(const std::filesystem::path& folder) {
  // The parent of a bare file name is an empty path, which means there is nothing to create.
  if (folder.empty()) return "";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "cannot create " + folder.string() + ": " + ec.message();
  return "";
}

std::string remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_error("cannot remove", path);
  return "";
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path out = path;
  out.replace_extension(std::string(".") + std::string(extension));
  return out;
}

bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // C1: U+0080 to U+009F, written C2 80 to C2 9F.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// Decodes each character to its code point, because the bit patterns alone do not rule out
// overlong forms or surrogates. E2 82 AC gives 2, then 0x82, then 0x20AC, which is valid. Empty
// text is valid.
bool is_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t code;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The text ends in the middle of a character.
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    // Refuses a value that a shorter form could hold (C0 80 decodes to 0), one beyond the last
    // code point, and the surrogate range D800 to DFFF.
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string path_text(const std::filesystem::path& path) { return lossy_text(path.native()); }

std::string lossy_text(std::string_view raw) {
  if (is_utf8(raw)) return std::string(raw);
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    // Take the longest valid sequence starting here, else one replacement.
    size_t taken = 0;
    // Lengths are tried upwards and the first valid one wins, so exactly one character is taken
    // per round.
    for (size_t len = 1; len <= 4 && i + len <= raw.size(); ++len) {
      if (is_utf8(std::string_view(raw).substr(i, len))) {
        taken = len;
        break;
      }
    }
    if (taken == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so a broken character can give several marks: E2 82 followed by
      // "A" becomes two marks and then "A".
      ++i;
    } else {
      out.append(raw.substr(i, taken));
      i += taken;
    }
  }
  return out;
}

}  // namespace files
