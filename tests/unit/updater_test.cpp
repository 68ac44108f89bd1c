// Updates against loopback fakes of the portal and the download server, with
// keys and signatures made by the minisign program at test time.
#include "app/updater.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "app/state.hpp"
#include "platform/selfexe.hpp"
#include "tests/support/download_fake.hpp"
#include "tests/support/portal_fake.hpp"
#include "tests/support/scratch.hpp"

namespace {

using support::read_file;
using support::Scratch;

// The placeholders filled with the fixture's arch and current version. It must be changed together
// with config_ in SetUp, or scripted answers would sit at a path that is not asked for.
constexpr const char* kUpdatePath = "/api/update/linux-x86_64/0.2.0";

// Standard alphabet with padding: three bytes become four 6-bit digits, one byte left over becomes
// two digits and "==", two become three digits and "=". Four bytes thus give eight characters.
std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size and not i < size - 2, since the unsigned subtraction would wrap for
  // inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise widen to a
    // negative number and set all the higher bits.
    unsigned v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  // At most one of the two branches runs. A length that is a multiple of three leaves i equal to
  // the size and needs no padding.
  if (i + 1 == bytes.size()) {
    unsigned v = uint8_t(bytes[i]) << 16;
    out += table[(v >> 18) & 63], out += table[(v >> 12) & 63], out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += table[(v >> 18) & 63], out += table[(v >> 12) & 63], out += table[(v >> 6) & 63], out += "=";
  }
  return out;
}

// One minisign key pair in a scratch folder.
struct KeyPair {
  // Only the paths are held, and the key text is read on each use, so the scratch folder must
  // outlive the pair.
  std::filesystem::path pub, sec;
  std::string pub_text() const { return read_file(pub); }
  // The public key as the build setting carries it.
  std::string setting() const { return base64(pub_text()); }
};

// Needs the minisign program on the PATH. The -W option makes a key without a password, and the
// empty standard input keeps a prompt from blocking the run. The name becomes the file name, so
// two keys in one folder need different names. A failed command is reported but the paths are
// still returned.
KeyPair make_key(const Scratch& scratch, const std::string& name) {
  KeyPair key{scratch / (name + ".pub"), scratch / (name + ".sec")};
  const std::string command = "minisign -G -W -p '" + key.pub.string() + "' -s '" + key.sec.string() +
                              "' </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return key;
}

// The text of a signature file of `data`: prehashed "ED", or legacy "Ed".
std::string sign(const Scratch& scratch, const KeyPair& key, const std::string& data, bool legacy,
                 const std::string& trusted_comment = "quillmoor 0.3.0") {
  // Counts over the whole test program, so that calls sharing one scratch folder never overwrite
  // each other's files.
  static int n = 0;
  const auto file = scratch.write("signed-" + std::to_string(++n), data);
  const auto sig = scratch / ("signed-" + std::to_string(n) + ".minisig");
  // The -l option selects the legacy form and -t sets the trusted comment. Paths and comment are
  // placed in single quotes for the shell, so none of them may contain a single quote.
  const std::string command = std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + key.sec.string() +
                              "' -m '" + file.string() + "' -x '" + sig.string() +
                              "' -t '" + trusted_comment + "' </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(sig);
}

// Status 204 without a body is how the portal says that there is nothing newer.
testsupport::Scripted no_content() {
  testsupport::Scripted answer;
  answer.status = 204;
  return answer;
}

// A minisign signature spans several lines; dump escapes its line breaks, so the text survives
// inside a JSON string.
std::string release_json(const std::string& version, const std::string& url, const std::string& signature) {
  return nlohmann::json{{"version", version}, {"url", url}, {"signature", signature}}.dump();
}

// How a made-up program is laid out; the defaults give a whole one.
struct ElfShape {
  // ET_DYN is the type of position-independent programs and of shared libraries alike; the
  // interpreter below is what tells them apart.
  uint16_t type = ET_DYN;
  bool interpreter = true;          // a PT_INTERP segment naming the loader
  // Signed, so the entry can be pushed out of the loaded segment on either side.
  int64_t entry_shift = 0;          // moves the entry point from the body's start
  uint64_t load_extra = 0;          // the PT_LOAD segment claims this many bytes past the file
};

