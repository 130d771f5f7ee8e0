// A session's journal replayed into a fresh Session, as a resume reads it, for tests that check what a
// run left behind.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters/fs_wal.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/model/task.hpp"

namespace mirvak::test_support {

struct ReplayedJournal {
  std::string load_error;  // empty when the journal loaded; otherwise nothing else is set
  std::optional<std::string> integrity_failure;
  bool unresolved = false;  // a tool execution was left without its terminal record
  std::vector<kernel::model::AssistantToolCalls> terminals;  // every tool call entry, in order
};

inline ReplayedJournal replay_journal(const std::filesystem::path& folder) {
  ReplayedJournal out;
  auto entries = adapters::FsWal::load_entries(folder);
  if (!entries) {
    out.load_error = entries.error().to_string();
    return out;
  }
  auto session = std::make_shared<kernel::engine::Session>(
      kernel::engine::Session::new_session("replay", folder, kernel::model::TaskStoreSchema{}, true));
  kernel::engine::SessionSubscriber subscriber(session);
  for (const auto& entry : *entries) {
    subscriber.on_entry(entry);
    if (const auto* t = std::get_if<kernel::model::AssistantToolCalls>(&entry.payload)) out.terminals.push_back(*t);
  }
  out.integrity_failure = session->integrity_failure();
  out.unresolved = session->has_unresolved_tool_executions();
  return out;
}

}  // namespace mirvak::test_support
