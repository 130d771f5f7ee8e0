// A desktop line offered to a session the companion is attached to: the desktop must control the
// session, and the line goes through the session's input arbiter, where a phone input sent at the
// same moment can still take its place.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace mirvak::kernel::async {
class MonotonicClock;
}  // namespace mirvak::kernel::async

namespace mirvak::app::companion::session {
class ControllerLeaseAuthority;
struct SharedArbiter;
}  // namespace mirvak::app::companion::session

namespace mirvak::frontends::repl {

/// How long a desktop line waits in the arbiter before it is dispatched, so that a phone input
/// arriving at the same moment reaches the arbiter first.
inline constexpr std::chrono::milliseconds kLocalInputPause{150};

/// Why a desktop line did not reach the session.
struct LocalInputFailure {
  std::string text;
  /// A phone controls the session, so the desktop only observes it.
  bool phone_controls = false;
};

/// "local-{}" with a process-wide counter that starts at 1.
[[nodiscard]] std::string next_local_candidate_id();

/// What offering a desktop line needs of the attached session.
struct LocalInputPath {
  /// The session's controller lease.
  std::shared_ptr<app::companion::session::ControllerLeaseAuthority> lease;
  std::shared_ptr<app::companion::session::SharedArbiter> arbiter;
  /// Sends the admitted line to the runtime as user input; the error's text on failure.
  std::function<std::expected<void, std::string>(std::string)> send;
  std::shared_ptr<kernel::async::MonotonicClock> clock;
};

/// Authorizes the desktop, offers the line as a local candidate with a fresh "local-{}" id, waits
/// `kLocalInputPause` and, when the line is still the arbiter's pending input, dispatches it and
/// sends it. A line a phone input displaced, or that waits for a running turn to end, is not an
/// error: the attachment reports or delivers it. Errors: the lease's (marked `phone_controls`), the
/// arbiter's or the send's text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, LocalInputFailure>> offer_local_input(LocalInputPath path,
                                                                                               std::string line);

}  // namespace mirvak::frontends::repl
