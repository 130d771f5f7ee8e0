// One session composed for a front end: its kernel, tools, system prompt, conversation and runtime,
// in one order for the headless run, the REPL and the companion host alike.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/compose/spawner_settings.hpp"
#include "app/config/headless_opts.hpp"
#include "app/error/error.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "kernel/async/cancellation_token.hpp"
#include "kernel/engine/context/system_prompt.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/runtime/runtime_session.hpp"

namespace mirvak::kernel::async {
class BackgroundJob;
}  // namespace mirvak::kernel::async

namespace mirvak::app {

/// What the front ends do differently. Each hook runs at its one place in the order of
/// `compose_session`; a hook's failure ends the composition with its text.
struct ComposeOptions {
  /// Makes the session's sub-agent spawner.
  sub_agent::SpawnerFactory spawners;
  /// 8 for the headless run and the REPL, 16 for a session the companion supervisor hosts.
  std::size_t intent_capacity = 8;
  /// The default tools less the configured `tools.disabled` (an unknown name refused); otherwise every
  /// default tool, whatever the configuration disables.
  bool configured_tools = true;
  /// Adds the front end's own tools once the default ones are there.
  std::function<std::expected<void, std::string>(kernel::model::ToolRegistry&)> more_tools;
  /// Runs once the kernel is built, before the tools (approval ports, stored events).
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(kernel::engine::EngineContext&)> prepare;
  /// The conversation the session goes on with once the tools are known; a new one when empty.
  std::function<std::expected<kernel::engine::Session, std::string>(const kernel::engine::EngineContext&)> conversation;
  /// Runs with the conversation just before the runtime is made; the context's output sink, which it
  /// may replace, is the runtime's sink.
  std::function<std::expected<void, std::string>(kernel::engine::EngineContext&, const kernel::engine::Session&)>
      before_runtime;
  /// Works out the first request's fixed parts on the blocking pool and asks for the model's profile,
  /// both while the session's opening records are synced.
  bool warm_up = false;
  /// The runtime's `cannot_continue_advice`: with it, a session whose tool outcome became unknown keeps
  /// its runtime and answers each prompt.
  std::optional<std::string> cannot_continue_advice;
};

/// A composed session whose runtime task is not spawned yet.
struct ComposedSession {
  /// The first request's fixed parts being worked out (with `warm_up`); dropping it waits for them.
  std::unique_ptr<kernel::async::BackgroundJob> warming;
  kernel::runtime::RuntimeSession runtime;
  std::filesystem::path workspace;
  /// The session's token: cancelling it stops the turn under way.
  kernel::async::CancellationToken cancel;
  /// The record of the session's setup, made before the session started: its id, model, workspace,
  /// approval mode, tools and the time it was composed.
  kernel::engine::SessionMeta meta;

  ComposedSession(std::unique_ptr<kernel::async::BackgroundJob> warming, kernel::runtime::RuntimeSession runtime,
                  std::filesystem::path workspace, kernel::async::CancellationToken cancel);
  ComposedSession(ComposedSession&&) noexcept;
  ~ComposedSession();
};

/// Builds the root session `opts.session_id` in `home`/"sessions" (the runtime's event feed forwarded
/// from `executor`, the stores' and the model client's blocking work on `blocking`): the kernel (folder, markers,
/// stores, model client), `prepare`, the tools, the conversation, `before_runtime`, the system prompt (the workspace's
/// AGENTS.md over the built one), the warm-up, then the runtime with its audit.
[[nodiscard]] boost::asio::awaitable<std::expected<ComposedSession, Error>> compose_session(
    HeadlessOpts opts, std::filesystem::path home, ComposeOptions how, boost::asio::any_io_executor executor,
    kernel::async::BlockingHandle blocking);

}  // namespace mirvak::app
