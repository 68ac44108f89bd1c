#include "app/updater.hpp"

#include <elf.h>
#include <sodium.h>

#include <cctype>
#include <cstddef>
#include <charconv>
#include <mutex>
#include <vector>

#include "app/jobs.hpp"
#include "app/state.hpp"
#include "engine/strict_json.hpp"
#include "engine/util.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/selfexe.hpp"

#ifndef QUILLMOOR_UPDATER_PUBKEY
#define QUILLMOOR_UPDATER_PUBKEY ""
#endif

namespace updater {

namespace sj = strict_json;
using result::fail;

namespace {

// Largest update the updater keeps in memory to verify it.
constexpr std::size_t kMaxPackage = 1024u * 1024u * 1024u;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
  text = util::trim_ascii(text);
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The signature file's text, whether given as it is or in base64.
std::optional<std::string> signature_text(std::string_view given) {
  given = util::trim_ascii(given);
  if (given.starts_with(kUntrusted)) return std::string(given);
  auto decoded = base64_decode(given);
  if (decoded && util::trim_ascii(*decoded).starts_with(kUntrusted)) return decoded;
  return std::nullopt;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_text(int status) {
  std::string text = std::to_string(status);
  if (const char* reason = reason_phrase(status); *reason) text += std::string(" ") + reason;
  return text;
}

// An absolute http(s) address with a host, as the update address must be.
std::string address_error(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return "relative URL without a base";
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "http") return "unsupported URL scheme `" + scheme + "`";
  std::string_view rest = url.substr(colon + 3);
  const size_t host_end = rest.find_first_of("/:?#");
  if (rest.substr(0, host_end).empty()) return "empty host";
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20) return "invalid URL character";
  }
  return "";
}

