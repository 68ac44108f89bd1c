#include "engine/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/files.hpp"

namespace util {

namespace fs = std::filesystem;

const std::vector<std::string> CLIP_EXTENSIONS = {"mp4", "mkv", "mov", "flv", "ts", "webm", "avi"};

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The text after the last "." of a name; none when the name has no dot or
// starts with its only one.
std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_clip_name(std::string_view name) {
  auto extension = extension_of(name);
  if (!extension) return false;
  return std::any_of(CLIP_EXTENSIONS.begin(), CLIP_EXTENSIONS.end(),
                     [&](const std::string& known) { return ascii_iequal(*extension, known); });
}

// The stem: the name without its extension (the whole name when none).
std::string_view stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Regular files only, opened without waiting (a FIFO in a slug folder must
// not hold up the listing) and measured before they are read.
std::optional<strict_json::Value> read_json_at(int dir_fd, const std::string& path) {
  auto bytes = strict_json::read_file_at(dir_fd, path);
  if (!bytes) return std::nullopt;
  auto parsed = strict_json::parse(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// The record of the slug folder `folder`, relative to `dir_fd`.
std::optional<SourceInfo> source_info_at(int dir_fd, const std::string& folder) {
  struct stat info {};
  const bool has_manifest =
      ::fstatat(dir_fd, (folder + "/manifest.json").c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
  if (auto probe = read_json_at(dir_fd, folder + "/probe.json")) {
    const strict_json::Value* source = probe->kind == strict_json::Kind::Object ? probe->find("source") : nullptr;
    return media_fields(has_manifest, source, &*probe);
  }
  if (!has_manifest) return std::nullopt;
  auto manifest = read_json_at(dir_fd, folder + "/manifest.json");
  if (!manifest || manifest->kind != strict_json::Kind::Object) return std::nullopt;
  return media_fields(has_manifest, manifest->find("clip"), manifest->find("media"));
}

// What identifies one version of a record file: a rewrite in place moves
// its change time, a replacement by rename gives another inode.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && mode == other.mode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

std::optional<FileStamp> stamp_at(int dir_fd, const std::string& path) {
  struct stat info {};
  if (::fstatat(dir_fd, path.c_str(), &info, 0) != 0) return std::nullopt;
  return FileStamp{info.st_dev, info.st_ino, info.st_mode, info.st_size, info.st_mtim, info.st_ctim};
}

// Records read earlier in this process, with the stamps of the two files
// they were read from. A listing of thousands of clips then asks the system
// for two stamps per clip instead of opening, reading and parsing its files
// again.
struct RememberedRecord {
  std::optional<FileStamp> probe;
  std::optional<FileStamp> manifest;
  std::optional<SourceInfo> record;
};

struct RecordMemory {
  std::mutex mutex;
  std::unordered_map<std::string, RememberedRecord> records;  // by the slug folder's full path
};

RecordMemory& record_memory() {
  static RecordMemory memory;
  return memory;
}

// Far above any library's size; past it the memory starts again.
constexpr size_t kRememberedRecords = 50000;

// The stamps of a slug folder's two record files, taken together.
struct RecordStamps {
  std::optional<FileStamp> probe;
  std::optional<FileStamp> manifest;
  bool operator==(const RecordStamps& other) const { return probe == other.probe && manifest == other.manifest; }
};

RecordStamps stamps_at(int dir_fd, const std::string& folder) {
  return {stamp_at(dir_fd, folder + "/probe.json"), stamp_at(dir_fd, folder + "/manifest.json")};
}

// The records of the slug folders `folders` (relative to `dir_fd`, whose
// full path with a trailing "/" is `prefix`), as source_info_at reads them
// but answered from memory while neither file changed. The stamps are taken
// and the misses read side by side; the memory is locked once to look all
// of them up and once to remember what was read.
std::vector<std::optional<SourceInfo>> remembered_source_infos(int dir_fd, const std::string& prefix,
                                                               const std::vector<std::string>& folders) {
  const size_t count = folders.size();
  std::vector<RecordStamps> stamps(count);
  for_each_index(count, [&](size_t k) { stamps[k] = stamps_at(dir_fd, folders[k]); });

  std::vector<std::optional<SourceInfo>> records(count);
  std::vector<size_t> misses;
  auto& memory = record_memory();
  {
    std::lock_guard lock(memory.mutex);
    for (size_t k = 0; k < count; ++k) {
      auto it = memory.records.find(prefix + folders[k]);
      if (it != memory.records.end() && it->second.probe == stamps[k].probe &&
          it->second.manifest == stamps[k].manifest) {
        records[k] = it->second.record;
      } else {
        misses.push_back(k);
      }
    }
  }
  if (misses.empty()) return records;

  // Stamps taken again after the read: a file that changed in between is
  // read again next time rather than remembered with the older content.
  std::vector<char> steady(misses.size());  // not vector<bool>: written from several threads
  for_each_index(misses.size(), [&](size_t m) {
    const size_t k = misses[m];
    records[k] = source_info_at(dir_fd, folders[k]);
    steady[m] = stamps_at(dir_fd, folders[k]) == stamps[k];
  });
  std::lock_guard lock(memory.mutex);
  for (size_t m = 0; m < misses.size(); ++m) {
    if (!steady[m]) continue;
    const size_t k = misses[m];
    if (memory.records.size() >= kRememberedRecords) memory.records.clear();
    memory.records.insert_or_assign(prefix + folders[k],
                                    RememberedRecord{stamps[k].probe, stamps[k].manifest, records[k]});
  }
  return records;
}

// Compares paths component by component, each by its bytes, without
// building path objects.
int compare_components(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && a[i] == '/' && i > 0) ++i;
    while (j < b.size() && b[j] == '/' && j > 0) ++j;
    if (i >= a.size() || j >= b.size()) return (i < a.size()) - (j < b.size());
    size_t ea = (a[i] == '/') ? i + 1 : a.find('/', i);
    size_t eb = (b[j] == '/') ? j + 1 : b.find('/', j);
    if (ea == std::string_view::npos) ea = a.size();
    if (eb == std::string_view::npos) eb = b.size();
    int c = a.substr(i, ea - i).compare(b.substr(j, eb - j));
    if (c != 0) return c;
    i = ea;
    j = eb;
  }
}

bool by_path(const fs::path& a, const fs::path& b) { return compare_components(a.native(), b.native()) < 0; }

// Path components with repeated separators and "." dropped; the root kept.
std::vector<std::string_view> components(const fs::path& path) {
  std::string_view text = path.native();
  std::vector<std::string_view> parts;
  if (!text.empty() && text.front() == '/') parts.push_back("/");
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// The same path without "." components and repeated separators.
fs::path without_dots(const fs::path& path) {
  fs::path out;
  for (std::string_view part : components(path)) out /= fs::path(std::string(part));
  return out;
}

bool is_dots(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
}

bool is_folder_no_follow(const fs::path& path, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_UNKNOWN) return false;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// ---------------------------------------------------------------- clip files

bool is_clip(const fs::path& path) { return is_clip_name(path.filename().native()); }

result::Result<std::vector<fs::path>> read_clip_dir(const fs::path& folder) {
  std::vector<fs::path> clips;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return clips;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return result::fail("reading " + files::path_text(folder), std::strerror(errno));
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_clip_name(name)) continue;
    fs::path path = folder / name;
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) clips.push_back(std::move(path));
  }
  ::closedir(dir);
  std::sort(clips.begin(), clips.end(), by_path);
  return clips;
}

namespace {

using FolderId = std::pair<dev_t, ino_t>;

std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

std::vector<FolderId> folder_ids(const std::vector<fs::path>& folders) {
  std::vector<FolderId> ids;
  for (const fs::path& folder : folders) {
    if (auto id = folder_id(folder)) ids.push_back(*id);
  }
  return ids;
}

bool listed(const std::vector<FolderId>& ids, const FolderId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool within_any(const fs::path& path, const std::vector<fs::path>& folders) {
  const auto ids = folder_ids(folders);
  if (ids.empty()) return false;
  std::error_code ec;
  fs::path at = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  for (;;) {
    if (auto id = folder_id(at); id && listed(ids, *id)) return true;
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

namespace {

// What one folder of a tree scan holds, each list sorted by name bytes.
struct FolderListing {
  std::vector<std::pair<std::string, ClipFacts>> clips;
  std::vector<std::string> subfolders;  // those the scan may enter
};

// Lists one folder of a tree scan: its clip files with their facts (read
// beside the folder, not by full path) and the subfolders worth entering.
// A folder that cannot be listed lists as empty.
FolderListing list_scan_folder(const fs::path& folder, const std::vector<FolderId>& skipped) {
  FolderListing listing;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return listing;
  const int dir_fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      if (name.front() == '$' || name.front() == '.' || ascii_iequal(name, "System Volume Information")) continue;
      if (!skipped.empty()) {
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, 0) == 0 && listed(skipped, FolderId{info.st_dev, info.st_ino})) {
          continue;
        }
      }
      listing.subfolders.emplace_back(name);
      continue;
    }
    // Regular files only: a FIFO, socket or device named like a clip would
    // block whatever opens it.
    if (type != DT_REG || !is_clip_name(name)) continue;
    ClipFacts facts;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, 0) == 0) {
      facts = ClipFacts{static_cast<uint64_t>(info.st_size), std::max<int64_t>(0, info.st_mtime)};
    }
    listing.clips.emplace_back(std::string(name), facts);
  }
  ::closedir(dir);
  std::sort(listing.clips.begin(), listing.clips.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(listing.subfolders.begin(), listing.subfolders.end());
  return listing;
}

// Folders of one level listed side by side at a time. A scan that reaches
// its count lists at most this many folders it then does not use.
constexpr size_t kScanBatch = 1024;

// Folders per thread of a tree scan: a folder is a few system calls plus
// one per clip, worth a thread at far fewer items than a record read.
constexpr size_t kFoldersPerThread = 4;

}  // namespace

