/*
 * Guards a clip's earlier videos and work files across a run that makes it again, with the output
 * folder as the state shared between calls and between processes. The work needs the lock from
 * lock_root first; then keep stores the files and a record, the run does its part, and settle
 * reads the record and either drops the kept files or passes them to put_back. tidy goes through
 * settle too, for the folders it finds on disk, and then has partial and unlisted videos removed.
 * The file helpers answer errors as text, with an empty string for success.
 */
#include "app/safekeep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "app/batch.hpp"
#include "app/history.hpp"
#include "engine/config.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"

namespace safekeep {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The folder lies inside the output folder, so a kept video is normally on the same file system as
// the original, which both link in keep and rename in put_back need.
constexpr std::string_view kKeptFolder = ".kept";
constexpr std::string_view kRecord = "kept.json";
// Ending that marks a video as partial. keep leaves such files out, while put_back asks for them
// too so that it can delete them.
constexpr std::string_view kPartEnd = "_9x16.part.mp4";

// keep and settle each resolve this pair once and pass it on, so the steps of one call work on the
// same folders even if the settings change meanwhile.
struct Folders {
  fs::path out;
  fs::path work;
};

// When the settings cannot be loaded, the plain "out" and "work" folders under the root are used.
Folders folders_of(const fs::path& root) {
  auto config = batch::load_for_run(root);
  if (!config) return {root / "out", root / "work"};
  return {config->out_dir(root), config->work_dir(root)};
}

fs::path kept_folder(const Folders& folders) { return folders.out / std::string(kKeptFolder); }

std::string error_text(int error) { return std::strerror(error); }

// Who the file is: a manifest written anew (renamed over, or written in
// place) differs in one of these. Null when there is no file.
Json identity_of(const fs::path& path) {
  struct stat info {};
  // lstat looks at the entry itself, so a manifest replaced by a link counts as changed. The null
  // is stored by keep as well, to say that the clip had no manifest.
  if (::lstat(path.c_str(), &info) != 0) return nullptr;
  // One integer of nanoseconds: 5 seconds and 20 nanoseconds become 5000000020, so two writes
  // within the same second can still be told apart.
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return Json{{"dev", static_cast<uint64_t>(info.st_dev)}, {"ino", static_cast<uint64_t>(info.st_ino)},
              {"size", static_cast<int64_t>(info.st_size)}, {"mtime", ns(info.st_mtim)},
              {"ctime", ns(info.st_ctim)}};
}

// Equal device and inode numbers mean two names of one file, as keep's hard links are. A missing
// entry on either side gives false.
bool same_entry(const fs::path& a, const fs::path& b) {
  struct stat x {}, y {};
  return ::lstat(a.c_str(), &x) == 0 && ::lstat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// "edit.json" or "edit_<N>.json": the engine's edit records of a clip.
bool is_edit_record(std::string_view name) {
  if (name == "edit.json") return true;
  // The fixed parts "edit_" and ".json" take 10 characters, so a numbered name must be longer:
  // "edit_12.json" leaves "12" to check, while "edit_.json" is refused.
  if (!name.starts_with("edit_") || !name.ends_with(".json") || name.size() <= 10) return false;
  return name.substr(5, name.size() - 10).find_first_not_of("0123456789") == std::string_view::npos;
}

// The names of the clip's videos in the output folder (whole ones, or also
// partial ones), without another clip's that only look like a variant.
std::vector<std::string> own_videos(const Folders& folders, const std::string& slug, bool with_partial) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folders.out, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!history::is_clip_video_name(name, slug)) continue;
    if (!with_partial && name.ends_with(kPartEnd)) continue;
    // A matching name alone is not enough: put_back deletes the names returned here that were not
    // kept, so another clip's video let through would be lost.
    if (is_folder(it->path()) || history::owned_by_other_clip(it->path(), slug, folders.work)) continue;
    names.push_back(name);
  }
  return names;
}

// Tolerates odd records: a value that is not a list gives no names, and items that are not strings
// are passed over instead of throwing.
std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> texts;
  if (!list.is_array()) return texts;
  for (const Json& item : list) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

