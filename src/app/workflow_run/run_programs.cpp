// What a program does with its arguments: which one a wrapper runs, the script or code a shell or an
// interpreter is given, the script files of awk and sed, what xargs and find hand on. A program the
// reader does not know may run any of its arguments: one that names an interpreter or a workspace file
// that can run by itself is taken for the program it runs.
#include "app/workflow_run/run_reader.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <initializer_list>

namespace mirvak::app::workflow_run::run_reading {

namespace fs = std::filesystem;

namespace {

template <std::size_t N>
bool listed(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Names as interpreter_name gives them, so look a program up only after that call: "python3.11" is
// found as "python", "nodejs" as "node".
constexpr auto kInterpreters =
    std::to_array<std::string_view>({"python", "node", "perl", "ruby", "php", "deno", "bun", "tclsh", "lua"});
/// Programs whose script comes with an option (`awk -f check.awk`) or else is code in their arguments.
constexpr auto kScriptOptionPrograms = std::to_array<std::string_view>({"awk", "gawk", "mawk", "nawk", "sed"});
/// Programs and shell commands known to run none of their arguments.
constexpr auto kDataPrograms = std::to_array<std::string_view>(
    {"[",        "test",      "echo",     "printf",   "true",   "false",   ":",       "exit",  "return", "break",
     "continue", "shift",     "export",   "readonly", "local",  "declare", "typeset", "unset", "set",    "shopt",
     "read",     "wait",      "pwd",      "umask",    "ulimit", "getopts", "let",     "hash",  "type",   "which",
     "kill",     "jobs",      "cat",      "grep",     "egrep",  "fgrep",   "ls",      "head",  "tail",   "wc",
     "diff",     "cmp",       "comm",     "sort",     "uniq",   "cut",     "tr",      "tee",   "touch",  "mkdir",
     "rm",       "rmdir",     "cp",       "mv",       "ln",     "chmod",   "chown",   "stat",  "file",   "basename",
     "dirname",  "realpath",  "readlink", "date",     "sleep",  "jq",      "tar",     "gzip",  "gunzip", "zip",
     "unzip",    "sha256sum", "md5sum",   "curl",     "wget"});

/// A program that runs the command after its options and operands: the options that take a value,
/// how many operands come before the command, and the option whose value is shell code.
struct WrapperForm {
  std::string_view name;
  // Options whose value is the next word. Unused places hold an empty name, which the lookup in
  // wrapper has to rule out.
  std::array<std::string_view, 8> valued;
  // Words that stand before the command and are not options, such as the duration of `timeout 10
  // sh a.sh`.
  int operands = 0;
  std::array<std::string_view, 2> code;
};

constexpr std::array<WrapperForm, 14> kWrappers{{
    {"exec", {"-a"}, 0, {}},
    {"command", {}, 0, {}},
    {"builtin", {}, 0, {}},
    {"nohup", {}, 0, {}},
    {"env", {"-u", "--unset", "-C", "--chdir"}, 0, {"-S", "--split-string"}},
    {"nice", {"-n", "--adjustment"}, 0, {}},
    {"time", {"-f", "--format", "-o", "--output"}, 0, {}},
    {"stdbuf", {"-i", "--input", "-o", "--output", "-e", "--error"}, 0, {}},
    {"timeout", {"-k", "--kill-after", "-s", "--signal"}, 1, {}},
    {"setsid", {}, 0, {}},
    {"taskset", {}, 1, {}},
    {"ionice", {"-c", "--class", "-n", "--classdata", "-t"}, 0, {}},
    {"flock", {"-w", "--timeout", "-E", "--conflict-exit-code"}, 1, {"-c", "--command"}},
    {"chrt", {"-T", "--sched-runtime", "-P", "--sched-period", "-D", "--sched-deadline"}, 1, {}},
}};

// The result points into the constant table, so it stays valid; null means the name is no wrapper.
const WrapperForm* wrapper_form(std::string_view name) {
  for (const auto& form : kWrappers) {
    if (form.name == name) return &form;
  }
  return nullptr;
}

/// The interpreter a program name stands for: "python3.11" is python.
std::string interpreter_name(std::string name) {
  // The search starts at 6, the length of "python". Bare "python" leaves nothing to search and
  // matches too, while "python3-config" keeps its name because of the "-".
  if (name.starts_with("python") && name.find_first_not_of("0123456789.", 6) == std::string::npos) return "python";
  if (name == "nodejs") return "node";
  return name;
}

/// Every program the reader knows what it does with its arguments.
bool known_program(std::string_view name) {
  // scan uses this to decide where a command starts among the arguments of an unknown program. A
  // name that program handles specially but that is missing here would not be noticed there unless
  // it is a runnable file.
  return shell_name(name) || listed(interpreter_name(std::string(name)), kInterpreters) ||
         listed(name, kScriptOptionPrograms) || listed(name, kDataPrograms) || wrapper_form(name) != nullptr ||
         name == "make" || name == "gmake" || name == "npm" || name == "pnpm" || name == "yarn" || name == "npx" ||
         name == "bunx" || name == "xargs" || name == "find" || name == "eval" || name == "." || name == "source" ||
         name == "alias" || name == "trap";
}

// What interpreter_program does next: code is refused, module_name ends the reading, module_file
// has its value read and goes on, script makes the next word the script, valued skips the next
// word. The value other covers both plain flags and words that are no option, which the caller
// tells apart.
enum class InterpreterOption { code, module_name, module_file, script, valued, other };

/// What option `t` of interpreter `name` is.
InterpreterOption interpreter_option(std::string_view name, std::string_view t) {
  const auto in = [t](std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), t) != options.end();
  };
  if (name == "python") {
    if (t == "-c") return InterpreterOption::code;
    if (t == "-m") return InterpreterOption::module_name;
    if (in({"-W", "-X", "-Q"})) return InterpreterOption::valued;
  } else if (name == "node" || name == "nodejs" || name == "bun") {
    if (in({"-e", "-p", "--eval", "--print"})) return InterpreterOption::code;
    if (in({"-r", "--require", "--import", "--loader", "--experimental-loader", "--preload"})) {
      return InterpreterOption::module_file;
    }
    if (t == "-C") return InterpreterOption::valued;
  } else if (name == "perl") {
    if (in({"-e", "-E"})) return InterpreterOption::code;
    if (t == "-I") return InterpreterOption::valued;
  } else if (name == "ruby") {
    if (t == "-e") return InterpreterOption::code;
    if (t == "-r") return InterpreterOption::module_file;
    if (in({"-I", "-C", "-E"})) return InterpreterOption::valued;
  } else if (name == "php") {
    if (t == "-r") return InterpreterOption::code;
    if (t == "-f") return InterpreterOption::script;
    if (in({"-c", "-d", "-z"})) return InterpreterOption::valued;
  } else if (name == "lua") {
    if (t == "-e") return InterpreterOption::code;
    if (t == "-l") return InterpreterOption::valued;
  } else if (name == "deno") {
    if (in({"-c", "--config", "--import-map"})) return InterpreterOption::valued;
  }
  return InterpreterOption::other;
}

}  // namespace

