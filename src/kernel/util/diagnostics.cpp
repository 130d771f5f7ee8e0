// Warnings go nowhere unless someone listens.
#include "kernel/util/diagnostics.hpp"

#include <mutex>

namespace mirvak::kernel::diagnostics {

namespace {

// The mutex guards both pointers as a pair, so an observer is never called with another one's
// context.
struct Installed {
  std::mutex mutex;
  WarningObserver observer = nullptr;
  void* context = nullptr;
};

Installed& installed() {
  // Built on first use, so a warning raised during static initialisation still finds a constructed
  // mutex.
  static Installed value;
  return value;
}

}  // namespace

void warn(std::string_view what, std::string_view detail) noexcept {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  // Calling under the lock means that once `observe_warnings` returns, the earlier observer is no
  // longer running and its context can be released.
  if (slot.observer != nullptr) slot.observer(slot.context, what, detail);
}

void observe_warnings(WarningObserver observer, void* context) noexcept {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  slot.observer = observer;
  slot.context = context;
}

}  // namespace mirvak::kernel::diagnostics
