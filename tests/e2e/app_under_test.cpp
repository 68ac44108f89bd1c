// quillmoor-app-test: the application as built, plus what a real-window check
// needs to reach its loopback peers: the test CA named by $QUILLMOOR_TEST_CA
// among the trusted roots, and the sign-in service at
// $QUILLMOOR_TEST_SIGNIN_ENDPOINT with project $QUILLMOOR_TEST_SIGNIN_PROJECT
// in place of the build's settings, and the update public key
// $QUILLMOOR_TEST_UPDATE_KEY in place of the build's. The shipped program has
// none of these switches.
#include <cstdlib>

#include "app/account.hpp"
#include "app/updater.hpp"
#include "platform/http.hpp"

int quillmoor_main(int argc, char** argv);

int main(int argc, char** argv) {
  if (const char* ca = std::getenv("QUILLMOOR_TEST_CA"); ca && *ca) http::trust_test_ca_file(ca);
  const char* endpoint = std::getenv("QUILLMOOR_TEST_SIGNIN_ENDPOINT");
  const char* project = std::getenv("QUILLMOOR_TEST_SIGNIN_PROJECT");
  if (endpoint && *endpoint) account::use_test_signin(endpoint, project ? project : "");
  if (const char* key = std::getenv("QUILLMOOR_TEST_UPDATE_KEY"); key && *key) updater::use_test_public_key(key);
  return quillmoor_main(argc, argv);
}
