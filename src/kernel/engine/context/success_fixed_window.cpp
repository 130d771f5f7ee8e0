// The fixed-window strategies differ only in the history they read and their budget.
#include "kernel/engine/context/success_fixed_window.hpp"

#include "kernel/engine/session/session.hpp"
#include "kernel/engine/context/token_estimate.hpp"

namespace mirvak::kernel::engine {

namespace {

std::uint32_t budget_of(std::uint32_t window) {
  return static_cast<std::uint32_t>(available_tokens(BudgetTier::custom(window)));
}

std::uint64_t estimate(std::span<const model::Message> messages) { return estimate_tokens(messages); }

}  // namespace

ports::ContextPackResult Success64kContextManager::build_pack_unchecked(const Session& session) const {
  const FixedWindowSpec spec{kSuccess64kId, kSuccess64kDigest, 65536, budget_of(65536)};
  return pack_fixed_window(spec, session.snapshot_model_context_messages(), estimate);
}

ports::ContextPackResult Success40kContextManager::build_pack_unchecked(const Session& session) const {
  const FixedWindowSpec spec{kSuccess40kId, kSuccess40kDigest, 40960, budget_of(40960)};
  return pack_fixed_window(spec, session.snapshot_model_context_messages(), estimate);
}

ports::ContextPackResult Success40kExactHistoryContextManager::build_pack_unchecked(const Session& session) const {
  const auto snapshot = session.snapshot_model_context_history();
  if (snapshot.history_incomplete) {
    return std::unexpected(error::Error::config("context strategy " + std::string(kSuccess40kExactHistoryId) +
                                                " requires complete typed history"));
  }
  std::vector<model::Message> history;
  history.reserve(snapshot.history.size());
  for (const auto& entry : snapshot.history) history.push_back(entry.message);
  const FixedWindowSpec spec{kSuccess40kExactHistoryId, kSuccess40kExactHistoryDigest, 40960, budget_of(40960)};
  return pack_fixed_window(spec, std::move(history), estimate);
}

}  // namespace mirvak::kernel::engine
