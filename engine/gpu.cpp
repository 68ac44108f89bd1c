/*
 * Runs nvidia-smi once and condenses its answer into a hardware summary. The thread count is
 * filled in first, so a failed run or an unusable answer leaves only the card empty.
 */
#include "engine/gpu.hpp"

#include <charconv>
#include <thread>
#include <vector>

#include "engine/util.hpp"
#include "platform/process.hpp"

namespace gpu {

std::optional<NvidiaGpu> parse_nvidia_answer(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = util::trim_ascii(line);
  if (line.empty()) return std::nullopt;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    // Without a further comma the length is npos, so the last piece runs to the line's end.
    const size_t length = comma == std::string_view::npos ? std::string_view::npos : comma - start;
    pieces.push_back(util::trim_ascii(line.substr(start, length)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  std::string_view memory = pieces[1];
  // from_chars accepts no plus sign itself.
  if (!memory.empty() && memory.front() == '+') memory.remove_prefix(1);
  if (memory.empty()) return std::nullopt;
  uint32_t mib = 0;
  auto [end, ec] = std::from_chars(memory.data(), memory.data() + memory.size(), mib);
  // The end check refuses trailing text: "8192 MiB" would stop at the space.
  if (ec != std::errc() || end != memory.data() + memory.size()) return std::nullopt;
  return NvidiaGpu{std::string(pieces[0]), mib, std::string(pieces[2])};
}

}  // namespace gpu


namespace gpu {

HardwareInfo query_nvidia() {
  HardwareInfo info;
  unsigned threads = std::thread::hardware_concurrency();
  // Zero means the count is unknown.
  info.threads = threads == 0 ? 4 : threads;

  process::Options options;
  options.program = "nvidia-smi";
  // The parser relies on this field order, and on nounits for a bare memory number.
  options.args = {"--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"};
  // A driver that hangs must not hold start-up or the system check.
  options.time_limit = std::chrono::milliseconds(5000);
  auto answer = process::run(options);
  if (!answer || !answer->exit.success() || answer->exit.timed_out) return info;
  info.nvidia = parse_nvidia_answer(answer->out);
  return info;
}

}  // namespace gpu
