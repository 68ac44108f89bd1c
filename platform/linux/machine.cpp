#include "platform/machine.hpp"

#include <setjmp.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

extern "C" {
#include <pci/pci.h>
}

#include <nlohmann/json.hpp>

namespace machine {

namespace fs = std::filesystem;

namespace {

std::string read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string trim(const std::string& text) {
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The value of `key=` in os-release, unquoted.
std::string os_name(const fs::path& root) {
  std::ifstream in(root / "etc/os-release");
  std::string line, name, pretty;
  while (std::getline(in, line)) {
    auto take = [&](const std::string& key, std::string& out) {
      if (line.rfind(key + "=", 0) != 0) return;
      out = line.substr(key.size() + 1);
      if (out.size() >= 2 && (out.front() == '"' || out.front() == '\'') && out.back() == out.front()) {
        out = out.substr(1, out.size() - 2);
      }
    };
    take("PRETTY_NAME", pretty);
    take("NAME", name);
  }
  return pretty.empty() ? name : pretty;
}

uint64_t memory_kib(const fs::path& root) {
  std::ifstream in(root / "proc/meminfo");
  std::string key;
  uint64_t value = 0;
  while (in >> key) {
    if (key == "MemTotal:") {
      in >> value;
      return value;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

std::string processor_name(const fs::path& root) {
  std::ifstream in(root / "proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(line.substr(0, colon));
    if (key == "model name" || key == "Hardware" || key == "cpu model") return trim(line.substr(colon + 1));
  }
  return "";
}

// Display adapters of virtual machines: named like the others, but marked so
// that the system check leaves them out.
bool virtual_vendor(const std::string& vendor_id) {
  return vendor_id == "0x1af4" || vendor_id == "0x1234" || vendor_id == "0x15ad" || vendor_id == "0x1b36";
}

std::string fallback_brand(const std::string& vendor_id) {
  if (vendor_id == "0x10de") return "NVIDIA";
  if (vendor_id == "0x1002" || vendor_id == "0x1022") return "AMD Radeon";
  if (vendor_id == "0x8086") return "Intel";
  return "";
}

std::optional<unsigned> hex_id(const std::string& text) {
  if (text.rfind("0x", 0) != 0 || text.size() < 3) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
  if (*end != '\0' || value > 0xFFFF) return std::nullopt;
  return static_cast<unsigned>(value);
}

// libpci reports a broken ID database through an error handler that must not
// return; the lookup jumps back out of it and does without names.
thread_local sigjmp_buf* pci_names_failed = nullptr;
// The GNU spelling: it makes "no return" part of the function type, as
// libpci's handler pointer declares it (clang checks that).
__attribute__((noreturn)) void on_pci_error(char*, ...) { siglongjmp(*pci_names_failed, 1); }
void on_pci_message(char*, ...) {}

// "<vendor> <device>" for each (vendor, device) pair from the distribution's
// PCI ID database (pci.ids); "" where it has no name or cannot be read.
std::vector<std::string> pci_names(const std::vector<std::pair<unsigned, unsigned>>& ids) {
  std::vector<std::string> names(ids.size());
  if (ids.empty()) return names;
  pci_access* access = pci_alloc();
  if (!access) return names;
  // Without pci_init (no bus is scanned here) no handler is set by default.
  access->error = on_pci_error;
  access->warning = on_pci_message;
  access->debug = on_pci_message;
  sigjmp_buf failed;
  pci_names_failed = &failed;
  if (sigsetjmp(failed, 0) == 0) {
    for (size_t i = 0; i < ids.size(); ++i) {
      char buffer[512];
      // Only the local database: no network look-up, no udev.
      const char* name =
          pci_lookup_name(access, buffer, sizeof buffer,
                          PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS | PCI_LOOKUP_NO_HWDB,
                          ids[i].first, ids[i].second);
      if (name) names[i] = name;
    }
    pci_cleanup(access);
  }
  // After a jump the access is left as it stands: libpci may be half way
  // through it.
  pci_names_failed = nullptr;
  return names;
}

// The adapter's own memory where its driver tells it (amdgpu does), else 0.
uint64_t video_memory(const fs::path& device) {
  const std::string text = trim(read_first_line(device / "mem_info_vram_total"));
  if (text.empty()) return 0;
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(text.c_str(), &end, 10);
  return *end == '\0' ? bytes : 0;
}

// Display adapters are PCI class 0x03xxxx, named from the PCI ID database;
// without a name there, by the vendor with the device id.
nlohmann::ordered_json display_adapters(const fs::path& root) {
  struct Adapter {
    fs::path path;
    std::string vendor, device;
  };
  std::vector<Adapter> adapters;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "sys/bus/pci/devices", ec)) {
    const std::string device_class = trim(read_first_line(entry.path() / "class"));
    if (device_class.rfind("0x03", 0) != 0) continue;
    adapters.push_back({entry.path(), trim(read_first_line(entry.path() / "vendor")),
                        trim(read_first_line(entry.path() / "device"))});
  }
  // The order of the bus addresses, as the system lists them.
  std::sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) { return a.path < b.path; });

  std::vector<std::pair<unsigned, unsigned>> ids;
  for (const Adapter& adapter : adapters) {
    ids.push_back({hex_id(adapter.vendor).value_or(0xFFFF), hex_id(adapter.device).value_or(0xFFFF)});
  }
  const std::vector<std::string> known = pci_names(ids);

  auto list = nlohmann::ordered_json::array();
  for (size_t i = 0; i < adapters.size(); ++i) {
    const Adapter& adapter = adapters[i];
    std::string name = known[i];
    if (name.empty()) {
      const std::string brand = fallback_brand(adapter.vendor);
      name = (brand.empty() ? "Display adapter" : brand + " display adapter") + " [" +
             (adapter.vendor.size() > 2 ? adapter.vendor.substr(2) : adapter.vendor) + ":" +
             (adapter.device.size() > 2 ? adapter.device.substr(2) : adapter.device) + "]";
    }
    if (virtual_vendor(adapter.vendor)) name = "Virtual " + name;
    nlohmann::ordered_json gpu;
    gpu["name"] = name;
    gpu["adapter_ram"] = 0;
    gpu["mem"] = video_memory(adapter.path);
    list.push_back(gpu);
  }
  return list;
}

}  // namespace

std::string probe_json(const fs::path& root) {
  nlohmann::ordered_json probe;
  probe["cpu"] = processor_name(root);
  probe["os"] = os_name(root);
  struct utsname names {};
  probe["arch"] = ::uname(&names) == 0 ? std::string(names.machine) : std::string();
  probe["ram_kb"] = memory_kib(root);
  probe["gpus"] = display_adapters(root);
  return probe.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace machine