// Whether the run made the clip: its manifest was written after the keep,
// and every video it lists is there.
bool made_anew(const fs::path& clip, const Json& kept_manifest) {
  const Json now = identity_of(clip / "manifest.json");
  // If the clip had no manifest at keep time, kept_manifest is null and a manifest present now
  // counts as new. An unchanged identity means the run did not get as far as writing its own.
  if (now.is_null() || now == kept_manifest) return false;
  auto manifest = history::read_json(clip / "manifest.json");
  if (!manifest) return false;
  const auto outputs = history::manifest_outputs(*manifest);
  // A manifest that lists no videos does not show that the clip was made, so the kept state wins.
  if (outputs.empty()) return false;
  for (const std::string& output : outputs) {
    std::error_code ec;
    if (!fs::exists(output, ec)) return false;
  }
  return true;
}

// Puts the clip back as the record says it was; answers the first error.
std::string put_back(const Folders& folders, const std::string& slug, const fs::path& kept, const Json& record) {
  std::string first_error;
  auto note = [&](const std::string& error) {
    if (first_error.empty()) first_error = error;
  };
  const std::vector<std::string> videos = texts_of(record.value("videos", Json::array()));
  const std::set<std::string> kept_videos(videos.begin(), videos.end());
  for (const std::string& name : videos) {
    const fs::path from = kept / "videos" / name, to = folders.out / name;
    struct stat info {};
    // A kept video that is missing may have been moved back by an earlier attempt. If both names
    // still lead to one file, the run did not replace it and there is nothing to move.
    if (::lstat(from.c_str(), &info) != 0 || same_entry(from, to)) continue;
    // rename replaces the run's cut of the same name in one step. A failure is noted and the
    // remaining videos are still tried.
    if (::rename(from.c_str(), to.c_str()) != 0) note("putting back " + name + ": " + error_text(errno));
  }
  // The videos this run began (partial ones too) go.
  for (const std::string& name : own_videos(folders, slug, true)) {
    if (kept_videos.count(name)) continue;
    std::error_code ec;
    fs::remove(folders.out / name, ec);
    if (ec) note("removing " + name + ": " + ec.message());
  }

  const fs::path clip = folders.work / slug;
  const std::vector<std::string> work = texts_of(record.value("work", Json::array()));
  const std::set<std::string> kept_work(work.begin(), work.end());
  // A clip that had no work files does not gain an empty folder here.
  if (!work.empty()) {
    if (auto error = files::create_folders(clip); !error.empty()) return error;
  }
  for (const std::string& name : work) {
    auto earlier = files::read_all(kept / "work" / name);
    if (!earlier) {
      note("reading the kept " + name);
      continue;
    }
    // Equal files are left alone, which keeps their inode and times, and with them the identity
    // that made_anew compares.
    if (files::read_all(clip / name) == earlier) continue;
    if (auto error = files::write_replacing(clip / name, *earlier); !error.empty()) note(error);
  }
  // A manifest or edit record the run wrote for a clip it did not make.
  std::error_code ec;
  for (fs::directory_iterator it(clip, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // Other files that the run added to the work folder stay; only a manifest or edit record would
    // wrongly describe the clip now put back.
    if (kept_work.count(name) || (name != "manifest.json" && !is_edit_record(name))) continue;
    std::error_code remove_ec;
    if (!is_folder(it->path())) fs::remove(it->path(), remove_ec);
    if (remove_ec) note("removing " + name + ": " + remove_ec.message());
  }
  return first_error;
}

// Folders kept for other clips make the base non-empty, and then it stays.
void remove_if_empty(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
}

}  // namespace

result::Result<RootLock> lock_root(const fs::path& root, std::string_view refusal) {
  files::create_folders(root);
  auto attempt = folder_lock::try_take(root / std::string(kLockName));
  switch (attempt.outcome) {
    case folder_lock::Outcome::Taken:
      return attempt.held;
    // Another holder is an expected outcome and gets the caller's own wording. A real failure
    // leaves the switch for the message that carries the attempt's error.
    case folder_lock::Outcome::Elsewhere:
      return result::fail(std::string(refusal));
    case folder_lock::Outcome::Failed:
      break;
  }
  return result::fail("could not lock the data folder " + files::path_text(root) + ": " + attempt.error);
}