// A program's bytes: an ELF header of the given class, byte order, type and
// machine, its program headers (the loader's name, then one loadable
// segment that holds the whole file), the loader's name, then `body`, where
// the entry point lies.
std::string elf_program(uint8_t elf_class, uint8_t data, uint16_t machine, ElfShape shape = {},
                        const std::string& body = "the new program\n") {
  // A class other than ELFCLASS64 gets the 32-bit layout. The class byte is still written as
  // given, so layout and label agree for the two real classes.
  const bool wide = elf_class == ELFCLASS64;
  const bool little = data != ELFDATA2MSB;
  const size_t header_size = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const size_t entry_size = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  const std::string loader = "/lib/ld-linux.so.2";
  // The number of program headers decides where all that follows lies, so it must match the number
  // of segment calls at the end.
  const size_t count = shape.interpreter ? 2 : 1;
  const size_t loader_at = header_size + count * entry_size;
  // The extra byte is the name's terminating NUL. In a 64-bit file with both headers, the name
  // starts at 64 + 2 * 56 = 176 and the body at 176 + 18 + 1 = 195.
  const size_t body_at = loader_at + loader.size() + 1;
  // Zero-filled, so header fields that are not set below read as 0 and the loader's name ends in a
  // NUL.
  std::string bytes(body_at, '\0');
  bytes.replace(loader_at, loader.size(), loader);
  bytes += body;
  // Writes the low bytes of a value in the file's byte order, whatever the order of the machine
  // running the test. Machine 62 in two bytes becomes 3E 00 in a little-endian file and 00 3E in a
  // big-endian one.
  auto put = [&](size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      const size_t shift = 8 * (little ? i : width - 1 - i);
      bytes[at + i] = static_cast<char>((value >> shift) & 0xFF);
    }
  };
  // The address at which file offset 0 is loaded. Entry point and segment addresses are both built
  // from it, so an unshifted entry at body offset 195 is 0x4000C3, inside the loadable segment.
  const uint64_t base = 0x400000;
  // The magic is as long as the part it replaces, so nothing behind it moves.
  bytes.replace(0, SELFMAG, ELFMAG);
  bytes[EI_CLASS] = static_cast<char>(elf_class);
  bytes[EI_DATA] = static_cast<char>(data);
  bytes[EI_VERSION] = EV_CURRENT;
  // Type, machine and version lie at offsets 16, 18 and 20 in both classes. The entry point that
  // follows is the first field whose width differs, hence the branches below.
  put(16, shape.type, 2);
  put(18, machine, 2);
  put(20, EV_CURRENT, 4);
  // A negative shift is converted to unsigned and wraps, which still gives the right result: minus
  // 0x100000 turns 0x4000C3 into 0x3000C3.
  const uint64_t entry = base + body_at + shape.entry_shift;
  if (wide) {
    put(offsetof(Elf64_Ehdr, e_entry), entry, 8);
    // The program header table starts directly after the ELF header, which is where the segment
    // lambda writes its entries.
    put(offsetof(Elf64_Ehdr, e_phoff), header_size, 8);
    put(offsetof(Elf64_Ehdr, e_ehsize), header_size, 2);
    put(offsetof(Elf64_Ehdr, e_phentsize), entry_size, 2);
    put(offsetof(Elf64_Ehdr, e_phnum), count, 2);
  } else {
    put(offsetof(Elf32_Ehdr, e_entry), entry, 4);
    put(offsetof(Elf32_Ehdr, e_phoff), header_size, 4);
    put(offsetof(Elf32_Ehdr, e_ehsize), header_size, 2);
    put(offsetof(Elf32_Ehdr, e_phentsize), entry_size, 2);
    put(offsetof(Elf32_Ehdr, e_phnum), count, 2);
  }
  // Fills one slot of the program header table. File size and memory size are the same, so no
  // segment has a zero-filled tail, and the address is always base plus file offset. The flags
  // field sits in a different place in the two classes, which is why offsets come from the
  // matching struct.
  auto segment = [&](size_t index, uint32_t type, uint32_t flags, uint64_t offset, uint64_t size) {
    const size_t at = header_size + index * entry_size;
    if (wide) {
      put(at, type, 4);  // p_type leads both forms (resolv.h makes a macro of its name)
      put(at + offsetof(Elf64_Phdr, p_flags), flags, 4);
      put(at + offsetof(Elf64_Phdr, p_offset), offset, 8);
      put(at + offsetof(Elf64_Phdr, p_vaddr), base + offset, 8);
      put(at + offsetof(Elf64_Phdr, p_filesz), size, 8);
      put(at + offsetof(Elf64_Phdr, p_memsz), size, 8);
    } else {
      put(at, type, 4);
      put(at + offsetof(Elf32_Phdr, p_flags), flags, 4);
      put(at + offsetof(Elf32_Phdr, p_offset), offset, 4);
      put(at + offsetof(Elf32_Phdr, p_vaddr), base + offset, 4);
      put(at + offsetof(Elf32_Phdr, p_filesz), size, 4);
      put(at + offsetof(Elf32_Phdr, p_memsz), size, 4);
    }
  };
  size_t index = 0;
  // The index moves on only if the interpreter is written; without it the loadable segment takes
  // slot 0, in step with the count above.
  if (shape.interpreter) segment(index++, PT_INTERP, PF_R, loader_at, loader.size() + 1);
  // Must come after the body was appended, as the segment covers the whole file from offset 0.
  // With load_extra at 0 it ends exactly at the last byte, so cutting even one byte off makes the
  // file incomplete.
  segment(index, PT_LOAD, PF_R | PF_X, 0, bytes.size() + shape.load_extra);
  return bytes;
}

