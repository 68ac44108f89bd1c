/*
 * Checks how a description of a PC becomes the ratings and verdict shown before setup. The first
 * tests hand syscheck::rate a made-up Probe, what the system reports, along with HardwareInfo, the
 * thread count and an optional NVIDIA entry, and read the resulting lines by label. The
 * MachineProbe tests start a step earlier: they lay out a folder like a Linux root, let
 * machine::probe_json read it and pass the JSON through parse_probe to the same rating code.
 * Displayed texts are compared exactly, so a change of wording or rounding needs a change here
 * too.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "app/setup.hpp"
#include "app/syscheck.hpp"
#include "platform/machine.hpp"
#include "tests/support/scratch.hpp"

namespace {

using syscheck::Probe;
using syscheck::ProbeGpu;

// Leaving out nvidia stands for a machine where no NVIDIA entry was obtained, even if the probe
// names such a card. Several tests rely on that difference.
gpu::HardwareInfo hardware(unsigned threads, std::optional<gpu::NvidiaGpu> nvidia = std::nullopt) {
  gpu::HardwareInfo info;
  info.threads = threads;
  info.nvidia = std::move(nvidia);
  return info;
}

// A baseline that passes, from which a test spoils one value. The spaces around the processor name
// and the "Microsoft " prefix are deliberate input: the ratings must show "Ryzen 7" and "Windows
// 11 Pro".
Probe good_probe() {
  Probe probe;
  probe.os = "Microsoft Windows 11 Pro";
  probe.cpu = "  Ryzen 7  ";
  probe.ram_kb = 32 * 1024 * 1024;
  probe.gpus = {{"NVIDIA GeForce RTX 3060", 0, 0}};
  return probe;
}

// Returns a reference into check, so the result must be used while that check lives; a temporary
// check is fine within a single expression. An absent label gives an entry with empty fields,
// which is how tests assert that a line was left out.
const syscheck::CheckLine& line(const syscheck::SystemCheck& check, const std::string& label) {
  for (const auto& l : check.lines) {
    if (l.label == label) return l;
  }
  // Static, so the reference handed out stays valid after the return.
  static const syscheck::CheckLine none{"", "", ""};
  return none;
}

// Memory is rounded to whole units of 1024 * 1024 KiB: 16,647,064 / 1,048,576 is 15.88 and shows
// as 16 GB. 7.5 rounds up to 8 and earns a warning, while 7.4 shows as 7 and fails.
TEST(SystemCheck, MemoryTable) {
  struct Case {
    uint64_t kib;
    const char* value;
    const char* state;
  } cases[] = {
      {16'647'064, "16 GB", "pass"},
      {15ull * 1024 * 1024, "15 GB", "pass"},
      {static_cast<uint64_t>(7.5 * 1024 * 1024), "8 GB", "warn"},
      {static_cast<uint64_t>(7.4 * 1024 * 1024), "7 GB", "fail"},
      {0, "0 GB", "fail"},
  };
  for (const auto& c : cases) {
    Probe probe = good_probe();
    probe.ram_kb = c.kib;
    auto check = syscheck::rate(probe, hardware(8, gpu::NvidiaGpu{"x", 8192, "551.86"}), 0, 0);
    EXPECT_EQ(line(check, "Memory").value, c.value) << c.kib;
    EXPECT_EQ(line(check, "Memory").state, c.state) << c.kib;
  }
}

TEST(SystemCheck, AdapterClassification) {
  struct Case {
    const char* name;
    const char* vendor;
    const char* kind;
  } cases[] = {
      {"AMD Radeon RX 6700 XT", "amd", "dedicated"},
      {"AMD Radeon(TM) Graphics", "amd", "integrated"},
      {"Intel(R) UHD Graphics 630", "intel", "integrated"},
      {"Intel Arc A770", "intel", "dedicated"},
      {"Intel(R) Arc(TM) A770 Graphics", "intel", "integrated"},
      {"NVIDIA GeForce GTX 1650", "nvidia", "dedicated"},
      {"Some Adapter", "other", "dedicated"},
  };
  for (const auto& c : cases) {
    // No NVIDIA entry is given, so vendor and kind have to come from the name alone. A Radeon with
    // a model number counts as dedicated, while the bare "Radeon(TM) Graphics" counts as
    // integrated.
    auto gpus = syscheck::classify_gpus({{c.name, 0, 0}}, hardware(8));
    ASSERT_EQ(gpus.size(), 1u) << c.name;
    EXPECT_EQ(gpus[0].vendor, c.vendor) << c.name;
    EXPECT_EQ(gpus[0].kind, c.kind) << c.name;
  }
  // Basic, remote and virtual display adapters are not graphics cards to rate, and neither is an
  // entry without a name, so the list comes back empty.
  auto dropped = syscheck::classify_gpus({{"Microsoft Basic Display Adapter", 0, 0},
                                          {"Microsoft Remote Display Adapter", 0, 0},
                                          {"Parsec Virtual Display Adapter", 0, 0},
                                          {"", 0, 0}},
                                         hardware(8));
  EXPECT_TRUE(dropped.empty());
}

TEST(SystemCheck, TheNvidiaCardIsTheOneInUse) {
  Probe probe = good_probe();
  // The third value is memory in bytes: 2 * 2^30 becomes 2048 MB. The ull suffix matters, since 2
  // << 30 does not fit a 32-bit int. The NVIDIA card is chosen although it comes second.
  probe.gpus = {{"Intel(R) UHD Graphics 630", 0, 0}, {"NVIDIA GeForce RTX 3060", 0, 2ull << 30}};
  auto check = syscheck::rate(probe, hardware(8), 0, 0);
  ASSERT_EQ(check.gpus.size(), 2u);
  EXPECT_FALSE(check.gpus[0].used);
  EXPECT_TRUE(check.gpus[1].used);
  EXPECT_EQ(check.gpus[1].vram_mb, 2048u);
}

TEST(SystemCheck, GraphicsMemoryAndVerdicts) {
  Probe probe = good_probe();
  // The probe supplies the name shown and the hardware entry supplies the memory, as the probe's
  // own figure is 0 and the entry's name "c" does not appear.
  auto big = syscheck::rate(probe, hardware(8, gpu::NvidiaGpu{"c", 4096, "551.86"}), 0, 0);
  EXPECT_EQ(line(big, "Graphics").value, "NVIDIA GeForce RTX 3060 · 4 GB");
  EXPECT_EQ(line(big, "Graphics").state, "pass");
  EXPECT_EQ(big.verdict, "great");
  EXPECT_EQ(big.detail, "About 5-10 minutes per 2-minute clip.");
  // The label is fixed, while the value follows the probe, so a Windows name can stand under it.
  EXPECT_EQ(line(big, "Linux").value, "Windows 11 Pro");
  EXPECT_EQ(line(big, "Processor").value, "Ryzen 7 · 8 threads");

  // Below 4 GB the size is shown with one decimal, and the verdict drops from great to ok.
  auto small = syscheck::rate(probe, hardware(8, gpu::NvidiaGpu{"c", 2048, "551.86"}), 0, 0);
  EXPECT_EQ(line(small, "Graphics").value, "NVIDIA GeForce RTX 3060 · 2.0 GB");
  EXPECT_EQ(small.verdict, "ok");
  EXPECT_EQ(small.detail,
            "The graphics card has under 4 GB of memory. Expect clips to take a few times longer.");

  // Four threads bring a warning on the processor line, but that warning alone does not lower the
  // verdict.
  auto four_threads = syscheck::rate(probe, hardware(4, gpu::NvidiaGpu{"c", 8192, "551.86"}), 0, 0);
  EXPECT_EQ(line(four_threads, "Processor").state, "warn");
  EXPECT_EQ(four_threads.verdict, "great");
}

// Versions are compared against a minimum above 527.99 and no higher than 528.02. Text that cannot
// be read as a version is treated like an old driver: a warning, not a failure.
TEST(SystemCheck, DriverTable) {
  struct Case {
    const char* driver;
    const char* value;
    const char* state;
  } cases[] = {
      {"527.99", "527.99 - update it", "warn"},
      {"528.02", "528.02", "pass"},
      {"abc", "abc - update it", "warn"},
  };
  for (const auto& c : cases) {
    auto check = syscheck::rate(good_probe(), hardware(8, gpu::NvidiaGpu{"c", 8192, c.driver}), 0, 0);
    EXPECT_EQ(line(check, "NVIDIA driver").value, c.value);
    EXPECT_EQ(line(check, "NVIDIA driver").state, c.state);
  }
  // The probe still names an NVIDIA card here, but without a driver version from the hardware
  // entry the line is left out.
  EXPECT_EQ(line(syscheck::rate(good_probe(), hardware(8), 0, 0), "NVIDIA driver").label, "");
}

// The line compares what setup still needs, with room to spare, against the
// free space: unmeasured passes, a full volume fails.
TEST(SystemCheck, SpaceLine) {
  // With nothing left to install there is no Space line at all, even with 5 bytes free.
  auto none = syscheck::rate(good_probe(), hardware(8), 0, 5);
  EXPECT_EQ(line(none, "Space").label, "");

  // 9.9 GB to install with setup's 0.1 GB to spare: exactly 10 GB free is enough.
  auto fails = syscheck::rate(good_probe(), hardware(8), 9'900'000'000, 9'999'999'999);
  EXPECT_EQ(line(fails, "Space").value, "needs 10 GB · 9 GB free");
  EXPECT_EQ(line(fails, "Space").state, "fail");
  EXPECT_EQ(fails.verdict, "no");
  EXPECT_EQ(fails.detail, "Not enough free space here - pick another folder");
  // Only the folder fails: the headline names the folder, not the PC.
  EXPECT_EQ(fails.headline, "Not enough space in this folder");
  EXPECT_EQ(line(syscheck::rate(good_probe(), hardware(8), 9'900'000'000, 10'000'000'000), "Space").state, "pass");

  // An unmeasured volume and a full one show the same text, so only the state tells them apart;
  // free must stay optional and not collapse to 0. In the last row 64,000,000,000 / 2^30 is 59.6,
  // shown as 60 GB.
  struct Case {
    const char* name;
    std::optional<uint64_t> free;
    const char* value;
    const char* state;
  } cases[] = {
      {"not measured", std::nullopt, "needs 125 MB · 0 MB free", "pass"},
      {"full volume", 0, "needs 125 MB · 0 MB free", "fail"},
      {"500 MB folder", 500'000'000, "needs 125 MB · 500 MB free", "pass"},
      {"100 MB folder", 100'000'000, "needs 125 MB · 100 MB free", "fail"},
      {"large volume", 64'000'000'000, "needs 125 MB · 60 GB free", "pass"},
  };
  for (const auto& c : cases) {
    auto check = syscheck::rate(good_probe(), hardware(8), setup::kPythonBytes, c.free);
    EXPECT_EQ(line(check, "Space").value, c.value) << c.name;
    EXPECT_EQ(line(check, "Space").state, c.state) << c.name;
  }

  Probe weak = good_probe();
  // 1024 KiB is a single megabyte, so memory and space both fail. The detail then joins both
  // reasons, with the second in lower case, and the headline blames the PC instead of the folder.
  weak.ram_kb = 1024;
  auto two = syscheck::rate(weak, hardware(8), 8'000'000'000, 1);
  EXPECT_EQ(two.detail, "Needs at least 8 GB of memory; not enough free space here - pick another folder");
  EXPECT_EQ(two.headline, "This PC can't run quillmoor");
}

TEST(SystemCheck, AnEmptyProbeRatesNo) {
  // An empty probe must still give readable lines: missing names fall back to plain words, and the
  // thread count comes from the hardware. Zero memory is enough for the verdict no.
  auto check = syscheck::rate(Probe{}, hardware(8), 0, 0);
  EXPECT_EQ(check.lines.front().label, "Linux");
  EXPECT_EQ(line(check, "Linux").value, "Linux");
  EXPECT_EQ(line(check, "Processor").value, "CPU · 8 threads");
  EXPECT_EQ(line(check, "Graphics").value, "None found");
  EXPECT_EQ(check.verdict, "no");
  std::string keys;
  auto json = syscheck::to_json(check);
  // Checks the order of the keys as well as their names. A JSON object that sorts its keys would
  // put detail first and fail here.
  for (auto it = json.begin(); it != json.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "verdict,headline,detail,gpus,lines,");
}

TEST(SystemCheck, ProbeReading) {
  // Missing fields and unknown ones are accepted. Refused are negative or fractional memory, a
  // repeated key, a top level that is not an object, text after the object, and a graphics entry
  // that is not an object.
  EXPECT_TRUE(syscheck::parse_probe(R"( {"cpu":"x","ram_kb":5,"gpus":[{"name":"a"}],"extra":1} )").has_value());
  for (const char* bad : {R"({"ram_kb":-1})", R"({"ram_kb":1.5})", R"({"cpu":"a","cpu":"b"})", "[]", "{} x",
                          R"({"gpus":[5]})"}) {
    EXPECT_FALSE(syscheck::parse_probe(bad).has_value()) << bad;
  }
}

// Only the first character changes, and it may grow: sharp s becomes the two letters SS. In the
// last case the leading accented letter is raised while the same letter at the end stays small.
TEST(SystemCheck, CapitalizeFirstIsFullUnicode) {
  EXPECT_EQ(syscheck::capitalize_first(""), "");
  EXPECT_EQ(syscheck::capitalize_first("abc"), "Abc");
  EXPECT_EQ(syscheck::capitalize_first("\xC3\x9F" "x"), "SSx");  // sharp s
  EXPECT_EQ(syscheck::capitalize_first("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

// Any edit to the script, even to its white space, changes the digest, so a deliberate edit has to
// update the length and the hash here together.
TEST(SystemCheck, WindowsProbeScriptIsKeptExactly) {
  EXPECT_EQ(syscheck::kWindowsProbeScript.size(), 737u);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(syscheck::kWindowsProbeScript.data()),
                     syscheck::kWindowsProbeScript.size());
  // A SHA-256 digest has 32 bytes, so its hex form takes 64 characters plus the terminating zero
  // that sodium_bin2hex writes.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  EXPECT_STREQ(hex, "fc9c9d06e2b57517c212903eb30a39d3f9fbd73270598613524d22074dc464f7");
}

// The folder plays the part of the file system root, so the values do not depend on the machine
// running the test. PRETTY_NAME is preferred to NAME, and MemTotal is taken over as it stands,
// already in kilobytes.
TEST(MachineProbe, ReadsAMachineShapedFolder) {
  support::Scratch root;
  root.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  root.write("proc/meminfo", "MemTotal:       16647064 kB\nMemFree: 1 kB\n");
  root.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU 3000\n");
  root.write("sys/bus/pci/devices/0000:01:00.0/class", "0x030000\n");
  root.write("sys/bus/pci/devices/0000:01:00.0/vendor", "0x10de\n");
  root.write("sys/bus/pci/devices/0000:01:00.0/device", "0x2504\n");
  // PCI class 03 marks display controllers. This device has another class, so it must not show up
  // among the adapters.
  root.write("sys/bus/pci/devices/0000:00:1f.0/class", "0x060100\n");
  auto probe = syscheck::parse_probe(machine::probe_json(root.path()));
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->os, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(probe->ram_kb, 16'647'064u);
  EXPECT_EQ(probe->cpu, "Test CPU 3000");
  ASSERT_EQ(probe->gpus.size(), 1u);
  EXPECT_EQ(syscheck::classify_gpus(probe->gpus, hardware(8))[0].vendor, "nvidia");
}

// Adapters are named from the distribution's PCI ID database, so a
// dedicated card is told from the processor's graphics by its real name, and
// their memory comes from the driver where it tells it.
TEST(MachineProbe, AdaptersAreNamedFromThePciDatabase) {
  // Writes the sysfs files of one display adapter. An empty vram leaves the memory file out, as
  // for a driver that does not tell its memory, and the Graphics line then shows the name without
  // a size.
  auto adapter = [](support::Scratch& root, const std::string& slot, const std::string& vendor,
                    const std::string& device, const std::string& vram = "") {
    const std::string base = "sys/bus/pci/devices/" + slot + "/";
    root.write(base + "class", "0x030000\n");
    root.write(base + "vendor", vendor + "\n");
    root.write(base + "device", device + "\n");
    if (!vram.empty()) root.write(base + "mem_info_vram_total", vram + "\n");
  };
  const std::string intel_igpu = "Intel Corporation AlderLake-S GT1";
  const std::string radeon = "Advanced Micro Devices, Inc. [AMD/ATI] Navi 22 [Radeon RX 6700/6700 XT/6750 XT / 6800M/6850M XT]";
  // The Radeon's 12,884,901,888 bytes are 12 * 2^30, hence 12 GB. A device the database does not
  // know gets a name built from its vendor and its ID pair, and as the only adapter it is still
  // the one in use.
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> adapters;  // slot, vendor, device, vram
    std::string graphics;
    std::string used;
  } cases[] = {
      {"Radeon beside the processor's graphics",
       {{"0000:00:02.0", "0x8086", "0x4680"}, {"0000:03:00.0", "0x1002", "0x73df", "12884901888"}},
       radeon + " · 12 GB", radeon},
      {"Arc beside the processor's graphics",
       {{"0000:00:02.0", "0x8086", "0x4680"}, {"0000:03:00.0", "0x8086", "0x56a0"}},
       "Intel Corporation DG2 [Arc A770]", "Intel Corporation DG2 [Arc A770]"},
      {"NVIDIA card with no NVIDIA tool",
       {{"0000:00:02.0", "0x8086", "0x4680"}, {"0000:01:00.0", "0x10de", "0x2504"}},
       "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]",
       "NVIDIA Corporation GA106 [GeForce RTX 3060 Lite Hash Rate]"},
      {"unknown device", {{"0000:00:02.0", "0x8086", "0xfffe"}}, "Intel display adapter [8086:fffe]",
       "Intel display adapter [8086:fffe]"},
  };
  for (const auto& c : cases) {
    support::Scratch root;
    root.write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    for (const auto& a : c.adapters) adapter(root, a[0], a[1], a[2], a.size() > 3 ? a[3] : "");
    auto probe = syscheck::parse_probe(machine::probe_json(root.path()));
    ASSERT_TRUE(probe.has_value()) << c.name;
    // No NVIDIA entry is passed, so the choice between adapters rests on what was read from the
    // folder.
    auto check = syscheck::rate(*probe, hardware(8), 0, std::nullopt);
    EXPECT_EQ(line(check, "Graphics").value, c.graphics) << c.name;
    std::string used;
    for (const auto& g : check.gpus) {
      if (g.used) used = g.name;
    }
    EXPECT_EQ(used, c.used) << c.name;
    // The two-adapter cases give the processor's graphics the lower PCI slot, and the check
    // expects it first in the list, though the dedicated card is the one used.
    if (c.adapters.size() == 2) {
      EXPECT_EQ(check.gpus[0].name, intel_igpu) << c.name;
      EXPECT_EQ(check.gpus[0].kind, "integrated") << c.name;
    }
    EXPECT_EQ(check.lines.front().label, "Linux");
    EXPECT_EQ(check.lines.front().value, "Debian GNU/Linux 12 (bookworm)");
  }
}

// Reads the real machine, so the values cannot be known in advance and the checks ask only that
// something was found.
TEST(MachineProbe, ThisMachineReportsItsMemoryAndProcessor) {
  auto probe = syscheck::parse_probe(machine::probe_json());
  ASSERT_TRUE(probe.has_value());
  EXPECT_GT(probe->ram_kb, 0u);
  EXPECT_FALSE(probe->os.empty());
  auto check = syscheck::run_check(0, std::nullopt);
  EXPECT_FALSE(check.verdict.empty());
}

}  // namespace