ClipScan scan_clip_tree(const fs::path& root, uint32_t max_depth, uint32_t max_clips,
                        const std::vector<fs::path>& skip) {
  // Level by level, the folders of each level listed side by side. The
  // clips are taken in a fixed order, whatever order the system lists
  // entries in or the threads finish: nearer the root first, then by
  // folder path, then by name. So a scan that reaches its count keeps the
  // same clips every time: those nearest the root.
  struct Folder {
    fs::path path;
    std::string name;
    FolderListing listing;
    size_t taken = 0;             // how many of its clips (the first ones by name) the scan keeps
    std::vector<size_t> entered;  // its subfolders the scan listed, by name
  };
  std::vector<Folder> folders(1);
  folders[0].path = root;
  const auto skipped = folder_ids(skip);
  ClipScan scan;
  size_t kept = 0;
  std::vector<size_t> level{0};  // in path order
  for (uint32_t depth = 0; !level.empty() && !scan.truncated; ++depth) {
    std::vector<size_t> next;
    for (size_t first = 0; first < level.size() && !scan.truncated; first += kScanBatch) {
      const size_t count = std::min(kScanBatch, level.size() - first);
      for_each_index(
          count,
          [&](size_t k) {
            Folder& folder = folders[level[first + k]];
            folder.listing = list_scan_folder(folder.path, skipped);
          },
          kFoldersPerThread);
      for (size_t k = 0; k < count && !scan.truncated; ++k) {
        const size_t at = level[first + k];
        const size_t found = folders[at].listing.clips.size();
        folders[at].taken = std::min<size_t>(found, max_clips - kept);
        kept += folders[at].taken;
        if (folders[at].taken < found) {
          scan.truncated = true;
          break;
        }
        if (depth == max_depth) continue;
        for (auto& name : folders[at].listing.subfolders) {
          Folder sub;
          sub.path = folders[at].path / name;
          sub.name = std::move(name);
          folders[at].entered.push_back(folders.size());
          next.push_back(folders.size());
          folders.push_back(std::move(sub));
        }
      }
    }
    level = std::move(next);
  }

  // The kept clips in path order, with no sort: each folder's clips and
  // subfolders merged by name, each subfolder's clips in its place.
  scan.clips.reserve(kept);
  scan.facts.reserve(kept);
  struct Visit {
    size_t folder;
    size_t clip = 0;
    size_t sub = 0;
  };
  std::vector<Visit> stack{{0}};
  while (!stack.empty()) {
    Visit& visit = stack.back();
    Folder& folder = folders[visit.folder];
    const bool clip_left = visit.clip < folder.taken;
    const bool sub_left = visit.sub < folder.entered.size();
    if (!clip_left && !sub_left) {
      stack.pop_back();
      continue;
    }
    if (clip_left && (!sub_left || folder.listing.clips[visit.clip].first < folders[folder.entered[visit.sub]].name)) {
      auto& [name, facts] = folder.listing.clips[visit.clip++];
      scan.clips.push_back(folder.path / name);
      scan.facts.push_back(facts);
    } else {
      stack.push_back(Visit{folder.entered[visit.sub++]});  // `visit` and `folder` are not used past here
    }
  }
  return scan;
}

