/*
 * Judges how well a computer can run the application, from a JSON description of its hardware to a
 * verdict with one line per inspected part. system_check_body works out how many bytes setup still
 * has to fetch and hands them, with the measured free space, to run_check. That decodes the probe
 * text, queries the NVIDIA card and passes both to rate. rate sorts the adapters through
 * classify_gpus, collects failures and warnings part by part, and chooses the verdict from those
 * two lists only at the end. The functions here share no mutable state, and to_json writes the
 * finished check out.
 */
#include "app/syscheck.hpp"

#include <cmath>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "app/setup.hpp"
#include "base/decimal.hpp"
#include "engine/strict_json.hpp"
#include "engine/util.hpp"
#include "platform/machine.hpp"

namespace syscheck {

namespace fs = std::filesystem;
namespace sj = strict_json;

// The keys of the emitted JSON must match the field tables of read_probe and read_probe_gpu.
// AdapterRAM is a 32-bit value and cannot express cards of 4 GB and more, so the driver's 64-bit
// figure is looked up in the registry by adapter name as well. The @( ) around the adapters keeps
// a single one a list, and the casts turn a value that could not be read into an empty string or 0
// instead of null.
const std::string_view kWindowsProbeScript =
    "\n"
    "$ErrorActionPreference = 'SilentlyContinue'\n"
    "$reg = @{}\n"
    "Get-ItemProperty "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0*' |\n"
    "  ForEach-Object { if ($_.DriverDesc) { $reg[$_.DriverDesc] = [uint64]$_.'HardwareInformation.qwMemorySize' } "
    "}\n"
    "$gpus = @(Get-CimInstance Win32_VideoController | ForEach-Object {\n"
    "  @{ name = [string]$_.Name; adapter_ram = [uint64]$_.AdapterRAM; mem = [uint64]$reg[[string]$_.Name] } })\n"
    "$os = Get-CimInstance Win32_OperatingSystem\n"
    "@{ cpu = [string](Get-CimInstance Win32_Processor | Select-Object -First 1).Name\n"
    "   os = [string]$os.Caption; arch = [string]$os.OSArchitecture\n"
    "   ram_kb = [uint64]$os.TotalVisibleMemorySize; gpus = $gpus } | ConvertTo-Json -Depth 4 -Compress\n";

namespace {

sj::Decoded read_probe_gpu(const sj::Value& v, ProbeGpu& out) {
  static const sj::Field<ProbeGpu> fields[] = {
      {"name", [](const sj::Value& x, ProbeGpu& r) { return sj::read_string(x, r.name); }},
      {"adapter_ram", [](const sj::Value& x, ProbeGpu& r) { return sj::read_u64(x, r.adapter_ram); }},
      {"mem", [](const sj::Value& x, ProbeGpu& r) { return sj::read_u64(x, r.mem); }},
  };
  if (v.kind != sj::Kind::Object) return sj::invalid_type(v, "struct ProbeGpu");
  return sj::read_record<ProbeGpu>(v, "struct ProbeGpu", fields, out);
}

// Anything but a JSON object is refused here before the fields are read; each adapter in the list
// goes through read_probe_gpu in turn.
sj::Decoded read_probe(const sj::Value& v, Probe& out) {
  static const sj::Field<Probe> fields[] = {
      {"cpu", [](const sj::Value& x, Probe& r) { return sj::read_string(x, r.cpu); }},
      {"os", [](const sj::Value& x, Probe& r) { return sj::read_string(x, r.os); }},
      {"arch", [](const sj::Value& x, Probe& r) { return sj::read_string(x, r.arch); }},
      {"ram_kb", [](const sj::Value& x, Probe& r) { return sj::read_u64(x, r.ram_kb); }},
      {"gpus", [](const sj::Value& x, Probe& r) { return sj::read_list<ProbeGpu>(x, r.gpus, read_probe_gpu); }},
  };
  if (v.kind != sj::Kind::Object) return sj::invalid_type(v, "struct Probe");
  return sj::read_record<Probe>(v, "struct Probe", fields, out);
}

// UTF-16 never needs more units than UTF-8 needs bytes (a four-byte character becomes two units),
// so the text's size plus a terminator is enough room. Malformed bytes become U+FFFD instead of
// failing the conversion; any other failure gives an empty string.
std::u16string to_utf16(std::string_view text) {
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
  return out;
}

// One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
// units, so three per unit plus a terminator suffices. An unpaired surrogate makes the conversion
// fail, which gives an empty string.
std::string to_utf8(const std::u16string& text) {
  std::string out(text.size() * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(text.data()),
              static_cast<int32_t>(text.size()), &status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
  return out;
}

// Lower-cases through UTF-16, with spare room because a mapping can lengthen the text. If the
// mapping fails, the text comes back unchanged.
std::string lower(std::string_view text) {
  std::u16string wide = to_utf16(text);
  std::u16string out(wide.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), "",
                                &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(length));
  return to_utf8(out);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Plain substring tests without word boundaries, so the spaces inside a part matter. The text must
// already be lower case, as the parts are.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

// A double, so that dividing a byte count by it keeps the fraction.
constexpr double kGiB = 1073741824.0;
// The one failure that another data folder mends.
constexpr const char* kFolderTooSmall = "not enough free space here - pick another folder";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Accepts one leading plus sign and then digits only; an empty text, a lone "+" or any other
// character gives nothing.
std::optional<uint32_t> unsigned_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from ever overflowing, however long the text
    // is: "4294967295" is accepted, "4294967296" is not.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

// Gives nothing when the text does not decode as a probe; run_check then goes on with an empty
// one.
std::optional<Probe> parse_probe(std::string_view text) {
  auto probe = sj::decode_text<Probe>(text, read_probe);
  if (!probe) return std::nullopt;
  return std::move(probe).value();
}

// Changes the first code point only, so names such as "NVIDIA" later in the sentence keep their
// case. "needs at least 8 GB of memory" becomes "Needs at least 8 GB of memory", while a sentence
// that begins with a digit stays as it is. If the mapping fails, the text is returned unchanged.
std::string capitalize_first(std::string_view text) {
  if (text.empty()) return "";
  std::u16string wide = to_utf16(text);
  if (wide.empty()) return std::string(text);
  // The first code point may be a surrogate pair.
  size_t first_units = U16_IS_LEAD(wide[0]) && wide.size() > 1 ? 2 : 1;
  std::u16string head = wide.substr(0, first_units);
  // Upper-casing one code point can give several, as "ß" becomes "SS", so the buffer is larger
  // than the head.
  std::u16string upper(8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToUpper(reinterpret_cast<UChar*>(upper.data()), static_cast<int32_t>(upper.size()),
                                reinterpret_cast<const UChar*>(head.data()), static_cast<int32_t>(head.size()), "",
                                &status);
  if (U_FAILURE(status)) return std::string(text);
  upper.resize(static_cast<size_t>(length));
  return to_utf8(upper + wide.substr(first_units));
}

nlohmann::ordered_json to_json(const SystemCheck& check) {
  nlohmann::ordered_json json;
  json["verdict"] = check.verdict;
  json["headline"] = check.headline;
  json["detail"] = check.detail;
  // Set to an array before the loop, so that a check without adapters still writes [] under this
  // key.
  json["gpus"] = nlohmann::ordered_json::array();
  for (const GpuInfo& gpu : check.gpus) {
    nlohmann::ordered_json g;
    g["name"] = gpu.name;
    g["vram_mb"] = gpu.vram_mb;
    g["kind"] = gpu.kind;
    g["vendor"] = gpu.vendor;
    g["used"] = gpu.used;
    json["gpus"].push_back(g);
  }
  json["lines"] = nlohmann::ordered_json::array();
  for (const CheckLine& line : check.lines) {
    nlohmann::ordered_json l;
    l["label"] = line.label;
    l["value"] = line.value;
    l["state"] = line.state;
    json["lines"].push_back(l);
  }
  return json;
}

// Keeps the probe's order but drops adapters that are unnamed or whose name marks them as basic,
// remote or virtual. Matching uses the lower-cased name; the result carries the original spelling,
// trimmed.
std::vector<GpuInfo> classify_gpus(const std::vector<ProbeGpu>& gpus, const gpu::HardwareInfo& hardware) {
  std::vector<GpuInfo> out;
  for (const ProbeGpu& probe : gpus) {
    const std::string name = lower(probe.name);
    if (name.empty() || contains_any(name, {"basic display", "remote", "virtual", "parsec", "meta"})) continue;
    GpuInfo info;
    if (contains_any(name, {"nvidia", "geforce", "rtx", "quadro"})) {
      info.vendor = "nvidia";
    } else if (contains_any(name, {"amd", "radeon"})) {
      info.vendor = "amd";
    } else if (contains(name, "intel")) {
      info.vendor = "intel";
    } else {
      info.vendor = "other";
    }
    // The larger of the two figures wins, since the 32-bit one stops short of 4 GB: 4293918720 and
    // 8589934592 bytes give 8192 MiB. Either may be 0 when unknown.
    info.vram_mb = std::max(probe.adapter_ram, probe.mem) / 1048576;
    // The figure from the NVIDIA query replaces the probe's whenever that query answered.
    if (info.vendor == "nvidia" && hardware.nvidia) info.vram_mb = hardware.nvidia->memory_mib;
    info.name = std::string(util::trim_ascii(probe.name));
    if (info.vendor == "amd") {
      // AMD uses the same brand for both kinds, so the model decides: "AMD Radeon RX 6600"
      // contains "rx " and is dedicated, "AMD Radeon(TM) Graphics" matches nothing and is
      // integrated.
      info.kind = contains_any(name, {" rx ", "rx ", "pro w", "radeon vii"}) ? "dedicated" : "integrated";
    } else if (info.vendor == "intel") {
      info.kind = contains_any(name, {"arc a", "arc b", "arc pro"}) ? "dedicated" : "integrated";
    } else {
      info.kind = "dedicated";
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Builds the lines in display order. A part's line state and the two lists are separate: the
// verdict follows from the lists alone, so a new check must add a sentence to one of them to
// affect it. An empty free_bytes means that the space could not be measured.
SystemCheck rate(const Probe& probe, const gpu::HardwareInfo& hardware, uint64_t need_bytes,
                 std::optional<uint64_t> free_bytes) {
  SystemCheck check;
  std::vector<std::string> failures, warnings;
  check.gpus = classify_gpus(probe.gpus, hardware);
  // Points into check.gpus, so that list must not grow or shrink while the pointer is in use. The
  // first NVIDIA adapter is preferred, then the first dedicated one, then the first of any kind:
  // an integrated Intel followed by a dedicated AMD selects the AMD.
  GpuInfo* used = nullptr;
  for (auto& g : check.gpus) {
    if (g.vendor == "nvidia") {
      used = &g;
      break;
    }
  }
  if (!used) {
    for (auto& g : check.gpus) {
      if (g.kind == "dedicated") {
        used = &g;
        break;
      }
    }
  }
  if (!used && !check.gpus.empty()) used = &check.gpus.front();
  if (used) used->used = true;

  // The operating system.
  std::string os = probe.os;
  // Removes every occurrence; 10 is the length of the searched text including its space.
  // "Microsoft Windows 11 Pro" shows as "Windows 11 Pro".
  for (size_t at; (at = os.find("Microsoft ")) != std::string::npos;) os.erase(at, 10);
  check.lines.push_back({std::string(kSystemLabel), probe.os.empty() ? std::string(kSystemLabel) : os, "pass"});

  // Memory.
  const double gib = static_cast<double>(probe.ram_kb) / 1024.0 / 1024.0;
  CheckLine memory{"Memory", decimal::fixed(std::round(gib), 0) + " GB", "pass"};
  // The limits lie under 16 and 8 because the system reports somewhat less than is fitted. They
  // apply to the unrounded value: 16500000 KB is about 15.7, which passes and is shown as 16 GB.
  if (gib >= 15) {
    memory.state = "pass";
  } else if (gib >= 7.5) {
    memory.state = "warn";
    warnings.push_back("8 GB of memory is tight");
  } else {
    memory.state = "fail";
    failures.push_back("needs at least 8 GB of memory");
  }
  check.lines.push_back(memory);

  // Processor.
  std::string cpu(util::trim_ascii(probe.cpu));
  CheckLine processor{"Processor", (cpu.empty() ? "CPU" : cpu) + " · " + std::to_string(hardware.threads) + " threads",
                      "pass"};
  // From 4 to 7 threads only this line is marked; no warning is added, so the verdict can still be
  // the best one.
  if (hardware.threads >= 8) {
    processor.state = "pass";
  } else if (hardware.threads >= 4) {
    processor.state = "warn";
  } else {
    processor.state = "fail";
    failures.push_back("needs a processor with at least 4 threads");
  }
  check.lines.push_back(processor);

  // Graphics, from the adapter in use.
  CheckLine graphics{"Graphics", "", "warn"};
  if (!used) {
    graphics.value = "None found";
    warnings.push_back("no graphics card found, so it runs on the processor");
  } else if (used->vendor == "nvidia" && used->vram_mb == 0) {
    // Neither the NVIDIA tool nor the driver told the card's memory: no
    // figure rather than a made-up "0.0 GB".
    graphics.value = used->name;
    warnings.push_back("the graphics card's memory is unknown, as no NVIDIA driver answered");
  } else if (used->vendor == "nvidia") {
    const double vram_gib = static_cast<double>(used->vram_mb) / 1024.0;
    if (used->vram_mb > 3499) {
      graphics.state = "pass";
      graphics.value = used->name + " · " + decimal::fixed(vram_gib, 0) + " GB";
    } else {
      graphics.value = used->name + " · " + decimal::fixed(vram_gib, 1) + " GB";
      warnings.push_back("the graphics card has under 4 GB of memory");
    }
  } else if (used->kind == "dedicated") {
    graphics.value = used->name;
    if (used->vram_mb > 0) graphics.value += " · " + decimal::fixed(static_cast<double>(used->vram_mb) / 1024.0, 0) + " GB";
    warnings.push_back("speech runs on the processor without an NVIDIA card");
  } else {
    graphics.value = used->name;
    warnings.push_back("no dedicated graphics card, so it runs on the processor");
  }
  check.lines.push_back(graphics);

  // The NVIDIA driver, when a card answered.
  if (hardware.nvidia) {
    const std::string& driver = hardware.nvidia->driver;
    // Only the part before the first dot counts, or the whole text when there is none: "551.86"
    // gives 551 and passes, "527.41" gives 527 and warns. A version that is not a number also
    // warns.
    auto major = unsigned_number(std::string_view(driver).substr(0, driver.find('.')));
    if (major && *major >= 528) {
      check.lines.push_back({"NVIDIA driver", driver, "pass"});
    } else {
      check.lines.push_back({"NVIDIA driver", driver + " - update it", "warn"});
      warnings.push_back("the NVIDIA driver is too old for the GPU; update it to use the card");
    }
  }

  // Space, while setup still has something to fetch, judged by setup's own
  // rule and figure, so the check never passes a folder that setup refuses
  // or the other way round. A volume that could not be measured passes; a
  // full one (0 bytes) fails.
  if (need_bytes > 0) {
    const uint64_t wanted = setup::space_needed(need_bytes);
    // The zero stands in for an unmeasured volume in the displayed text only; enough_space below
    // gets the optional itself and can tell unmeasured from full.
    const uint64_t free = free_bytes.value_or(0);
    // Below a gigabyte whole gigabytes say nothing ("needs 1 GB · 0 GB free"
    // for a folder that is big enough): such a figure goes in megabytes of
    // 10^6 bytes, as setup's own message writes it, so both say the same.
    auto size = [](uint64_t bytes, bool round_up) {
      const bool small = bytes < kGiB;
      const double value = static_cast<double>(bytes) / (small ? 1e6 : kGiB);
      // The needed size is rounded up so that it is never understated: 1610612736 bytes are 1.5
      // and show as "2 GB", 350200000 bytes show as "351 MB".
      return decimal::fixed(round_up ? std::ceil(value) : value, 0) + (small ? " MB" : " GB");
    };
    CheckLine space{"Space", "needs " + size(wanted, true) + " · " + size(free, false) + " free", "pass"};
    if (!setup::enough_space(free_bytes, need_bytes)) {
      space.state = "fail";
      failures.push_back(kFolderTooSmall);
    }
    check.lines.push_back(space);
  }

  // Only the chosen folder failing says nothing about the PC: another folder mends it.
  const bool only_the_folder = failures.size() == 1 && failures.front() == kFolderTooSmall;
  // Failures outrank warnings, and once there is one the warnings are left out of the detail. A
  // small folder together with too little memory counts as a failure of the PC, because another
  // folder would not be enough.
  if (!failures.empty()) {
    check.verdict = "no";
    check.headline = only_the_folder ? "Not enough space in this folder" : "This PC can't run quillmoor";
    check.detail = capitalize_first(join(failures, "; "));
  } else if (!warnings.empty()) {
    check.verdict = "ok";
    check.headline = "Runs, but slower";
    check.detail = capitalize_first(join(warnings, "; ")) + ". Expect clips to take a few times longer.";
  } else {
    check.verdict = "great";
    check.headline = "Runs great on this PC";
    check.detail = "About 5-10 minutes per 2-minute clip.";
  }
  return check;
}

// A probe that cannot be decoded does not stop the check: an empty one is rated, so the adapter
// list is empty and the processor is shown under a generic name.
SystemCheck run_check(uint64_t need_bytes, std::optional<uint64_t> free_bytes) {
  Probe probe = parse_probe(machine::probe_json()).value_or(Probe{});
  return rate(probe, gpu::query_nvidia(), need_bytes, free_bytes);
}

SystemCheck system_check_body(const fs::path& root, const fs::path& resources, bool installed) {
  auto context = setup::SetupContext::create(root, resources);
  // When not installed the need is 0, which makes rate leave out the space line altogether.
  const uint64_t need = installed ? setup::install_bytes(context, setup::download_items()) : 0;
  return run_check(need, setup::measured_free_bytes(root));
}

}  // namespace syscheck
