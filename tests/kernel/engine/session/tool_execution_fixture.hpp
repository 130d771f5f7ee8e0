// Builders of matching tool-execution preparations and terminal records.
#pragma once

#include <string>

#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine::testing {

// Builds the two halves of one tool execution for session tests: a preparation with fixed filler
// values, and the terminal record that answers it. The terminal copies its identity and digests
// from the preparation, so the two pair up unless a test alters one. Pass the same preparation
// that was applied to the session.
inline model::meta::ToolExecutionPrepared prepared(std::string execution_id, std::string call_id,
                                                   std::string tool = "bash") {
  return {
      std::move(execution_id), 3, std::move(call_id), std::move(tool), std::nullopt, std::nullopt, std::string(64, 'a'),
      std::string(64, 'b'),    10};
}

/// The terminal record that matches `p`, with the given outcome, effect state and result.
inline model::AssistantToolCalls terminal(const model::meta::ToolExecutionPrepared& p,
                                          model::ToolExecutionOutcome outcome, model::ToolEffectState effect,
                                          std::optional<std::string> result = "done") {
  model::AssistantToolCalls t;
  t.call_id = p.call_id;
  t.name = p.tool;
  t.args = nlohmann::json{{"command", "ls"}};
  t.ts = 11;
  t.result = std::move(result);
  t.projects_tool_message = true;
  model::ToolExecutionReceipt r;
  r.execution_id = p.execution_id;
  r.turn = p.turn;
  r.action_prepared_txn_id = p.action_prepared_txn_id;
  r.action_decision_txn_id = p.action_decision_txn_id;
  r.normalized_args_sha256 = p.normalized_args_sha256;
  r.tool_contract_digest = p.tool_contract_digest;
  // The digest covers the arguments set above, so a test that replaces args must recompute it or
  // the record no longer matches itself.
  r.terminal_args_sha256 = util::sha256_hex(*json::value_text(t.args));
  // An absent result is hashed as empty text.
  r.model_projection_sha256 = util::sha256_hex(t.result.value_or(""));
  r.outcome = outcome;
  r.effect_state = effect;
  t.execution = std::move(r);
  return t;
}

}  // namespace mirvak::kernel::engine::testing
