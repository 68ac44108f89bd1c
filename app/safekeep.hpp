// What a run must not lose. A clip made again keeps its earlier videos and
// work files aside until the run has made it anew: when the engine fails,
// is stopped or killed part way (its clean-up may remove a new cut that has
// already replaced an old one under the same name), the clip is put back as
// it was. The data folder's run lock keeps a second process (another window,
// the command tool) from starting a run, sweeping or deleting while a run of
// this one works, and the next start that takes it mends what a killed run
// left: clips still kept aside, partial videos, videos nothing lists.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/folder_lock.hpp"

namespace safekeep {

// Refusals while another process holds the data folder's run lock.
inline constexpr std::string_view kOtherProcess =
    "Clips are being made from this data folder by another quillmoor window. Try again once that run is done.";
inline constexpr std::string_view kOtherProcessDelete =
    "Clips are being made from this data folder by another quillmoor window. Delete once that run is done.";

// The run lock's file in the data root.
inline constexpr std::string_view kLockName = "quillmoor-run.lock";

// The data folder's run lock, held while the last share of it lives.
using RootLock = std::shared_ptr<folder_lock::Held>;

// Takes the run lock of the data root without waiting. Errors: `refusal`
// when another process holds it; "could not lock the data folder {}: {}".
result::Result<RootLock> lock_root(const std::filesystem::path& root, std::string_view refusal = kOtherProcess);

// Puts the data folder in order after whatever run was killed: clips kept
// aside are put back (or, when their run made them, let go), then partial
// videos and whole videos that no manifest lists are removed. Only call it
// holding the run lock while this process runs nothing.
void tidy(const std::filesystem::path& root);

// Keeps aside, for each slug, the clip's videos (linked, so nothing is
// copied where the file system allows links) and its work files, before a
// run makes the clips. Kept under ".kept/<slug>" in the output folder. On
// failure nothing stays kept and the run must not start.
result::Status keep(const std::filesystem::path& root, const std::vector<std::string>& slugs);

// After the part that made `slugs` has ended and its processes are gone:
// a clip the part made (the part succeeded, or the clip has a manifest
// written during the run whose videos all exist) lets its kept files go;
// any other is put back as it was and loses the videos the run began.
// Answers lines for the run's log about clips that could not be put back
// (they stay kept, and the next tidy tries again).
std::vector<std::string> settle(const std::filesystem::path& root, const std::vector<std::string>& slugs,
                                bool part_ok);

}  // namespace safekeep
