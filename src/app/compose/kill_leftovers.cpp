// Removing what a kill left half-made: dead puts' pending blob folders, dead writes' temporaries.
#include "app/compose/kill_leftovers.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/fs_content_blob.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/tools/atomic_write.hpp"
#include "kernel/tools/resolve_beneath.hpp"
#include "kernel/tools/workspace_folder.hpp"

namespace mirvak::app {
namespace {

// The tools that replace a workspace file through a temporary, each naming it as "path".
bool replaces_a_file(std::string_view tool) { return tool == "write_file" || tool == "edit"; }

// The "path" argument of the call `call_id` the history holds, if it names one.
std::optional<std::string> path_of_call(const std::vector<kernel::model::Message>& messages,
                                        const std::string& call_id) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (!message->tool_calls) continue;
    const auto& calls = *message->tool_calls;
    const auto call = std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.id == call_id; });
    if (call == calls.end()) continue;
    const auto args = nlohmann::json::parse(call->function.arguments, nullptr, /*allow_exceptions=*/false);
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return std::nullopt;
    return args["path"].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

void remove_kill_leftovers(const std::filesystem::path& folder, const std::filesystem::path& workspace,
                           const kernel::engine::Session& session) {
  adapters::FsContentBlobStore::remove_abandoned_pending(folder / "content-blobs");
  const auto unresolved = session.unresolved_tool_executions();
  if (std::none_of(unresolved.begin(), unresolved.end(), [](const auto& e) { return replaces_a_file(e.tool); })) {
    return;
  }
  auto root = kernel::tools::WorkspaceFolder::open(workspace.string());
  if (!root) return;
  const auto messages = session.snapshot_model_context_messages();
  for (const auto& execution : unresolved) {
    if (!replaces_a_file(execution.tool)) continue;
    const auto path = path_of_call(messages, execution.call_id);
    if (!path) continue;
    // Where the tool puts its temporary: beside the target, resolved as it resolves it, never outside.
    auto target = kernel::tools::plan_write_beneath(**root, *path);
    if (!target || !target->missing_folders.empty()) continue;
    kernel::tools::remove_abandoned_temporaries(target->folder.get(), target->name);
  }
}

}  // namespace mirvak::app
