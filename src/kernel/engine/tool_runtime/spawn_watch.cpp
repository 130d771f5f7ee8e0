// Counting the started and refused processes of one tool call.
#include "kernel/engine/tool_runtime/spawn_watch.hpp"

namespace mirvak::kernel::engine::tool_runtime {

boost::asio::awaitable<std::expected<ports::RunOutcome, ports::SubprocessError>> SpawnWatch::run(
    ports::RunRequest request) {
  auto running = runner_->run(std::move(request));
  auto ran = co_await std::move(running);
  // Every other end (output, an I/O error, a time-out, a kill) came from a process that ran.
  if (!ran && ran.error().kind == ports::SubprocessError::Kind::Spawn) {
    refused_.fetch_add(1);
  } else {
    started_.fetch_add(1);
  }
  co_return ran;
}

boost::asio::awaitable<void> SpawnWatch::cleanup(std::string session_id) {
  auto cleaning = runner_->cleanup(std::move(session_id));
  co_await std::move(cleaning);
}

}  // namespace mirvak::kernel::engine::tool_runtime
