/*
 * Builds a throwaway CA and a localhost server certificate signed by it, then writes both and the
 * server's key as PEM files. Each set lives in a function-local static, so the first call
 * generates it, later calls return the same paths, and an exit handler deletes the folder. The
 * CA's own key stays in memory and is gone once the set is made. Failures caught by `check`
 * surface as a runtime_error.
 */
#include "tests/support/test_pki.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/http.hpp"

namespace testsupport {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context is what "hash" and "keyid" values are computed from: the subject's public key and
  // the issuer's key identifier, so both must be set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one still belongs to us and must be freed.
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_key` named `common_name`, signed by the issuer
// (self-signed when `issuer` is null).
Cert make_cert(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
               long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // Without an issuer the certificate carries its own name as issuer, which makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid:always" below copies this identifier from the CA, and fails
    // if the CA has none.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all fields set above; X509_sign returns the
  // signature's length, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "writing a PEM file");
  // A certificate takes precedence over the key, which is written unencrypted. The result is
  // checked after fclose, so a throw leaves no open file.
  bool ok = cert ? PEM_write_X509(file, cert) == 1 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "writing a PEM file");
}

Pki make_pki(const char* label, long serial) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmoor-pki-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  std::filesystem::path dir = pattern;
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), label, nullptr, ca_key.get(), true, serial);
  Key key = make_key();
  Cert cert = make_cert(key.get(), "localhost", ca.get(), ca_key.get(), false, serial + 1);
  Pki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(pki.ca_pem, ca.get(), nullptr);
  write_pem(pki.cert_pem, cert.get(), nullptr);
  write_pem(pki.key_pem, nullptr, key.get());
  return pki;
}

void remove_dir(const Pki& pki) {
  std::error_code ignored;
  std::filesystem::remove_all(pki.ca_pem.parent_path(), ignored);
}

}  // namespace

const Pki& test_pki() {
  static const Pki pki = [] {
    Pki made = make_pki("quillmoor test CA", 1000);
    // Runs inside the initializer, so no caller can get the paths before the client trusts the CA.
    http::trust_test_ca_file(made.ca_pem);
    return made;
  }();
  // Registered after `pki` is complete, so at exit the handler runs before `pki` is destroyed and
  // can still read its path.
  static const int cleanup = std::atexit([] { remove_dir(test_pki()); });
  (void)cleanup;
  return pki;
}

const Pki& untrusted_pki() {
  static const Pki pki = make_pki("stranger CA", 2000);
  static const int cleanup = std::atexit([] { remove_dir(untrusted_pki()); });
  (void)cleanup;
  return pki;
}

}  // namespace testsupport