struct Version {
  uint64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre;
};

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones
// without a leading zero when `numbers_plain` (pre-release, not build).
bool valid_identifiers(std::string_view text, bool numbers_plain, std::vector<std::string_view>* out) {
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    if (id.empty()) return false;
    bool digits_only = true;
    for (char c : id) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      digits_only = digits_only && digit;
    }
    if (numbers_plain && digits_only && id.size() > 1 && id[0] == '0') return false;
    if (out) out->push_back(id);
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// A semantic version by the SemVer 2.0 grammar: MAJOR.MINOR.PATCH, each
// "0" or digits without a leading zero (within 64 bits), then an optional
// "-" pre-release and an optional "+" build, which orders nothing. Anything
// else ("v1.2.3", "1.2", "01.2.3", "1.2.3junk") is not a version.
std::optional<Version> parse_version(std::string_view text) {
  Version v;
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1), false, nullptr)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(text.substr(dash + 1), true, &v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || (i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    if (part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), v.core[i]);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

bool numeric(std::string_view id) {
  for (char c : id) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int compare_ids(std::string_view a, std::string_view b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank lower
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

sj::Decoded read_release(const sj::Value& v, Release& out) {
  static const sj::Field<Release> fields[] = {
      {"version", [](const sj::Value& x, Release& r) { return sj::read_string(x, r.version); }, true},
      {"url", [](const sj::Value& x, Release& r) { return sj::read_string(x, r.url); }, true},
      {"signature", [](const sj::Value& x, Release& r) { return sj::read_string(x, r.signature); }, true},
  };
  return sj::read_record<Release>(v, "struct Release", fields, out);
}

}  // namespace

namespace {
std::mutex test_key_mutex;
std::optional<std::string> test_key;
}  // namespace

void use_test_public_key(std::string key) {
  std::lock_guard lock(test_key_mutex);
  test_key = std::move(key);
}

Config build_config() {
  Config config;
  config.public_key = QUILLMOOR_UPDATER_PUBKEY;
  {
    std::lock_guard lock(test_key_mutex);
    if (test_key) config.public_key = *test_key;
  }
  config.current_version = QUILLMOOR_VERSION;
  config.arch = selfexe::arch();
  config.executable = selfexe::executable();
  config.restart = [exe = config.executable] { return selfexe::restart(exe); };
  return config;
}

result::Result<PublicKey> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return fail("The signature library could not be started.");
  text = util::trim_ascii(text);
  if (text.empty()) return fail("This build has no public key for updates.");
  std::string file;
  if (text.starts_with(kUntrusted)) {
    file = std::string(text);
  } else if (auto decoded = base64_decode(text); decoded && util::trim_ascii(*decoded).starts_with(kUntrusted)) {
    file = std::move(*decoded);
  }
  std::string_view key_line = text;
  if (!file.empty()) {
    auto lines = lines_of(util::trim_ascii(file));
    if (lines.size() < 2) return fail("The update public key is not a minisign public key.");
    key_line = lines[1];
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return fail("The update public key is not a minisign public key.");
  }
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

result::Result<std::string> verify(std::string_view data, std::string_view signature, const PublicKey& key) {
  if (!sodium_ready()) return fail("The signature library could not be started.");
  auto text = signature_text(signature);
  if (!text) return fail("The update's signature is not a minisign signature.");
  auto lines = lines_of(util::trim_ascii(*text));
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) {
    return fail("The update's signature is not a minisign signature.");
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return fail("The update's signature is not a minisign signature.");
  }
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("The update's signature is of an unknown kind.");
  if (sig->compare(2, 8, reinterpret_cast<const char*>(key.key_id.data()), 8) != 0) {
    return fail("The update was signed with another key.");
  }
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int verified;
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(data.data()),
                                           data.size(), key.key.data());
  }
  if (verified != 0) return fail("The update's signature does not match the downloaded file.");
  // The global signature binds the trusted comment to the signature.
  std::string signed_comment = sig->substr(10) + std::string(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return fail("The update's trusted comment does not match its signature.");
  }
  return std::string(lines[2].substr(kTrusted.size()));
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  std::vector<std::string_view> words;
  while (!trusted_comment.empty()) {
    const size_t start = trusted_comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    trusted_comment.remove_prefix(start);
    const size_t end = trusted_comment.find_first_of(" \t");
    words.push_back(trusted_comment.substr(0, end));
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end);
  }
  if (words.size() < 2 || words[0] != "quillmoor" || !compare_versions(words[1], words[1])) return std::nullopt;
  return std::string(words[1]);
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  if (va->pre.empty() || vb->pre.empty()) {
    return va->pre.empty() == vb->pre.empty() ? 0 : va->pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (int c = compare_ids(va->pre[i], vb->pre[i])) return c;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

std::string endpoint(std::string_view portal_base) { return std::string(portal_base) + std::string(kEndpointPath); }

result::Result<Updater> build(const Config& config, std::string_view portal_base) {
  Updater updater;
  updater.endpoint = endpoint(portal_base);
  if (auto error = address_error(updater.endpoint); !error.empty()) return fail(error);
  auto key = parse_public_key(config.public_key);
  if (!key) return key.failure();
  updater.key = *key;
  updater.config = config;
  return updater;
}

result::Result<Release> parse_release(std::string_view body) {
  return sj::decode_text<Release>(body, read_release);
}

result::Result<std::optional<Release>> check(const Updater& updater) {
  std::string url = updater.endpoint;
  url = util::replace_all(std::move(url), "{{target}}", updater.config.target);
  url = util::replace_all(std::move(url), "{{arch}}", updater.config.arch);
  url = util::replace_all(std::move(url), "{{current_version}}", updater.config.current_version);
  http::Request request;
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  auto outcome = http::exchange(request);
  if (!outcome.answer) return fail("Could not reach the update server: " + outcome.error);
  const auto& answer = *outcome.answer;
  if (answer.status == 204) return std::optional<Release>();
  if (answer.status != 200) return fail("Update check failed with status: " + status_text(answer.status));
  auto release = parse_release(answer.body);
  if (!release) return fail("The update server's answer could not be read: " + release.error());
  auto order = compare_versions(release->version, updater.config.current_version);
  if (!order) return fail("The update server announced an invalid version: " + release->version);
  if (*order <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

namespace {
// One install at a time: they would share the staging file, which the start's
// clean-up removes only while none runs.
std::mutex installing;

std::string machine_text(const ElfMachine& m) {
  std::string text = m.elf_class == ELFCLASS64 ? "64-bit" : m.elf_class == ELFCLASS32 ? "32-bit" : "unknown class";
  text += m.data == ELFDATA2LSB ? " little-endian" : m.data == ELFDATA2MSB ? " big-endian" : " unknown byte order";
  return text + " machine " + std::to_string(m.machine);
}
}  // namespace

std::optional<ElfMachine> elf_machine(std::string_view program) {
  if (program.size() < sizeof(Elf32_Ehdr)) return std::nullopt;
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(program[at]); };
  if (program.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG)) return std::nullopt;
  ElfMachine m{byte(EI_CLASS), byte(EI_DATA), 0};
  if ((m.elf_class != ELFCLASS32 && m.elf_class != ELFCLASS64) || (m.data != ELFDATA2LSB && m.data != ELFDATA2MSB) ||
      byte(EI_VERSION) != EV_CURRENT) {
    return std::nullopt;
  }
  if (m.elf_class == ELFCLASS64 && program.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
  // e_type and e_machine follow e_ident in both classes, in the file's own byte order.
  const auto half = [&](size_t at) -> uint16_t {
    return m.data == ELFDATA2LSB ? static_cast<uint16_t>(byte(at) | byte(at + 1) << 8)
                                 : static_cast<uint16_t>(byte(at) << 8 | byte(at + 1));
  };
  const uint16_t type = half(EI_NIDENT);
  if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
  m.machine = half(EI_NIDENT + 2);
  return m;
}

std::optional<ElfMachine> machine_of_arch(std::string_view arch) {
  struct Known {
    std::string_view arch;
    ElfMachine machine;
  };
  static constexpr Known known[] = {
      {"x86_64", {ELFCLASS64, ELFDATA2LSB, EM_X86_64}},   {"aarch64", {ELFCLASS64, ELFDATA2LSB, EM_AARCH64}},
      {"i386", {ELFCLASS32, ELFDATA2LSB, EM_386}},        {"i686", {ELFCLASS32, ELFDATA2LSB, EM_386}},
      {"armv7l", {ELFCLASS32, ELFDATA2LSB, EM_ARM}},      {"riscv64", {ELFCLASS64, ELFDATA2LSB, EM_RISCV}},
      {"ppc64le", {ELFCLASS64, ELFDATA2LSB, EM_PPC64}},   {"s390x", {ELFCLASS64, ELFDATA2MSB, EM_S390}},
      {"loongarch64", {ELFCLASS64, ELFDATA2LSB, 258}},  // EM_LOONGARCH, newer than this elf.h
  };
  for (const Known& k : known) {
    if (k.arch == arch) return k.machine;
  }
  return std::nullopt;
}

namespace {

// Reads the fields of an ELF file in its own byte order; every read is
// bounds-checked by the caller against `bytes.size()`.
struct ElfReader {
  std::string_view bytes;
  bool little = true;
  uint64_t get(uint64_t at, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      const uint64_t byte = static_cast<uint8_t>(bytes[at + i]);
      value |= byte << (8 * (little ? i : width - 1 - i));
    }
    return value;
  }
};

// `offset` + `size` within `limit`, without overflow.
bool within(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

// What keeps the loader from running this file as a program, or "". The
// header itself was judged by elf_machine.
template <class Ehdr, class Phdr>
std::string program_fault(const ElfReader& elf) {
  constexpr const char* kCutShort = "The update is cut short: it is not a whole program.";
  const uint64_t size = elf.bytes.size();
  if (size < sizeof(Ehdr)) return kCutShort;
  auto header = [&](size_t offset, size_t width) { return elf.get(offset, width); };
  const uint64_t type = header(offsetof(Ehdr, e_type), sizeof(Ehdr::e_type));
  const uint64_t entry = header(offsetof(Ehdr, e_entry), sizeof(Ehdr::e_entry));
  const uint64_t table = header(offsetof(Ehdr, e_phoff), sizeof(Ehdr::e_phoff));
  const uint64_t entry_size = header(offsetof(Ehdr, e_phentsize), sizeof(Ehdr::e_phentsize));
  const uint64_t count = header(offsetof(Ehdr, e_phnum), sizeof(Ehdr::e_phnum));
  if (count == 0 || count == PN_XNUM || entry_size != sizeof(Phdr)) return "The update has no program headers.";
  if (!within(table, count * entry_size, size)) return kCutShort;

  bool interpreter = false, loads = false, entry_loaded = false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = table + i * entry_size;
    auto field = [&](size_t offset, size_t width) { return elf.get(at + offset, width); };
    // p_type leads both forms (resolv.h makes a macro of its name).
    const uint64_t kind = field(0, 4);
    const uint64_t offset = field(offsetof(Phdr, p_offset), sizeof(Phdr::p_offset));
    const uint64_t file_size = field(offsetof(Phdr, p_filesz), sizeof(Phdr::p_filesz));
    const uint64_t address = field(offsetof(Phdr, p_vaddr), sizeof(Phdr::p_vaddr));
    const uint64_t memory_size = field(offsetof(Phdr, p_memsz), sizeof(Phdr::p_memsz));
    if (!within(offset, file_size, size)) return kCutShort;
    if (kind == PT_INTERP) {
      // The loader's name: an absolute path ending in its zero byte.
      const std::string_view name = elf.bytes.substr(offset, file_size);
      if (name.size() < 2 || name.front() != '/' || name.back() != '\0') return "The update names no loader.";
      interpreter = true;
    } else if (kind == PT_LOAD) {
      if (file_size > memory_size) return "The update has a segment larger than its memory.";
      loads = true;
      if (entry >= address && entry - address < memory_size) entry_loaded = true;
    }
  }
  if (type == ET_DYN && !interpreter) return "The update is a shared library, not a program.";
  if (!loads || !entry_loaded) return "The update's entry point lies outside the program it loads.";
  return "";
}

}  // namespace

std::string machine_mismatch(std::string_view program, std::string_view arch) {
  const auto wanted = machine_of_arch(arch);
  if (!wanted) return "This machine (" + std::string(arch) + ") is not one that updates are made for.";
  const auto found = elf_machine(program);
  if (!found) return "The update is not a program for Linux.";
  if (*found != *wanted) {
    return "The update is a program for another machine (" + machine_text(*found) + "), not for this " +
           std::string(arch) + " one.";
  }
  const ElfReader elf{program, found->data == ELFDATA2LSB};
  return found->elf_class == ELFCLASS64 ? program_fault<Elf64_Ehdr, Elf64_Phdr>(elf)
                                        : program_fault<Elf32_Ehdr, Elf32_Phdr>(elf);
}

std::filesystem::path staged_path(const std::filesystem::path& executable) {
  return executable.parent_path() / ("." + executable.filename().string() + ".update");
}

void remove_stale_staging(const std::filesystem::path& executable) {
  if (executable.empty()) return;
  std::lock_guard lock(installing);
  files::remove_file(staged_path(executable));
}

result::Status install(const Updater& updater, const Release& release) {
  std::lock_guard lock(installing);
  const auto& exe = updater.config.executable;
  if (exe.empty()) return fail("The program's own executable could not be found.");
  std::string package;
  http::Request request;
  request.url = release.url;
  http::Sink sink;
  sink.on_chunk = [&](std::string_view chunk) -> std::string {
    if (package.size() + chunk.size() > kMaxPackage) return "The update is larger than 1 GiB.";
    package.append(chunk);
    return "";
  };
  auto got = http::download(request, sink);
  if (got.end != http::Streamed::End::Complete) {
    if (got.status != 0 && (got.status < 200 || got.status > 299)) {
      return fail("Download request failed with status: " + status_text(got.status));
    }
    return fail("The update could not be downloaded: " + got.error);
  }
  auto comment = verify(package, release.signature, updater.key);
  if (!comment) return comment.failure();
  // The signature binds the version only through its trusted comment: a
  // correctly signed older package announced as newer is a rollback.
  const auto version = signed_version(*comment);
  if (!version) return fail("The update's signature does not say which version it is.");
  if (*version != release.version) {
    return fail("The update is signed as version " + *version + ", not the announced " + release.version + ".");
  }
  if (auto order = compare_versions(*version, updater.config.current_version); !order || *order <= 0) {
    return fail("The update is signed as version " + *version + ", which is not newer than this one (" +
                updater.config.current_version + ").");
  }

  // A signed program for another machine would replace this one with one
  // that cannot start: judged before anything is written.
  if (auto mismatch = machine_mismatch(package, updater.config.arch); !mismatch.empty()) return fail(mismatch);

  const auto staged = staged_path(exe);
  auto discard = [&] { files::remove_file(staged); };
  if (auto error = files::write_all(staged, package, true); !error.empty()) {
    discard();
    return fail("The update could not be written: " + error);
  }
  std::error_code code;
  auto perms = std::filesystem::status(exe, code).permissions();
  if (code) perms = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                    std::filesystem::perms::others_exec;
  std::filesystem::permissions(staged, perms | std::filesystem::perms::owner_exec, code);
  if (code) {
    discard();
    return fail("The update could not be made executable: " + code.message());
  }
  if (auto error = files::replace(staged, exe); !error.empty()) {
    discard();
    return fail("The update could not be put in place: " + error);
  }
  return result::success();
}

result::Result<std::optional<std::string>> check_update(state::AppState& app, const Config& config) {
  auto updater = build(config, state::portal_base(app));
  if (!updater) return updater.failure();
  auto found = check(*updater);
  if (!found || !*found) return std::optional<std::string>();
  return std::optional<std::string>((*found)->version);
}

result::Result<bool> install_update(state::AppState& app, const Config& config) {
  if (jobs::status(*app.jobs).running) return fail("Finish or stop the current job first.");
  auto updater = build(config, state::portal_base(app));
  if (!updater) return updater.failure();
  auto found = check(*updater);
  if (!found) return found.failure();
  if (!*found) return false;
  if (auto installed = install(*updater, **found); !installed) return installed.failure();
  if (!config.restart) return fail("The program cannot restart itself.");
  if (auto error = config.restart(); !error.empty()) return fail(error);
  return true;
}

}  // namespace updater
