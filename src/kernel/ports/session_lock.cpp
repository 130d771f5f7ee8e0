// The null session lock.
#include "kernel/ports/session_lock.hpp"

namespace mirvak::kernel::ports {

boost::asio::awaitable<std::expected<std::unique_ptr<LockGuard>, LockError>> NullLock::acquire(LockMode) {
  co_return std::unexpected(LockError::io("no lock configured"));
}

}  // namespace mirvak::kernel::ports
