// Default operations of the output port.
#include "kernel/ports/output_sink.hpp"

namespace mirvak::kernel::ports {

boost::asio::awaitable<SinkResult> OutputSink::flush() { co_return SinkResult{}; }

boost::asio::awaitable<SinkResult> OutputSink::write_assistant_delta(std::string) { co_return SinkResult{}; }

boost::asio::awaitable<SinkResult> OutputSink::write_reply(std::string text) {
  auto writing = write_assistant(std::move(text));
  co_return co_await std::move(writing);
}

// The session is the caller's, held while it awaits; these read nothing of it (so for the next).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<SinkResult> OutputSink::refresh_interaction_state(const engine::Session&) {
  co_return SinkResult{};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<SinkResult> OutputSink::refresh_derived_state(const engine::Session&, std::uint32_t) {
  co_return SinkResult{};
}

}  // namespace mirvak::kernel::ports
