// The session's hold on its raw reader.
#include "frontends/repl/input/reader_end.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace mirvak::frontends::repl {

std::pair<RawReaderEnd, RawReaderLink> RawReaderEnd::make() {
  auto wake = std::make_shared<detail::ReaderWake>();
  wake->fd = kernel::util::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto [returned_tx, returned_rx] = kernel::async::make_oneshot<bool>();
  return {RawReaderEnd(wake, std::move(returned_rx)), RawReaderLink(wake, std::move(returned_tx))};
}

void RawReaderEnd::stop() const {
  if (!wake_->fd.valid()) return;
  const std::uint64_t one = 1;
  // A full counter is still readable: the reader wakes all the same.
  (void)::write(wake_->fd.get(), &one, sizeof one);
}

boost::asio::awaitable<void> RawReaderEnd::ended() {
  auto receiving = returned_.recv();
  (void)co_await std::move(receiving);
}

}  // namespace mirvak::frontends::repl
