// Committing the runtime's interaction facts and writing its replies.
#include "kernel/runtime/runtime_facts.hpp"

#include <chrono>

#include "kernel/engine/events/events.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/interaction_projection.hpp"
#include "kernel/ports/output_sink.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::runtime {

std::uint64_t now_epoch() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Random rather than clock-derived: two ids made within one clock tick (a side question and its
// failure) must still differ, or the projection refuses the second as a reused identity.
std::string fresh_id() { return util::random_uuid_v4(); }

std::expected<void, engine::AgentError> commit_fact(const engine::Session& session,
                                                    const model::InteractionFact& fact) {
  if (auto committed = session.commit_interaction_fact(fact); !committed) {
    return std::unexpected(engine::AgentError(committed.error()));
  }
  return {};
}

UserCommit commit_user_facts(const engine::Session& session, const std::vector<model::InteractionFact>& facts) {
  model::InteractionProjection copy = session.interaction_snapshot();
  for (const auto& fact : facts) {
    if (auto checked = copy.apply(fact); !checked) return std::optional<std::string>(std::move(checked.error()));
  }
  for (const auto& fact : facts) {
    if (auto committed = commit_fact(session, fact); !committed) return std::unexpected(committed.error());
  }
  return std::optional<std::string>{};
}

boost::asio::awaitable<void> reply(const engine::EngineContext& context, std::string text) {
  return engine::show_reply_text(context, std::move(text));
}

// Both are read before the first suspension, and every caller awaits this at once.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::expected<bool, engine::AgentError>> commit_command(
    const engine::EngineContext& context, const engine::Session& session, std::vector<model::InteractionFact> facts,
    std::string prefix) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto committed = commit_user_facts(session, facts);
  if (!committed) co_return std::unexpected(committed.error());
  if (*committed) {
    auto replying = reply(context, prefix + " " + **committed);
    co_await std::move(replying);
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> emit(const engine::EngineContext& context, model::CoreEvent event) {
  // A plain call: emit_event copies what it needs into its own frame.
  return engine::emit_event(context, event);
}

}  // namespace mirvak::kernel::runtime
