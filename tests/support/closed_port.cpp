/*
 * Holds a loopback port by keeping a bound TCP socket open from construction to destruction; a
 * failed step leaves the port at 0.
 */
#include "support/closed_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirvak::test_support {

ClosedPort::ClosedPort() {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in the address is still 0, so the system picks a free one and getsockname reads it
  // back.
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(socket_);
    socket_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (socket_ >= 0) ::close(socket_);
}

}  // namespace mirvak::test_support