// Reads the program's own file first, then chooses by its base name who reads the arguments.
// Wrappers, scan, xargs and find come back here with the rest of their words, so a chain such as
// `env nice sh a.sh` is unwound one program at a time. False stops the whole reading; true means
// nothing stood in the way. `via` names the program that adds arguments of its own, and is empty
// otherwise.
bool RunReader::program(Words args, const StdinSource& in, const fs::path& folder, const ReadContext& ctx,
                        std::string_view via) {
  if (args.empty()) return true;
  // A wrapper's program is one level deeper, so a recipe of many wrapper words ends at the bound.
  const Level level(*this);
  if (!level || !step()) return false;
  const shell::Word& first = args[0];
  if (!runs(first, folder, ctx, "the program", /*shell_reads=*/true)) return false;
  // When runs has let an unknown program name pass, there is no name to choose by, so its
  // arguments are left alone.
  if (!first.literal()) return true;
  // Only a bare name is looked up in the package's programs; one with a slash is a path already.
  if (ctx.package_bin && first.text.find('/') == std::string::npos) {
    if (auto file = bind(*ctx.package_bin, first.text); file && !script_file(*file, folder, ctx)) return false;
  }
  const std::string name = base_name(first.text);
  if (name == "eval") return refuse(ctx, "eval runs text made when the command runs");
  if (name == "." || name == "source") {
    // Reached through a wrapper: read as in a shell of its own.
    ShellState sh{.folders = {folder}};
    return source_file(args, sh, ctx);
  }
  if (name == "alias" || name == "trap") {
    // Their arguments are commands the shell reads later.
    for (std::size_t j = 1; j < args.size(); ++j) {
      const std::string& t = args[j].text;
      if (name == "alias" && assigns_variable(t)) {
        // A shell that expands aliases runs the name as that text, with whatever follows it.
        if (!refuse(ctx, "an alias makes a name stand for other commands")) return false;
        shell::Word code = args[j];
        // `ci=sh ci.sh` leaves "sh ci.sh". The word is copied so that its marks for expansions and
        // substitutions stay with the text, and code_text can act on them.
        code.text = t.substr(t.find('=') + 1);
        if (!code_text(code, name, folder, ctx)) return false;
      } else if (name == "trap" && j == 1 && t != "-" && !t.starts_with('-')) {
        if (!code_text(args[j], name, folder, ctx)) return false;
      }
    }
    return true;
  }
  if (wrapper_form(name) != nullptr) return wrapper(name, args, in, folder, ctx, via);
  if (shell_name(name)) return shell_program(name, args, in, folder, ctx, via);
  if (listed(interpreter_name(name), kInterpreters)) {
    return interpreter_program(name, args, in, folder, ctx, via);
  }
  if (listed(name, kScriptOptionPrograms)) return script_option_program(name, args, folder, ctx);
  if (name == "make" || name == "gmake") return make_program(args, folder, ctx);
  if (name == "npm" || name == "pnpm" || name == "yarn") return package_program(name, args, folder, ctx);
  if (name == "npx" || name == "bunx") return bin_program(name, args, folder, ctx);
  if (name == "xargs") return xargs_program(args, folder, ctx);
  if (name == "find") return find_program(args, folder, ctx);
  if (listed(name, kDataPrograms)) return true;
  return scan(args, in, folder, ctx, via);
}

