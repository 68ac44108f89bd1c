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

#include "engine/result.hpp"
#include "engine/strict_json.hpp"
#include "engine/transcript.hpp"

namespace history {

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

}  // namespace history
