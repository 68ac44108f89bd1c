/*
 * Serves the record of finished clips straight from disk, with no state kept in memory between
 * calls. A slug names a folder under the configured work folder, and the manifest.json in it lists
 * the videos made, which lie elsewhere, normally in the out folder. Per-clip calls pass through
 * clip_dir, which checks the slug and asks for a manifest before any path is used. Caption calls
 * then pick a transcript through load_transcript, and edits go to a separate transcript file, so
 * reverting is just removing that file. Deletion gathers candidate videos from both the manifest
 * and the out folder, filters out those of other clips, and removes the work folder last.
 */
#include "app/history.hpp"

#include "app/batch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>

#include "engine/config.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"

namespace history {

namespace fs = std::filesystem;
namespace sj = strict_json;

namespace {

// Searches depth first through arrays and objects for an object that holds one key twice. The same
// key in two different objects is fine: {"a":{"x":1},"b":{"x":2}} passes, {"x":1,"x":2} does not.
// The set holds views into v, so v must outlive the walk.
bool has_repeated_key(const sj::Value& v) {
  if (v.kind == sj::Kind::Array) {
    for (const sj::Value& item : v.items) {
      if (has_repeated_key(item)) return true;
    }
  } else if (v.kind == sj::Kind::Object) {
    std::set<std::string_view> keys;
    for (const sj::Member& m : v.members) {
      if (!keys.insert(m.key).second || has_repeated_key(m.value)) return true;
    }
  }
  return false;
}

// One plain folder name under the work folder: the strict slug rule allows
// no separator, ":" or control character, and refuses names of dots alone
// ("." and ".."), so every slug it accepts stays inside the work folder. Dots
// in a row elsewhere ("best..moment") are part of a name, as the library
// hands them out.
bool plain_slug(std::string_view slug) { return util::valid_slug(slug); }

// Whether the file system reports an entry whose attributes can be read.
bool present(const fs::path& path) {
  std::error_code ec;
  // status() follows links and sets ec for a missing file too, so a dangling link counts as
  // absent.
  const fs::file_status status = fs::status(path, ec);
  (void)status;
  return !ec;
}

result::Result<std::string> read_bytes(const fs::path& path) {
  std::error_code ec;
  // A folder gets the plain "is a directory" error text here, before the reader is tried.
  if (fs::is_directory(path, ec)) return result::fail(std::strerror(EISDIR));
  // Regular files only: a FIFO in its place is refused instead of waited for.
  return sj::read_file(path);
}

}  // namespace

result::Result<fs::path> work_dir(const fs::path& root) {
  auto config = batch::load_for_run(root);
  if (!config.ok()) return result::fail(config.error());
  return config->work_dir(root);
}

// The slug is checked before it is joined to a path, since it may come from a caller as raw text.
// A folder without manifest.json answers kNotMade, and delete_clip compares against that exact
// text to tell "never finished" from other failures.
result::Result<fs::path> clip_dir(const fs::path& root, std::string_view slug) {
  if (!plain_slug(slug)) return result::fail("bad clip id");
  auto work = work_dir(root);
  if (!work.ok()) return result::fail(work.error());
  const fs::path folder = *work / std::string(slug);
  std::error_code ec;
  if (!fs::exists(folder / "manifest.json", ec)) return result::fail(std::string(kNotMade));
  return folder;
}

// Gives one answer, nothing, for a missing, unreadable, malformed or ambiguous file, so callers
// cannot tell these apart. Repeated keys are refused because find() hands back a single value, and
// which of the two was meant would be unclear.
std::optional<sj::Value> read_json(const fs::path& path) {
  auto bytes = sj::read_file(path);
  if (!bytes) return std::nullopt;
  auto parsed = sj::parse(*bytes);
  if (!parsed.ok() || has_repeated_key(*parsed)) return std::nullopt;
  return std::move(parsed).value();
}

std::vector<std::string> manifest_outputs(const sj::Value& manifest) {
  std::vector<std::string> outputs;
  if (manifest.kind != sj::Kind::Object) return outputs;
  if (const sj::Value* list = manifest.find("outputs"); list && list->kind == sj::Kind::Array) {
    for (const sj::Value& item : list->items) {
      if (item.kind == sj::Kind::String) outputs.push_back(item.text);
    }
  }
  // Falls back to the single "output" string when "outputs" is missing, empty or holds no strings.
  // With outputs ["a.mp4", 3] the result is just a.mp4 and "output" is not consulted.
  if (outputs.empty()) {
    if (const sj::Value* single = manifest.find("output"); single && single->kind == sj::Kind::String) {
      outputs.push_back(single->text);
    }
  }
  return outputs;
}

// Hooks without a string title are skipped, so the result can be shorter than the hooks and its
// positions need not match theirs.
std::vector<std::string> hook_titles(const std::vector<sj::Value>& hooks) {
  std::vector<std::string> titles;
  for (const sj::Value& hook : hooks) {
    if (hook.kind != sj::Kind::Object) continue;
    if (const sj::Value* title = hook.find("title"); title && title->kind == sj::Kind::String) {
      titles.push_back(title->text);
    }
  }
  return titles;
}

// Counts the entries of "outputs" whatever their kind, and answers 1 when there is no non-empty
// array, so a manifest with only "output" counts as one variant. The result is never 0.
uint64_t variant_count(const sj::Value& manifest) {
  if (manifest.kind != sj::Kind::Object) return 1;
  const sj::Value* outputs = manifest.find("outputs");
  if (!outputs || outputs->kind != sj::Kind::Array || outputs->items.empty()) return 1;
  return outputs->items.size();
}

result::Result<ClipSource> clip_source(const fs::path& root, std::string_view slug) {
  auto folder = clip_dir(root, slug);
  if (!folder.ok()) return result::fail(folder.error());
  auto manifest = read_json(*folder / "manifest.json");
  if (!manifest) return result::fail("unreadable manifest");

  std::string source;
  if (manifest->kind == sj::Kind::Object) {
    if (const sj::Value* clip = manifest->find("clip"); clip && clip->kind == sj::Kind::String) source = clip->text;
  }
  std::error_code ec;
  // The manifest keeps the path of the source clip, not the clip itself, so the file has to be
  // looked for again at the time of use.
  if (source.empty() || !fs::exists(source, ec)) return result::fail("the original clip has moved or been deleted");
  return ClipSource{fs::path(source), variant_count(*manifest)};
}

result::Result<LoadedTranscript> load_transcript(const fs::path& clip_dir) {
  struct Candidate {
    const char* name;
    bool edited;
  };
  // The order is the priority: the user's edit wins over the corrected transcript, which wins over
  // the first one.
  static constexpr Candidate kCandidates[] = {
      {"transcript_edited.json", true},
      {"transcript_corrected.json", false},
      {"transcript.json", false},
  };
  for (const Candidate& candidate : kCandidates) {
    const fs::path path = clip_dir / candidate.name;
    if (!present(path)) continue;
    auto bytes = read_bytes(path);
    // The first candidate that is present decides. If it cannot be read or parsed the call fails
    // instead of falling through, so a damaged edit is reported rather than silently replaced by
    // older text.
    if (!bytes.ok()) return result::fail(bytes.error());
    auto parsed = transcript::parse(*bytes);
    if (!parsed.ok()) return result::fail(parsed.error());
    return LoadedTranscript{std::move(parsed).value(), candidate.edited};
  }
  return result::fail("no transcript for that clip");
}

result::Status write_edited_transcript(const fs::path& clip_dir, const transcript::Transcript& t) {
  return transcript::save(clip_dir / "transcript_edited.json", t);
}

// ================================================================ output history

namespace {

std::string text_of(const fs::path& path) { return files::path_text(path); }

// Missing, non-string and empty values all come back as an empty string, also when the manifest
// itself is not an object.
std::string string_member(const sj::Value& object, std::string_view key) {
  if (object.kind != sj::Kind::Object) return {};
  const sj::Value* value = object.find(key);
  return value && value->kind == sj::Kind::String ? value->text : std::string();
}

bool something_at(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

}  // namespace

// ordered_json writes keys in the order they are assigned here, so moving these lines changes the
// output.
nlohmann::ordered_json to_json(const HistoryItem& item) {
  nlohmann::ordered_json j;
  j["slug"] = item.slug;
  j["clip"] = item.clip;
  j["name"] = item.name;
  j["created"] = item.created;
  j["outputs"] = item.outputs;
  j["titles"] = item.titles;
  j["edited"] = item.edited;
  return j;
}

std::optional<HistoryItem> item_from_dir(const fs::directory_entry& entry) {
  auto manifest = read_json(entry.path() / "manifest.json");
  if (!manifest) return std::nullopt;

  HistoryItem item;
  item.slug = text_of(entry.path().filename());
  item.clip = string_member(*manifest, "clip");
  for (std::string& output : manifest_outputs(*manifest)) {
    if (something_at(output)) item.outputs.push_back(std::move(output));
  }
  // A clip whose listed videos are all gone is left out of the history, though its work folder
  // still exists. If two of three remain, the item lists those two.
  if (item.outputs.empty()) return std::nullopt;
  if (manifest->kind == sj::Kind::Object) {
    if (const sj::Value* hooks = manifest->find("hooks"); hooks && hooks->kind == sj::Kind::Array) {
      item.titles = hook_titles(hooks->items);
    }
  }
  const fs::path clip_name = fs::path(item.clip).filename();
  // Without a usable "clip" path the slug stands in, so the item still has a name to show.
  item.name = clip_name.empty() ? item.slug : text_of(clip_name);
  std::error_code ec;
  item.edited = fs::exists(entry.path() / "transcript_edited.json", ec);
  item.created = string_member(*manifest, "created");
  return item;
}

void scan_entry(const fs::directory_entry& entry, std::vector<HistoryItem>& items) {
  if (auto item = item_from_dir(entry)) items.push_back(std::move(*item));
}

namespace {

std::map<std::string, size_t> name_counts(const std::vector<HistoryItem>& items) {
  // Counts are taken over the whole list at once, so a caller that renames items must count again
  // before relying on them.
  std::map<std::string, size_t> counts;
  for (const HistoryItem& item : items) ++counts[item.name];
  return counts;
}

// Names shared by several clips get the source's folder first, then the
// slug, so every name of one list is distinct.
void make_names_unique(std::vector<HistoryItem>& items) {
  auto counts = name_counts(items);
  for (HistoryItem& item : items) {
    // The counts stay as they were before the loop, so renaming the first of a pair does not make
    // the second look unique. Two clips named talk.mp4 from cam1 and cam2 become cam1/talk.mp4 and
    // cam2/talk.mp4.
    if (counts[item.name] < 2) continue;
    const fs::path folder = fs::path(item.clip).parent_path().filename();
    if (folder.empty()) continue;
    item.name = text_of(folder) + "/" + item.name;
  }
  // The folder may not tell them apart either: two sources that both end in cam1/talk.mp4 still
  // collide after the first pass, and the fresh count finds them so that the slug is added.
  counts = name_counts(items);
  for (HistoryItem& item : items) {
    if (counts[item.name] > 1) item.name = item.name + " (" + item.slug + ")";
  }
}

}  // namespace

// A configuration or folder that cannot be read gives an empty list, not an error. Items are
// ordered by their "created" text, largest first; equal ones keep the directory's order, and those
// without the field compare as empty and come last.
std::vector<HistoryItem> list(const fs::path& root) {
  std::vector<HistoryItem> items;
  auto work = work_dir(root);
  if (!work.ok()) return items;
  std::error_code ec;
  fs::directory_iterator it(*work, ec);
  if (ec) return items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    scan_entry(*it, items);
  }
  // std::string compares as unsigned bytes.
  std::stable_sort(items.begin(), items.end(),
                   [](const HistoryItem& a, const HistoryItem& b) { return a.created > b.created; });
  // Needs the complete list, because a name is a duplicate only in relation to the others.
  make_names_unique(items);
  return items;
}

// ================================================================ deletion

namespace {

constexpr std::string_view kVideoEnd = "_9x16.mp4";
constexpr std::string_view kPartEnd = "_9x16.part.mp4";

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Whether the components of `boundary` are a proper prefix of those of `path`.
bool strictly_inside(const fs::path& path, const fs::path& boundary) {
  // Comparing component by component, not as text, keeps /a/out2/x.mp4 from passing as inside
  // /a/out. Both paths must already be resolved the same way, since ".." and links are not
  // interpreted here.
  auto p = path.begin();
  for (auto b = boundary.begin(); b != boundary.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  // Something must be left after the boundary, so the boundary folder does not count as inside
  // itself.
  return p != path.end();
}

// The entry a path names, with the folders above it resolved but not the
// entry itself: a link stays the link. Nothing when the folder cannot be
// resolved or the path ends in no name.
std::optional<fs::path> own_entry(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  // A bare file name has no parent, so the current folder is resolved in its place. canonical()
  // fails for a folder that does not exist, which drops the candidate.
  const fs::path folder = fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  if (ec) return std::nullopt;
  return folder / name;
}

// The resolved paths of every file that the manifest of a clip other than
// `slug` lists: deleting one clip never takes another clip's video, whatever
// name or link reaches it.
std::set<fs::path> files_of_other_clips(const fs::path& work, std::string_view slug) {
  std::set<fs::path> owned;
  std::error_code ec;
  fs::directory_iterator it(work, ec);
  if (ec) return owned;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The clip being deleted is skipped, otherwise its own videos would be protected from its own
    // deletion.
    if (it->path().filename() == fs::path(std::string(slug))) continue;
    auto manifest = read_json(it->path() / "manifest.json");
    if (!manifest) continue;
    for (const std::string& output : manifest_outputs(*manifest)) {
      std::error_code output_ec;
      // canonical() follows links to the real file and fails when nothing is there, so outputs
      // already gone are not recorded.
      fs::path real = fs::canonical(output, output_ec);
      if (!output_ec) owned.insert(std::move(real));
    }
  }
  return owned;
}

}  // namespace

// Accepts the slug, an optional "_v" with at least one digit, then a finished or partial ending,
// with nothing left over. For slug "cat", "cat_v12_9x16.mp4" leaves "_v12_9x16.mp4"; the digits
// are skipped and "_9x16.mp4" matches. "cat_v_9x16.mp4" and "catnip_9x16.mp4" are refused. A slug
// "cat_v2" can produce a name that also fits "cat", which owned_by_other_clip sorts out for
// delete_clip.
bool is_clip_video_name(std::string_view name, std::string_view slug) {
  if (name.size() <= slug.size() || name.substr(0, slug.size()) != slug) return false;
  std::string_view rest = name.substr(slug.size());
  if (rest.starts_with("_v")) {
    size_t digits = 2;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 2) return false;
    rest = rest.substr(digits);
  }
  return rest == kVideoEnd || rest == kPartEnd;
}

