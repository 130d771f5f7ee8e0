// SilentSink: the sub-agent's sink.
#include "app/compose/silent_sink.hpp"

namespace mirvak::app {

boost::asio::awaitable<kernel::ports::SinkResult> SilentSink::write_assistant(std::string /*text*/) {
  co_return kernel::ports::SinkResult{};
}

boost::asio::awaitable<kernel::ports::SinkResult> SilentSink::write_event(kernel::model::EventView /*view*/) {
  co_return kernel::ports::SinkResult{};
}

}  // namespace mirvak::app
