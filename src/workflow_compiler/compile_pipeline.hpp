// The compile pipeline: a workflow source through one model call to a checked, digested IR on disk.
#pragma once

#include "workflow_compiler/compile_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace mirvak::kernel::ports {
class LlmProvider;
}

namespace mirvak::workflow_compiler {

struct CompileOutcome {
  std::size_t stages = 0;
  std::filesystem::path ir_path;
  std::string source_sha256;
  std::string ir_sha256;
};

struct CompileInput {
  std::filesystem::path source_path;
  std::string workflow_id;
  std::filesystem::path out_dir;
  std::string model;
};

/// Reads the source, sends one non-streamed request (temperature 0, max_tokens 6144), binds the
/// authored sections, fills the host fields and checks schema and provenance; only then creates the
/// folder and writes "workflow.md" and "workflow.ir.json" (through "workflow.ir.json.tmp").
/// Nothing is written when a check fails.
[[nodiscard]] boost::asio::awaitable<CompileResult<CompileOutcome>> compile_workflow(
    CompileInput input, std::shared_ptr<kernel::ports::LlmProvider> llm);

}  // namespace mirvak::workflow_compiler