// Lets a test pass a bare ET_ constant as the fourth argument; a plain number does not convert to
// ElfShape, so the two overloads do not clash.
std::string elf_program(uint8_t elf_class, uint8_t data, uint16_t machine, uint16_t type) {
  ElfShape shape;
  shape.type = type;
  return elf_program(elf_class, data, machine, shape);
}

// Fits the arch set in the command fixture, so a package built here gets past the machine check
// and the install can finish.
std::string x86_64_program(const std::string& body) { return elf_program(ELFCLASS64, ELFDATA2LSB, EM_X86_64, {}, body); }

// ------------------------------------------------------------------ pieces

// An update must be a program for the machine it is fetched for: the ELF
// header's class, byte order and machine must be this machine's.
TEST(UpdaterMachine, TheHeaderMustNameThisMachine) {
  const std::string x86_64 = elf_program(ELFCLASS64, ELFDATA2LSB, EM_X86_64);
  const std::string aarch64 = elf_program(ELFCLASS64, ELFDATA2LSB, EM_AARCH64);
  const std::string i386 = elf_program(ELFCLASS32, ELFDATA2LSB, EM_386);
  // machine_mismatch answers an empty text for a program that fits and a message otherwise, so
  // fits is compared with empty(). Class, byte order, machine and file type are varied separately:
  // the right machine number in a 32-bit or big-endian header must still be refused.
  struct Case {
    const char* name;
    std::string program;
    const char* arch;
    bool fits;
  } cases[] = {
      {"x86_64 program on x86_64", x86_64, "x86_64", true},
      {"x86_64 fixed-address program on x86_64", elf_program(ELFCLASS64, ELFDATA2LSB, EM_X86_64, ET_EXEC), "x86_64", true},
      {"aarch64 program on aarch64", aarch64, "aarch64", true},
      {"aarch64 program on x86_64", aarch64, "x86_64", false},
      {"x86_64 program on aarch64", x86_64, "aarch64", false},
      {"32-bit x86 program on x86_64", i386, "x86_64", false},
      {"32-bit x86 program on i686", i386, "i686", true},
      {"x86_64 machine number in a 32-bit header", elf_program(ELFCLASS32, ELFDATA2LSB, EM_X86_64), "x86_64", false},
      {"big-endian header on x86_64", elf_program(ELFCLASS64, ELFDATA2MSB, EM_X86_64), "x86_64", false},
      {"s390x program on s390x", elf_program(ELFCLASS64, ELFDATA2MSB, EM_S390), "s390x", true},
      {"32-bit arm program on aarch64", elf_program(ELFCLASS32, ELFDATA2LSB, EM_ARM), "aarch64", false},
      {"x86_64 object file, not a program", elf_program(ELFCLASS64, ELFDATA2LSB, EM_X86_64, ET_REL), "x86_64", false},
      {"x86_64 core file", elf_program(ELFCLASS64, ELFDATA2LSB, EM_X86_64, ET_CORE), "x86_64", false},
      {"a shell script", "#!/bin/sh\necho new\n", "x86_64", false},
      {"a header cut short", x86_64.substr(0, 40), "x86_64", false},
      {"empty", "", "x86_64", false},
      {"unknown machine name", x86_64, "pdp11", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::machine_mismatch(c.program, c.arch).empty(), c.fits) << c.name;
  }
  // The message is built from the file's own header: 183 is the value of EM_AARCH64.
  EXPECT_EQ(updater::machine_mismatch(aarch64, "x86_64"),
            "The update is a program for another machine (64-bit little-endian machine 183), not for this x86_64 one.");
  EXPECT_EQ(updater::machine_mismatch("#!/bin/sh\n", "x86_64"), "The update is not a program for Linux.");

  // This test program itself fits the machine it runs on.
  auto self = support::read_file(selfexe::executable());
  // Ties the made-up headers to reality: the name that selfexe::arch() answers must be one the
  // check knows, and a really linked program must pass.
  EXPECT_EQ(updater::machine_mismatch(self, selfexe::arch()), "") << selfexe::arch();
}

