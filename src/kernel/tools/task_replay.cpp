// Replaying the journal's task calls and settling the stored list against them.
#include "kernel/tools/task_replay.hpp"

#include <string_view>
#include <variant>

#include "kernel/model/tool_args.hpp"
#include "kernel/model/tool_execution.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/tools/task_shared.hpp"

namespace mirvak::kernel::tools {
namespace {

// Only a call that ran to its end changed the list; a refused one replays as the same refusal.
bool completed(const model::AssistantToolCalls& record) {
  // A record that carries no execution part counts as unfinished and is not replayed.
  return record.execution && record.execution->outcome == model::ToolExecutionOutcome::Completed;
}

void apply(model::TaskStoreSchema& list, const model::AssistantToolCalls& record) {
  // The record's own time is used instead of the clock, so replaying the same journal again gives
  // the same created and updated times.
  const std::string now = ports::iso_from_epoch_secs(record.ts);
  if (record.name == "task_create") {
    // Arguments that cannot be read skip the call, and the reply is dropped because only the
    // effect on the list matters here.
    if (auto args = model::TaskCreateArgs::read(record.args)) (void)create_task(list, *args, now);
  } else if (record.name == "task_update") {
    if (auto args = model::TaskUpdateArgs::read(record.args)) (void)update_task(list, *args, now);
  }
}

// The two times are not compared, because settle_task_list copies them over when everything else
// matches.
bool same_content(const model::TaskItem& a, const model::TaskItem& b) {
  return a.id == b.id && a.subject == b.subject && a.status == b.status && a.description == b.description &&
         a.active_form == b.active_form;
}

}  // namespace

model::TaskStoreSchema replay_task_calls(model::TaskStoreSchema base,
                                         std::span<const model::JournalEntryFull> entries) {
  // Order decides the ids: with next_id at 1, two accepted creates become "t-1" and "t-2", and an
  // update of "t-2" finds its task only after both.
  for (const auto& entry : entries) {
    const auto* record = std::get_if<model::AssistantToolCalls>(&entry.payload);
    if (record == nullptr || !completed(*record)) continue;
    if (record->name != "task_create" && record->name != "task_update") continue;
    apply(base, *record);
  }
  return base;
}

model::TaskStoreSchema settle_task_list(const std::optional<model::TaskStoreSchema>& stored,
                                        model::TaskStoreSchema journal) {
  if (!stored) return journal;
  journal.session_id = stored->session_id;
  for (auto& task : journal.tasks) {
    // A task held only by the stored list is dropped, and one whose content differs keeps its
    // replayed times.
    for (const auto& kept : stored->tasks) {
      if (!same_content(task, kept)) continue;
      task.created_at = kept.created_at;
      task.updated_at = kept.updated_at;
      break;
    }
  }
  return journal;
}

}  // namespace mirvak::kernel::tools
