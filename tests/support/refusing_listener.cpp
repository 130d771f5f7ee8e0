/*
 * Listens on a loopback port and ends each accepted connection without sending a byte. The
 * constructor binds and starts one thread, which accepts, counts and drains connections in
 * `serve`, while the test's thread watches the count through `wait_for_connections`. The
 * destructor raises `stop_`, joins the thread and only then closes the listener, which the thread
 * polls until it ends.
 */
#include "support/refusing_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace mirvak::test_support {

RefusingListener::RefusingListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, so the system picks a free one, and `getsockname` reads it
  // back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    // Marks the listener as absent, so the destructor doesn't close the descriptor again; no
    // thread has started.
    listener_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RefusingListener::~RefusingListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

bool RefusingListener::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (connections() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Each connection is ended with a FIN at once, and its bytes are read until the client closes: closing
// with unread bytes would send a reset instead, and the client would see one or the other by timing.
void RefusingListener::serve() {
  std::vector<int> open;
  while (!stop_) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const int fd : open) fds.push_back({fd, POLLIN, 0});
    // The 20 ms limit bounds how long a raised `stop_` goes unseen when nothing arrives.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    std::vector<int> still_open;
    // Starts at 1 because entry 0 is the listener.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        still_open.push_back(fds[i].fd);
        continue;
      }
      char buffer[4096];
      // Bytes are thrown away; 0 means the client closed, and an error ends the connection too.
      if (::read(fds[i].fd, buffer, sizeof buffer) > 0) {
        still_open.push_back(fds[i].fd);
      } else {
        ::close(fds[i].fd);
      }
    }
    open = std::move(still_open);
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ::shutdown(fd, SHUT_WR);
        open.push_back(fd);
        ++connections_;
      }
    }
  }
  for (const int fd : open) ::close(fd);
}

}  // namespace mirvak::test_support
