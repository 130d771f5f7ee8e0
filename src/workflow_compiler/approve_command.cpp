// The command lines a refusal names as its way out.
#include "workflow_compiler/approve_command.hpp"

#include <sys/stat.h>

namespace mirvak::workflow_compiler {

namespace {

// Composes commands a user can paste to approve or recompile a workflow. Both builders make the IR
// path absolute and quote the variable parts, so the command does not depend on the current
// folder.
std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::absolute(path, ec);
  // Normalising is purely textual: /w/./a/../b becomes /w/b without resolving symlinks. On error
  // the path stays as given.
  return ec ? path : out.lexically_normal();
}

}  // namespace

std::filesystem::path workflow_ir_path(const std::filesystem::path& workspace, std::string_view workflow_id) {
  return workspace / ".mirvak" / "workflows" / std::string(workflow_id) / "workflow.ir.json";
}

std::string approve_command_line(const std::filesystem::path& ir_path) {
  return "mirvak workflow approve --ir " + shell_word(absolute_path(ir_path).string());
}

std::optional<std::string> compile_again_command_line(const std::filesystem::path& ir_path,
                                                      std::string_view workflow_id) {
  const auto folder = absolute_path(ir_path).parent_path();
  const auto source = folder / "workflow.md";
  struct stat st {};
  // stat follows symlinks, so a link to a regular file counts; a directory or a missing file
  // yields no command.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return "mirvak workflow compile --file " + shell_word(source.string()) + " --workflow-id " +
         shell_word(workflow_id) + " --out " + shell_word(folder.string());
}

}  // namespace mirvak::workflow_compiler