// Looks for the first argument that could start a command and reads from there. In `mytool --fix
// sh check.sh`, "--fix" is passed over and `sh check.sh` goes to program. An argument given by an
// expansion is skipped, as its text is not known.
bool RunReader::scan(Words args, const StdinSource& in, const fs::path& folder, const ReadContext& ctx,
                     std::string_view via) {
  for (std::size_t j = 1; j < args.size(); ++j) {
    const shell::Word& word = args[j];
    // Each argument costs a step, so long argument lists count towards the reader's bound.
    if (!step()) return false;
    if (!word.literal()) continue;
    // In a package script, a bare name in node_modules/.bin can be run as well.
    const bool bin =
        ctx.package_bin && word.text.find('/') == std::string::npos && runnable(*ctx.package_bin, word.text);
    if (known_program(base_name(word.text)) || runnable(folder, word.text) || bin) {
      // The words after the match are that command's arguments, so the search ends here.
      return program(args.subspan(j), in, folder, ctx, via);
    }
  }
  return true;
}

// Steps over the wrapper's own words and hands the rest to program. In `timeout -k 5 10 sh
// check.sh`, -k takes 5 as its value, 10 is the one operand, and `sh check.sh` is left.
bool RunReader::wrapper(const std::string& name, Words args, const StdinSource& in, const fs::path& folder,
                        const ReadContext& ctx, std::string_view via) {
  // The caller must have found the name in the table already; an unknown one would dereference
  // null.
  const WrapperForm& form = *wrapper_form(name);
  const auto valued = [&form](std::string_view option) {
    return std::find(form.valued.begin(), form.valued.end(), option) != form.valued.end() && !option.empty();
  };
  // Only env's folder option changes this. Code and programs that come after it are read from the
  // new folder.
  fs::path here = folder;
  int operands = form.operands;
  std::size_t j = 1;
  for (; j < args.size(); ++j) {
    const shell::Word& word = args[j];
    const std::string& t = word.text;
    if (word.literal() && t == "--") {
      ++j;
      break;
    }
    // `env A=1 sh a.sh`: assignments may stand before the command and are not the command.
    if (word.literal() && name == "env" && assigns_variable(t)) continue;
    // A lone "-" is no option here and counts as an operand or as the program.
    if (word.literal() && t.size() > 1 && t.starts_with('-')) {
      // With -v or -V, command only tells what the name stands for and runs nothing.
      if (name == "command" && (t == "-v" || t == "-V")) return true;
      if (std::find(form.code.begin(), form.code.end(), t) != form.code.end()) {
        // The value is shell code, so it is read as such and then skipped, or it would be taken
        // for the program. In `flock lock -c 'sh a.sh'` nothing is left after it, and the loop
        // ends.
        if (j + 1 < args.size() && !code_text(args[j + 1], name, here, ctx)) return false;
        ++j;
        continue;
      }
      // The value is skipped so that the 5 of `nice -n 5 sh a.sh` is not taken for the command.
      if (valued(t) && j + 1 < args.size()) {
        if (name == "env" && (t == "-C" || t == "--chdir")) {
          if (!args[j + 1].literal()) return refuse(ctx, "env's folder is given by an expansion");
          // A relative folder is joined to the current one; an absolute one replaces it.
          here = here / args[j + 1].text;
        }
        ++j;
      }
      continue;
    }
    if (operands > 0) {
      --operands;
      continue;
    }
    break;
  }
  // A wrapper without a command, such as plain `env`, runs no other program.
  if (j >= args.size()) return true;
  return program(args.subspan(j), in, here, ctx, via);
}

