// Made clips: each has a work folder named after its slug inside the work
// folder, where the engine program leaves "manifest.json" beside the
// transcripts and edit records. A clip counts as made once its manifest
// exists. The application reads manifests; it never writes one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "engine/strict_json.hpp"
#include "engine/transcript.hpp"

namespace history {

// Refusals of the commands that must not overlap a run.
inline constexpr std::string_view kRunActive = "Clips are being made right now. Try again once the run is done.";
inline constexpr std::string_view kRunActiveDelete = "Clips are being made right now. Delete once the run is done.";
inline constexpr std::string_view kNotMade = "that clip has not been made yet";

// The work folder of the engine configuration freshly loaded from the data
// root, or the configuration's error text.
result::Result<std::filesystem::path> work_dir(const std::filesystem::path& root);

// The work folder of a made clip. Refusals: "bad clip id" (not one plain,
// valid slug), the configuration's error text, "that clip has not been made
// yet" (no "manifest.json" there).
result::Result<std::filesystem::path> clip_dir(const std::filesystem::path& root, std::string_view slug);

// A JSON file of a clip work folder; nothing when it cannot be read, is not
// one valid JSON document, or repeats a key in any object.
std::optional<strict_json::Value> read_json(const std::filesystem::path& path);

// The made videos of a manifest: the texts of "outputs" when there is at
// least one, else "output" when it is a text, else none.
std::vector<std::string> manifest_outputs(const strict_json::Value& manifest);

// The "title" texts of the elements of a "hooks" array, in order; elements
// without a text title are skipped.
std::vector<std::string> hook_titles(const std::vector<strict_json::Value>& hooks);

// The number of made videos a remake must give: the length of "outputs"
// when it is a non-empty array (any elements), else 1.
uint64_t variant_count(const strict_json::Value& manifest);

struct ClipSource {
  std::filesystem::path source;  // the recording the clip was made from
  uint64_t variants = 1;
};

// Where a made clip came from and how many variants it has. Errors: those
// of clip_dir, "unreadable manifest", "the original clip has moved or been
// deleted".
result::Result<ClipSource> clip_source(const std::filesystem::path& root, std::string_view slug);

struct LoadedTranscript {
  transcript::Transcript transcript;
  bool edited = false;  // it came from "transcript_edited.json"
};

// The winning transcript of a clip work folder: "transcript_edited.json",
// else "transcript_corrected.json", else "transcript.json". The first file
// present decides, even when it cannot be read or parsed. Errors: the
// system's or the JSON reader's text, "no transcript for that clip".
result::Result<LoadedTranscript> load_transcript(const std::filesystem::path& clip_dir);

// Saves the user's corrections as "transcript_edited.json" in the folder.
result::Status write_edited_transcript(const std::filesystem::path& clip_dir, const transcript::Transcript& t);

// ---------------------------------------------------------------- output history

// One made clip as the history list shows it.
struct HistoryItem {
  std::string slug;                  // the clip work folder's name
  std::string clip;                  // the manifest's "clip", or ""
  std::string name;                  // display name, unique within one list
  std::string created;               // the manifest's "created", or ""
  std::vector<std::string> outputs;  // listed videos that still exist; never empty
  std::vector<std::string> titles;   // hook titles, all of them
  bool edited = false;               // "transcript_edited.json" exists
};

nlohmann::ordered_json to_json(const HistoryItem& item);

// The item of one entry of the work folder's listing; nothing for plain
// files, folders without a readable manifest and clips none of whose
// videos exist any more.
std::optional<HistoryItem> item_from_dir(const std::filesystem::directory_entry& entry);

// Applies item_from_dir to one listing entry and keeps what it gives.
void scan_entry(const std::filesystem::directory_entry& entry, std::vector<HistoryItem>& items);

// Every made clip, newest first by "created" (stable, byte order), with
// unique display names. Never fails: a configuration or listing failure
// gives an empty list.
std::vector<HistoryItem> list(const std::filesystem::path& root);

// ---------------------------------------------------------------- deletion

// Removes a made clip for good: its videos inside the output folder and its
// clip work folder; answers the bytes really freed (a file's size only when
// its last link goes, a link's target never). Files of another clip and files
// outside the output folder are never touched. A clip without a manifest
// whose videos a failed run left loses those videos; its work folder, which
// the clip library still uses, stays.
result::Result<uint64_t> delete_clip(const std::filesystem::path& root, std::string_view slug);

// Whether a video of the output folder belongs to another clip: its name,
// with the partial form read as the finished one, is "<stem>_9x16.mp4" for a
// stem other than `slug` whose manifest lists a video of that name.
bool owned_by_other_clip(const std::filesystem::path& candidate, std::string_view slug,
                         const std::filesystem::path& work);

// Whether `name` is one of the names the engine program gives the videos of
// `slug`: slug[_vN]_9x16.mp4 or slug[_vN]_9x16.part.mp4.
bool is_clip_video_name(std::string_view name, std::string_view slug);

// Removes the partial videos that a run stopped or killed while rendering
// left in the output folder: entries (files or links, never folders) named
// "<slug>_9x16.part.mp4" for a valid slug, numbered variants included. Only
// call it while no run is active. Answers how many were removed.
size_t remove_partial_videos(const std::filesystem::path& root);

// Removes the whole videos a killed run left that nothing lists: entries
// (files or links, never folders) of the output folder named
// "<slug>[_vN]_9x16.mp4" for a slug that has a clip work folder, whose name
// no manifest of the work folder lists (compared by file name, so a data
// folder that was moved keeps its videos). Only call it while no run is
// active. Answers how many were removed.
size_t remove_unlisted_videos(const std::filesystem::path& root);

// The bytes that removing the tree below a folder gives back, links not
// followed (a link counts its own length): a file counts only when every link
// to it lies in the tree. 0 when it cannot be listed.
uint64_t dir_size(const std::filesystem::path& folder);

// ---------------------------------------------------------------- caption editor

// One caption line of the editor: a transcript segment.
struct CaptionLine {
  double start = 0;
  double end = 0;
  std::string text;  // the segment's words joined by single spaces
  bool low = false;  // some word's probability is below 0.55
  bool cut = false;  // the segment lies outside the part the made clip shows
};

struct CaptionsView {
  std::vector<CaptionLine> lines;
  double body_offset = 0;  // where in the made video the source part begins
  double trim_start = 0;   // where in the source that part begins
  std::string video;       // the made video; "" when no record names it
  bool edited = false;     // the lines come from "transcript_edited.json"
};

nlohmann::ordered_json to_json(const CaptionLine& line);
nlohmann::ordered_json to_json(const CaptionsView& view);

CaptionLine caption_lines(const transcript::Segment& segment, double trim_start, double trim_end);

// The editor's view of a made clip's captions.
result::Result<CaptionsView> captions(const std::filesystem::path& root, std::string_view slug);

// Applies the edited lines (one per segment, in order) and writes
// "transcript_edited.json" when at least one changed; answers the number of
// changed lines. A line that differs only in white space is unchanged.
result::Result<uint64_t> save_captions(const std::filesystem::path& root, std::string_view slug,
                                       const std::vector<std::string>& lines);

// Throws the user's corrections away (removes "transcript_edited.json").
result::Status revert_captions(const std::filesystem::path& root, std::string_view slug);

}  // namespace history
