// The system check: rates the machine (system, memory, processor, graphics,
// NVIDIA driver, space) before anything large is downloaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/gpu.hpp"

namespace syscheck {

// The machine description the probe prints.
struct ProbeGpu {
  std::string name;
  uint64_t adapter_ram = 0;
  uint64_t mem = 0;
};

struct Probe {
  std::string cpu;
  std::string os;
  std::string arch;
  uint64_t ram_kb = 0;
  std::vector<ProbeGpu> gpus;
};

// Strict reading of the probe's JSON object; nothing when it is anything else.
std::optional<Probe> parse_probe(std::string_view text);

// The Windows build's PowerShell probe, kept as data.
extern const std::string_view kWindowsProbeScript;

struct GpuInfo {
  std::string name;
  uint64_t vram_mb = 0;
  std::string kind;    // "dedicated" or "integrated"
  std::string vendor;  // "nvidia", "amd", "intel" or "other"
  bool used = false;
};

struct CheckLine {
  std::string label;
  std::string value;
  std::string state;  // "pass", "warn" or "fail"
};

struct SystemCheck {
  std::string verdict;  // "great", "ok" or "no"
  std::string headline;
  std::string detail;
  std::vector<GpuInfo> gpus;
  std::vector<CheckLine> lines;
};

nlohmann::ordered_json to_json(const SystemCheck& check);

// The adapters that survive the filter, classified, none marked used.
std::vector<GpuInfo> classify_gpus(const std::vector<ProbeGpu>& gpus, const gpu::HardwareInfo& hardware);

// The first character in its (full) upper-case form.
std::string capitalize_first(std::string_view text);

// The label of the first line: the name of the system this build runs on.
inline constexpr std::string_view kSystemLabel = "Linux";

// Rates a probe and an NVIDIA answer: the pure part of the check.
// `free_bytes` is nothing when the space could not be measured (then the
// space line passes); a measured 0 is a full volume.
SystemCheck rate(const Probe& probe, const gpu::HardwareInfo& hardware, uint64_t need_bytes,
                 std::optional<uint64_t> free_bytes);

// Probes this machine (bounded) and rates it.
SystemCheck run_check(uint64_t need_bytes, std::optional<uint64_t> free_bytes);

// The body of `system_check` for a data root.
SystemCheck system_check_body(const std::filesystem::path& root, const std::filesystem::path& resources,
                              bool installed);

}  // namespace syscheck