// Reads one word as shell commands, in a state of its own, so a `cd` in it ends with it. It starts
// without standard input: a shell inside the text is not linked to what feeds the outer command.
bool RunReader::code_text(const shell::Word& code, const std::string& name, const fs::path& folder,
                          const ReadContext& ctx) {
  if (!code.literal() && (name == "trap" || name == "alias")) {
    // Commonly made with a variable (`trap "rm -f $tmp" EXIT`): read as far as its text shows.
    shell::Word shown{.text = code.text};
    ReadContext lenient = ctx;
    // What the remaining text still leaves unknown is passed over, not refused.
    lenient.strict = false;
    return code_text(shown, name, folder, lenient);
  }
  if (!code.runs.empty()) return refuse(ctx, "the code of " + name + " comes from a command substitution");
  if (code.expanded) return refuse(ctx, "the code of " + name + " is given by an expansion");
  ShellState child{.folders = {folder}};
  return text_of(code.text, child, ctx, StdinSource{});
}

// Finds what feeds a program that reads its code from standard input. The order matters: words
// added by xargs or find come first, then redirected files, then a here-document, then the pipe.
bool RunReader::code_from_input(const std::string& name, const StdinSource& in, const fs::path& folder,
                                const ReadContext& ctx, std::string_view via) {
  if (!via.empty()) return refuse(ctx, std::string(via) + " hands what it gets to " + name);
  const bool shell_reads = shell_name(name);
  for (const shell::Word* input : in.files) {
    if (!runs(*input, folder, ctx, "the code " + name + " reads", shell_reads)) return false;
  }
  // A redirection replaces the pipe in a shell, so in `cat b.sh | sh < a.sh` the commands before
  // the pipe do not count.
  if (!in.files.empty()) return true;
  if (in.inline_text) return refuse(ctx, "a here-document gives " + name + " its code");
  // Nothing in the text feeds the program, so there is no file to name.
  if (in.upstream.empty()) return true;
  // Whatever files the commands before it name may be what they write into the pipe.
  bool named = false;
  bool expanded = false;
  bool inline_text = false;
  // The lambda gets itself as an argument so that it can go down into compound commands, whose
  // parts hold lists of pipelines. It only sets the three flags; the decision waits until every
  // command before the pipe has been visited.
  const auto visit = [&](const auto& self, const shell::Command& command) -> void {
    // These words include the command's own program name, so a workspace script that writes the
    // code counts as a named file.
    for (const auto& word : command.words) {
      if (!word.literal()) expanded = true;
      if (word.literal() && bind(folder, word.text)) named = true;
    }
    for (const auto& redirect : command.redirects) {
      // Files a command writes to are not counted: only input can end up in the pipe.
      if (redirect.kind == shell::RedirectKind::input) {
        if (!redirect.target.literal()) expanded = true;
        if (redirect.target.literal() && bind(folder, redirect.target.text)) named = true;
      }
      if (redirect.kind == shell::RedirectKind::heredoc || redirect.kind == shell::RedirectKind::herestring) {
        inline_text = true;
      }
    }
    for (const auto& part : command.parts) {
      for (const auto& item : part.items) {
        for (const auto& pipeline : item.pipelines) {
          for (const auto& inner : pipeline.commands) self(self, inner);
        }
      }
    }
  };
  for (const shell::Command* before : in.upstream) visit(visit, *before);
  // Checked before `named`, since one known file does not make the rest known: `cat a.sh $more |
  // sh` is refused although a.sh is named.
  if (expanded) return refuse(ctx, name + " runs what a command piped into it gets from an expansion");
  if (inline_text) return refuse(ctx, "a here-document gives " + name + " its code through a pipe");
  if (!named) return refuse(ctx, name + " runs what is piped into it from a command that names no workspace file");
  return true;
}

