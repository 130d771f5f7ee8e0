// The files a workflow runs, digested with its approval.
#include "app/workflow_run/approval_binding.hpp"

#include <system_error>
#include <variant>

#include "app/workflow_run/execution_journal.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

/// The words of a shell command, split at blanks and at the shell's operators and quotes.
std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : command) {
    if (std::string_view(" \t\r\n;|&<>()'\"`$").find(c) != std::string_view::npos) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    word.push_back(c);
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

/// `word` from `folder` when it names a regular file inside the workspace: its place relative to the
/// canonical workspace.
std::optional<std::string> workspace_file(const fs::path& workspace, const fs::path& folder, const std::string& word) {
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::canonical(folder / word, ec);
  if (ec || !fs::is_regular_file(target, ec) || ec) return std::nullopt;
  const fs::path relative = target.lexically_relative(workspace);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

void add_file(const fs::path& workspace, std::map<std::string, std::string>& files, const fs::path& folder,
              const std::string& word) {
  auto relative = workspace_file(workspace, folder, word);
  if (!relative || files.contains(*relative)) return;
  auto digest = sha256_file(workspace / *relative);
  files.emplace(std::move(*relative), digest ? std::move(*digest) : std::string("unreadable"));
}

}  // namespace

std::map<std::string, std::string> workflow_run_files(const fs::path& workspace,
                                                      const kernel::model::workflow::WorkflowIR& ir,
                                                      const scaffold_contract::ResolvedScaffoldContract* contract) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  std::map<std::string, std::string> files;
  if (ec) return files;
  if (contract != nullptr) {
    for (const auto& entry : contract->operations()) {
      for (const auto& arg : entry.operation.argv) add_file(root, files, entry.working_directory, arg);
    }
  }
  for (const auto& stage : ir.stages) {
    for (const auto& gate : stage.gates) {
      if (const auto* script = std::get_if<kernel::model::workflow::ScriptGate>(&gate)) {
        for (const auto& word : command_words(script->cmd)) add_file(root, files, root, word);
      }
    }
  }
  return files;
}

std::optional<std::string> approval_cover_sha256(const fs::path& workspace,
                                                 const kernel::model::workflow::WorkflowIR& ir,
                                                 const scaffold_contract::ResolvedScaffoldContract* contract) {
  const auto files = workflow_run_files(workspace, ir, contract);
  if (files.empty()) {
    if (contract == nullptr) return std::nullopt;
    return contract->resolved_sha256();
  }
  kernel::util::Sha256 hasher;
  hasher.update("workflow approval cover").update_zero();
  hasher.update(contract != nullptr ? contract->resolved_sha256() : std::string()).update_zero();
  for (const auto& [path, digest] : files) hasher.update(path).update_zero().update(digest).update_zero();
  return hasher.finish_hex();
}

std::optional<std::string> changed_run_file(const fs::path& workspace,
                                            const std::map<std::string, std::string>& approved) {
  for (const auto& [path, digest] : approved) {
    auto now = sha256_file(workspace / path);
    if (!now || *now != digest) {
      return path + " changed since the workflow was approved; review it and approve the workflow again with "
                    "`mirvak workflow approve`";
    }
  }
  return std::nullopt;
}

}  // namespace mirvak::app::workflow_run
