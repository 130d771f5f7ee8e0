// The session lock port: one holder (or several readers) of a session folder at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kernel/ports/port_errors.hpp"

namespace mirvak::kernel::ports {

enum class LockMode : std::uint8_t { Exclusive, Shared };

/// A held lock; `release` gives it up.
class LockGuard {
 public:
  virtual ~LockGuard() = default;
  [[nodiscard]] virtual boost::asio::awaitable<void> release() = 0;
};

/// Thread safety: shared between tasks; implementations guard their own state.
class SessionLock {
 public:
  virtual ~SessionLock() = default;
  /// A held guard, or `LockError` ("contended" when another holder has the lock).
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::unique_ptr<LockGuard>, LockError>> acquire(
      LockMode mode) = 0;
  /// The path of the lock file.
  [[nodiscard]] virtual std::string path() const = 0;
};

/// Used when a session has no lock: every acquire fails with "io: no lock configured".
class NullLock final : public SessionLock {
 public:
  [[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<LockGuard>, LockError>> acquire(
      LockMode mode) override;
  [[nodiscard]] std::string path() const override { return "."; }
};

}  // namespace mirvak::kernel::ports