// Finds the first word after the shell's options and decides what it is: code with -c, otherwise a
// script, unless -s is given or no word is left, when standard input holds the code.
bool RunReader::shell_program(const std::string& name, Words args, const StdinSource& in, const fs::path& folder,
                              const ReadContext& ctx, std::string_view via) {
  // Options as the shell reads them: letters joined in one word (`-euo`), `-o`/`+o`/`-O`/`+O` each
  // taking the next word in turn (`-euo pipefail`), `-c` making the first operand the code.
  bool code = false;
  bool from_input = false;
  std::size_t values = 0;
  std::size_t j = 1;
  for (; j < args.size(); ++j) {
    const std::string& t = args[j].text;
    // Checked before anything else, so a value owed to -o or -O is never read as an option. For
    // `-euo pipefail`, the letter o sets the count to 1 and "pipefail" brings it back to 0.
    if (values > 0) {
      --values;
      continue;
    }
    if (t == "--" || t == "-") {
      ++j;
      break;
    }
    if (t == "--rcfile" || t == "--init-file") {
      // Read as commands by the shell when it starts.
      if (j + 1 < args.size() && !runs(args[j + 1], folder, ctx, "the start-up file of " + name, true)) return false;
      ++j;
      continue;
    }
    if (t.starts_with("--")) continue;
    // The first word that starts with neither "-" nor "+" ends the options.
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
    for (const char letter : std::string_view(t).substr(1)) {
      if (letter == 'o' || letter == 'O') ++values;
      if (t[0] == '-' && letter == 'c') code = true;
      if (t[0] == '-' && letter == 's') from_input = true;
    }
  }
  // Only one word is code. In `sh -c 'sh a.sh' x`, x is a parameter of that code. With -c and
  // nothing after it there is nothing to read.
  if (code) return j >= args.size() || code_text(args[j], name, folder, ctx);
  // With -s the remaining words are parameters, as in `sh -s fast < a.sh`, so the code is looked
  // for in the input.
  if (!from_input && j < args.size()) {
    return runs(args[j], folder, ctx, "the script of " + name, /*shell_reads=*/true);
  }
  return code_from_input(name, in, folder, ctx, via);
}

// Walks the options up to the script. In `node -r ./setup.js app.js`, setup.js is read as a module
// and skipped, then app.js is read as the script.
bool RunReader::interpreter_program(const std::string& name, Words args, const StdinSource& in, const fs::path& folder,
                                    const ReadContext& ctx, std::string_view via) {
  std::size_t j = 1;
  if (name == "bun" || name == "deno") {
    if (args.size() < 2) return code_from_input(name, in, folder, ctx, via);
    const std::string& first = args[1].text;
    if (first == "run") {
      // For bun a package script of that name goes first; without one the word is read as a file
      // by the loop below.
      if (name == "bun" && args.size() > 2 && package_script_named(folder, args[2].text)) {
        return package_scripts(folder, args[2].text);
      }
      j = 2;
    } else if (!first.starts_with('-') && first.find('/') == std::string::npos &&
               first.find('.') == std::string::npos) {
      // A command of the tool's own (test, install, x...).
      return true;
    }
  }
  for (; j < args.size(); ++j) {
    const std::string& t = args[j].text;
    if (t == "--") {
      ++j;
      break;
    }
    // In this switch `continue` goes on to the next word, while `break` reaches the `break` after
    // the switch and ends the loop with j on the script.
    switch (interpreter_option(interpreter_name(name), t)) {
      case InterpreterOption::code:
        return refuse(ctx, "the code given to " + name + " in its arguments runs what it imports");
      case InterpreterOption::module_name:
        return true;
      case InterpreterOption::module_file:
        if (j + 1 < args.size() && !runs(args[j + 1], folder, ctx, "a module " + name + " loads")) return false;
        ++j;
        continue;
      case InterpreterOption::script:
        ++j;
        break;
      case InterpreterOption::valued:
        ++j;
        continue;
      case InterpreterOption::other:
        // "-" is an operand here, not a flag: it ends the options and stands for standard input,
        // which the test after the loop looks for.
        if (!t.starts_with('-') || t == "-") break;
        continue;
    }
    break;
  }
  if (j < args.size() && args[j].text != "-") return runs(args[j], folder, ctx, "the script of " + name);
  return code_from_input(name, in, folder, ctx, via);
}

