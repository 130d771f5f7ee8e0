// A loopback TLS listener whose certificate nobody trusts (a throwaway authority that no
// SSL_CERT_FILE names): every client that checks certificates refuses it during the handshake. It
// counts the connections it was offered, so a test can tell a client that tried once from one that
// tried again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mirvak::test_support {

/// Thread safety: `port`, `base_url` and `connections` may be called from any thread while it runs.
class UntrustedTlsServer {
 public:
  /// Listens on 127.0.0.1 at an ephemeral port and handshakes with every connection on a thread of
  /// its own. Throws when it cannot listen.
  UntrustedTlsServer();
  /// Stops listening and joins the thread.
  ~UntrustedTlsServer();
  UntrustedTlsServer(const UntrustedTlsServer&) = delete;
  UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  /// "https://127.0.0.1:{port}/v1".
  [[nodiscard]] std::string base_url() const;
  /// The connections accepted so far.
  [[nodiscard]] std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvak::test_support
