// The clip library: recognising and listing clip files, the source records
// kept in each clip's folder of the work folder, whether two paths name the
// same clip, slugs and their assignment, and two file operations. Plain
// functions without state; every call reads the file system afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "engine/strict_json.hpp"

namespace util {

// ---------------------------------------------------------------- clip files

// The extensions of clip files, compared without regard to ASCII case.
extern const std::vector<std::string> CLIP_EXTENSIONS;  // mp4 mkv mov flv ts webm avi

// The name's extension (after its last ".", none for a name that starts with
// its only dot) is a clip extension.
bool is_clip(const std::filesystem::path& path);

// The clip files of one folder (files reached through links count), sorted
// by path. A folder that is missing or cannot be read is an empty list; only
// a failure to list an existing folder is an error: "reading {folder}".
result::Result<std::vector<std::filesystem::path>> read_clip_dir(const std::filesystem::path& folder);

// A clip file's size and last write (whole seconds since 1970, 0 before),
// as the scan that found it read them; both 0 when they could not be read.
struct ClipFacts {
  uint64_t size = 0;
  int64_t modified = 0;
};

struct ClipScan {
  std::vector<std::filesystem::path> clips;  // sorted by path
  std::vector<ClipFacts> facts;              // one for each clip, in the same order
  bool truncated = false;                    // the scan stopped at the count
};

// The clip files of a folder and its subfolders down to `max_depth` levels,
// stopping at `max_clips`. Links are skipped, and so are folders named "$…",
// ".…" or "System Volume Information" (any case) and the folders of `skip`
// (each recognised as the same folder, whatever path reaches it). Never
// fails: what cannot be read counts as absent. A scan that stops at the
// count keeps the clips nearest the root: by depth, then by folder path,
// then by name (the same clips every time).
ClipScan scan_clip_tree(const std::filesystem::path& root, uint32_t max_depth, uint32_t max_clips,
                        const std::vector<std::filesystem::path>& skip = {});

// Whether `path` is one of `folders`, or lies inside one, as the file system
// sees it (links resolved, the same folder under any path).
bool within_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

// ---------------------------------------------------------------- source records

// What a clip's folder in the work folder records about the clip.
struct SourceInfo {
  std::optional<uint64_t> size_bytes;
  std::optional<double> duration;
  std::string source;  // never empty
  bool has_manifest = false;
};

// The JSON file `name` in `folder`; nothing when it is missing, unreadable
// or not JSON.
std::optional<strict_json::Value> read_json(const std::filesystem::path& folder, std::string_view name);

// The record of a clip's folder: "probe.json" when it parses (even when it
// names no source), else "manifest.json" ("clip" and "media").
std::optional<SourceInfo> source_info(const std::filesystem::path& folder);

// A record from a source value and a media object: nothing unless the source
// is a non-empty string; "size_bytes" only as a non-negative integer,
// "duration" as any number.
std::optional<SourceInfo> media_fields(bool has_manifest, const strict_json::Value* source,
                                       const strict_json::Value* media);

// ---------------------------------------------------------------- same clip

// The path's text with "/" as "\", no trailing "\", in lower case.
std::string path_key(const std::filesystem::path& path);

// Whether both paths name the same clip: equal components; else equal once
// both resolve to canonical paths; else, when either does not resolve, equal
// path keys.
bool resolve_clip(const std::filesystem::path& a, const std::filesystem::path& b);

// ---------------------------------------------------------------- file operations

// Creates the folder and its missing parents; an existing folder is fine.
// Fails with "creating directory {path}" caused by the system's error.
result::Status create_dir(const std::filesystem::path& path);

// Moves a file over another in one rename, so the old target is either
// still there or replaced, never lost. Onto an existing folder it fails and
// changes nothing. Both paths must lie on one file system.
result::Status move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// ---------------------------------------------------------------- slugs

// Lower-case ASCII letters, digits, "-" and "." kept; every run of other
// characters becomes one "_"; no "_" at either end; cut to MAX_SLUG_BYTES
// (bounded_slug), so whatever it makes that is neither empty nor dots alone
// passes valid_slug. May be empty.
std::string slugify(std::string_view text);

// The most variants of one clip a run makes: their numbers take at most two
// digits in the video names.
constexpr uint64_t MAX_VARIANTS = 99;

// The longest slug: the longest name made from a slug, a numbered variant's
// partial video "<slug>_v<NN>_9x16.part.mp4", must still fit a file name
// (NAME_MAX, 255 bytes).
constexpr size_t MAX_SLUG_BYTES = 255 - std::string_view("_v99_9x16.part.mp4").size();

// `slug` cut to at most `limit` bytes, without a "_" at its end.
std::string bounded_slug(std::string slug, size_t limit = MAX_SLUG_BYTES);

// The clip's stem slugified, or "clip" when that is empty or dots alone.
std::string slug_from_name(const std::filesystem::path& clip);

// Non-empty, not dots alone, at most MAX_SLUG_BYTES, only "a"-"z", "0"-"9",
// "-", "." and "_".
bool valid_slug(std::string_view text);

// The slugs a clip may take, plainest first: its own slug, then the names
// of its one, two and three nearest folders joined before its stem.
std::vector<std::string> slug_candidates(const std::filesystem::path& clip);

// The base of a numbered name (base + "_v" + digits), else nothing.
std::optional<std::string> split_numbered(std::string_view name);

// Source records of slug folders read during one listing, by folder name
// (only folders that were actually read), so a caller that needs the same
// records right after the slug assignment does not read them again.
using RecordCache = std::unordered_map<std::string, std::optional<SourceInfo>>;

// One slug per clip, in list order: a clip whose folder already names it
// keeps that folder's name; the others get free names that no other clip's
// folder holds. Writes nothing. The records it reads go into `records` when
// given. Records read before in this process are reused while their files
// are unchanged; the whole work folder is listed only when some clip needs
// a new name.
std::vector<std::string> sync_library(const std::vector<std::filesystem::path>& clips,
                                      const std::filesystem::path& work_dir, RecordCache* records = nullptr);

// The lower-case names of the work folder's subfolders (links not
// followed); none when it cannot be listed.
std::unordered_set<std::string> work_folder_names(const std::filesystem::path& work_dir);

// Whether `name` in the folder open as `work_fd` is a folder (a link is
// not): a slug folder that may hold a record.
bool is_work_folder_at(int work_fd, const std::string& name);

// Calls `work(i)` for every i below `count`, spread over a few threads when
// there are enough items for the threads to pay for themselves: a thread
// for every `items_per_thread` items (the default suits items of one or two
// small file reads; the waits on the kernel overlap). The caller works too;
// the other threads are kept between calls and end after a few idle
// seconds. `work` must be safe to call from several threads at once for
// different i. An exception thrown by `work` is thrown again here once
// every thread has left the call.
void for_each_index(size_t count, const std::function<void(size_t)>& work, size_t items_per_thread = 128);

// Unicode lower case of UTF-8 text (invalid bytes become U+FFFD first).
std::string to_lower(std::string_view text);

// `text` without Unicode white space at either end (an invalid byte counts
// as text).
std::string_view trim(std::string_view text);

// `text` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii(std::string_view text);

// `text` with every `from` replaced by `to`, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace util
