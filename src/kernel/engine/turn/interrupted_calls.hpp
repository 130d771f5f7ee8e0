// Tool calls a stop cut off before they started: the model asked for them, the journal holds the
// request, but no execution of theirs was ever prepared, so nothing of them ran.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/model/journal_entry.hpp"
#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {

class Session;

/// The calls of the history's last tool-call message that have no result and no prepared
/// execution, in call order. Empty when anything but tool results follows that message: results
/// added after it could not mend such a history.
[[nodiscard]] std::vector<model::ToolCall> calls_interrupted_before_start(const Session& session);

/// The terminal record that answers such a call as not executed, with the tool message the model
/// reads; journaled under a fresh transaction id at `ts` (epoch seconds).
[[nodiscard]] model::JournalEntryFull not_started_record(const model::ToolCall& call, std::uint64_t ts);

}  // namespace mirvak::kernel::engine
