// Whole-file reading and writing with the operating system's guarantees made
// explicit: what is flushed, what is replaced in one step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace files {

// The whole file, or nothing when it cannot be opened or read. Regular files
// only (a link is followed to one); a folder, FIFO, socket or device is not
// read and never waited for.
std::optional<std::string> read_all(const std::filesystem::path& path);

// Why `read_all` answered nothing: the file is not there, it is there but
// could not be read (no permission, not a regular file, an input error), or
// it holds more than `max_bytes` (found before it is read, or while it grows).
// The size is taken from the opened file before anything is read, so a file
// over the bound costs neither its memory nor the time of reading it.
enum class ReadError { None, Missing, Failed, TooLarge };
std::optional<std::string> read_all(const std::filesystem::path& path, ReadError& error,
                                    size_t max_bytes = SIZE_MAX);
// The same for a path relative to the open folder `dir_fd` (AT_FDCWD for the
// working folder; an absolute path does not use it).
std::optional<std::string> read_all_at(int dir_fd, const std::filesystem::path& path, ReadError& error,
                                       size_t max_bytes = SIZE_MAX);

// Creates `path` only when nothing exists there yet (a link counts as
// existing and is not followed), writes `bytes`, syncs them to the disk and
// closes the file. A file that was created but not fully written stays.
enum class CreateResult { Created, Exists, Failed };
CreateResult create_new(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates `path` and writes `bytes`; with `flush` the data is
// synced to the disk before the file is closed. Answers an error text or "".
std::string write_all(const std::filesystem::path& path, std::string_view bytes, bool flush = false);

// Writes `bytes` to `path` readable by the owner only (mode 0600): through a
// ".tmp" sibling created 0600, synced, then renamed over `path`, so the file
// is never seen half written or with wider rights. Answers an error text or "".
std::string write_private(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` to the new file `temporary` (anything there before is
// removed first) with the permission bits `mode`, syncs it and closes it.
// The file is created readable by the owner only and widened to `mode` once
// written. On failure it is removed. Answers an error text or "".
std::string write_temporary(const std::filesystem::path& temporary, std::string_view bytes, unsigned mode);

// Writes `bytes` to `path` through a ".tmp" sibling renamed over it, so the
// file is never seen half written and a failure (a full disk) leaves the old
// file, or none, in place. A new file gets mode 0644 (less the umask), an
// existing one keeps its permission bits. Answers an error text or "".
std::string write_replacing(const std::filesystem::path& path, std::string_view bytes);

// As write_replacing, but a file that already holds exactly `bytes` is left
// as it is, its times included.
std::string replace_if_changed(const std::filesystem::path& path, std::string_view bytes);

// The permission bits a new file gets: 0644 less the process's umask.
unsigned new_file_mode();

// The permission bits of an existing file (links followed), or nothing.
std::optional<unsigned> permission_bits(const std::filesystem::path& path);

// The file a chain of symbolic links ends at (relative link targets taken
// from the link's folder); `path` itself when it is not a link. A loop or a
// chain of more than 40 links answers nothing.
std::optional<std::filesystem::path> resolve_links(const std::filesystem::path& path);

// Renames `from` over `to` in one step. Answers an error text or "".
std::string replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and its missing ancestors. Answers an error text or "".
std::string create_folders(const std::filesystem::path& folder);

// Removes a file; a missing file is not an error. Answers an error text or "".
std::string remove_file(const std::filesystem::path& path);

// `path` with its extension replaced (or, without one, added): ("a/b.json",
// "json.tmp") gives "a/b.json.tmp".
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

// Whether UTF-8 text holds a control character: C0 (NUL and line breaks
// included), DEL or C1. Paths and names that the page or a file sets refuse
// them: they break command lines, scripts and files written from them.
bool has_control(std::string_view text);

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Bytes as UTF-8 text; each invalid sequence becomes U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace files
