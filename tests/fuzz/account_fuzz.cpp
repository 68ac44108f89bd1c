// The account file and the answers of the portal and the sign-in service as
// the account code reads them.
#include <cstdint>

#include "app/account.hpp"
#include "engine/strict_json.hpp"
#include "tests/fuzz/fuzz_support.hpp"

// Both readers get the same bytes independently: a text that is no account file still goes on to
// the answer reader, and rejected input simply ends the run with 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz_support::text(data, size);
  if (auto file = account::read_account_file(fuzz_support::write_input("account.json", text))) {
    const auto written = strict_json::write_pretty(account::account_file_json(*file));
    // The check compares decoded values, not bytes, so the input's own layout may differ from what
    // the writer produces.
    auto again = account::read_account_file(fuzz_support::write_input("account.json", written));
    if (!again || !(*again == *file)) fuzz_support::fail("a written account file does not read back equal");
  }
  if (auto answer = strict_json::parse_answer(text, account::kAnswerLimits)) {
    // Stays "signed_out" unless the answer is an object with a string "code": {"code":5} and []
    // both keep it.
    std::string code = "signed_out";
    if (answer->is_object()) {
      if (auto found = answer->find("code"); found != answer->end() && found->is_string()) code = found->get<std::string>();
    }
    (void)account::portal_error_text(account::PortalOperation::Signin, code, "message", *answer);
    (void)account::portal_error_text(account::PortalOperation::Delete, "identity_unavailable", "", *answer);
  }
  return 0;
}
