// Default operations of the output port.
#include "kernel/ports/output_sink.hpp"

namespace mirvak::kernel::ports {

boost::asio::awaitable<SinkResult> OutputSink::flush() { co_return SinkResult{}; }

boost::asio::awaitable<SinkResult> OutputSink::refresh_derived_state(const engine::Session&,
                                                                     std::uint32_t) {
  co_return SinkResult{};
}

}  // namespace mirvak::kernel::ports