size_t remove_partial_videos(const fs::path& root) {
  auto config = batch::load_for_run(root);
  // Without a loadable configuration the folder "out" under the root is used.
  const fs::path out = config ? config->out_dir(root) : root / "out";
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(out, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = text_of(it->path().filename());
    // The text before the ending must be a valid slug by itself, so a file called just
    // "_9x16.part.mp4" with nothing usable before it is not taken for a clip's.
    if (!ends_with(name, kPartEnd) || !plain_slug(name.substr(0, name.size() - kPartEnd.size()))) continue;
    std::error_code entry_ec;
    // symlink_status looks at the entry itself, so a link to a folder is removed as a link while a
    // real folder is left alone.
    if (fs::is_directory(it->symlink_status(entry_ec)) || entry_ec) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

// Removes finished videos in the out folder that no readable manifest lists but whose name belongs
// to a clip with a work folder. The listed names must be gathered before the first removal. Names
// that match no clip folder are left alone, as they may be the user's own files.
size_t remove_unlisted_videos(const fs::path& root) {
  auto config = batch::load_for_run(root);
  const fs::path out = config ? config->out_dir(root) : root / "out";
  const fs::path work = config ? config->work_dir(root) : root / "work";
  std::error_code ec;
  std::set<std::string> listed;
  fs::directory_iterator clips(work, ec);
  // Without the work folder nothing can be known as listed, so nothing is removed.
  if (ec) return 0;
  for (; clips != fs::directory_iterator(); clips.increment(ec)) {
    if (ec) break;
    auto manifest = read_json(clips->path() / "manifest.json");
    if (!manifest) continue;
    // Only the file name is kept, so a listed video is still recognised when its manifest spells
    // the folder differently.
    for (const std::string& output : manifest_outputs(*manifest)) listed.insert(text_of(fs::path(output).filename()));
  }
  // A clip's slug: the stem itself, or the stem less a variant number.
  auto names_a_clip = [&](const std::string& stem) {
    auto has_folder = [&](std::string_view slug) {
      std::error_code folder_ec;
      return plain_slug(slug) && fs::is_directory(work / std::string(slug), folder_ec);
    };
    // The whole stem is tried first, because a slug may itself end like a variant. For "cat_v2", a
    // folder cat_v2 settles it; otherwise the last "_v" must be followed by digits alone, and
    // folder "cat" is looked for.
    if (has_folder(stem)) return true;
    const size_t v = stem.rfind("_v");
    if (v == std::string::npos || v + 2 == stem.size()) return false;
    if (stem.find_first_not_of("0123456789", v + 2) != std::string::npos) return false;
    return has_folder(std::string_view(stem).substr(0, v));
  };
  size_t removed = 0;
  fs::directory_iterator it(out, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = text_of(it->path().filename());
    // A partial video ends in "_9x16.part.mp4", not in kVideoEnd, so it is passed over here and
    // left to remove_partial_videos.
    if (!ends_with(name, kVideoEnd) || listed.count(name)) continue;
    if (!names_a_clip(name.substr(0, name.size() - kVideoEnd.size()))) continue;
    std::error_code entry_ec;
    if (fs::is_directory(it->symlink_status(entry_ec)) || entry_ec) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

bool owned_by_other_clip(const fs::path& candidate, std::string_view slug, const fs::path& work) {
  const fs::path file_name = candidate.filename();
  if (file_name.empty()) return false;
  // A partial file is judged by the finished name it would have had, since manifests are compared
  // by that name.
  const std::string name = util::replace_all(text_of(file_name), kPartEnd, kVideoEnd);
  if (!ends_with(name, kVideoEnd)) return false;
  const std::string stem = name.substr(0, name.size() - kVideoEnd.size());
  // Only the full stem is tried as another slug. While deleting "cat", the file cat_v2_9x16.mp4
  // gives stem "cat_v2"; it is protected if a clip of that slug exists and its manifest lists that
  // name, and otherwise remains a variant of "cat".
  if (stem.empty() || stem == slug) return false;
  if (!plain_slug(stem)) return false;
  auto manifest = read_json(work / stem / "manifest.json");
  if (!manifest) return false;
  for (const std::string& output : manifest_outputs(*manifest)) {
    if (text_of(fs::path(output).filename()) == name) return true;
  }
  return false;
}

namespace {

// The bytes that removing entries really gives back. A file's blocks are
// freed only when its last link goes: a hard link to a file that stays
// elsewhere frees nothing, and a file reached through two links of the
// removed tree counts once. A link counts its own length, never its target.
class FreedTally {
 public:
  // `info` is the entry's own metadata (lstat), taken before it went.
  void removed(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return;
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return;
    // Inode numbers are unique only within one device, so both parts are needed as the key.
    Inode& inode = inodes_[{info.st_dev, info.st_ino}];
    inode.size = static_cast<uint64_t>(info.st_size);
    inode.links = info.st_nlink;
    inode.removed += 1;
  }
  uint64_t total() const {
    uint64_t sum = 0;
    for (const auto& [key, inode] : inodes_) {
      // For a tree tallied before removal, a 10 MB file with two links inside it has removed 2 and
      // links 2 and adds 10 MB once. If one link lies elsewhere, removed is 1 and it adds nothing.
      if (inode.removed >= inode.links) sum += inode.size;
    }
    return sum;
  }

 private:
  struct Inode {
    uint64_t size = 0;
    nlink_t links = 1;
    nlink_t removed = 0;
  };
  std::map<std::pair<dev_t, ino_t>, Inode> inodes_;
};

// Notes every entry below `folder` (links not followed) as removed.
void tally_tree(const fs::path& folder, FreedTally& tally) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat info {};
    // lstat describes a link itself, so a link to a folder is tallied as an entry and not
    // descended into, which also avoids loops.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      tally_tree(it->path(), tally);
    } else {
      tally.removed(info);
    }
  }
}

}  // namespace

// Answers what deleting the folder would free, not the sum of its file sizes: a file also linked
// from outside the folder counts as nothing.
uint64_t dir_size(const fs::path& folder) {
  FreedTally tally;
  tally_tree(folder, tally);
  return tally.total();
}

result::Result<uint64_t> delete_clip(const fs::path& root, std::string_view slug) {
  auto folder = clip_dir(root, slug);
  // A clip without a manifest may still have videos a failed run left.
  const bool made = folder.ok();
  // Only the missing manifest is tolerated; a bad slug or an unusable configuration stops here
  // before anything is touched.
  if (!made && folder.error() != kNotMade) return result::fail(folder.error());
  auto work = work_dir(root);
  if (!work.ok()) return result::fail(work.error());
  auto config = batch::load_for_run(root);
  if (!config.ok()) return result::fail(config.error());
  const fs::path out = config->out_dir(root);
  std::error_code ec;
  // own_entry resolves the folder of each candidate, so the boundary has to be resolved too, or an
  // out folder reached through a link would never match.
  fs::path boundary = fs::canonical(out, ec);
  if (ec) boundary = out;

  // An unreadable manifest becomes an empty value that lists no outputs, so the clip can still be
  // deleted through the name scan below.
  const sj::Value manifest = made ? read_json(*folder / "manifest.json").value_or(sj::Value{}) : sj::Value{};

  std::vector<fs::path> candidates;
  for (const std::string& output : manifest_outputs(manifest)) candidates.emplace_back(output);
  // The scan finds videos the manifest does not mention, such as partial files or variants of an
  // earlier run.
  fs::directory_iterator it(out, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (is_clip_video_name(text_of(it->path().filename()), slug)) candidates.push_back(out / it->path().filename());
    }
  }
  std::erase_if(candidates, [&](const fs::path& c) { return owned_by_other_clip(c, slug, *work); });
  // unique() drops only neighbours, hence the sort. A video found both in the manifest and by the
  // scan is usually here twice.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (!made && candidates.empty()) return result::fail(std::string(kNotMade));

  const std::set<fs::path> others = files_of_other_clips(*work, slug);
  FreedTally freed;
  for (const fs::path& candidate : candidates) {
    auto entry = own_entry(candidate);
    // A manifest may name any path; entries outside the out folder are skipped and stay on disk,
    // while the rest of the deletion goes on.
    if (!entry || !strictly_inside(*entry, boundary)) continue;
    // The metadata must be read before the removal, as the tally needs the size and link count.
    struct stat info {};
    if (::lstat(entry->c_str(), &info) != 0) continue;
    // Videos are files; a folder named like one is not a clip's to remove.
    if (S_ISDIR(info.st_mode)) continue;
    // Only a link itself goes, never what it points at.
    if (!S_ISLNK(info.st_mode) && others.count(*entry)) continue;
    std::error_code candidate_ec;
    if (!fs::remove(*entry, candidate_ec) || candidate_ec) {
      // remove() answers false without an error when the file vanished in
      // between: nothing was freed and nothing is wrong.
      if (!candidate_ec) continue;
      // Returning here leaves the work folder and its manifest in place, so the clip stays known
      // and the deletion can be tried again.
      return result::fail("could not delete " + text_of(*entry) + " (is it open in a player?): " +
                          candidate_ec.message());
    }
    freed.removed(info);
  }

  // Without a manifest only the videos go; a work folder of that name, if there is one, is left as
  // it is.
  if (!made) return freed.total();
  // A clip work folder that is a link goes as the link alone.
  struct stat folder_info {};
  if (::lstat(folder->c_str(), &folder_info) == 0 && S_ISLNK(folder_info.st_mode)) {
    freed.removed(folder_info);
  } else {
    tally_tree(*folder, freed);
  }
  // Comes after the tally, which needs the entries still on disk. remove_all does not follow
  // links, so a linked work folder loses just the link.
  fs::remove_all(*folder, ec);
  if (ec) return result::fail("could not delete the clip's work files: " + ec.message());
  return freed.total();
}

