// The account client: the account state, its view for the page and the
// events that tell the page about changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace account {

// The sign-in service of this build: its endpoint and project.
struct SigninConfig {
  std::string endpoint;
  std::string project;
};

// The build's sign-in service, or nothing when the build has none usable.
std::optional<SigninConfig> signin_config();

// All the page knows of the account.
struct View {
  uint64_t rev = 1;
  bool signed_in = false;
  bool sign_in_ready = false;
  std::string email;
  bool legacy = false;
  std::string signed_out_reason;
  std::string signed_out_text;
  bool offline = false;
  int64_t checked_at = 0;
  std::string pending;
  std::string pending_email;
};
nlohmann::ordered_json view_json(const View& view);

// What the account tells its listener: the view changed, or the user was
// signed out ({reason, text}).
struct AccountEvent {
  enum class Kind { Changed, SignedOut } kind = Kind::Changed;
  View view;           // Changed
  std::string reason;  // SignedOut
  std::string text;    // SignedOut
};

using Listener = std::function<void(const AccountEvent&)>;

// The account state of the application, one per process.
struct Accounts {
  std::optional<SigninConfig> signin;
  std::filesystem::path config_dir;
  std::string app_version;
  std::atomic<uint64_t> rev{1};
  std::atomic<bool> offline{false};

  // Replaces the registered listener under the listener lock.
  void set_listener(std::shared_ptr<Listener> listener);
  std::shared_ptr<Listener> listener();

 private:
  std::mutex listener_lock_;
  std::shared_ptr<Listener> listener_;
};

// Builds the account state: signed out, no flow waiting.
std::shared_ptr<Accounts> load_accounts(const std::filesystem::path& config_dir, const std::string& app_version,
                                        std::optional<SigninConfig> signin);

View view(Accounts& accounts);

}  // namespace account