// ---------------------------------------------------------------- source records

std::optional<strict_json::Value> read_json(const fs::path& folder, std::string_view name) {
  return read_json_at(AT_FDCWD, (folder / name).native());
}

std::optional<SourceInfo> media_fields(bool has_manifest, const strict_json::Value* source,
                                       const strict_json::Value* media) {
  if (!source || source->kind != strict_json::Kind::String || source->text.empty()) return std::nullopt;
  SourceInfo info;
  info.source = source->text;
  info.has_manifest = has_manifest;
  if (media && media->kind == strict_json::Kind::Object) {
    if (const auto* size = media->find("size_bytes"); size && size->kind == strict_json::Kind::Unsigned) {
      info.size_bytes = size->unsigned_number;
    }
    if (const auto* duration = media->find("duration"); duration && duration->is_number()) {
      info.duration = duration->as_double();
    }
  }
  return info;
}

std::optional<SourceInfo> source_info(const fs::path& folder) { return source_info_at(AT_FDCWD, folder.native()); }

// ---------------------------------------------------------------- same clip

std::string to_lower(std::string_view text) {
  std::string valid = files::lossy_text(text);
  bool ascii = std::all_of(valid.begin(), valid.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char& c : valid) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return valid;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(valid).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string_view trim(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string_view trim_ascii(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return text.substr(0, 0);
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string path_key(const fs::path& path) {
  std::string text = files::path_text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return to_lower(text);
}

bool resolve_clip(const fs::path& a, const fs::path& b) {
  if (same_components(a, b)) return true;
  // One stat each settles most pairs: a path that does not resolve has no
  // canonical form either, and two different files have different ones.
  // Only two names of one file are worth the walk of fs::canonical, which
  // asks the system about every component of both paths.
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return path_key(a) == path_key(b);
  if (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino) return false;
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  if (!ea && !eb) return same_components(ca, cb);
  return path_key(a) == path_key(b);
}

// ---------------------------------------------------------------- file operations

result::Status create_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return result::fail("creating directory " + files::path_text(path), ec.message());
  return result::success();
}

result::Status move_file(const fs::path& from, const fs::path& to) {
  // rename() would replace an empty folder with a folder: refuse any folder.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return result::fail(std::strerror(EISDIR));
  if (::rename(from.c_str(), to.c_str()) != 0) return result::fail(std::strerror(errno));
  return result::success();
}

// ---------------------------------------------------------------- slugs

std::string slugify(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (keep) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "";
  size_t last = out.find_last_not_of('_');
  return bounded_slug(out.substr(first, last - first + 1));
}

std::string bounded_slug(std::string slug, size_t limit) {
  if (slug.size() <= limit) return slug;
  slug.resize(limit);
  // A cut may end inside a run of other characters: no "_" at the end.
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  return slug;
}

std::string slug_from_name(const fs::path& clip) {
  std::string slug = slugify(files::lossy_text(stem_of(clip.filename().native())));
  if (slug.empty() || is_dots(slug)) return "clip";
  return slug;
}

bool valid_slug(std::string_view text) {
  if (text.empty() || is_dots(text) || text.size() > MAX_SLUG_BYTES) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

std::vector<std::string> slug_candidates(const fs::path& given) {
  // "…/clips/./lib/x.mp4" names the folders of "…/clips/lib/x.mp4" and must
  // walk them alike, or a made clip would lose its slug.
  const fs::path clip = without_dots(given);
  std::vector<std::string> candidates{slug_from_name(clip)};
  const std::string stem = files::lossy_text(stem_of(clip.filename().native()));
  std::vector<std::string> folders;  // innermost first
  fs::path folder = clip.parent_path();
  for (int k = 1; k <= 3; ++k) {
    std::string name = folder.filename().native();
    if (folder.empty() || name.empty() || name == "." || name == "..") break;
    folders.push_back(files::lossy_text(name));
    std::string joined;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) joined += *it + "_";
    std::string candidate = slugify(joined + stem);
    if (valid_slug(candidate) && std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
      candidates.push_back(std::move(candidate));
    }
    fs::path up = folder.parent_path();
    if (up == folder) break;
    folder = std::move(up);
  }
  return candidates;
}

std::optional<std::string> split_numbered(std::string_view name) {
  auto at = name.rfind("_v");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view digits = name.substr(at + 2);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(name.substr(0, at));
}

std::unordered_set<std::string> work_folder_names(const fs::path& work_dir) {
  std::unordered_set<std::string> names;
  if (DIR* dir = ::opendir(work_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (is_folder_no_follow(work_dir / name, entry->d_type)) names.insert(to_lower(name));
    }
    ::closedir(dir);
  }
  return names;
}

bool is_work_folder_at(int work_fd, const std::string& name) {
  struct stat info {};
  return work_fd >= 0 && ::fstatat(work_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> sync_library(const std::vector<fs::path>& clips, const fs::path& work_dir,
                                      RecordCache* shared_records) {
  // Records are read relative to the work folder, sparing a walk of its
  // whole path for each of them.
  const int work_fd = ::open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct CloseFd {
    int fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } close_work{work_fd};
  RecordCache own_records;
  RecordCache& records = shared_records ? *shared_records : own_records;
  const std::string work_prefix = work_dir.native() + "/";
  // The names of the whole work folder matter only to clips that need a
  // new name (numbered names, names held in another case): read once, and
  // only then. A library of thousands of made clips lists a few of them.
  std::optional<std::unordered_set<std::string>> listed_names;
  auto existing = [&]() -> const std::unordered_set<std::string>& {
    if (!listed_names) listed_names = work_folder_names(work_dir);
    return *listed_names;
  };
  static const std::optional<SourceInfo> no_record;
  auto record_of = [&](const std::string& name) -> const std::optional<SourceInfo>& {
    if (!existing().count(to_lower(name))) return no_record;
    auto it = records.find(name);
    if (it == records.end()) {
      it = records.emplace(name, std::move(remembered_source_infos(work_fd, work_prefix, {name}).front())).first;
    }
    return it->second;
  };

  // Each clip's candidates, and which of them name a folder that exists
  // (candidates are slugs, so in lower case already), worked out side by
  // side.
  const size_t n = clips.size();
  std::vector<std::vector<std::string>> candidates(n);
  std::vector<std::vector<char>> present(n);
  for_each_index(n, [&](size_t i) {
    candidates[i] = slug_candidates(clips[i]);
    for (const auto& name : candidates[i]) present[i].push_back(is_work_folder_at(work_fd, name));
  });
  std::vector<std::string> bases(n);
  std::unordered_map<std::string, size_t> base_count;
  for (size_t i = 0; i < n; ++i) {
    bases[i] = candidates[i].front();
    ++base_count[bases[i]];
  }

  // The records the passes below may ask for, read ahead side by side:
  // each is a few small reads, and thousands of them one after another
  // make most of a listing's time.
  {
    std::vector<std::string> wanted;
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < candidates[i].size(); ++c) {
        const std::string& name = candidates[i][c];
        if (present[i][c] && !records.count(name) && seen.insert(name).second) wanted.push_back(name);
      }
    }
    auto read = remembered_source_infos(work_fd, work_prefix, wanted);
    for (size_t k = 0; k < wanted.size(); ++k) records.emplace(std::move(wanted[k]), std::move(read[k]));
  }

  std::unordered_set<std::string> claimed;
  std::unordered_set<std::string> numbered_bases;  // of claimed names; those of the folder's are added below
  std::vector<std::optional<std::string>> slugs(n);
  auto give = [&](size_t i, const std::string& name) {
    if (auto base = split_numbered(name)) numbered_bases.insert(*base);
    claimed.insert(name);
    slugs[i] = name;
  };

  // Which existing folders name their clip, asked side by side: every
  // folder that exists was read above, so `records` is only read here.
  std::vector<std::vector<char>> owned(n);
  for_each_index(n, [&](size_t i) {
    owned[i].assign(candidates[i].size(), false);
    for (size_t c = 0; c < candidates[i].size(); ++c) {
      if (!present[i][c]) continue;
      const auto it = records.find(candidates[i][c]);
      owned[i][c] = it != records.end() && it->second && resolve_clip(it->second->source, clips[i]);
    }
  });

  // Keep pass: a clip whose folder already names it keeps that name.
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < candidates[i].size(); ++c) {
      if (claimed.count(candidates[i][c])) continue;
      if (owned[i][c]) {
        give(i, candidates[i][c]);
        break;
      }
    }
  }

  // Levels: how many folder names the clips sharing a base need to differ.
  std::unordered_map<std::string, size_t> levels;
  for (size_t i = 0; i < n; ++i) {
    const std::string& base = bases[i];
    if (base_count[base] < 2 || levels.count(base)) continue;
    std::vector<size_t> group;
    for (size_t j = 0; j < n; ++j) {
      if (bases[j] == base && !slugs[j]) group.push_back(j);
    }
    size_t level = 1;
    for (size_t k = 1; k <= 3; ++k) {
      std::unordered_set<std::string> seen;
      bool distinct = true;
      for (size_t j : group) {
        if (candidates[j].size() <= k || !seen.insert(candidates[j][k]).second) {
          distinct = false;
          break;
        }
      }
      if (distinct) {
        level = k;
        break;
      }
    }
    levels[base] = level;
  }

  bool folder_bases_added = false;
  auto is_free = [&](const std::string& name, const fs::path& clip) {
    if (!folder_bases_added) {
      for (const auto& folder : existing()) {
        if (auto base = split_numbered(folder)) numbered_bases.insert(*base);
      }
      folder_bases_added = true;
    }
    if (claimed.count(name) || numbered_bases.count(name)) return false;
    if (auto base = split_numbered(name); base && (claimed.count(*base) || existing().count(*base))) return false;
    const auto& record = record_of(name);
    return !record || resolve_clip(record->source, clip);
  };

  // New pass: free names for the rest.
  for (size_t i = 0; i < n; ++i) {
    if (slugs[i]) continue;
    std::vector<std::string> remaining = candidates[i];
    if (auto level = levels.find(bases[i]); level != levels.end()) {
      size_t drop = std::min(level->second, remaining.size() - 1);
      remaining.erase(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    const std::string fallback = remaining.back();
    std::optional<std::string> chosen;
    for (const auto& candidate : remaining) {
      if (is_free(candidate, clips[i])) {
        chosen = candidate;
        break;
      }
    }
    for (uint64_t number = 2; !chosen; ++number) {
      // Shortened first, so the numbered name stays within the bound.
      const std::string suffix = "_" + std::to_string(number);
      std::string name = bounded_slug(fallback, MAX_SLUG_BYTES - suffix.size()) + suffix;
      if (is_free(name, clips[i])) chosen = name;
    }
    give(i, *chosen);
  }

  std::vector<std::string> out;
  out.reserve(n);
  for (auto& slug : slugs) out.push_back(std::move(*slug));
  return out;
}

namespace {

// Threads started once and kept for for_each_index: on this kind of system
// starting and joining a handful of threads takes milliseconds, and a
// listing asks for work side by side about ten times.
constexpr size_t kMaxThreads = 8;
constexpr auto kHelperIdleLife = std::chrono::seconds(10);

// One call of for_each_index: its caller and the helpers that joined it
// take items from one counter.
struct IndexJob {
  const std::function<void(size_t)>* work = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};
  // Guarded by the pool's mutex:
  size_t helper_slots = 0;  // helpers that may still join
  size_t helpers_running = 0;
  std::exception_ptr failure;
  std::condition_variable finished;
};

struct HelperPool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<IndexJob*> jobs;  // those with helper slots left
  size_t threads = 0;
};

// Never destroyed: its detached threads may outlive the statics.
HelperPool& helper_pool() {
  static HelperPool* pool = new HelperPool;
  return *pool;
}

std::exception_ptr run_items(IndexJob& job) {
  try {
    for (size_t i; (i = job.next.fetch_add(1)) < job.count;) (*job.work)(i);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void helper() {
  HelperPool& pool = helper_pool();
  std::unique_lock lock(pool.mutex);
  for (;;) {
    if (!pool.wake.wait_for(lock, kHelperIdleLife, [&] { return !pool.jobs.empty(); })) {
      --pool.threads;
      return;
    }
    IndexJob& job = *pool.jobs.front();
    if (--job.helper_slots == 0) pool.jobs.pop_front();
    ++job.helpers_running;
    lock.unlock();
    std::exception_ptr failure = run_items(job);
    lock.lock();
    if (failure && !job.failure) job.failure = failure;
    if (--job.helpers_running == 0) job.finished.notify_all();
  }
}

}  // namespace

void for_each_index(size_t count, const std::function<void(size_t)>& work, size_t items_per_thread) {
  const size_t threads =
      std::min({kMaxThreads, static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())),
                count / std::max<size_t>(1, items_per_thread)});
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  IndexJob job;
  job.work = &work;
  job.count = count;
  job.helper_slots = threads - 1;
  HelperPool& pool = helper_pool();
  {
    std::lock_guard lock(pool.mutex);
    pool.jobs.push_back(&job);
    for (; pool.threads < kMaxThreads - 1; ++pool.threads) {
      try {
        std::thread(helper).detach();
      } catch (const std::system_error&) {
        break;  // fewer helpers; the caller does the rest itself
      }
    }
  }
  pool.wake.notify_all();
  // The caller works too, so the items get done even when every helper is
  // busy with another caller's job (or the call is made from inside one).
  std::exception_ptr failure = run_items(job);
  {
    std::unique_lock lock(pool.mutex);
    // Helpers that have not joined yet must not find the job once it returns.
    if (auto it = std::find(pool.jobs.begin(), pool.jobs.end(), &job); it != pool.jobs.end()) pool.jobs.erase(it);
    job.finished.wait(lock, [&] { return job.helpers_running == 0; });
    if (!failure) failure = job.failure;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace util
