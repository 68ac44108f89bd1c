// Certificates for the loopback HTTPS fakes, made with OpenSSL when a test
// process first asks for them (nothing is committed). The test CA is trusted
// by the program's HTTPS client from then on; the "untrusted" set is signed by
// a CA that nothing trusts, for checking that verification stays on.
#pragma once

#include <filesystem>

namespace testsupport {

struct Pki {
  std::filesystem::path ca_pem;    // the CA certificate
  std::filesystem::path cert_pem;  // server certificate for localhost, 127.0.0.1 and ::1
  std::filesystem::path key_pem;   // its private key
};

// Made once per process in a private temporary folder; the CA is handed to
// http::trust_test_ca_file.
const Pki& test_pki();

// A server certificate from another CA, which the client does not trust.
const Pki& untrusted_pki();

}  // namespace testsupport