// option_value moves j past an option it recognises, together with its value, so each branch that
// matches goes on without adding to j. Program text given as a plain argument is stepped over like
// any other word.
bool RunReader::script_option_program(const std::string& name, Words args, const fs::path& folder,
                                      const ReadContext& ctx) {
  const bool sed = name == "sed";
  for (std::size_t j = 1; j < args.size();) {
    std::optional<shell::Word> script = option_value(args, j, "-f", "--file");
    // Not asked for sed, where -E and -i mean something else: extended expressions and editing in
    // place.
    if (!script && !sed) script = option_value(args, j, "-E", "--exec");
    if (!script && !sed) script = option_value(args, j, "-i", "--include");
    // Once a script is found, j is already past it and may equal args.size(), so args[j] must not
    // be touched then.
    const std::string& t = script ? std::string() : args[j].text;
    // For "-nf" the length is 3, the last letter is f and the rest are letters, so the next word
    // is the script. The second "-" of a long option such as "--quiet" fails the letter test.
    if (t.size() > 2 && t[0] == '-' && t.back() == 'f' && j + 1 < args.size() &&
        std::all_of(t.begin() + 1, t.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) {
      // Flags joined before f (`sed -nf script.sed`).
      script = args[j + 1];
      j += 2;
    }
    if (script) {
      if (!runs(*script, folder, ctx, "the script of " + name)) return false;
      continue;
    }
    // Options whose value is code or data, not a file that runs.
    if (option_value(args, j, "-e", "--expression") || option_value(args, j, sed ? "-l" : "-v", {}) ||
        (!sed && option_value(args, j, "-F", {}))) {
      continue;
    }
    ++j;
  }
  return true;
}

// Skips xargs's own options to reach the command: in `xargs -n 1 sh check.sh`, -n takes 1 and `sh
// check.sh` is read.
bool RunReader::xargs_program(Words args, const fs::path& folder, const ReadContext& ctx) {
  std::size_t j = 1;
  for (; j < args.size(); ++j) {
    const std::string& t = args[j].text;
    if (t == "-n" || t == "-L" || t == "-P" || t == "-s" || t == "-I" || t == "-d" || t == "-E" || t == "-a") {
      ++j;
      continue;
    }
    if (!t.starts_with('-')) break;
  }
  // Without a command xargs runs echo, which runs no file.
  if (j >= args.size()) return true;
  // The input is given as empty because xargs reads it for itself. The name "xargs" makes
  // code_from_input refuse a bare `xargs sh`, whose script would be whatever xargs adds.
  return program(args.subspan(j), StdinSource{}, folder, ctx, "xargs");
}

// Reads the command of each -exec or similar action, up to its ";" or "+". The inner loop moves
// the same j, so the search for further actions goes on after that end mark.
bool RunReader::find_program(Words args, const fs::path& folder, const ReadContext& ctx) {
  for (std::size_t j = 1; j < args.size(); ++j) {
    const std::string& t = args[j].text;
    if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
    std::vector<shell::Word> run;
    for (++j; j < args.size() && args[j].text != ";" && args[j].text != "+"; ++j) {
      shell::Word word = args[j];
      // What find found stands here: known only when it runs.
      if (word.text.find("{}") != std::string::npos) word.expanded = true;
      run.push_back(std::move(word));
    }
    if (!run.empty() && !program(run, StdinSource{}, folder, ctx, "find")) return false;
  }
  return true;
}

}  // namespace mirvak::app::workflow_run::run_reading
