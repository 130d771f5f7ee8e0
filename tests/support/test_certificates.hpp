// A throwaway certificate authority and a server certificate it signed, made in memory for the
// TLS tests (loopback servers trusted through SSL_CERT_FILE).
#pragma once

#include <string>
#include <vector>

namespace mirvak::test_support {

struct TestCertificates {
  std::string ca_pem;           ///< the authority's certificate; write it where SSL_CERT_FILE points
  std::string server_cert_pem;  ///< signed by the authority, for the names asked for
  std::string server_key_pem;
};

/// A fresh authority (P-256) and a server certificate for the given names ("DNS:localhost",
/// "IP:127.0.0.1" when empty), valid from an hour ago for a day; its subject is the first DNS name.
/// Throws on an OpenSSL failure.
[[nodiscard]] TestCertificates make_test_certificates(std::vector<std::string> subject_alt_names = {});

}  // namespace mirvak::test_support