// A header that names this machine is not yet a program that runs here: the
// loader needs the program headers, every segment's bytes, an entry point in
// loaded memory and, for a position-independent file, an interpreter (a
// shared library has none).
TEST(UpdaterMachine, OnlyAWholeRunnableProgramPasses) {
  const std::string self = support::read_file(selfexe::executable());
  const std::string arch = selfexe::arch();
  // Makes sure that the 4096-byte cut below really removes part of the program.
  ASSERT_GT(self.size(), 8192u);
  // Starts from the whole default program and applies one change, so that a refusal can be put
  // down to that change.
  auto shaped = [](auto change) {
    ElfShape shape;
    change(shape);
    return elf_program(ELFCLASS64, ELFDATA2LSB, EM_X86_64, shape);
  };
  // With the default body this file is 195 + 16 = 211 bytes long. Cutting three leaves a segment
  // that claims 211 bytes of 208, and keeping only the header plus 8 bytes ends inside the first
  // 56-byte program header.
  const std::string whole = elf_program(ELFCLASS64, ELFDATA2LSB, EM_X86_64);
  struct Case {
    const char* name;
    std::string program;
    const char* arch;
    bool fits;
  } cases[] = {
      {"the running program", self, arch.c_str(), true},
      {"the first 4 KB of the running program", self.substr(0, 4096), arch.c_str(), false},
      {"the running program's header alone", self.substr(0, sizeof(Elf64_Ehdr)), arch.c_str(), false},
      {"a whole made-up program", whole, "x86_64", true},
      {"a fixed-address program without an interpreter (static)",
       shaped([](ElfShape& s) { s.type = ET_EXEC, s.interpreter = false; }), "x86_64", true},
      {"a position-independent file without an interpreter (a shared library)",
       shaped([](ElfShape& s) { s.interpreter = false; }), "x86_64", false},
      {"its program headers cut off", whole.substr(0, sizeof(Elf64_Ehdr) + 8), "x86_64", false},
      {"its loadable segment cut short", whole.substr(0, whole.size() - 3), "x86_64", false},
      {"a segment claiming bytes past the file", shaped([](ElfShape& s) { s.load_extra = 4096; }), "x86_64", false},
      {"the entry point past the loaded memory", shaped([](ElfShape& s) { s.entry_shift = 1 << 20; }), "x86_64", false},
      {"the entry point before the loaded memory", shaped([](ElfShape& s) { s.entry_shift = -(1 << 20); }), "x86_64",
       false},
  };
  for (const auto& c : cases) {
    // The message is printed as well, because a case can be refused for another reason than its
    // name says.
    EXPECT_EQ(updater::machine_mismatch(c.program, c.arch).empty(), c.fits)
        << c.name << ": " << updater::machine_mismatch(c.program, c.arch);
  }
  // A shared library of this system, for this machine.
  for (const char* library : {"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6"}) {
    // The two paths belong to different machines and to one style of library folder, so a path
    // that yields no bytes is passed over. On a system with neither, this loop checks nothing.
    const std::string bytes = support::read_file(library);
    if (bytes.empty()) continue;
    EXPECT_EQ(updater::machine_mismatch(bytes, arch), "The update is a shared library, not a program.") << library;
  }
  // The table above only tells accepted from refused; these lines pin down the reason given for a
  // cut file and for a misplaced entry point.
  EXPECT_EQ(updater::machine_mismatch(self.substr(0, 4096), arch), "The update is cut short: it is not a whole program.");
  EXPECT_EQ(updater::machine_mismatch(shaped([](ElfShape& s) { s.entry_shift = 1 << 20; }), "x86_64"),
            "The update's entry point lies outside the program it loads.");
}


TEST(UpdaterVersions, SemanticOrder) {
  // Numbers compare as numbers, so 0.10.0 comes after 0.9.9, and build data after "+" does not
  // count. A pre-release comes before its release, and a numeric identifier before a textual one,
  // so alpha.1 comes before alpha.beta. The last pair uses 2^64 - 1, the largest number accepted.
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.2.0", "0.2.0", 0},        {"0.3.0", "0.2.0", 1},          {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},      {"0.2.1", "0.2.0", 1},          {"0.2.0+build.7", "0.2.0", 0},
      {"1.0.0-alpha", "1.0.0", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
      {"1.0.0-beta.11", "1.0.0-beta.2", 1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0-x-y.0a", "1.0.0-x-y.0", 1},   {"1.0.0+001.b-c", "1.0.0+zz", 0},
      {"0.0.0", "0.0.0-0", 1},              {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    auto order = updater::compare_versions(c.a, c.b);
    ASSERT_TRUE(order) << c.a << " vs " << c.b;
    // Only the sign of the answer is compared, so the function may return any positive or negative
    // value.
    EXPECT_EQ(*order > 0 ? 1 : *order < 0 ? -1 : 0, c.order) << c.a << " vs " << c.b;
  }
  // The SemVer 2.0 grammar and nothing more: no "v", no leading zeros in
  // numbers, no trailing junk, no empty identifiers, no numbers past 64 bits.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "a.b.c", "1.2.3-", "1..3", "1.2.x", "-1.2.3", "v0.2.1",
                          "1.2.3junk", "01.2.3", "1.02.3", "1.2.03", "1.2.3-01", "1.2.3-a..b", "1.2.3-a.",
                          "1.2.3+", "1.2.3+a..b", "1.2.3-a+", "1.2.3-\xc3\xa9", "1.2.3 ", " 1.2.3", "+1.2.3",
                          "1.2.3-a_b", "18446744073709551616.0.0", "1.2.3\n"}) {
    // No order at all is answered for a malformed version, so a caller cannot take it for older,
    // equal or newer. 18446744073709551616 is one past the 64-bit limit accepted above.
    EXPECT_FALSE(updater::compare_versions(bad, "0.2.0")) << bad;
  }
}

