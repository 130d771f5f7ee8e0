// Signal waiting on an Asio signal set.
#include "kernel/async/signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace mirvak::kernel::async {

namespace asio = boost::asio;

// Wraps an Asio signal set whose handlers are installed once in create() and stay until the
// listener is destroyed, with next() waiting on that same set each time.
struct SignalListener::Impl {
  explicit Impl(const asio::any_io_executor& ex) : set(ex) {}
  asio::signal_set set;
};

SignalListener::SignalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalListener::~SignalListener() = default;

std::expected<std::unique_ptr<SignalListener>, std::string> SignalListener::create(const asio::any_io_executor& ex,
                                                                                   std::initializer_list<int> signals) {
  auto impl = std::make_unique<Impl>(ex);
  for (int number : signals) {
    boost::system::error_code ec;
    impl->set.add(number, ec);
    // Returning here destroys the set, which also removes the signals added in earlier rounds.
    if (ec) return std::unexpected("signal listener: " + ec.message());
  }
  return std::unique_ptr<SignalListener>(new SignalListener(std::move(impl)));
}

// With use_awaitable a failed or cancelled wait throws boost::system::system_error instead of
// returning a number.
asio::awaitable<int> SignalListener::next() { return impl_->set.async_wait(asio::use_awaitable); }

}  // namespace mirvak::kernel::async
