// A loopback port where every connection is refused, for tests of a client that finds nothing there.
#pragma once

#include <string>

namespace mirvak::test_support {

/// Bound and never listened on: a connection gets a reset at once, and no other program can take the
/// port while this lives (a server started and stopped for its port frees it to whoever binds next).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  /// The port on 127.0.0.1; 0 when none could be bound.
  [[nodiscard]] int port() const { return port_; }
  /// A model server's address at that port.
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace mirvak::test_support