// ================================================================ caption editor

namespace {

constexpr double kLowProbability = 0.55;

// Walks one key per level, so {"hook", "trim_start"} reads manifest.hook.trim_start. A missing
// step, a non-object on the way or a final value that is not a number gives nothing, and callers
// choose the default.
std::optional<double> number_at(const sj::Value& object, std::initializer_list<std::string_view> keys) {
  const sj::Value* value = &object;
  for (std::string_view key : keys) {
    if (value->kind != sj::Kind::Object) return std::nullopt;
    value = value->find(key);
    if (!value) return std::nullopt;
  }
  if (!value->is_number()) return std::nullopt;
  return value->as_double();
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) text += ' ';
    text += words[i];
  }
  return text;
}

// Words keep their own spacing, so " Oh" and " yes" join to " Oh  yes" with a doubled space.
// save_captions evens this out before comparing.
std::string joined_words(const transcript::Segment& segment) {
  std::vector<std::string> words;
  for (const transcript::Word& word : segment.words) words.push_back(word.word);
  return joined(words);
}

}  // namespace

nlohmann::ordered_json to_json(const CaptionLine& line) {
  nlohmann::ordered_json j;
  j["start"] = sj::real(line.start);
  j["end"] = sj::real(line.end);
  j["text"] = line.text;
  j["low"] = line.low;
  j["cut"] = line.cut;
  return j;
}

