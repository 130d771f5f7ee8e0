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
/// command run from `folder` hands to a program, the command read as the shell reads it (lists,
/// pipelines, `if`, `case`, loops, functions, subshells, `[[ ]]`, `(( ))`, here-documents), with the
/// folders a `cd` leaves (a subshell's ends with it): each simple command's program; the script an
/// interpreter is given, awk's and sed's script files, the modules node is told to load, and the `-c`
/// text of a shell read as a command in its turn; the program a wrapper runs, whatever its options (an
/// argument of a program not known here that names an interpreter or a workspace file that is
/// executable or starts with `#!` is taken for it); what a shell script run or sourced runs and
/// sources in its turn; what an interpreter reading its code from standard input is fed, by a
/// redirection or by every file the commands piped into it name; make's makefiles (given or found) and
/// the files they include, with what their recipes run; package.json for npm, pnpm, yarn and bun, with
/// what the named script runs; node_modules/.bin/NAME for npx, bunx and a package script's programs;
/// and the same inside every command substitution. A file named through a link is given by that name
/// as well; a name in the workspace that a link leads out of it is given by that name alone, and its
/// target is read as the file; a path out of the workspace (`../scripts/check.sh`, `/opt/ci/check.sh`)
/// that names a regular file is given absolute, as named, and read the same way. A word that names
/// nothing, or a folder or a device outside the workspace, is left out. Each
/// makefile, package script, script and function is read once. Shell options are read as the shell
/// reads them (`-euo pipefail`: "pipefail" is the value of -o), and the start-up file of `--rcfile`
/// or `--init-file` is what the shell runs first. The reading is bounded (run_reader.hpp): past its
/// depth, its steps or its text the form is refused naming the bound, whatever lies in a held file.
/// Error: a form whose code the text does not show (the program, script or code given by
/// an expansion, a pattern, a command substitution, a here-document or eval, a process substitution,
/// code piped from a command that names no workspace file, xargs or find handing what they get to an
/// interpreter, a cd to a folder the text does not name or inside a loop), worded "cannot tell what
/// `{command}` runs: {reason}" (the command's first 200 bytes, then "…"). In the files a command runs
/// (scripts, makefiles, package scripts), which the approval holds itself, such a form is passed over;
/// a file it runs that is no regular file ("{place} is not a regular file (a FIFO)") is refused
/// wherever it is named, since nothing can hold what a FIFO feeds. Files are read as every workspace
/// file is (kernel/tools/workspace_file.hpp).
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

/// A name inside the workspace that leads out of it through a link (`check.sh -> ../outside/check.sh`,
/// or a linked folder on the way), or a path out of it.
struct WorkspaceLinkOut {
  /// The name as written: relative to the workspace, "/" separated, for a name inside it; absolute and
  /// lexically normal for a path out of it.
  std::string place;
  /// Where it leads, canonical.
  std::filesystem::path target;
};

/// `word` from `folder` when its name lies inside the canonical `workspace` and what it names lies
/// outside it, whatever that is.
[[nodiscard]] std::optional<WorkspaceLinkOut> workspace_link_out(const std::filesystem::path& workspace,
                                                                 const std::filesystem::path& folder,
                                                                 const std::string& word);

/// `word` from `folder` when its name lies outside the canonical `workspace` (`../scripts/check.sh`, an
/// absolute path, a name in a folder a `cd` left the workspace for) and what it names lies outside it
/// too, whatever that is: its place is the name made absolute.
[[nodiscard]] std::optional<WorkspaceLinkOut> path_out(const std::filesystem::path& workspace,
                                                       const std::filesystem::path& folder, const std::string& word);

/// `word` from `folder` when it names something inside the canonical `workspace` that is neither a
/// regular file nor a folder (a FIFO, a socket, a device): "{place} is not a regular file (a FIFO)".
[[nodiscard]] std::optional<std::string> workspace_special_file(const std::filesystem::path& workspace,
                                                                const std::filesystem::path& folder,
                                                                const std::string& word);

}  // namespace mirvak::app::workflow_run
