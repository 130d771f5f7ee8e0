// In-memory test authority and server certificate through the OpenSSL API.
#include "support/test_certificates.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mirvak::test_support {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Takes OpenSSL's integer results, where zero or a negative number means failure. X509_sign
// returns the signature's length on success, so comparing with 1 would reject good results.
void check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(std::string("test certificates: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("test certificates: key generation");
  return key;
}

// Builds the extension from its textual configuration form. The issuer goes into the context
// because an authority key identifier is derived from the issuer's certificate, not from the one
// being extended.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("test certificates: extension " + value);
  // X509_add_ext stores a copy, appended at the end for -1, so the extension made here still has
  // to be freed.
  check(X509_add_ext(cert, ext, -1), "add extension");
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer; the caller sets the issuer and the
// extensions, then signs.
CertPtr new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  CertPtr cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2), "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are in seconds from now, so a peer whose clock runs a few minutes behind still finds
  // the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  check(X509_set_pubkey(cert.get(), key), "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
        "subject");
  return cert;
}

std::string pem_of_cert(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert), "write certificate");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length before the BIO is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of_key(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCertificates make_test_certificates(std::vector<std::string> subject_alt_names) {
  if (subject_alt_names.empty()) subject_alt_names = {"DNS:localhost", "IP:127.0.0.1"};
  KeyPtr ca_key = new_key();
  CertPtr ca = new_cert(ca_key.get(), "mirvak test authority", 1);
  // Issuer and subject are the same name here, which makes the authority self-issued; it is then
  // signed with its own key.
  check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())), "issuer");
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server certificate's "keyid" extension below copies this identifier, so the authority must
  // have it before the server's extensions are built.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names, dates, key and extensions; a later
  // change would invalidate it.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()), "sign authority");

  // The subject names the first DNS name, else nothing a test connects to: a checker that falls back
  // to the subject when no DNS name is listed must not find a match there by accident.
  std::string common_name = "mirvak test server";
  for (const auto& n : subject_alt_names) {
    if (n.starts_with("DNS:")) {
      common_name = n.substr(4);
      break;
    }
  }
  KeyPtr key = new_key();
  // Both certificates carry the authority's name as issuer, and an issuer's serial numbers must
  // differ, hence 2 after the authority's 1.
  CertPtr cert = new_cert(key.get(), common_name, 2);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())), "issuer");
  std::string names;
  for (const auto& n : subject_alt_names) names += (names.empty() ? "" : ",") + n;
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  // Signed with the authority's key, not the server's own, which is what lets a client that trusts
  // ca_pem verify it.
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()), "sign server");

  return TestCertificates{pem_of_cert(ca.get()), pem_of_cert(cert.get()), pem_of_key(key.get())};
}

}  // namespace mirvak::test_support