nlohmann::ordered_json to_json(const CaptionsView& view) {
  nlohmann::ordered_json j;
  // Set explicitly so that a view without lines is written as [] and not as null.
  j["lines"] = nlohmann::ordered_json::array();
  // The order must stay that of the transcript segments, since save_captions matches lines to
  // segments by position.
  for (const CaptionLine& line : view.lines) j["lines"].push_back(to_json(line));
  j["body_offset"] = sj::real(view.body_offset);
  j["trim_start"] = sj::real(view.trim_start);
  j["video"] = view.video;
  j["edited"] = view.edited;
  return j;
}

CaptionLine caption_lines(const transcript::Segment& segment, double trim_start, double trim_end) {
  CaptionLine line;
  line.text = joined_words(segment);
  line.start = segment.start;
  line.end = segment.end;
  // One word below the limit marks the whole line; a segment without words is not marked.
  line.low = std::any_of(segment.words.begin(), segment.words.end(),
                         [](const transcript::Word& w) { return w.probability < kLowProbability; });
  // True when the segment lies wholly outside the trimmed range, touching ends included. With a
  // trim of 2.0 to 10.0, a segment from 0.5 to 2.0 is cut, while one from 1.5 to 3.0 is partly
  // heard and is not.
  line.cut = trim_start >= segment.end || segment.start >= trim_end;
  return line;
}

