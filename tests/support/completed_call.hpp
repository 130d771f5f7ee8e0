// The journal records of a tool call that ran to its end, as the engine writes them: its preparation,
// then its terminal record with a receipt that matches it. A terminal without its preparation breaks
// the session's rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/json/value_tree.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/model/tool_execution.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::test_support {

inline std::vector<kernel::model::EntryPayload> completed_call(std::string call_id, std::string name,
                                                               nlohmann::json args, std::string result,
                                                               std::uint32_t turn, std::uint64_t ts) {
  namespace model = kernel::model;
  model::meta::ToolExecutionPrepared prepared{"exec-" + call_id, turn,         call_id,
                                              name,             std::nullopt, std::nullopt,
                                              std::string(64, 'a'), std::string(64, 'b'), ts};
  model::AssistantToolCalls terminal;
  terminal.call_id = call_id;
  terminal.name = name;
  terminal.args = std::move(args);
  terminal.ts = ts;
  terminal.result = std::move(result);
  model::ToolExecutionReceipt receipt;
  receipt.execution_id = prepared.execution_id;
  receipt.turn = turn;
  receipt.normalized_args_sha256 = prepared.normalized_args_sha256;
  receipt.tool_contract_digest = prepared.tool_contract_digest;
  receipt.terminal_args_sha256 = kernel::util::sha256_hex(*kernel::json::value_text(terminal.args));
  receipt.model_projection_sha256 = kernel::util::sha256_hex(*terminal.result);
  receipt.outcome = model::ToolExecutionOutcome::Completed;
  receipt.effect_state = model::ToolEffectState::Unreported;
  terminal.execution = receipt;
  return {model::EntryPayload(model::JournalMetaFull(prepared)), model::EntryPayload(std::move(terminal))};
}

}  // namespace mirvak::test_support
