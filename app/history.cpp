#include "app/history.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "engine/config.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"

namespace history {

namespace fs = std::filesystem;
namespace sj = strict_json;

namespace {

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

// One plain folder name under the work folder. The strict slug rule also
// keeps control characters, separators and option-like text out.
bool plain_slug(std::string_view slug) {
  if (slug.empty() || slug == ".") return false;
  if (slug.find_first_of("/\\:") != std::string_view::npos || slug.find("..") != std::string_view::npos) {
    return false;
  }
  return util::valid_slug(slug);
}

// Whether the file system reports an entry whose attributes can be read.
bool present(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  (void)status;
  return !ec;
}

result::Result<std::string> read_bytes(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return result::fail(std::strerror(EISDIR));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return result::fail(std::strerror(errno ? errno : EIO));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return result::fail(std::strerror(errno ? errno : EIO));
  return bytes.str();
}

}  // namespace

result::Result<fs::path> work_dir(const fs::path& root) {
  auto config = config::Config::load(root);
  if (!config.ok()) return result::fail(config.error());
  return config->work_dir(root);
}

result::Result<fs::path> clip_dir(const fs::path& root, std::string_view slug) {
  if (!plain_slug(slug)) return result::fail("bad clip id");
  auto work = work_dir(root);
  if (!work.ok()) return result::fail(work.error());
  const fs::path folder = *work / std::string(slug);
  std::error_code ec;
  if (!fs::exists(folder / "manifest.json", ec)) return result::fail("that clip has not been made yet");
  return folder;
}

std::optional<sj::Value> read_json(const fs::path& path) {
  auto bytes = files::read_all(path);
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
  if (outputs.empty()) {
    if (const sj::Value* single = manifest.find("output"); single && single->kind == sj::Kind::String) {
      outputs.push_back(single->text);
    }
  }
  return outputs;
}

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
  if (source.empty() || !fs::exists(source, ec)) return result::fail("the original clip has moved or been deleted");
  return ClipSource{fs::path(source), variant_count(*manifest)};
}

result::Result<LoadedTranscript> load_transcript(const fs::path& clip_dir) {
  struct Candidate {
    const char* name;
    bool edited;
  };
  static constexpr Candidate kCandidates[] = {
      {"transcript_edited.json", true},
      {"transcript_corrected.json", false},
      {"transcript.json", false},
  };
  for (const Candidate& candidate : kCandidates) {
    const fs::path path = clip_dir / candidate.name;
    if (!present(path)) continue;
    auto bytes = read_bytes(path);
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

}  // namespace history