result::Result<CaptionsView> captions(const fs::path& root, std::string_view slug) {
  auto folder = clip_dir(root, slug);
  if (!folder.ok()) return result::fail(folder.error());
  auto loaded = load_transcript(*folder);
  if (!loaded.ok()) return result::fail(loaded.error());
  const sj::Value manifest = read_json(*folder / "manifest.json").value_or(sj::Value{});

  CaptionsView view;
  view.edited = loaded->edited;
  view.trim_start = number_at(manifest, {"hook", "trim_start"}).value_or(0.0);
  // Without a trim end the largest double stands in, so no ordinary segment counts as starting
  // after it.
  const double trim_end = number_at(manifest, {"hook", "trim_end"}).value_or(std::numeric_limits<double>::max());

  // The first variant's edit file is preferred, then the unnumbered one. If neither can be read,
  // the video comes from the manifest and body_offset keeps its default.
  std::optional<sj::Value> edit = read_json(*folder / "edit_1.json");
  if (!edit) edit = read_json(*folder / "edit.json");
  if (edit) {
    view.video = string_member(*edit, "output");
    // What the total has beyond the body is taken as the offset: 12.5 total and 10.0 body give
    // 2.5. If only the body length is present the difference is negative and becomes 0.
    const double offset = number_at(*edit, {"total_seconds"}).value_or(0.0) -
                          number_at(*edit, {"body_seconds"}).value_or(0.0);
    // Also catches a difference that is not a number.
    view.body_offset = offset >= 0 ? offset : 0.0;
  } else {
    view.video = string_member(manifest, "output");
  }
  for (const transcript::Segment& segment : loaded->transcript.segments) {
    view.lines.push_back(caption_lines(segment, view.trim_start, trim_end));
  }
  return view;
}

