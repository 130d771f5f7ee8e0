// Waiting for process signals (Ctrl-C, termination) from a coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>

namespace mirvak::kernel::async {

/// Keeps a set of signals installed for its whole life, so a second Ctrl-C during a wait is delivered
/// here instead of ending the process.
///
/// Thread safety: one task waits at a time.
class SignalListener {
 public:
  /// Installs the handlers on `ex`. Fails with "signal listener: {}" when a signal cannot be installed.
  [[nodiscard]] static std::expected<std::unique_ptr<SignalListener>, std::string> create(
      const boost::asio::any_io_executor& ex, std::initializer_list<int> signals);
  ~SignalListener();

  /// The number of the next delivered signal (deliveries while nobody waits are queued). Resumes on the
  /// listener's executor; cancellable, and a cancelled wait leaves the handlers installed. The listener
  /// must outlive the wait.
  [[nodiscard]] boost::asio::awaitable<int> next();

 private:
  struct Impl;
  explicit SignalListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvak::kernel::async