TEST(UpdaterEndpoint, TemplateKeptAndAddressChecked) {
  // The placeholders stay in the text here; they are filled in later, as the request path checked
  // in the command tests shows.
  EXPECT_EQ(updater::endpoint("https://portal.example"),
            "https://portal.example/api/update/{{target}}-{{arch}}/{{current_version}}");
  // With both the key and the address wrong, the address error must win. The last line has a good
  // address and only then gets the key error.
  updater::Config config;  // no key: the address is judged first
  EXPECT_EQ(updater::build(config, "not an address").error(), "relative URL without a base");
  EXPECT_EQ(updater::build(config, "https://").error(), "empty host");
  EXPECT_EQ(updater::build(config, "https://portal.example").error(), "This build has no public key for updates.");
}

// Starting minisign is costly compared with the checks, so the keys are made once per suite and
// kept in static members. The command tests derive from this class and get fresh keys through the
// same members, which works because suites run one after the other and each tears down before the
// next sets up.
class UpdaterSignatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first, as both key pairs are written into it; the teardown deletes it last.
    scratch_ = new Scratch();
    key_ = new KeyPair(make_key(*scratch_, "key"));
    other_ = new KeyPair(make_key(*scratch_, "other"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete scratch_;
  }
  // Dereferences the parse result without a check, so it may only be used while the key is known
  // to be well formed.
  static updater::PublicKey public_key() { return *updater::parse_public_key(key_->setting()); }
  static Scratch* scratch_;
  static KeyPair* key_;
  static KeyPair* other_;
};
Scratch* UpdaterSignatures::scratch_ = nullptr;
KeyPair* UpdaterSignatures::key_ = nullptr;
KeyPair* UpdaterSignatures::other_ = nullptr;

TEST_F(UpdaterSignatures, PublicKeyForms) {
  const auto expected = public_key();
  const std::string text = key_->pub_text();
  // Everything after the first line break: the key line without its comment line.
  const std::string key_line = text.substr(text.find('\n') + 1);
  // A key may be given as base64 of the whole file, as the file's text or as the bare key line,
  // and all three must give the same id and key.
  for (const std::string& form : {key_->setting(), text, key_line}) {
    auto key = updater::parse_public_key(form);
    ASSERT_TRUE(key) << form;
    EXPECT_EQ(key->key_id, expected.key_id);
    EXPECT_EQ(key->key, expected.key);
  }
  // A fragment too short for a key, a comment followed by something that is not base64, and a
  // comment with no key line at all.
  for (const std::string& bad : {std::string("RWQ"), base64("untrusted comment: x\nnot base64!\n"),
                                 std::string("untrusted comment: only a comment")}) {
    EXPECT_FALSE(updater::parse_public_key(bad)) << bad;
  }
}

TEST_F(UpdaterSignatures, BothKindsVerifyAndAnyChangeIsRefused) {
  const std::string data = "the new program\n";
  const std::string prehashed = sign(*scratch_, *key_, data, false);
  const std::string legacy = sign(*scratch_, *key_, data, true);
  // The signature line is base64 and begins with the two algorithm letters. "ED" encodes to a
  // start of "RU" and "Ed" to "RW"; the third character already depends on the bytes after them.
  // This makes sure that both kinds are really under test.
  ASSERT_NE(prehashed.find("\nRU"), std::string::npos);  // "ED"
  ASSERT_NE(legacy.find("\nRW"), std::string::npos);     // "Ed"

  std::string changed_comment = prehashed;
  // The replacement has the same 15 characters, so the layout stays intact. The file's own
  // signature still matches, and only the second signature, which covers the trusted comment, can
  // reveal the change.
  changed_comment.replace(changed_comment.find("quillmoor 0.3.0"), 15, "quillmoor 9.9.9");

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    std::string error;  // "" = accepted
  } cases[] = {
      {"prehashed", data, prehashed, ""},
      {"legacy", data, legacy, ""},
      {"signature in base64", data, base64(prehashed), ""},
      {"prehashed, changed file", data + "x", prehashed, "The update's signature does not match the downloaded file."},
      {"legacy, changed file", "The new program\n", legacy, "The update's signature does not match the downloaded file."},
      {"other key", data, sign(*scratch_, *other_, data, false), "The update was signed with another key."},
      {"changed trusted comment", data, changed_comment, "The update's trusted comment does not match its signature."},
      {"not a signature", data, "hello", "The update's signature is not a minisign signature."},
      {"cut short", data, prehashed.substr(0, prehashed.find("trusted comment: ")),
       "The update's signature is not a minisign signature."},
  };
  for (const auto& c : cases) {
    // Each failure has its own message, and the exact text is compared, so a case refused for the
    // wrong reason fails as well.
    auto verified = updater::verify(c.data, c.signature, public_key());
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), c.error) << c.name;
    }
  }
}

