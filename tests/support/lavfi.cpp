/*
 * Gives tests throwaway folders and encodes short video files by running ffmpeg as a child
 * process. A failed encoding comes back as text, while a folder that cannot be made throws from
 * the constructor.
 */
#include "tests/support/lavfi.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/process.hpp"

namespace testsupport {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  // The process id separates test programs running at once, the counter separates objects within
  // one: process 4321 first gets "quillmoor-scratch-4321-0".
  path_ = fs::temp_directory_path() /
          ("quillmoor-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // An earlier process with the same id may have left a folder of this name behind.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string make_lavfi_clip(const fs::path& out, const std::string& source, double seconds,
                            const std::string& filters) {
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", seconds);
  process::Options options;
  options.program = "ffmpeg";
  options.args = {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source, "-t", duration};
  if (!filters.empty()) {
    options.args.push_back("-vf");
    options.args.push_back(filters);
  }
  for (const char* arg : {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}) {
    options.args.push_back(arg);
  }
  options.args.push_back(fs::absolute(out).string());
  auto run = process::run(options);
  if (!run.ok()) return run.error();
  if (!run->exit.success()) return "ffmpeg " + run->exit.text() + ": " + run->err;
  return "";
}

}  // namespace testsupport
