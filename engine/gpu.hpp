// What the machine offers for heavy work: the first NVIDIA card as
// nvidia-smi reports it, and the processor's logical threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gpu {

struct NvidiaGpu {
  std::string name;
  uint32_t memory_mib = 0;
  std::string driver;
};

struct HardwareInfo {
  std::optional<NvidiaGpu> nvidia;
  unsigned threads = 4;
};

// Reads nvidia-smi's "name, memory, driver" answer: the first line only,
// three comma-separated fields at least, the memory an unsigned 32-bit
// decimal (an optional leading "+"). Nothing when the line is unusable.
std::optional<NvidiaGpu> parse_nvidia_answer(std::string_view output);

// Starts "nvidia-smi" (bounded to 5 s; a program that hangs is killed and
// counts as absent) and counts the logical processors. Never fails.
HardwareInfo query_nvidia();

}  // namespace gpu
