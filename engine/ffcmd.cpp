#include "engine/ffcmd.hpp"

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "base/decimal.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace ffcmd {

namespace {

// Between a failed run's exit status and the tool's last output lines.
constexpr std::string_view kLastOutput = "\n--- last output ---\n";

std::string tool_path(const char* variable, const char* fallback) {
  if (auto shared = process::shared_env(variable); shared && files::is_utf8(*shared)) return *shared;
  if (const char* value = std::getenv(variable); value && files::is_utf8(value)) return value;
  return fallback;
}

}  // namespace

std::string ffmpeg_path() { return tool_path("QUILLMOOR_FFMPEG", "ffmpeg"); }
std::string ffprobe_path() { return tool_path("QUILLMOOR_FFPROBE", "ffprobe"); }

std::string arg_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return files::path_text(ec ? path : absolute);
}

std::string seconds_arg(double seconds) { return decimal::fixed(seconds, 3); }

std::string filter_path(const std::filesystem::path& path) {
  // Two parsers read a filter argument: the graph parser, which takes what
  // stands between single quotes as it is, and then the filter's option
  // parser, which splits at ":" and "=", drops white space at either end of
  // a value and honours backslash escapes. So every character either parser
  // treats specially (white space included) is escaped for the option parser
  // first, and the result is quoted for the graph parser, a quote in it
  // being written '\\\'' (close, escaped quote through both levels, reopen).
  const std::string text = files::path_text(path);
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\':
      case ':':
      case '=':
      case ',':
      case ';':
      case '[':
      case ']':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        out += '\\';
        out += c;
        break;
      case '\'':
        out += "'\\\\\\''";
        break;
      default:
        out += c;
    }
  }
  out += "'";
  return out;
}

result::Result<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args) {
  process::Options options;
  options.program = program;
  options.args = args;
  auto output = process::run(options);
  if (!output) return result::fail("failed to launch `" + program + "` - is it on PATH?", output.error());
  ToolOutput decoded{files::lossy_text(output->out), files::lossy_text(output->err)};
  if (!output->exit.success()) {
    return result::fail(program + " exited with " + output->exit.text() + std::string(kLastOutput) +
                        last_lines(decoded.stderr, 20));
  }
  return decoded;
}

result::Status run_tool_lines(const std::string& program, const std::vector<std::string>& args,
                              const std::function<void(std::string_view line)>& on_line) {
  process::Options options;
  options.program = program;
  options.args = args;
  auto err = std::make_shared<std::string>();
  auto err_lock = std::make_shared<std::mutex>();
  auto child = process::start(
      options, [&on_line](std::string_view line) { on_line(line); },
      [err, err_lock](std::string_view line) {
        std::lock_guard guard(*err_lock);
        err->append(line).push_back('\n');
      });
  if (!child) return result::fail("failed to launch `" + program + "` - is it on PATH?", child.error());
  const process::Exit exit = child.value()->wait();
  if (!exit.success()) {
    std::lock_guard guard(*err_lock);
    return result::fail(program + " exited with " + exit.text() + std::string(kLastOutput) +
                        last_lines(files::lossy_text(*err), 20));
  }
  return result::success();
}

bool tool_failed(std::string_view text) { return text.find(kLastOutput) != std::string_view::npos; }

std::string last_lines(std::string_view text, size_t n) {
  std::deque<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lines.size() > n) lines.pop_front();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace ffcmd
