// The files a workflow runs, digested with its approval.
#include "app/workflow_run/approval_binding.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include "app/workflow_run/execution_journal.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

/// One shell word, or a control operator (";", "|", "&", "(", ")", "<", ">" or a newline) standing alone.
struct ShellToken {
  std::string text;
  bool operator_ = false;
};

/// The tokens of a shell command: quotes are taken away and join what they hold into the word.
std::vector<ShellToken> shell_tokens(std::string_view command) {
  std::vector<ShellToken> tokens;
  std::string word;
  bool in_word = false;
  auto flush = [&] {
    if (in_word) tokens.push_back({std::move(word), false});
    word.clear();
    in_word = false;
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\'' || c == '"') {
      const auto close = command.find(c, i + 1);
      const auto end = close == std::string_view::npos ? command.size() : close;
      word.append(command.substr(i + 1, end - i - 1));
      in_word = true;
      i = end;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      flush();
    } else if (std::string_view(";|&()<>\n`").find(c) != std::string_view::npos) {
      flush();
      tokens.push_back({std::string(1, c), true});
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  flush();
  return tokens;
}

bool is_interpreter(std::string_view word) {
  const auto slash = word.rfind('/');
  const auto name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  static constexpr std::string_view kInterpreters[] = {"sh",      "bash",    "dash",  "zsh",  "ksh",  "python",
                                                       "python3", "python2", "node",  "perl", "ruby", "php",
                                                       "deno",    "bun",     "tclsh", "lua",  "source", "."};
  return std::find(std::begin(kInterpreters), std::end(kInterpreters), name) != std::end(kInterpreters);
}

/// Words that only lead into the command that follows them.
bool is_prefix_word(std::string_view word) {
  static constexpr std::string_view kPrefixes[] = {"!",    "{",     "}",  "if",   "then", "else", "elif", "fi",
                                                   "do",   "done",  "while", "until", "exec", "command", "env",
                                                   "time", "nohup", "nice"};
  return std::find(std::begin(kPrefixes), std::end(kPrefixes), word) != std::end(kPrefixes);
}

/// The words of a script that name what it runs: each simple command's program and, where that program
/// is an interpreter, the script it is given (a `-c` text is read as a command in its turn). Arguments,
/// redirection targets and assignments are what the command reads or writes, not what runs: a gate that
/// tests for a file it or the stage makes must not change what the approval covers.
void run_words(std::string_view command, std::vector<std::string>& out, int depth = 0) {
  const auto tokens = shell_tokens(command);
  bool at_command = true;
  bool after_interpreter = false;
  bool redirect_target = false;
  bool shell_text_next = false;
  for (const auto& token : tokens) {
    if (token.operator_) {
      if (token.text == "<" || token.text == ">") {
        redirect_target = true;
      } else if (token.text != "&" || !redirect_target) {
        at_command = true;
        after_interpreter = false;
      }
      continue;
    }
    const std::string& word = token.text;
    if (redirect_target) {
      redirect_target = false;
      continue;
    }
    if (shell_text_next) {
      shell_text_next = false;
      if (depth < 4) run_words(word, out, depth + 1);
      after_interpreter = false;
      continue;
    }
    if (at_command) {
      if (is_prefix_word(word) || word.find('=') != std::string::npos || word.starts_with('-')) continue;
      out.push_back(word);
      at_command = false;
      after_interpreter = is_interpreter(word);
      continue;
    }
    if (!after_interpreter) continue;
    if (word == "-c") {
      shell_text_next = true;
    } else if (word == "-m") {
      after_interpreter = false;  // a module, not a file
    } else if (!word.starts_with('-')) {
      out.push_back(word);
      after_interpreter = false;
    }
  }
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
        std::vector<std::string> words;
        run_words(script->cmd, words);
        for (const auto& word : words) add_file(root, files, root, word);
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
