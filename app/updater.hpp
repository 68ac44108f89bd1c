// Application updates: asking the portal for a newer version, downloading
// it, checking its minisign signature against the build's public key, putting
// it in place of the running executable and starting it again.
//
// The portal answers GET <base>/api/update/linux-<arch>/<current version>
// with 204 (no update) or 200 and {"version", "url", "signature"}: the new
// version, the https address of the executable, and the text of its minisign
// signature file (or that text in base64). Both signature kinds are accepted:
// "ED" (ed25519 over the BLAKE2b-512 of the file) and the legacy "Ed"
// (ed25519 over the file itself); the key id must be the public key's and the
// global signature over the signature and its trusted comment must hold.
//
// The signature covers the file, not the portal's answer, so the version is
// taken from the signed data itself: the trusted comment must be
// "quillmoor <version>" (minisign -t 'quillmoor 1.4.0'), that version must be
// the one announced, and it must be newer than the running one. An older
// package, however well signed, is never installed over a newer program.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace state {
struct AppState;
}

namespace updater {

// The path of the update address after the portal base; the updater fills
// the placeholders when it makes its request.
inline constexpr std::string_view kEndpointPath = "/api/update/{{target}}-{{arch}}/{{current_version}}";

struct Config {
  std::string public_key;       // base64 of the minisign public-key file (a build setting)
  std::string current_version;  // semantic version of the running program
  std::string target = "linux";
  std::string arch;             // "x86_64", ...
  // The file that an update replaces: the running executable.
  std::filesystem::path executable;
  // Starts the replaced executable; does not return on success, answers an
  // error text otherwise.
  std::function<std::string()> restart;
};

// The configuration of this build and this process.
Config build_config();

// Test builds only: the public key `build_config` uses in place of the
// build's own (call before the first update command).
void use_test_public_key(std::string key);

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Reads the public key: the base64 of the key file, the key file's text, or
// its key line alone.
result::Result<PublicKey> parse_public_key(std::string_view text);

// Checks the minisign signature `signature` (the signature file's text, or
// that text in base64) of the bytes `data`; answers its trusted comment, which
// the signature covers too.
result::Result<std::string> verify(std::string_view data, std::string_view signature, const PublicKey& key);

// The version a trusted comment names: "quillmoor <version>", perhaps
// followed by more words. Nothing when it names none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Compares two semantic versions by the SemVer 2.0 grammar and precedence
// ("1.2.3", "1.2.3-beta.1"; "+build" checked and ignored): negative, zero or
// positive; nullopt when either is not a version ("v1.2.3", "1.2", "01.2.3",
// "1.2.3junk" are not).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The update address template on a portal base.
std::string endpoint(std::string_view portal_base);

struct Release {
  std::string version;
  std::string url;
  std::string signature;
};

// The portal's 200 answer, read with the bounds of every reader of outside
// bytes (strict_json::Limits): a hostile answer fails early, its memory
// bounded, like an account or inbox answer.
result::Result<Release> parse_release(std::string_view body);

// The built updater: the address template checked as an absolute address and
// the public key read.
struct Updater {
  Config config;
  std::string endpoint;  // the template, placeholders unfilled
  PublicKey key;
};

result::Result<Updater> build(const Config& config, std::string_view portal_base);

// Asks the portal. nullopt: no newer version.
result::Result<std::optional<Release>> check(const Updater& updater);

// What an ELF file's header says about the machine it is built for.
struct ElfMachine {
  uint8_t elf_class = 0;  // ELFCLASS32 or ELFCLASS64
  uint8_t data = 0;       // ELFDATA2LSB or ELFDATA2MSB
  uint16_t machine = 0;   // EM_X86_64, EM_AARCH64, ...
  bool operator==(const ElfMachine&) const = default;
};

// The header of a program's bytes; nothing when they are not an ELF
// executable or shared object (a position-independent program is one).
std::optional<ElfMachine> elf_machine(std::string_view program);

// What a program for the kernel's machine name `arch` ("x86_64", "aarch64",
// ...) must say; nothing for a name this build does not know.
std::optional<ElfMachine> machine_of_arch(std::string_view arch);

// Why `program` would not run on `arch`, or "" when it would: an ELF file for
// that machine, an executable (fixed-address, or position-independent with
// an interpreter: never a shared library), its program headers and every
// segment inside the file, its entry point in a loadable segment.
std::string machine_mismatch(std::string_view program, std::string_view arch);

// The file an update is staged in before it replaces `executable`: beside
// it, so the rename stays on one file system.
std::filesystem::path staged_path(const std::filesystem::path& executable);

// Removes an update staged beside `executable` and never put in place (a
// kill in the middle of an install leaves one). Called once the running
// program has shown that it works; waits for an install in progress.
void remove_stale_staging(const std::filesystem::path& executable);

// Downloads the release next to the executable, verifies it (signature, the
// signed version against the announced and the running one, and the machine
// its ELF header names against this one) and renames it over the executable.
// On any failure the executable is untouched and the staging file removed.
result::Status install(const Updater& updater, const Release& release);

// The commands. `check_update`: the new version, or nullopt when there is
// none or the check failed; an error only when the updater cannot be built.
result::Result<std::optional<std::string>> check_update(state::AppState& app, const Config& config);

// `install_update`: false when there is nothing to install; true after the
// restart was handed the new executable (it returns only when the restart is
// a stand-in). Refuses while a run is active.
result::Result<bool> install_update(state::AppState& app, const Config& config);

}  // namespace updater
