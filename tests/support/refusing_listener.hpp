// A loopback listener that takes every connection and ends it before a byte is exchanged, counting
// them: a peer that is up but refuses to talk, for tests of a client's retries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace mirvak::test_support {

class RefusingListener {
 public:
  RefusingListener();
  ~RefusingListener();
  RefusingListener(const RefusingListener&) = delete;
  RefusingListener& operator=(const RefusingListener&) = delete;

  /// The port it listens on (127.0.0.1); 0 when it could not listen.
  [[nodiscard]] int port() const { return port_; }
  /// Connections taken so far.
  [[nodiscard]] std::size_t connections() const { return connections_.load(); }
  /// Waits until at least `count` connections were taken.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mirvak::test_support
