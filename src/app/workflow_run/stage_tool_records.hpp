// The tool calls a stage child made, read back from its journal: the evidence tool_result gates judge
// and the source of a stage result's observed reads and writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/error/error.hpp"
#include "kernel/model/workflow/execution_records.hpp"
#include "kernel/model/workflow/gate_verdict.hpp"

namespace mirvak::app::workflow_run {

/// One tool call of a child with what it returned.
struct StageToolRecord {
  std::string tool;
  std::optional<std::string> result;
  nlohmann::json arguments;
  friend bool operator==(const StageToolRecord&, const StageToolRecord&) = default;
};

/// The records of a child run, oldest first, or the text of the failure to read them.
using StageToolRecords = std::expected<std::vector<StageToolRecord>, Error>;

/// Every tool call record of the child's "journal.jsonl" in `child_folder`, in journal order.
/// Failures: "read stage Tool journal '{path}': {cause}", "parse stage Tool journal '{path}' line {n}: {cause}".
[[nodiscard]] StageToolRecords read_stage_tool_journal(const std::filesystem::path& child_folder);

/// The counters of a child's journal entries from `from` on: turns, tool calls and errors, model
/// errors and the two action counters.
struct ChildProgress {
  std::uint64_t entries = 0;
  kernel::model::workflow::StageMetrics metrics;
};

/// Adds `more` to `into`, each counter stopping at its largest value.
void add_stage_metrics(kernel::model::workflow::StageMetrics& into, const kernel::model::workflow::StageMetrics& more);

/// Loads the child's journal and sums the statistics of the entries past `cursor`. Failures: `Io` with
/// the load error's text, `ChildCursorPastJournal` with "Workflow child '{}' durable cursor {} exceeds
/// {} entries".
[[nodiscard]] std::expected<ChildProgress, Error> read_child_progress(const std::filesystem::path& child_folder,
                                                                      const std::string& child_id,
                                                                      std::uint64_t cursor);

/// The tool_result gate over `records`: the newest record of `tool` must report the top-level string
/// `status`, and no tool named in `invalidated_by` may have run after it.
[[nodiscard]] kernel::model::workflow::GateVerdict judge_tool_records(const StageToolRecords& records,
                                                                      const std::string& tool,
                                                                      const std::string& status,
                                                                      const std::vector<std::string>& invalidated_by);

/// The paths the records read and wrote, each sorted and without duplicates. Calls whose result says
/// `confirmed_facts.dispatched` false are left out.
struct ObservedPaths {
  std::vector<std::string> reads;
  std::vector<std::string> writes;
};
[[nodiscard]] ObservedPaths observed_paths(const std::vector<StageToolRecord>& records);

}  // namespace mirvak::app::workflow_run
