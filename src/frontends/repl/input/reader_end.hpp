// How a session ends its raw reader: the reader waits for input and for the session's word at once,
// and the session waits until the reader has returned before it gives the terminal back.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kernel/async/oneshot.hpp"
#include "kernel/util/fd.hpp"

namespace mirvak::frontends::repl {

namespace detail {
/// An event descriptor, readable once the session asked the reader to end.
struct ReaderWake {
  kernel::util::Fd fd;
};
}  // namespace detail

/// The reader's side. Dropping it (the reader returned) completes `RawReaderEnd::ended`.
class RawReaderLink {
 public:
  /// Readable once the session asked the reader to end; -1 when it cannot ask.
  [[nodiscard]] int wake_fd() const { return wake_ ? wake_->fd.get() : -1; }

 private:
  friend class RawReaderEnd;
  RawReaderLink(std::shared_ptr<detail::ReaderWake> wake, kernel::async::OneShotSender<bool> returned)
      : wake_(std::move(wake)), returned_(std::move(returned)) {}
  std::shared_ptr<detail::ReaderWake> wake_;
  kernel::async::OneShotSender<bool> returned_;
};

/// The session's side. Thread safety: `stop` may be called from any thread.
class RawReaderEnd {
 public:
  /// Both sides of one reader; without an event descriptor the reader cannot be asked to end.
  [[nodiscard]] static std::pair<RawReaderEnd, RawReaderLink> make();

  /// Asks the reader to end wherever it waits for input.
  void stop() const;
  /// Completes once the reader has returned, or at once when the link was dropped unused.
  [[nodiscard]] boost::asio::awaitable<void> ended();

 private:
  RawReaderEnd(std::shared_ptr<detail::ReaderWake> wake, kernel::async::OneShotReceiver<bool> returned)
      : wake_(std::move(wake)), returned_(std::move(returned)) {}
  std::shared_ptr<detail::ReaderWake> wake_;
  kernel::async::OneShotReceiver<bool> returned_;
};

}  // namespace mirvak::frontends::repl
