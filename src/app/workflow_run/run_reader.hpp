// The reader behind `shell_run_inputs` and `argv_run_inputs`: walks shell commands as the shell would
// run them and binds the workspace files that become code. One reader serves one gate or check, and
// keeps what it has read, so that make, package scripts, sourced files and functions that reach
// themselves are read once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/workflow_run/run_inputs.hpp"
#include "app/workflow_run/shell_syntax.hpp"
#include "kernel/tools/workspace_folder.hpp"

namespace mirvak::app::workflow_run::run_reading {

/// The folders a shell may stand in at one point of its text (a `cd` in one branch of an `if` leaves
/// two).
using Folders = std::vector<std::filesystem::path>;

/// A function as defined: where, and whether its text is the gate's own.
struct FunctionDefinition {
  const shell::Command* command = nullptr;
  bool strict = true;
};

/// The functions a shell knows: each definition a branch may have given.
using FunctionTable = std::map<std::string, std::vector<FunctionDefinition>>;

/// One shell process: where it stands and the functions it knows. A subshell shares the table until
/// it defines a function of its own.
struct ShellState {
  Folders folders;
  std::shared_ptr<FunctionTable> functions = std::make_shared<FunctionTable>();
};

/// What a command's standard input carries.
struct StdinSource {
  /// Redirected from these files.
  std::vector<const shell::Word*> files;
  /// A here-document or here-string.
  bool inline_text = false;
  /// The commands piped into it.
  std::vector<const shell::Command*> upstream;
};

/// How a text is read. Strict (the gate's own text), a form that hides what runs fails the read;
/// lenient (a file the approval holds itself: a script, a makefile, a package script), it is passed
/// over.
struct ReadContext {
  bool strict = true;
  /// node_modules/.bin of the package whose script this is.
  std::optional<std::filesystem::path> package_bin;
};

/// The bounds of one reading, whatever it reads: past any of them the gate is refused, naming it.
/// Every recursion of the walk (a text or file read inside another, a compound command, a program a
/// wrapper or another word runs, an included makefile) is one level deeper.
inline constexpr int kReadDepthLimit = 64;
/// Commands, programs and the words searched for a program, in all.
inline constexpr std::size_t kReadStepsLimit = 1'000'000;
/// The text read in all.
inline constexpr std::size_t kReadBytesLimit = 16 << 20;
/// A branch that can leave more folders than this is refused.
inline constexpr std::size_t kFolderLimit = 8;
/// A held file larger than this is held but not read.
inline constexpr std::uintmax_t kHeldTextLimit = 1 << 20;
/// Entries looked at below a package whose script a runner runs in its workspaces.
inline constexpr std::size_t kWorkspaceEntriesLimit = 20000;

using Words = std::span<const shell::Word>;

class RunReader {
 public:
  explicit RunReader(const std::filesystem::path& workspace);

  std::set<std::string> files;
  std::string error;

  /// A gate's command run by the shell from `folder`.
  bool gate(std::string_view text, const std::filesystem::path& folder);
  /// An argument vector run without a shell from `folder`.
  bool argv(const std::vector<std::string>& words, const std::filesystem::path& folder);

 private:
  // Shell text (run_reader.cpp).
  bool text_of(std::string_view text, ShellState& sh, const ReadContext& ctx, const StdinSource& in);
  bool list(const shell::List& list, ShellState& sh, const ReadContext& ctx, const StdinSource& in);
  bool and_or(const shell::AndOr& item, ShellState& sh, const ReadContext& ctx, const StdinSource& in);
  bool pipeline(const shell::Pipeline& pipeline, ShellState& sh, const ReadContext& ctx, const StdinSource& in);
  bool command(const shell::Command& command, ShellState& sh, const ReadContext& ctx, const StdinSource& in);
  bool branches(const shell::Command& command, ShellState& sh, const ReadContext& ctx, const StdinSource& in);
  bool loop(const shell::Command& command, ShellState& sh, const ReadContext& ctx, const StdinSource& in);
  bool simple(const shell::Command& command, ShellState& sh, const ReadContext& ctx, const StdinSource& in);
  bool substitutions(const shell::Word& word, const ShellState& sh, const ReadContext& ctx);
  bool change_folder(Words words, ShellState& sh, const ReadContext& ctx);
  bool call_function(const std::string& name, ShellState& sh, const ReadContext& ctx, const StdinSource& in);
  bool source_file(Words words, ShellState& sh, const ReadContext& ctx);
  bool settle(Folders& folders, const ReadContext& ctx);