result::Result<uint64_t> save_captions(const fs::path& root, std::string_view slug,
                                       const std::vector<std::string>& lines) {
  auto folder = clip_dir(root, slug);
  if (!folder.ok()) return result::fail(folder.error());
  auto loaded = load_transcript(*folder);
  if (!loaded.ok()) return result::fail(loaded.error());
  transcript::Transcript t = std::move(loaded->transcript);
  // Lines carry no identity beyond their position, so a different count means they cannot be
  // matched to segments and nothing is written.
  if (lines.size() != t.segments.size()) {
    return result::fail("the captions changed underneath you; reopen and try again");
  }
  uint64_t changed = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Both sides compared in the same spacing: recognisers give words with
    // their leading space (" Oh"), the page sends the line as it showed it.
    if (joined(transcript::split_words(joined_words(t.segments[i]))) == joined(transcript::split_words(lines[i]))) {
      continue;
    }
    // Replaces the whole transcript with the returned one, so later rounds build on earlier
    // changes. Unchanged segments never reach this call and keep their words as loaded.
    t = transcript::set_segment_text(t, i, lines[i]);
    ++changed;
  }
  // Saving without a change writes no file, so an untouched clip is not marked as edited.
  if (changed == 0) return uint64_t{0};
  auto written = write_edited_transcript(*folder, t);
  if (!written.ok()) return result::fail(written.error());
  return changed;
}

result::Status revert_captions(const fs::path& root, std::string_view slug) {
  auto folder = clip_dir(root, slug);
  if (!folder.ok()) return result::fail(folder.error());
  std::error_code ec;
  // Removing a file that is not there is no error for remove(), so reverting an unedited clip also
  // succeeds. Once it is gone, load_transcript finds the corrected or first transcript again.
  fs::remove(*folder / "transcript_edited.json", ec);
  return result::success();
}

}  // namespace history
