// The process's route for notices that may arrive while a front end draws.
#include "kernel/ports/notice_route.hpp"

#include <mutex>
#include <utility>

#include "kernel/ports/terminal_text.hpp"

namespace mirvak::kernel::ports {
namespace {

struct Route {
  std::mutex mutex;
  std::function<void(std::string_view)> write;
};

Route& route() {
  static Route value;
  return value;
}

}  // namespace

void write_routed_notice(std::string_view text) {
  auto& r = route();
  // Held across the call: a guard that ends meanwhile waits, so what the route captured outlives it.
  std::lock_guard lock(r.mutex);
  if (r.write) {
    r.write(text);
    return;
  }
  write_stderr_notice(text);
}

NoticeRoute::NoticeRoute(std::function<void(std::string_view)> write) {
  auto& r = route();
  std::lock_guard lock(r.mutex);
  replaced_ = std::exchange(r.write, std::move(write));
}

NoticeRoute::~NoticeRoute() {
  auto& r = route();
  // Destroyed once the lock is given back: what the route captured may write notices as it ends.
  std::function<void(std::string_view)> ended;
  {
    std::lock_guard lock(r.mutex);
    ended = std::exchange(r.write, std::move(replaced_));
  }
}

}  // namespace mirvak::kernel::ports
