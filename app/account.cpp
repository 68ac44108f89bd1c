#include "app/account.hpp"

namespace account {

std::optional<SigninConfig> signin_config() {
  // This build carries no sign-in service: every account command refuses.
  return std::nullopt;
}

nlohmann::ordered_json view_json(const View& view) {
  nlohmann::ordered_json j;
  j["rev"] = view.rev;
  j["signed_in"] = view.signed_in;
  j["sign_in_ready"] = view.sign_in_ready;
  j["email"] = view.email;
  j["legacy"] = view.legacy;
  j["signed_out_reason"] = view.signed_out_reason;
  j["signed_out_text"] = view.signed_out_text;
  j["offline"] = view.offline;
  j["checked_at"] = view.checked_at;
  j["pending"] = view.pending;
  j["pending_email"] = view.pending_email;
  return j;
}

void Accounts::set_listener(std::shared_ptr<Listener> listener) {
  std::lock_guard lock(listener_lock_);
  listener_ = std::move(listener);
}

std::shared_ptr<Listener> Accounts::listener() {
  std::lock_guard lock(listener_lock_);
  return listener_;
}

std::shared_ptr<Accounts> load_accounts(const std::filesystem::path& config_dir, const std::string& app_version,
                                        std::optional<SigninConfig> signin) {
  auto accounts = std::make_shared<Accounts>();
  accounts->signin = std::move(signin);
  accounts->config_dir = config_dir;
  accounts->app_version = app_version;
  return accounts;
}

View view(Accounts& accounts) {
  View v;
  v.sign_in_ready = accounts.signin.has_value();
  v.rev = accounts.rev.load();
  return v;
}

}  // namespace account
