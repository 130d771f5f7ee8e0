// write_file: writes a whole workspace file in one atomic replacement, creating parent folders.
#include "kernel/tools/write.hpp"

#include "kernel/model/tool_args.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/protected_access.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/atomic_write.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/tool_arguments.hpp"
#include "kernel/tools/tool_paths.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

// Every refusal comes before the first change: the content cap, the target's resolution and its
// protection are settled before any missing folder is created.
model::ToolResult write_file(const model::WriteArgs& args, const model::ToolContext& context) {
  if (args.content.size() > kWriteContentCap) {
    return std::unexpected(Error::tool_not_executed("content too large: " + std::to_string(args.content.size()) +
                                                    " bytes (max " + std::to_string(kWriteContentCap) + ")"));
  }
  auto target = plan_tool_write(context, args.path);
  if (!target) return std::unexpected(target.error());
  if (auto guard = acceptance::reject_protected_reached(context, target->folder.get(), target->path); !guard) {
    return std::unexpected(guard.error());
  }
  // An existing target is compared with the content below: never when it is a protected file.
  if (!target->creates_parents && target->missing_folders.empty()) {
    if (auto guard = acceptance::reject_protected_name(context, target->folder.get(), target->name); !guard) {
      return std::unexpected(guard.error());
    }
  }
  // Folders are made below the folder the plan holds, so the file lands where it was checked.
  auto place = make_write_place(*target);
  if (!place) return std::unexpected(place.error());
  // A file larger than the cap cannot hold the content, so the comparison reads no more.
  if (auto current = read_file_bounded_at(place->folder.get(), place->name, kWriteContentCap);
      current && *current == args.content) {
    return "write already applied to " + place->path + " (file_unchanged=true)";
  }
  if (auto written = atomic_write_at(place->folder.get(), place->name, place->path, args.content); !written) {
    return std::unexpected(written.error());
  }
  return "wrote " + std::to_string(text::scalar_count(args.content)) + " chars to " + place->path;
}

}  // namespace

std::string WriteTool::name() const { return "write_file"; }

std::string WriteTool::description() const {
  return "Write content to a file, creating parent directories as needed. Overwrites any existing "
         "file at the path. Path is relative to the workspace unless absolute.";
}

nlohmann::json WriteTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}}},
            {"content",
             {{"type", "string"},
              {"description",
               "Full file contents. A string is preferred; a JSON object/array is also accepted "
               "and will be serialized before writing."}}}}},
          {"required", {"path", "content"}},
          {"additionalProperties", false}};
}

model::EffectClass WriteTool::effect_class() const { return model::EffectClass::non_observation; }

std::string WriteTool::effect_evidence_contract() const { return std::string(model::kWorkspaceArtifactEvidence); }

boost::asio::awaitable<model::ToolResult> WriteTool::dispatch_json(nlohmann::json arguments,
                                                                   model::ToolContext context) const {
  auto args = decode_arguments<model::WriteArgs>(name(), arguments);
  if (!args) co_return std::unexpected(args.error());
  co_return write_file(*args, context);
}

}  // namespace mirvak::kernel::tools
