#include "app/clips.hpp"

#include "app/batch.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>

#include "engine/config.hpp"
#include "engine/strict_json.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"

namespace main {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kDeepLevels = 4;
constexpr uint32_t kDeepClips = 3000;

// Whether `name` in the folder open as `dir_fd` names something whose
// metadata can be read, links followed.
bool present_at(int dir_fd, const std::string& name) {
  struct stat info {};
  return dir_fd >= 0 && ::fstatat(dir_fd, name.c_str(), &info, 0) == 0;
}

// A folder held open for lookups relative to it; -1 when it cannot be
// opened, so that every lookup answers absent.
struct OpenFolder {
  int fd;
  explicit OpenFolder(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
};

std::optional<util::SourceInfo> record_of(const ListingContext& context, const std::string& slug) {
  if (auto it = context.records.find(slug); it != context.records.end()) return it->second;
  return util::source_info(context.work_dir / slug);
}

// The clip's path below `folder`, or nothing when it does not lie there.
std::optional<fs::path> below(const fs::path& clip, const fs::path& folder) {
  auto c = clip.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing separator
    if (c == clip.end() || *c != *f) return std::nullopt;
    ++c;
  }
  fs::path rest;
  for (; c != clip.end(); ++c) rest /= *c;
  return rest;
}

// The last component of a stored path, which may use either separator.
std::string stored_file_name(const std::string& source) {
  auto cut = source.find_last_of("/\\");
  return cut == std::string::npos ? source : source.substr(cut + 1);
}

}  // namespace

std::vector<ClipInfo> clip_infos(const std::vector<fs::path>& clips, const std::vector<std::string>& slugs,
                                 const ListingContext& context) {
  std::vector<ClipInfo> infos(clips.size());
  // Each clip's slug folder and outputs are looked up by name: the work and
  // output folders may hold far more than the listed clips.
  const OpenFolder work(context.work_dir), out(context.out_dir);
  // Each clip is a few metadata lookups of its own; they run side by side.
  util::for_each_index(clips.size(), [&](size_t i) {
    const fs::path& clip = clips[i];
    ClipInfo& info = infos[i];
    info.slug = slugs[i];
    uint64_t size = 0;
    struct stat metadata {};
    if (context.facts.size() == clips.size()) {
      size = context.facts[i].size;
      info.modified = context.facts[i].modified;
    } else if (::stat(clip.c_str(), &metadata) == 0) {
      size = static_cast<uint64_t>(metadata.st_size);
      info.modified = std::max<int64_t>(0, metadata.st_mtime);
    }
    info.path = files::path_text(clip);
    info.name = files::path_text(clip.filename());
    auto rel = below(clip, context.folder);
    info.rel = rel && !rel->empty() ? files::path_text(*rel) : info.name;
    info.size_mb = static_cast<double>(size) / 1048576.0;

    std::optional<util::SourceInfo> own;
    if (util::is_work_folder_at(work.fd, info.slug)) {
      own = record_of(context, info.slug);
      if (own && !util::resolve_clip(own->source, clip)) own.reset();
    }
    if (own) {
      info.duration = own->duration.value_or(0.0);
      info.done = own->has_manifest &&
                  (present_at(out.fd, info.slug + "_9x16.mp4") || present_at(out.fd, info.slug + "_v1_9x16.mp4"));
    } else {
      const std::string base = util::slug_from_name(clip);
      if (base != info.slug && util::is_work_folder_at(work.fd, base)) {
        auto other = record_of(context, base);
        if (other && other->has_manifest && other->size_bytes == size) {
          const std::string stored = stored_file_name(other->source);
          info.same_name = !stored.empty() && util::to_lower(stored) == util::to_lower(info.name);
        }
      }
    }
  });
  return infos;
}

ClipListing scan_clips(const fs::path& root, const fs::path& folder, bool deep) {
  fs::path out_dir = root / "out", work_dir = root / "work";
  if (auto config = batch::load_for_run(root)) {
    out_dir = config->out_dir(root);
    work_dir = config->work_dir(root);
  }
  ClipListing listing;
  std::vector<fs::path> clips;
  std::vector<util::ClipFacts> facts;
  // The program's own folders hold made videos, partial files and previews,
  // never the user's clips.
  const std::vector<fs::path> own = {root, out_dir, work_dir};
  const bool users_folder = !util::within_any(folder, own);
  if (users_folder && deep) {
    auto scan = util::scan_clip_tree(folder, kDeepLevels, kDeepClips, own);
    clips = std::move(scan.clips);
    facts = std::move(scan.facts);
    listing.truncated = scan.truncated;
  } else if (users_folder) {
    if (auto flat = util::read_clip_dir(folder)) clips = std::move(flat).value();
  }
  // A path that is not UTF-8 would reach the page as a lossy text naming no
  // file, and every command given it back would fail: such clips are left out.
  size_t kept = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    if (!files::is_utf8(clips[i].native())) continue;
    if (kept != i) {
      clips[kept] = std::move(clips[i]);
      if (i < facts.size()) facts[kept] = facts[i];
    }
    ++kept;
  }
  clips.resize(kept);
  if (facts.size() > kept) facts.resize(kept);
  ListingContext context{work_dir, out_dir, folder, {}, std::move(facts)};
  const auto slugs = util::sync_library(clips, work_dir, &context.records);
  listing.clips = clip_infos(clips, slugs, context);
  std::stable_sort(listing.clips.begin(), listing.clips.end(),
                   [](const ClipInfo& a, const ClipInfo& b) { return a.modified > b.modified; });
  return listing;
}

nlohmann::ordered_json clip_info_json(const ClipInfo& clip) {
  nlohmann::ordered_json j;
  j["path"] = clip.path;
  j["name"] = clip.name;
  j["rel"] = clip.rel;
  j["slug"] = clip.slug;
  j["size_mb"] = strict_json::real(clip.size_mb);
  j["modified"] = clip.modified;
  j["duration"] = strict_json::real(clip.duration);
  j["done"] = clip.done;
  j["same_name"] = clip.same_name;
  return j;
}

nlohmann::ordered_json clip_listing_json(const ClipListing& listing) {
  nlohmann::ordered_json j;
  j["clips"] = nlohmann::ordered_json::array();
  for (const auto& clip : listing.clips) j["clips"].push_back(clip_info_json(clip));
  j["truncated"] = listing.truncated;
  return j;
}

std::string clip_listing_text(const ClipListing& listing) {
  // Each clip's text is written on its own and side by side; joined, they
  // are the compact text of the whole object.
  std::vector<std::string> texts(listing.clips.size());
  util::for_each_index(texts.size(), [&](size_t i) {
    texts[i] = strict_json::write_compact(clip_info_json(listing.clips[i]));
  });
  size_t length = 32;
  for (const auto& text : texts) length += text.size() + 1;
  std::string out;
  out.reserve(length);
  out += "{\"clips\":[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += texts[i];
  }
  out += listing.truncated ? "],\"truncated\":true}" : "],\"truncated\":false}";
  return out;
}

shell::FileFilter video_filter() { return {"Video", util::CLIP_EXTENSIONS}; }

}  // namespace main
