// Where a notice that can come at any moment (a failed event-log append) reaches the user: standard
// error, or the rows of a front end that draws on that terminal, where a bare write would land on
// whatever row its cursor is on.
#pragma once

#include <functional>
#include <string_view>

namespace mirvak::kernel::ports {

/// Writes `text` through the route in place, else as `write_stderr_notice` does. Thread safety:
/// callable from any thread; the route is called under a lock, so it must not write a routed notice
/// itself.
void write_routed_notice(std::string_view text);

/// Routes `write_routed_notice` to `route` while it lives, then puts back the route it replaced, so
/// guards must end in the reverse order of their making.
class NoticeRoute {
 public:
  explicit NoticeRoute(std::function<void(std::string_view)> route);
  ~NoticeRoute();
  NoticeRoute(const NoticeRoute&) = delete;
  NoticeRoute& operator=(const NoticeRoute&) = delete;

 private:
  std::function<void(std::string_view)> replaced_;
};

}  // namespace mirvak::kernel::ports