  // Programs (run_programs.cpp).
  bool program(Words args, const StdinSource& in, const std::filesystem::path& folder, const ReadContext& ctx,
               std::string_view via);
  bool scan(Words args, const StdinSource& in, const std::filesystem::path& folder, const ReadContext& ctx,
            std::string_view via);
  bool wrapper(const std::string& name, Words args, const StdinSource& in, const std::filesystem::path& folder,
               const ReadContext& ctx, std::string_view via);
  bool shell_program(const std::string& name, Words args, const StdinSource& in, const std::filesystem::path& folder,
                     const ReadContext& ctx, std::string_view via);
  bool interpreter_program(const std::string& name, Words args, const StdinSource& in,
                           const std::filesystem::path& folder, const ReadContext& ctx, std::string_view via);
  bool script_option_program(const std::string& name, Words args, const std::filesystem::path& folder,
                             const ReadContext& ctx);
  bool code_from_input(const std::string& name, const StdinSource& in, const std::filesystem::path& folder,
                       const ReadContext& ctx, std::string_view via);
  bool xargs_program(Words args, const std::filesystem::path& folder, const ReadContext& ctx);
  bool find_program(Words args, const std::filesystem::path& folder, const ReadContext& ctx);
  bool code_text(const shell::Word& code, const std::string& name, const std::filesystem::path& folder,
                 const ReadContext& ctx);

  // Build files (run_build_files.cpp).
  bool make_program(Words args, const std::filesystem::path& folder, const ReadContext& ctx);
  bool read_makefile(const std::filesystem::path& dir, const std::string& word);
  bool package_program(const std::string& name, Words args, const std::filesystem::path& folder,
                       const ReadContext& ctx);
  bool package_scripts(const std::filesystem::path& dir, const std::string& name);
  /// The script `name` of every package below `dir`, where a runner runs it in the package's workspaces.
  bool workspace_scripts(const std::filesystem::path& dir, const std::string& name);
  bool package_script_named(const std::filesystem::path& dir, const std::string& name);
  bool bin_program(const std::string& name, Words args, const std::filesystem::path& folder, const ReadContext& ctx);

  // Files and bounds (run_reader.cpp).
  /// One level deeper for as long as it lives; false once past the depth bound, which stops the reading.
  class Level {
   public:
    explicit Level(RunReader& reader);
    ~Level() { --reader_.depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    explicit operator bool() const { return within_; }

   private:
    RunReader& reader_;
    bool within_;
  };
  bool refuse(const ReadContext& ctx, std::string why);
  /// The end of a reading: refused when a file it runs is no regular file, else `read`.
  bool settled(bool read);
  bool stop(std::string why);
  /// Counts one step of the reading; false once past the step bound, which stops the reading.
  bool step();
  /// Binds the file `word` names from `folder`: its place, or none.
  std::optional<std::string> bind(const std::filesystem::path& folder, const std::string& word);
  /// Binds a name that leads out of the workspace by that name, when it leads to a regular file.
  std::optional<std::string> bind_link_out(WorkspaceLinkOut out);
  /// A word whose file runs: given by an expansion or a pattern, nobody can tell which. What a shell
  /// reads (`shell_reads`) is read in its turn.
  bool runs(const shell::Word& word, const std::filesystem::path& folder, const ReadContext& ctx, std::string_view what,
            bool shell_reads = false);
  /// A bound file that the shell runs: its commands are read in their turn.
  bool script_file(const std::string& relative, const std::filesystem::path& folder, const ReadContext& ctx);
  /// Whether `word` names a workspace file that can run by itself (executable, or with a `#!` line).
  bool runnable(const std::filesystem::path& folder, const std::string& word) const;
  std::optional<std::string> held_text(const std::string& relative);
  /// False once `key` was read already; counts a step of the reading.
  bool first_read(const std::string& key);
  /// The functions of `sh`, its own to change.
  FunctionTable& own_functions(ShellState& sh);

  const std::filesystem::path& workspace_;
  /// The workspace as its files are read; none when it cannot be opened (nothing is read then).
  std::shared_ptr<const kernel::tools::WorkspaceFolder> folder_;
  /// The first file the commands run that is no regular file (a FIFO): its code cannot be held.
  std::string not_regular_;
  std::set<std::string> read_;
  /// The bound names that lead out of the workspace, with where they lead: their text is read there.
  std::map<std::string, std::filesystem::path> links_out_;
  std::map<std::string, Folders> function_results_;
  int depth_ = 0;
  std::size_t steps_ = 0;
  std::size_t bytes_ = 0;
  /// Every text read: the functions it defines outlive the read.
  std::vector<std::shared_ptr<const shell::Parsed>> texts_;
};

/// The last part of a path word.
[[nodiscard]] std::string base_name(std::string_view word);

/// The value of an option given as "-x VALUE", "-xVALUE", "--long=VALUE" or "--long VALUE" at `j`,
/// advancing `j` past it; none when the word is not that option.
[[nodiscard]] std::optional<shell::Word> option_value(Words args, std::size_t& j, std::string_view short_name,
                                                      std::string_view long_name);

/// Whether `name` is a shell's program name.
[[nodiscard]] bool shell_name(std::string_view name);

/// Whether `word` assigns a variable (`NAME=value`).
[[nodiscard]] bool assigns_variable(std::string_view word);

}  // namespace mirvak::app::workflow_run::run_reading