result::Status keep(const fs::path& root, const std::vector<std::string>& slugs) {
  const Folders folders = folders_of(root);
  const fs::path base = kept_folder(folders);
  std::vector<std::string> kept;
  // Undoes this call only: the folders listed in kept are deleted, while one found from an earlier
  // run is not in that list and so survives.
  auto give_up = [&](const std::string& slug, const std::string& error) {
    for (const std::string& done : kept) {
      std::error_code ec;
      fs::remove_all(base / done, ec);
    }
    remove_if_empty(base);
    return result::fail("could not keep the earlier videos of " + slug + " aside: " + error);
  };
  std::set<std::string> seen;
  for (const std::string& slug : slugs) {
    // A repeated slug would otherwise meet the folder its first turn made and be taken for the
    // leftovers of an earlier run.
    if (!seen.insert(slug).second) continue;
    const fs::path folder = base / slug;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec))) {
      return give_up(slug, "what an earlier run kept of it in " + files::path_text(folder) +
                               " could not be put back; move it back by hand first");
    }
    // Listed before its folders are made, so that give_up also clears a half-filled one.
    kept.push_back(slug);
    for (const char* inner : {"videos", "work"}) {
      if (auto error = files::create_folders(folder / inner); !error.empty()) return give_up(slug, error);
    }
    Json record = {{"videos", Json::array()}, {"work", Json::array()}};
    for (const std::string& name : own_videos(folders, slug, false)) {
      const fs::path from = folders.out / name, to = folder / "videos" / name;
      // A second link costs no space; a file system without links gets a copy.
      if (::link(from.c_str(), to.c_str()) != 0) {
        std::error_code copy_ec;
        // copy_symlinks keeps a link as a link instead of copying the video it points to.
        fs::copy(from, to, fs::copy_options::copy_symlinks, copy_ec);
        if (copy_ec) return give_up(slug, name + ": " + copy_ec.message());
      }
      record["videos"].push_back(name);
    }
    const fs::path clip = folders.work / slug;
    for (fs::directory_iterator it(clip, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      const std::string name = it->path().filename().native();
      std::error_code copy_ec;
      // Copied and not linked: a link shares its content, so a run that rewrites the file in place
      // would change the kept one too.
      fs::copy_file(it->path(), folder / "work" / name, copy_ec);
      if (copy_ec) return give_up(slug, name + ": " + copy_ec.message());
      record["work"].push_back(name);
    }
    // Taken from the original and not from the copy, because made_anew later looks at the
    // original's place.
    record["manifest"] = identity_of(clip / "manifest.json");
    // Written last: a keep without its record never saw a run start.
    if (auto error = files::write_replacing(folder / std::string(kRecord), record.dump()); !error.empty())
      return give_up(slug, error);
  }
  return result::success();
}

std::vector<std::string> settle(const fs::path& root, const std::vector<std::string>& slugs, bool part_ok) {
  const Folders folders = folders_of(root);
  const fs::path base = kept_folder(folders);
  std::vector<std::string> lines;
  for (const std::string& slug : slugs) {
    const fs::path folder = base / slug;
    std::error_code ec;
    // tidy passes folder names found on disk, so each name is checked before anything under it is
    // deleted. A slug with nothing kept is passed over in silence.
    if (!util::valid_slug(slug) || !fs::exists(fs::symlink_status(folder, ec))) continue;
    auto bytes = files::read_all(folder / std::string(kRecord));
    // The false argument keeps the parser from throwing; broken text gives a value that is not an
    // object, and so put_back is not called.
    const Json record = bytes ? Json::parse(*bytes, nullptr, false) : Json();
    std::string error;
    // With part_ok the kept files go without further checks. Otherwise each clip is judged alone:
    // if a run of three stops after finishing two, those two stay as made and only the third is
    // put back.
    if (record.is_object() && !part_ok && !made_anew(folders.work / slug, record.value("manifest", Json()))) {
      error = put_back(folders, slug, folder, record);
    }
    if (!error.empty()) {
      lines.push_back("could not put " + slug + " back as it was before this run: " + error + " (kept in " +
                      files::path_text(folder) + ")");
      // Skipping the removal below leaves the kept files at the place the log line names.
      continue;
    }
    fs::remove_all(folder, ec);
  }
  remove_if_empty(base);
  return lines;
}

void tidy(const fs::path& root) {
  const fs::path base = kept_folder(folders_of(root));
  std::vector<std::string> slugs;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    slugs.push_back(it->path().filename().native());
  }
  // Runs before the two sweeps because it restores manifests, and the last sweep removes videos
  // that no manifest lists. How a killed run's part ended is not known, so part_ok is false and
  // the manifests decide.
  settle(root, slugs, false);
  history::remove_partial_videos(root);
  history::remove_unlisted_videos(root);
}

}  // namespace safekeep
