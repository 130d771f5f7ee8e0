// The fixed-window strategies differ only in the history they read and their budget.
#include "kernel/engine/context/success_fixed_window.hpp"

#include <optional>

#include "kernel/engine/session/model_view_facts.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/context/token_estimate.hpp"

namespace mirvak::kernel::engine {

namespace {

std::uint32_t budget_of(std::uint32_t window) {
  return static_cast<std::uint32_t>(available_tokens(BudgetTier::custom(window)));
}

// The cut reads the facts the session keeps of each message when the model view shows the whole history,
// else the model view in place; either way it copies only the messages it keeps.
ports::ContextPackResult pack_model_view(const Session& session, const FixedWindowSpec& spec,
                                         bool requires_complete_history) {
  std::optional<ports::ContextPackResult> result;
  const auto incomplete = [&] {
    return std::unexpected(error::Error::config("context strategy " + std::string(spec.strategy_id) +
                                                " requires complete typed history"));
  };
  const bool kept = session.read_kept_model_view([&](const KeptModelView& history, bool history_incomplete) {
    if (requires_complete_history && history_incomplete) {
      result = incomplete();
      return;
    }
    result = pack_fixed_window(spec, history);
  });
  if (kept) return std::move(*result);
  session.read_model_context([&](std::span<const ModelViewMessage> history, bool history_incomplete) {
    if (requires_complete_history && history_incomplete) {
      result = incomplete();
      return;
    }
    result = pack_fixed_window(spec, history);
  });
  return std::move(*result);
}

}  // namespace

ports::ContextPackResult Success64kContextManager::build_pack_unchecked(const Session& session) const {
  return pack_model_view(session, {kSuccess64kId, kSuccess64kDigest, 65536, budget_of(65536)}, false);
}

ports::ContextPackResult Success40kContextManager::build_pack_unchecked(const Session& session) const {
  return pack_model_view(session, {kSuccess40kId, kSuccess40kDigest, 40960, budget_of(40960)}, false);
}

ports::ContextPackResult Success40kExactHistoryContextManager::build_pack_unchecked(const Session& session) const {
  return pack_model_view(session, {kSuccess40kExactHistoryId, kSuccess40kExactHistoryDigest, 40960, budget_of(40960)},
                         true);
}

}  // namespace mirvak::kernel::engine
