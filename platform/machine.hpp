// A description of this machine in the shape the system check reads:
// {"cpu", "os", "arch", "ram_kb", "gpus": [{"name", "adapter_ram", "mem"}]}.
#pragma once

#include <filesystem>
#include <string>

namespace machine {

// Reads /etc/os-release, uname, /proc/meminfo, /proc/cpuinfo and the PCI
// display adapters under `sys_root` ("/" on a real machine; tests pass a
// folder shaped like one). Adapters are named from the distribution's PCI ID
// database (pci.ids) and their memory ("mem") is read from the driver's
// "mem_info_vram_total" where it offers one. Answers compact JSON; never
// fails (what cannot be read is left out).
std::string probe_json(const std::filesystem::path& sys_root = "/");

}  // namespace machine
