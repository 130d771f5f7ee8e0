// Shared by the runtime tests: a runtime over the scripted turn rig, a way to run its task, and a
// way to drive it through its handle while it runs.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/async/join_handle.hpp"
#include "kernel/engine/turn/turn_fixture.hpp"
#include "kernel/runtime/runtime_session.hpp"
#include "support/bounded_run.hpp"

namespace mirvak::kernel::runtime::testing {

namespace asio = boost::asio;
using engine::testing::TurnRig;
using V = std::vector<std::string>;

inline RuntimeSession make_runtime(TurnRig& rig, RuntimeOptions options = {},
                                   const model::ToolRegistry& registry = model::ToolRegistry{}) {
  if (options.system_prompt.empty()) options.system_prompt = "You are a test.";
  return create_runtime_session(rig.context, rig.sink, /*audit=*/true, registry, std::move(options));
}

/// Spawns the task, then runs `script` (which drives the handle) and waits for the task's result.
inline RuntimeResult run_task(RuntimeSession& rs, std::function<asio::awaitable<void>()> script = {}) {
  asio::io_context io;
  auto body = [](asio::awaitable<RuntimeResult> task,
                 std::function<asio::awaitable<void>()> script) -> asio::awaitable<RuntimeResult> {
    auto ex = co_await asio::this_coro::executor;
    auto handle = async::spawn(ex, std::move(task));
    if (script) {
      auto scripted = script();
      co_await std::move(scripted);
    }
    auto waiting = handle.wait();
    auto joined = co_await std::move(waiting);
    if (!joined) throw std::runtime_error("runtime task failed");
    co_return std::move(*joined);
  };
  return test_support::run_bounded(io, body(std::move(rs.task), std::move(script)));
}

/// Lets the runtime run until `done` holds; false when it never does.
inline asio::awaitable<bool> eventually(std::function<bool()> done, int rounds = 5000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) co_return true;
    auto yielding = test_support::yield_a_few(1);
    co_await std::move(yielding);
  }
  co_return done();
}

inline V user_texts(const TurnRig& rig) {
  V out;
  for (const auto& e : rig.wal->entries()) {
    if (auto* m = std::get_if<model::Message>(&e.payload); m && m->role == "user")
      out.push_back(m->content.value_or(""));
  }
  return out;
}

/// The runtime's own text replies on the sink (`write_reply`), apart from the model's answers.
inline V replies(const TurnRig& rig) { return rig.sink->replies; }

/// The interaction facts the runtime journaled, in order.
template <class Kind>
std::vector<Kind> facts_of(const TurnRig& rig) {
  std::vector<Kind> out;
  for (const auto& e : rig.wal->entries()) {
    if (auto* f = std::get_if<model::InteractionFact>(&e.payload)) {
      if (auto* k = std::get_if<Kind>(f)) out.push_back(*k);
    }
  }
  return out;
}

}  // namespace mirvak::kernel::runtime::testing
