// The output sink of sub-agent sessions: a child's text and events are not shown to the user.
#pragma once

#include "kernel/ports/output_sink.hpp"

namespace mirvak::app {

/// Drops what it is given and succeeds at once. Stateless, so shared freely.
class SilentSink final : public kernel::ports::OutputSink {
 public:
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> write_assistant(std::string text) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::SinkResult> write_event(kernel::model::EventView view) override;
};

}  // namespace mirvak::app
