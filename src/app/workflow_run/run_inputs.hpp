// What a script gate's command or a scaffold operation's argv hands to the programs it runs: the
// workspace files that become code when it runs, read from its text before it runs, so that an
// approval can hold them. A file the command only tests, reads as data or writes is not among them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::app::workflow_run {

/// The workspace files (canonical, relative to the canonical `workspace`, "/" separated) a shell
/// command run from `folder` hands to a program: each simple command's program; the script an
/// interpreter is given, the modules node is told to load, and the `-c` text of a shell read as a
/// command in its turn; what an interpreter reading its code from standard input is fed, by a
/// redirection or by every file the commands piped into it name; make's makefiles (given or found)
/// and the files they include; package.json for npm, pnpm, yarn and bun, with what the named script
/// runs; node_modules/.bin/NAME for npx and bunx; and the same inside every command substitution. A
/// word that names nothing there, or something outside the workspace, is left out. Error: a form
/// whose code the text does not show (the program, script or code given by an expansion, a pattern,
/// a command substitution, a here-document or eval, a process substitution, code piped from a
/// command that names no workspace file, xargs or find handing what they get to an interpreter, a cd
/// to a folder the text does not name), worded "cannot tell what `{command}` runs: {reason}".
[[nodiscard]] std::expected<std::set<std::string>, std::string> shell_run_inputs(const std::filesystem::path& workspace,
                                                                                 const std::filesystem::path& folder,
                                                                                 std::string_view command);

/// The same for an argument vector run without a shell: its first word is the program.
[[nodiscard]] std::expected<std::set<std::string>, std::string> argv_run_inputs(
    const std::filesystem::path& workspace, const std::filesystem::path& folder, const std::vector<std::string>& argv);

/// `word` from `folder` when it names a regular file inside the canonical `workspace`: its place
/// relative to it.
[[nodiscard]] std::optional<std::string> workspace_file(const std::filesystem::path& workspace,
                                                        const std::filesystem::path& folder, const std::string& word);

}  // namespace mirvak::app::workflow_run
