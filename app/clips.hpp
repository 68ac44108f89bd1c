// The clip list of the page (`list_clips`) and what the two pickers ask the
// shell for. Part of the command layer (namespace main), kept apart from the
// dispatcher's own file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/util.hpp"
#include "platform/shell.hpp"

namespace main {

// One clip as the page lists it; written with these keys in this order.
struct ClipInfo {
  std::string path;
  std::string name;
  std::string rel;   // the path below the listed folder, else the name
  std::string slug;
  double size_mb = 0.0;
  int64_t modified = 0;  // last write, whole seconds since 1970 (0 before or unknown)
  double duration = 0.0;  // from the clip's own record, else 0
  bool done = false;      // made: own record, manifest and an output
  bool same_name = false; // made elsewhere under the plain slug with this name and size
};

struct ClipListing {
  std::vector<ClipInfo> clips;  // newest first
  bool truncated = false;
};

// What one listing shares between its clips.
struct ListingContext {
  std::filesystem::path work_dir;
  std::filesystem::path out_dir;
  std::filesystem::path folder;  // the listed folder
  util::RecordCache records;     // slug folders already read by the slug assignment
  std::vector<util::ClipFacts> facts;  // of the clips, when the scan read them; else empty
};

// Lists `folder` (its subfolders too with `deep`: depth 4, at most 3000
// clips), gives each clip its slug and reads its work folder. The folders
// come from the engine configuration of `root`, else "out" and "work" under
// it. Never fails and writes nothing; what cannot be read counts as absent.
ClipListing scan_clips(const std::filesystem::path& root, const std::filesystem::path& folder, bool deep);

// The entries of `clips` with their `slugs`, in the same order.
std::vector<ClipInfo> clip_infos(const std::vector<std::filesystem::path>& clips,
                                 const std::vector<std::string>& slugs, const ListingContext& context);

nlohmann::ordered_json clip_info_json(const ClipInfo& clip);
// {"clips": [...], "truncated": bool}
nlohmann::ordered_json clip_listing_json(const ClipListing& listing);
// The same object as compact JSON text, written clip by clip side by side:
// a long list writes in a fraction of the time.
std::string clip_listing_text(const ClipListing& listing);

// The one filter of `pick_clip`: "Video" with the clip extensions.
shell::FileFilter video_filter();

}  // namespace main