// ------------------------------------------------------------------ commands

class UpdaterCommands : public UpdaterSignatures {
 protected:
  void SetUp() override {
    app_ = std::make_unique<state::AppState>(scratch / "root", scratch / "resources", scratch / "config", true);
    // The two extra slashes must be dropped when the request address is built; the first check
    // test compares the resulting path.
    app_->settings.portal_url = portal_.url() + "//";
    // The program gets a folder of its own, since expect_untouched counts the entries next to it.
    exe_ = scratch.write("bin/quillmoor", "the old program\n");
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
    config_.public_key = key_->setting();
    // Version and arch together produce kUpdatePath. Announced versions are compared with 0.2.0,
    // and packages are checked against x86_64 whatever machine the tests run on.
    config_.current_version = "0.2.0";
    config_.arch = "x86_64";
    config_.executable = exe_;
    // Counts instead of restarting, as a real restart would replace the test program. The empty
    // answer lets the install end as a success.
    config_.restart = [this] {
      ++restarts_;
      return std::string();
    };
  }

  // The portal announces `version` at the download fake's "/pkg", signed as given.
  void announce(const std::string& version, const std::string& signature) {
    // Only the announcement is scripted. A test that wants the download to succeed must also serve
    // "/pkg", and the signature is passed on as given, fitting or not.
    portal_.script("GET", kUpdatePath, testsupport::json_answer(200, release_json(version, download_.url() + "/pkg", signature)));
  }

  // The state after any refusal: same program bytes, no restart, and the program alone in its
  // folder. It holds only as long as no install has succeeded in the test.
  void expect_untouched() {
    EXPECT_EQ(read_file(exe_), "the old program\n");
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(exe_.parent_path()), {}), 1)
        << "a staging file was left next to the program";
  }

  // A folder for one test, not to be confused with the suite's scratch_, which holds the keys.
  // Members are destroyed in reverse order, so the app state goes before the two servers and the
  // folder it works with.
  Scratch scratch;
  testsupport::PortalFake portal_;
  testsupport::DownloadFake download_;
  std::unique_ptr<state::AppState> app_;
  std::filesystem::path exe_;
  updater::Config config_;
  int restarts_ = 0;
};

TEST_F(UpdaterCommands, CheckAnswersTheNewerVersionOnly) {
  // Unscripted, the fake portal answers 404: a failed check is no update.
  auto failed = updater::check_update(*app_, config_);
  // The answer has two layers: the outer one says whether the command worked, the inner one
  // whether there is a newer version. A failed request leaves the outer one good and the inner one
  // empty.
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  ASSERT_EQ(portal_.requests().size(), 1u);
  EXPECT_EQ(portal_.requests()[0].target, kUpdatePath);  // one "/" before "api", placeholders filled

  // Newer is the one case with a version. An equal or older release, a server error, a body
  // without url and signature, and a version that does not parse all end as no update, not as an
  // error.
  struct Case {
    const char* name;
    testsupport::Scripted answer;
    std::optional<std::string> version;
  } cases[] = {
      {"no update", no_content(), std::nullopt},
      {"newer", testsupport::json_answer(200, release_json("0.3.0", "https://x/p", "s")), "0.3.0"},
      {"same", testsupport::json_answer(200, release_json("0.2.0", "https://x/p", "s")), std::nullopt},
      {"older", testsupport::json_answer(200, release_json("0.1.9", "https://x/p", "s")), std::nullopt},
      {"server error", testsupport::json_answer(500, "{}"), std::nullopt},
      {"unreadable", testsupport::json_answer(200, R"({"version": "0.3.0"})"), std::nullopt},
      {"not a version", testsupport::json_answer(200, release_json("next", "https://x/p", "s")), std::nullopt},
  };
  for (auto& c : cases) {
    portal_.script("GET", kUpdatePath, c.answer);
    auto found = updater::check_update(*app_, config_);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(*found, c.version) << c.name;
  }
}

TEST_F(UpdaterCommands, UnreachablePortal) {
  // The same dead address gives a quiet "no update" from the check but an error from the install,
  // where the user is waiting for a result.
  app_->settings.portal_url = testsupport::PortalFake::dead_address();
  auto checked = updater::check_update(*app_, config_);
  ASSERT_TRUE(checked);
  EXPECT_FALSE(*checked);
  auto installed = updater::install_update(*app_, config_);
  ASSERT_FALSE(installed);
  // Only the opening is compared, since the rest describes the network failure and may vary.
  EXPECT_TRUE(installed.error().starts_with("Could not reach the update server: ")) << installed.error();
  expect_untouched();
}

TEST_F(UpdaterCommands, NoKeyIsAnErrorForBothCommands) {
  config_.public_key = "";
  EXPECT_EQ(updater::check_update(*app_, config_).error(), "This build has no public key for updates.");
  EXPECT_EQ(updater::install_update(*app_, config_).error(), "This build has no public key for updates.");
  // The key is looked at before the network: without one, neither command sends a request.
  EXPECT_TRUE(portal_.requests().empty());
}

