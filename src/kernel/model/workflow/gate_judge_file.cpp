// Judging the two file gates against the workspace folder.
#include "kernel/model/workflow/workflow_ir.hpp"

#include "kernel/text/utf8.hpp"

#include <string>
#include <system_error>

namespace mirvak::kernel::model::workflow {

GateVerdict Gate::judge_file(const std::filesystem::path& workspace_root, const GateFileReader& files) const {
  if (const auto* g = std::get_if<FileExistsGate>(this)) {
    std::error_code ec;
    if (std::filesystem::exists(workspace_root / g->path, ec)) return GateVerdict::pass();
    return GateVerdict::fail("file_exists: '" + g->path + "' not found");
  }
  if (const auto* g = std::get_if<FileContainsGate>(this)) {
    const std::string unreadable = "file_contains: '" + g->path + "' unreadable";
    auto text = files.read(workspace_root, g->path, kFileGateBytesLimit);
    if (!text) {
      // A file past the bound is named with the bound: it may well be readable text, only too large.
      if (text.error().kind == GateFileRefusal::Kind::too_large) {
        return GateVerdict::fail(unreadable + ": " + text.error().text);
      }
      return GateVerdict::fail(unreadable);
    }
    if (!kernel::text::is_valid_utf8(*text)) return GateVerdict::fail(unreadable);
    if (text->find(g->needle) != std::string::npos) return GateVerdict::pass();
    return GateVerdict::fail("file_contains: '" + g->path + "' lacks '" + g->needle + "'");
  }
  return GateVerdict::error("gate kind '" + std::string(kind_name()) + "' is not a file gate");
}

}  // namespace mirvak::kernel::model::workflow
