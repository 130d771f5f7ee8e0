// The gate file reader over the workspace file reader.
#include "kernel/tools/workspace_gate_files.hpp"

#include "kernel/tools/workspace_file.hpp"

namespace mirvak::kernel::tools {

namespace {

namespace wf = model::workflow;

// Holds no state, so a single const instance can serve every caller.
class WorkspaceGateFiles final : public wf::GateFileReader {
 public:
  std::expected<std::string, wf::GateFileRefusal> read(const std::filesystem::path& workspace_root,
                                                       std::string_view path, std::uint64_t max_bytes) const override {
    auto text = read_workspace_file(workspace_root.string(), path, max_bytes);
    if (text) return std::move(*text);
    // Only `too_large` keeps its own kind; `missing`, `refused` and `failed` all become
    // `unreadable`, and the text passed along still tells them apart.
    const auto kind = text.error().kind == WorkspaceFileError::Kind::too_large ? wf::GateFileRefusal::Kind::too_large
                                                                               : wf::GateFileRefusal::Kind::unreadable;
    return std::unexpected(wf::GateFileRefusal{kind, std::move(text.error().text)});
  }
};

}  // namespace

const model::workflow::GateFileReader& workspace_gate_files() {
  // Built on the first call, once even when threads race to it, and kept until the program exits,
  // so the returned reference stays valid.
  static const WorkspaceGateFiles reader;
  return reader;
}

}  // namespace mirvak::kernel::tools