TEST_F(UpdaterCommands, InstallRefusesDuringARunEvenWithoutAnUpdate) {
  // Nothing is scripted at the portal, so a request would have failed with another message.
  // Getting the job message and seeing no request shows that the running job is checked first.
  app_->jobs->running = true;
  EXPECT_EQ(updater::install_update(*app_, config_).error(), "Finish or stop the current job first.");
  EXPECT_TRUE(portal_.requests().empty());
  expect_untouched();
}

TEST_F(UpdaterCommands, NothingToInstall) {
  portal_.script("GET", kUpdatePath, no_content());
  auto installed = updater::install_update(*app_, config_);
  ASSERT_TRUE(installed) << installed.error();
  // Nothing to install is a success with the value false, unlike the failed check in the next
  // test.
  EXPECT_FALSE(*installed);
  expect_untouched();
}

TEST_F(UpdaterCommands, FailedCheckIsAnInstallError) {
  // check_update hides such a status as "no update"; install_update must report it, with the code
  // and its reason phrase.
  portal_.script("GET", kUpdatePath, testsupport::json_answer(503, "{}"));
  EXPECT_EQ(updater::install_update(*app_, config_).error(), "Update check failed with status: 503 Service Unavailable");
  expect_untouched();
}

TEST_F(UpdaterCommands, MissingPackage) {
  // The signature is genuine but for other data; the download fails before it can matter.
  announce("0.3.0", sign(*scratch_, *key_, "x", false));  // "/pkg" not served: 404
  EXPECT_EQ(updater::install_update(*app_, config_).error(), "Download request failed with status: 404 Not Found");
  expect_untouched();
}

TEST_F(UpdaterCommands, RefusedPackagesReplaceNothing) {
  const std::string package = "the new program\n";
  // The packages are plain text and no ELF programs, yet the errors are about signatures. The
  // signature is therefore judged before the machine check, and no unverified bytes get as far as
  // that check.
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;
  } cases[] = {
      {"tampered", "the evil program\n", sign(*scratch_, *key_, package, false),
       "The update's signature does not match the downloaded file."},
      {"other key", package, sign(*scratch_, *other_, package, false), "The update was signed with another key."},
      {"no signature", package, "", "The update's signature is not a minisign signature."},
  };
  for (const auto& c : cases) {
    download_.add_file("/pkg", {c.served});
    announce("0.3.0", c.signature);
    EXPECT_EQ(updater::install_update(*app_, config_).error(), c.error) << c.name;
    // Checked after each case and not once at the end, so a package that slipped through is
    // reported under its own case.
    expect_untouched();
  }
}

// The signature covers the file, not the portal's answer: the version comes
// from the signed trusted comment, so an old package cannot pass as new.
TEST_F(UpdaterCommands, OnlyTheSignedVersionAsAnnouncedAndNewerIsInstalled) {
  const std::string old_package = "the old release 0.1.0\n";
  const std::string package = "the new program\n";
  // Each signature is valid for the bytes served, so only the version rules can refuse. The signed
  // version must equal the announced one: a 0.1.0 package announced as 9.9.9 is refused although
  // 9.9.9 is newer than 0.2.0. A comment without a version, or with another program's name, counts
  // as unversioned.
  struct Case {
    const char* name;
    std::string served;
    std::string announced;
    std::string signature;
    std::string error;
  } cases[] = {
      {"older package announced as newer", old_package, "9.9.9",
       sign(*scratch_, *key_, old_package, false, "quillmoor 0.1.0"),
       "The update is signed as version 0.1.0, not the announced 9.9.9."},
      {"running version announced as newer", package, "0.3.0", sign(*scratch_, *key_, package, true, "quillmoor 0.2.0"),
       "The update is signed as version 0.2.0, not the announced 0.3.0."},
      {"newer package announced as another", package, "9.9.9", sign(*scratch_, *key_, package, false),
       "The update is signed as version 0.3.0, not the announced 9.9.9."},
      {"no version signed", package, "0.3.0",
       sign(*scratch_, *key_, package, false, "timestamp:1700000000\tfile:quillmoor"),
       "The update's signature does not say which version it is."},
      {"another program's version", package, "0.3.0", sign(*scratch_, *key_, package, false, "otherapp 0.3.0"),
       "The update's signature does not say which version it is."},
  };
  for (const auto& c : cases) {
    download_.add_file("/pkg", {c.served});
    announce(c.announced, c.signature);
    EXPECT_EQ(updater::install_update(*app_, config_).error(), c.error) << c.name;
    expect_untouched();
  }
  // Further words after the version are ignored, while a missing or malformed version gives no
  // value.
  EXPECT_EQ(updater::signed_version("quillmoor 1.4.0 linux-x86_64"), "1.4.0");
  EXPECT_EQ(updater::signed_version("quillmoor"), std::nullopt);
  EXPECT_EQ(updater::signed_version("quillmoor next"), std::nullopt);
}

