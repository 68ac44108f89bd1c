// The media tools: where ffmpeg and ffprobe are, running them, and paths in
// the quoted form that ffmpeg's filter arguments need.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ffcmd {

// Both outputs of a successful run, decoded as UTF-8 (each invalid sequence
// becoming U+FFFD), untrimmed.
struct ToolOutput {
  std::string stdout;
  std::string stderr;
};

// QUILLMOOR_FFMPEG / QUILLMOOR_FFPROBE when set to valid UTF-8 (an empty value
// stays empty), else the bare name, looked up on the search path at start.
// The child-environment record that setup fills is read before the process
// environment. Read afresh on every call.
std::string ffmpeg_path();
std::string ffprobe_path();

// The path for use inside a filter argument, read back unchanged by both
// levels of ffmpeg's filter parsing: lossy text; "\", ":", "=", ",", ";",
// "[", "]" and white space escaped with "\" for the option parser; "'"
// written '\\\'' (closing the quote, an escaped quote through both levels,
// reopening it); the whole in single quotes for the graph parser.
std::string filter_path(const std::filesystem::path& path);

// A file path as an ffmpeg argument: absolute (as given where that fails), so
// no name is ever read as an option or a protocol, in text form (bytes that
// are not UTF-8 become U+FFFD).
std::string arg_path(const std::filesystem::path& path);

// Seconds as a time argument ("-ss", "-t"): three decimals, so a moment is
// given to the millisecond.
std::string seconds_arg(double seconds);

// Runs `program` with `args` (each one argument, never through a shell),
// standard input empty, both outputs read in full, no time limit.
// Failures: "failed to launch `{program}` - is it on PATH?" caused by the
// system's error; "{program} exited with {status}\n--- last output ---\n{last
// 20 lines of standard error}" without a cause.
result::Result<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args);

// As run_tool, with each line of standard output (without its line break)
// handed to `on_line` as it comes, for tools that report as they go (ffmpeg's
// "-progress pipe:1"). Standard output is not kept.
result::Status run_tool_lines(const std::string& program, const std::vector<std::string>& args,
                              const std::function<void(std::string_view line)>& on_line);

// Whether an error text holds a run that failed (run_tool's "{program}
// exited with …" and the tool's last output), for callers that show a person
// a sentence in place of the tool's own words.
bool tool_failed(std::string_view text);

// The last `n` lines of `text` joined with "\n"; a "\r" ending a line is
// dropped, a final line break does not start another line.
std::string last_lines(std::string_view text, size_t n);

}  // namespace ffcmd
