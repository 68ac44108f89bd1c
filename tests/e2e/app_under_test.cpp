// quillmoor-app-test: the application as built, plus what a real-window check
// needs to reach its loopback peers: the test CA named by $QUILLMOOR_TEST_CA
// among the trusted roots, and the sign-in service at
// $QUILLMOOR_TEST_SIGNIN_ENDPOINT with project $QUILLMOOR_TEST_SIGNIN_PROJECT
// in place of the build's settings. The shipped program has neither switch.
#include <cstdlib>

#include "app/account.hpp"
#include "platform/http.hpp"

int quillmoor_main(int argc, char** argv);

int main(int argc, char** argv) {
  if (const char* ca = std::getenv("QUILLMOOR_TEST_CA"); ca && *ca) http::trust_test_ca_file(ca);
  const char* endpoint = std::getenv("QUILLMOOR_TEST_SIGNIN_ENDPOINT");
  const char* project = std::getenv("QUILLMOOR_TEST_SIGNIN_PROJECT");
  if (endpoint && *endpoint) account::use_test_signin(endpoint, project ? project : "");
  return quillmoor_main(argc, argv);
}