// A well-signed, newer program built for another machine, cut short, or a
// shared library would replace this one with one that cannot start.
TEST_F(UpdaterCommands, AProgramForAnotherMachineReplacesNothing) {
  // The default shape is position-independent, so taking away the interpreter turns it into a
  // shared library.
  ElfShape library;
  library.interpreter = false;
  for (const std::string& package :
       {elf_program(ELFCLASS64, ELFDATA2LSB, EM_AARCH64), elf_program(ELFCLASS32, ELFDATA2LSB, EM_386),
        std::string("the new program\n"), x86_64_program("the new program\n").substr(0, sizeof(Elf64_Ehdr)),
        elf_program(ELFCLASS64, ELFDATA2LSB, EM_X86_64, library)}) {
    download_.add_file("/pkg", {package});
    // Signature, signed version and announced version all agree here, so the machine check is the
    // one left to refuse.
    announce("0.3.0", sign(*scratch_, *key_, package, false));
    auto installed = updater::install_update(*app_, config_);
    ASSERT_FALSE(installed);
    // The messages differ from package to package, so only the opening they share is looked for.
    EXPECT_NE(installed.error().find("The update is"), std::string::npos) << installed.error();
    expect_untouched();
  }
}

// A kill between staging and the rename leaves the staged copy; the next
// start removes it and nothing else.
TEST_F(UpdaterCommands, AStaleStagedUpdateIsRemovedAtStart) {
  // The staged copy lies in the program's own folder, which keeps the final rename within one file
  // system. The leading dot hides it, and the program's name is part of it.
  const auto staged = updater::staged_path(exe_);
  EXPECT_EQ(staged, exe_.parent_path() / ".quillmoor.update");
  scratch.write("bin/.quillmoor.update", "half an update");
  updater::remove_stale_staging(exe_);
  EXPECT_FALSE(std::filesystem::exists(staged));
  // The folder count of one shows that the staged file is gone, and the content check that the
  // program itself was left alone.
  expect_untouched();
  updater::remove_stale_staging(exe_);  // nothing there: nothing happens
  updater::remove_stale_staging({});
  expect_untouched();
}

TEST_F(UpdaterCommands, SignedPackagesOfBothKindsInstallAndRestart) {
  for (bool legacy : {false, true}) {
    // The two bodies differ, so the second round really has to replace what the first one
    // installed. The configured version stays at 0.2.0, which is why 0.3.0 counts as newer both
    // times.
    const std::string package = x86_64_program(legacy ? "the legacy-signed program\n" : "the prehash-signed program\n");
    download_.add_file("/pkg", {package});
    announce("0.3.0", sign(*scratch_, *key_, package, legacy));
    // The counter runs on over both rounds, so the check is for one more restart and not for a
    // fixed number.
    const int before = restarts_;
    auto installed = updater::install_update(*app_, config_);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(*installed);
    EXPECT_EQ(restarts_, before + 1);
    EXPECT_EQ(read_file(exe_), package);
    struct stat info {};
    ASSERT_EQ(::stat(exe_.c_str(), &info), 0);
    // The new program is a freshly written file and must be made executable, or the restart could
    // not run it.
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(exe_.parent_path()), {}), 1);
  }
}

TEST_F(UpdaterCommands, WithdrawnBetweenCheckAndInstall) {
  // The check answers the version without looking at the signature, so any text will do here.
  announce("0.3.0", "unused");
  EXPECT_EQ(*updater::check_update(*app_, config_), "0.3.0");
  // Unscripted now: the portal no longer announces it.
  portal_.script("GET", kUpdatePath, no_content());
  // The install asks the portal again and does not rely on what the earlier check found, so a
  // release withdrawn in between is not installed.
  auto installed = updater::install_update(*app_, config_);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(*installed);
  expect_untouched();
}

}  // namespace

TEST(UpdaterAnswer, HostileAnswerIsRefusedWithinTheAnswerBounds) {
  // 10 MiB of empty arrays: refused after the values bound that account and
  // inbox answers have, not read whole.
  std::string arrays = "[[]";
  while (arrays.size() + 4 < 10 * 1024 * 1024) arrays += ",[]";
  // Closes the outer array, so the text is well-formed JSON with about 2.6 million inner arrays. A
  // refusal must come from the limit on values and not from a syntax error.
  arrays += "]";
  auto refused = updater::parse_release(arrays);
  ASSERT_FALSE(refused.ok());
  // Compares the first 15 characters, the length of the expected phrase, and leaves any details
  // after it open. It also tells this refusal from one for a missing field.
  EXPECT_EQ(refused.error().substr(0, 15), "too many values");
  // The counterpart: a small, complete answer must still get through the same bounds.
  auto release = updater::parse_release(R"({"version":"1.2.3","url":"https://h/x","signature":"s"})");
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release->version, "1.2.3");
}
