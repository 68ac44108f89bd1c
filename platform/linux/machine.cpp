#include "platform/machine.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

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

std::string vendor_name(const std::string& vendor_id) {
  if (vendor_id == "0x10de") return "NVIDIA";
  if (vendor_id == "0x1002" || vendor_id == "0x1022") return "AMD Radeon";
  if (vendor_id == "0x8086") return "Intel";
  if (vendor_id == "0x1af4" || vendor_id == "0x1234" || vendor_id == "0x15ad" || vendor_id == "0x1b36") {
    return "Virtual";
  }
  return "";
}

// Display adapters are PCI class 0x03xxxx. Without a PCI name database the
// name is the vendor's with the device id.
nlohmann::ordered_json display_adapters(const fs::path& root) {
  auto list = nlohmann::ordered_json::array();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "sys/bus/pci/devices", ec)) {
    const std::string device_class = trim(read_first_line(entry.path() / "class"));
    if (device_class.rfind("0x03", 0) != 0) continue;
    const std::string vendor = trim(read_first_line(entry.path() / "vendor"));
    const std::string device = trim(read_first_line(entry.path() / "device"));
    std::string brand = vendor_name(vendor);
    std::string name = (brand.empty() ? "Display adapter" : brand + " display adapter") + " [" +
                       (vendor.size() > 2 ? vendor.substr(2) : vendor) + ":" +
                       (device.size() > 2 ? device.substr(2) : device) + "]";
    nlohmann::ordered_json gpu;
    gpu["name"] = name;
    gpu["adapter_ram"] = 0;
    gpu["mem"] = 0;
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
