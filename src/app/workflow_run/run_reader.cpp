// Walking shell commands as the shell runs them: lists, pipelines, branches, loops, functions, `cd`
// and `.`, with the folders each command may run from, and the bounds that keep any text finite.
#include "app/workflow_run/run_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "app/workflow_run/run_inputs.hpp"
#include "kernel/tools/workspace_file.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::app::workflow_run::run_reading {

namespace fs = std::filesystem;

namespace {

// Builds the part of a lookup key that stands for a set of folders. Each path ends in a null byte,
// which no path can contain, so the folders `a`, `b` never give the same key as `ab`. The order of
// the folders counts, so the same set in another order gives another key.
std::string folders_key(const Folders& folders) {
  std::string key;
  for (const auto& folder : folders) {
    std::error_code ec;
    key += fs::weakly_canonical(folder, ec).string();
    key += '\0';
  }
  return key;
}

/// Whether a file the shell runs is shell text: a `#!` line naming a shell, or no `#!` line and no
/// binary bytes (the shell runs such a file itself).
bool shell_text(std::string_view text) {
  // Only the first 4096 bytes are searched for a null byte. An empty file has none and counts as
  // shell text.
  if (!text.starts_with("#!")) return text.substr(0, 4096).find('\0') == std::string_view::npos;
  // Without a newline `find` gives `npos`, and `npos - 2` is still far past the end, so `substr`
  // takes the rest of the text. A file that is just `#!/bin/sh` is read correctly.
  std::string_view line = text.substr(2, text.find('\n') - 2);
  std::vector<std::string_view> words;
  while (!line.empty()) {
    // The carriage return counts as a blank here, so a `#!/bin/sh` line with a CRLF ending still
    // gives the name `sh`.
    const std::size_t skip = line.find_first_not_of(" \t\r");
    if (skip == std::string_view::npos) break;
    line.remove_prefix(skip);
    const std::size_t stop = std::min(line.find_first_of(" \t\r"), line.size());
    words.push_back(line.substr(0, stop));
    line.remove_prefix(stop);
  }
  if (words.empty()) return false;
  std::string name = base_name(words[0]);
  // `env` runs the first word that is neither an option nor an assignment: `#!/usr/bin/env -S
  // LANG=C bash -e` gives `bash`. If there is no such word the name stays empty, which is no
  // shell's name.
  if (name == "env") {
    name.clear();
    for (std::size_t j = 1; j < words.size(); ++j) {
      if (words[j].starts_with('-') || assigns_variable(words[j])) continue;
      name = base_name(words[j]);
      break;
    }
  }
  return shell_name(name);
}

/// How `word` hides the file it names, or nothing when its text shows it.
std::string_view hides_file(const shell::Word& word) {
  if (!word.runs.empty()) return " comes from a command substitution";
  if (word.expanded) return " is given by an expansion";
  if (word.pattern) return " is given by a pattern";
  return {};
}

}  // namespace

bool shell_name(std::string_view name) {
  constexpr auto kShellNames = std::to_array<std::string_view>({"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"});
  return std::find(kShellNames.begin(), kShellNames.end(), name) != kShellNames.end();
}

std::string base_name(std::string_view word) {
  const auto slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// Tells a leading `NAME=value` from a command word: `A_1=x` passes, while `=x`, `1A=x` and `a-b=x`
// do not.
bool assigns_variable(std::string_view word) {
  const auto equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  const auto name = word.substr(0, equals);
  // The casts matter: the `<cctype>` functions are undefined for negative values, which a plain
  // `char` can hold for bytes above 127.
  return std::isdigit(static_cast<unsigned char>(name.front())) == 0 &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

// Reads the value of an option at `args[j]` in the forms `-f x`, `--file x`, `-fx` and `--file=x`.
// On a match `j` moves past all that was used, by two words or by one; on no match, or when the
// value is missing at the end, `j` stays put. `j` must be a valid index on entry, and an empty
// name means the option has no such form.
std::optional<shell::Word> option_value(Words args, std::size_t& j, std::string_view short_name,
                                        std::string_view long_name) {
  const std::string& t = args[j].text;
  // A copy of the whole word, not just its text: a value cut out of `--file=$X` keeps the marks
  // that say it was expanded, so `hides_file` still sees them.
  shell::Word value = args[j];
  if ((!short_name.empty() && t == short_name) || (!long_name.empty() && t == long_name)) {
    if (j + 1 >= args.size()) return std::nullopt;
    j += 2;
    return args[j - 1];
  }
  if (!short_name.empty() && t.size() > short_name.size() && t.starts_with(short_name) && !t.starts_with("--")) {
    value.text = t.substr(short_name.size());
    ++j;
    return value;
  }
  if (!long_name.empty() && t.starts_with(std::string(long_name) + "=")) {
    value.text = t.substr(long_name.size() + 1);
    ++j;
    return value;
  }
  return std::nullopt;
}

// When the workspace can't be opened, `folder_` stays empty, and `held_text` then gives no text
// for files inside it.
RunReader::RunReader(const fs::path& workspace) : workspace_(workspace) {
  if (auto opened = kernel::tools::WorkspaceFolder::open(workspace.string())) folder_ = std::move(*opened);
}

bool RunReader::gate(std::string_view text, const fs::path& folder) {
  ShellState sh{.folders = {folder}};
  const bool read = text_of(text, sh, ReadContext{}, StdinSource{});
  return settled(read);
}

// The words are already split, so no parser sees them and they go straight to `program`. The
// handling of `cd`, `.` and functions in `simple` is not applied to this command itself.
bool RunReader::argv(const std::vector<std::string>& words, const fs::path& folder) {
  std::vector<shell::Word> command;
  for (const auto& word : words) command.push_back(shell::Word{.text = word});
  const bool read = program(command, StdinSource{}, folder, ReadContext{}, {});
  return settled(read);
}

// The last word on a reading: a recorded non-regular file turns even a successful read into a
// failure, and replaces any error set earlier.
bool RunReader::settled(bool read) {
  if (not_regular_.empty()) return read;
  // What the FIFO feeds is the cause, whatever else the text does not show.
  error = not_regular_;
  return false;
}

// ---- bounds and files

bool RunReader::refuse(const ReadContext& ctx, std::string why) {
  // Returning true means "carry on", so callers can return this result directly. Outside strict
  // reading an unclear command is passed over; in strict reading it ends the whole walk with
  // false.
  if (!ctx.strict) return true;
  if (error.empty()) error = std::move(why);
  return false;
}

// Unlike `refuse`, this fails whatever the context's strictness, because the bounds must hold for
// non-strict text too. The first error is kept, so later failures on the way out don't hide the
// cause.
bool RunReader::stop(std::string why) {
  if (error.empty()) error = std::move(why);
  return false;
}

// The depth is raised before it is compared, so the level numbered `kReadDepthLimit` is still
// allowed and the next one fails. Whoever creates a `Level` must test it before going deeper.
RunReader::Level::Level(RunReader& reader) : reader_(reader), within_(++reader.depth_ <= kReadDepthLimit) {
  if (!within_) reader_.stop("commands nested more than " + std::to_string(kReadDepthLimit) + " deep");
}

bool RunReader::step() {
  return ++steps_ <= kReadStepsLimit ||
         stop("what it runs takes more than " + std::to_string(kReadStepsLimit) + " steps to read");
}

// True only the first time a key is seen. Keys are entered before the text is read, so a script
// that runs itself from the same folder finds its key and stops.
bool RunReader::first_read(const std::string& key) { return read_.insert(key).second; }

// Copies of a `ShellState` share one function table. Every write must go through here, so that a
// subshell gets a table of its own before it changes anything and its definitions don't leak into
// the parent.
FunctionTable& RunReader::own_functions(ShellState& sh) {
  if (sh.functions.use_count() > 1) {
    // Copying is work too: a text of many functions and many subshells stays bounded.
    steps_ += sh.functions->size();
    sh.functions = std::make_shared<FunctionTable>(*sh.functions);
  }
  return *sh.functions;
}

// Finds the file that `word` names from `folder` and records it in `files`. Places inside the
// workspace are tried first, then links and paths that lead out of it. An empty result means there
// is nothing to hold, which is no error in itself, though a special file is noted for `settled`.
std::optional<std::string> RunReader::bind(const fs::path& folder, const std::string& word) {
  auto file = workspace_file(workspace_, folder, word);
  if (!file) {
    if (auto out = workspace_link_out(workspace_, folder, word)) return bind_link_out(std::move(*out));
    if (auto out = path_out(workspace_, folder, word)) return bind_link_out(std::move(*out));
    // A FIFO's code is whatever is written into it when it runs: no approval can hold that.
    if (auto special = workspace_special_file(workspace_, folder, word); special && not_regular_.empty()) {
      not_regular_ = *special;
    }
    return file;
  }
  files.insert(*file);
  // Named through a link, the name is held too: pointing the link elsewhere changes what runs.
  const fs::path named = (folder / word).lexically_normal().lexically_relative(workspace_);
  // For example, if `ci/run.sh` is a link to `tools/run.sh`, both names go into `files`. A name
  // that lies outside the workspace starts with `..` and is left out; the test for empty must come
  // first, as an empty path has no first element.
  if (!named.empty() && *named.begin() != ".." && named.generic_string() != *file) files.insert(named.generic_string());
  return file;
}

std::optional<std::string> RunReader::bind_link_out(WorkspaceLinkOut out) {
  struct stat st {};
  // `stat` follows links, so this judges the final target. A missing target or a folder holds no
  // code to bind.
  if (::stat(out.target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  // A device out of the workspace (/dev/null) holds no code of the project's; a FIFO's is whatever is
  // written into it.
  const bool named_out = out.place.starts_with('/');
  if (named_out && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    // Only the first such file is kept, as it becomes the error text that `settled` reports.
    if (not_regular_.empty()) not_regular_ = out.place + " is " + kernel::util::not_regular_text(st.st_mode);
    return std::nullopt;
  }
  // What runs is the target's text: the name is held with it (approval_binding.cpp digests both).
  files.insert(out.place);
  // `held_text` looks here first, so the recorded place leads to the target's text instead of
  // being opened as a workspace path.
  links_out_[out.place] = out.target;
  return std::move(out.place);
}

// Binds the file a command runs and, if a shell will read it, walks its text as well. A word that
// names no file to hold is no failure. `what` opens the error message, and `hides_file` supplies
// the rest of the sentence.
bool RunReader::runs(const shell::Word& word, const fs::path& folder, const ReadContext& ctx, std::string_view what,
                     bool shell_reads) {
  if (const std::string_view why = hides_file(word); !why.empty()) return refuse(ctx, std::string(what).append(why));
  auto file = bind(folder, word.text);
  return !file || !shell_reads || script_file(*file, folder, ctx);
}

// A file counts as runnable if any execute bit is set or if it starts with `#!`. The mode and the
// bytes are both taken from one open descriptor, so they describe the same file even if the name
// is changed meanwhile. Nothing is recorded in `files`.
bool RunReader::runnable(const fs::path& folder, const std::string& word) const {
  auto file = workspace_file(workspace_, folder, word);
  std::optional<kernel::util::Fd> opened;
  if (file && folder_) {
    if (auto in = kernel::tools::open_workspace_file(*folder_, *file)) opened = std::move(*in);
  } else if (auto out = path_out(workspace_, folder, word)) {
    if (auto regular = kernel::util::open_regular_file(out->target, kernel::util::FileAccess::read)) {
      opened = std::move(*regular);
    }
  }
  if (!opened) return false;
  struct stat st {};
  if (::fstat(opened->get(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  auto magic = kernel::util::read_regular_fd_prefix(opened->get(), 2);
  return magic && magic->bytes == "#!";
}

std::optional<std::string> RunReader::held_text(const std::string& relative) {
  if (const auto out = links_out_.find(relative); out != links_out_.end()) {
    auto text =
        kernel::util::read_regular_file_prefix(out->second.string(), kHeldTextLimit, kernel::util::FinalLink::refuse);
    // A text over the limit is treated as no text at all, since a cut-off script could be read as
    // something it does not say.
    if (!text || text->truncated) return std::nullopt;
    return std::move(text->bytes);
  }
  if (!folder_) return std::nullopt;
  auto text = kernel::tools::read_workspace_file(*folder_, relative, kHeldTextLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool RunReader::script_file(const std::string& relative, const fs::path& folder, const ReadContext& ctx) {
  std::error_code ec;
  // The folder is part of the key because relative names inside the script depend on it: the same
  // script run from `a` and from `b` is walked twice, but a second run from `a` is skipped.
  if (!first_read(std::string("script") + '\0' + relative + '\0' + fs::weakly_canonical(folder, ec).string()))
    return true;
  auto text = held_text(relative);
  // A file that is not shell text stays bound by the caller; there is just nothing here to walk.
  if (!text || !shell_text(*text)) return true;
  // Run by a shell of its own, from the folder it was started in.
  ShellState child{.folders = {folder}};
  // The script's own text is read non-strictly: what it leaves unclear does not fail the read, but
  // the limits on depth, steps and bytes still do.
  ReadContext inner{.strict = false, .package_bin = ctx.package_bin};
  return text_of(*text, child, inner, StdinSource{});
}

// ---- shell text

bool RunReader::text_of(std::string_view text, ShellState& sh, const ReadContext& ctx, const StdinSource& in) {
  const Level level(*this);
  if (!level) return false;
  // The count runs over the reader's whole life and is not reset per text, so many small scripts
  // reach the limit just as one large one does.
  bytes_ += text.size();
  if (bytes_ > kReadBytesLimit) {
    return stop("what it runs is more than " + std::to_string(kReadBytesLimit >> 20) + " MiB of text");
  }
  auto parsed = std::make_shared<const shell::Parsed>(shell::parse(text));
  // Keeps the parse tree alive after this call. Function definitions and stdin sources hold raw
  // pointers into it, and `call_function` uses addresses from it as cache keys, so a freed tree
  // would leave dangling pointers and keys that could match another command.
  texts_.push_back(parsed);
  if (!parsed->error.empty() && !refuse(ctx, parsed->error)) return false;
  return list(parsed->list, sh, ctx, in);
}

bool RunReader::list(const shell::List& list, ShellState& sh, const ReadContext& ctx, const StdinSource& in) {
  for (const auto& item : list.items) {
    if (item.background) {
      // Run in a subshell of its own: its cd ends with it.
      ShellState child = sh;
      if (!and_or(item, child, ctx, in)) return false;
    } else if (!and_or(item, sh, ctx, in)) {
      return false;
    }
  }
  return true;
}

// Removes repeated folders, keeping their first order, and caps the set. Each simple command is
// read once per folder, so without the cap a chain of branches could multiply the work.
bool RunReader::settle(Folders& folders, const ReadContext& ctx) {
  std::vector<fs::path> unique;
  for (const auto& folder : folders) {
    const fs::path normal = folder.lexically_normal();
    if (std::find(unique.begin(), unique.end(), normal) == unique.end()) unique.push_back(normal);
  }
  folders = std::move(unique);
  if (folders.size() <= kFolderLimit) return true;
  // In non-strict reading the walk goes on with just the first `kFolderLimit` folders.
  folders.resize(kFolderLimit);
  return refuse(ctx,
                "the folder its commands run from depends on more than " + std::to_string(kFolderLimit) + " branches");
}

// Tracks the folders for both outcomes of a list. For `cd a && cd b` from `W`, both sets start as
// `W/a`; the second pipeline starts from the succeeded set and ends in `W/a/b`. Succeeded becomes
// `W/a/b`, failed becomes `W/a` and `W/a/b`, and the result is both folders.
bool RunReader::and_or(const shell::AndOr& item, ShellState& sh, const ReadContext& ctx, const StdinSource& in) {
  if (!pipeline(item.pipelines.front(), sh, ctx, in)) return false;
  // Where the list so far may stand having succeeded, and having failed: `&&` goes on from the first,
  // `||` from the second.
  Folders succeeded = sh.folders;
  Folders failed = sh.folders;
  for (std::size_t i = 1; i < item.pipelines.size(); ++i) {
    // `on_failure` has one entry per operator, so entry `i - 1` is the one standing just before
    // pipeline `i`.
    const bool on_failure = item.on_failure[i - 1];
    sh.folders = on_failure ? failed : succeeded;
    if (!pipeline(item.pipelines[i], sh, ctx, in)) return false;
    Folders& went_on = on_failure ? failed : succeeded;
    Folders& stopped = on_failure ? succeeded : failed;
    went_on = sh.folders;
    // The pipeline just read may also have ended the other way, so its folders join the side that
    // did not lead into it, next to those that skipped it.
    stopped.insert(stopped.end(), sh.folders.begin(), sh.folders.end());
    if (!settle(stopped, ctx)) return false;
  }
  sh.folders = std::move(succeeded);
  sh.folders.insert(sh.folders.end(), failed.begin(), failed.end());
  return settle(sh.folders, ctx);
}

bool RunReader::pipeline(const shell::Pipeline& pipeline, ShellState& sh, const ReadContext& ctx,
                         const StdinSource& in) {
  // A lone command runs in the current shell, so its `cd` lasts. In `cd a | cat` each part gets a
  // copy and `sh` stays as it was.
  if (pipeline.commands.size() == 1) return command(pipeline.commands.front(), sh, ctx, in);
  // Each part runs in a subshell, fed what the parts before it write.
  StdinSource piped;
  for (std::size_t i = 0; i < pipeline.commands.size(); ++i) {
    ShellState part = sh;
    if (!command(pipeline.commands[i], part, ctx, i == 0 ? in : piped)) return false;
    // Grows after each part, so in `a | b | c` the command `c` sees both `a` and `b` as its
    // sources, in order.
    piped.upstream.push_back(&pipeline.commands[i]);
  }
  return true;
}

// Walks the commands inside a word's substitutions. Each gets a copy of the state, so `$(cd a;
// ls)` leaves the outer folder alone.
bool RunReader::substitutions(const shell::Word& word, const ShellState& sh, const ReadContext& ctx) {
  if (word.process && !refuse(ctx, "a process substitution")) return false;
  for (const auto& run : word.runs) {
    ShellState child = sh;
    if (!list(*run, child, ctx, StdinSource{})) return false;
  }
  return true;
}

bool RunReader::command(const shell::Command& command, ShellState& sh, const ReadContext& ctx, const StdinSource& in) {
  const Level level(*this);
  if (!level || !step()) return false;
  StdinSource own = in;
  // Redirects are taken from left to right and each new input replaces the one before: with `< a <
  // b` only `b` remains as the source. Other kinds of redirect leave the input as it is.
  for (const auto& redirect : command.redirects) {
    if (!substitutions(redirect.target, sh, ctx)) return false;
    if (redirect.body && !substitutions(*redirect.body, sh, ctx)) return false;
    if (redirect.kind == shell::RedirectKind::input) {
      own = StdinSource{.files = {&redirect.target}};
    } else if (redirect.kind == shell::RedirectKind::heredoc || redirect.kind == shell::RedirectKind::herestring) {
      own = StdinSource{.inline_text = true};
    }
  }
  for (const auto* words : {&command.assignments, &command.words}) {
    for (const auto& word : *words) {
      if (!substitutions(word, sh, ctx)) return false;
    }
  }
  using shell::CommandKind;
  switch (command.kind) {
    case CommandKind::simple:
      return simple(command, sh, ctx, own);
    case CommandKind::subshell: {
      ShellState child = sh;
      return list(command.parts.front(), child, ctx, own);
    }
    case CommandKind::group:
      // Braces open no subshell, so unlike the case above the group works on `sh` itself and its
      // `cd` and functions stay.
      return list(command.parts.front(), sh, ctx, own);
    case CommandKind::if_clause:
    case CommandKind::case_clause:
      return branches(command, sh, ctx, own);
    case CommandKind::while_loop:
    case CommandKind::until_loop:
    case CommandKind::for_loop:
      return loop(command, sh, ctx, own);
    case CommandKind::function:
      // Defining a function only stores it, replacing any earlier definition; the body is read
      // when it is called. The strictness of this place is stored along with it.
      own_functions(sh)[command.name] = {FunctionDefinition{&command, ctx.strict}};
      return true;
    case CommandKind::arithmetic:
      if (!command.parts.empty()) {
        ShellState child = sh;
        return list(command.parts.front(), child, ctx, own);
      }
      return true;
    case CommandKind::conditional:
      return true;
  }
  return true;
}

// Reads every branch from its own copy of the state, then joins the outcomes: the folders
// afterwards are all those a branch may end in, and a function may keep several definitions.
bool RunReader::branches(const shell::Command& command, ShellState& sh, const ReadContext& ctx, const StdinSource& in) {
  Folders exits;
  const auto take = [&](const ShellState& branch) {
    exits.insert(exits.end(), branch.folders.begin(), branch.folders.end());
    // The same table pointer means the branch defined nothing, so there is nothing to merge.
    if (branch.functions == sh.functions) return;
    for (const auto& [name, definitions] : *branch.functions) {
      auto& known = own_functions(sh)[name];
      for (const auto& definition : definitions) {
        const bool seen = std::any_of(known.begin(), known.end(),
                                      [&](const FunctionDefinition& d) { return d.command == definition.command; });
        // Definitions add up here instead of replacing each other. If `f` is defined before an
        // `if` and again inside it, both stay, and `call_function` reads both.
        if (!seen) known.push_back(definition);
      }
    }
  };
  const auto branch = [&](const shell::List& body) {
    ShellState taken = sh;
    if (!list(body, taken, ctx, in)) return false;
    take(taken);
    return true;
  };
  if (command.kind == shell::CommandKind::case_clause) {
    for (const auto& body : command.parts) {
      if (!branch(body)) return false;
    }
    take(sh);  // no pattern matched
  } else {
    // The parts are condition and body in turn, with an `else` body last. `if`, `elif` and `else`
    // give 5 parts, so (5 - 1) / 2 = 2 pairs.
    const std::size_t pairs = (command.parts.size() - (command.has_else ? 1 : 0)) / 2;
    for (std::size_t i = 0; i < pairs; ++i) {
      // Conditions run in `sh` itself, because a `cd` in one holds for its body and for the later
      // conditions; only the bodies get copies.
      if (!list(command.parts[2 * i], sh, ctx, in) || !branch(command.parts[2 * i + 1])) return false;
    }
    if (command.has_else) {
      if (!branch(command.parts.back())) return false;
    } else {
      // Without an `else` all the conditions may fail, so the folders they leave are an outcome
      // too.
      take(sh);
    }
  }
  sh.folders = std::move(exits);
  return settle(sh.folders, ctx);
}

// Reads the parts once, in order, and joins the folders from before the loop, since the body may
// run no times at all.
bool RunReader::loop(const shell::Command& command, ShellState& sh, const ReadContext& ctx, const StdinSource& in) {
  const Folders before = sh.folders;
  for (const auto& part : command.parts) {
    if (!list(part, sh, ctx, in)) return false;
  }
  // Taken before the earlier folders are added back, so that the test below sees only where one
  // round ends.
  Folders after = sh.folders;
  sh.folders.insert(sh.folders.end(), before.begin(), before.end());
  if (!settle(sh.folders, ctx)) return false;
  // A second round would start where the first ended, and so on.
  const bool moved = std::any_of(after.begin(), after.end(), [&](const fs::path& folder) {
    return std::none_of(before.begin(), before.end(), [&](const fs::path& earlier) {
      return earlier.lexically_normal() == folder.lexically_normal();
    });
  });
  // A loop around `cd a` from `W` ends its first round in `W/a`, and a second would end in
  // `W/a/a`. One reading can't cover that, so strict reading refuses it.
  if (moved && !refuse(ctx, "a cd inside a loop leaves the folder unknown")) return false;
  return true;
}

bool RunReader::simple(const shell::Command& command, ShellState& sh, const ReadContext& ctx, const StdinSource& in) {
  if (command.words.empty()) return true;
  const shell::Word& first = command.words.front();
  // Only a literal first word is matched against these names. `cd` and `.` are tested before
  // functions, so a function of the same name is not consulted for them.
  if (first.literal()) {
    if (first.text == "cd") return change_folder(command.words, sh, ctx);
    if (first.text == "." || first.text == "source") return source_file(command.words, sh, ctx);
    if (sh.functions->contains(first.text)) return call_function(first.text, sh, ctx, in);
  }
  const Folders folders = sh.folders;
  // The same words may name a different file from each folder, so `sh x.sh` with the folders `a`
  // and `b` is read for both, and one failure fails the command.
  for (const auto& folder : folders) {
    if (!program(command.words, in, folder, ctx, {})) return false;
  }
  return true;
}

bool RunReader::change_folder(Words words, ShellState& sh, const ReadContext& ctx) {
  std::size_t j = 1;
  // Skips options such as `-P` up to a `--`. A single `-` is not an option but the previous
  // folder, so it is left for the test below.
  for (; j < words.size() && words[j].literal() && words[j].text.starts_with('-') && words[j].text != "-"; ++j) {
    if (words[j].text == "--") {
      ++j;
      break;
    }
  }
  if (j >= words.size() || (words[j].literal() && words[j].text == "-")) {
    // Both a bare `cd` and `cd -` go to a folder the text does not name. In non-strict reading the
    // folders stay as they were.
    return refuse(ctx, "cd leaves the folder the command names files from");
  }
  if (!words[j].literal()) return refuse(ctx, "cd's folder is given by an expansion");
  // An absolute path replaces the folder instead of extending it, as `fs::path` does when joining,
  // so `cd /tmp` gives `/tmp` from every folder.
  for (auto& folder : sh.folders) folder = folder / words[j].text;
  return settle(sh.folders, ctx);
}

bool RunReader::call_function(const std::string& name, ShellState& sh, const ReadContext& ctx, const StdinSource& in) {
  // A copy, since the table in `sh` may be changed while the definitions are being read.
  const auto definitions = sh.functions->at(name);
  std::string key = "function";
  for (const auto& definition : definitions) {
    // The address of the parsed command identifies a definition, so two functions with the same
    // name but different bodies get different keys.
    key += std::to_string(reinterpret_cast<std::uintptr_t>(definition.command));
    key += ',';
  }
  key += '\0' + folders_key(sh.folders);
  // What it is fed may change what it runs.
  key += std::to_string(in.files.size()) + (in.inline_text ? "i" : "");
  for (const auto* before : in.upstream) key += ',' + std::to_string(reinterpret_cast<std::uintptr_t>(before));
  if (auto known = function_results_.find(key); known != function_results_.end()) {
    // A repeated call from the same folders with the same key is not walked again; only the
    // folders it ended in are put back.
    sh.folders = known->second;
    return true;
  }
  // A function that calls itself, directly or not, ends where it was called.
  function_results_[key] = sh.folders;
  Folders exits;
  for (const auto& definition : definitions) {
    ShellState run = sh;
    // Strictness comes from where the function was defined, not from the caller: one defined in a
    // sourced script stays non-strict even when strict text calls it.
    ReadContext inner{.strict = definition.strict, .package_bin = ctx.package_bin};
    if (!list(definition.command->parts.front(), run, inner, in)) return false;
    exits.insert(exits.end(), run.folders.begin(), run.folders.end());
    if (run.functions != sh.functions) {
      // Functions defined while the body runs remain after the call, as they do in a shell.
      for (auto& [defined, found] : *run.functions) own_functions(sh).insert_or_assign(defined, found);
    }
  }
  sh.folders = std::move(exits);
  if (!settle(sh.folders, ctx)) return false;
  // Replaces the provisional entry that stopped recursion with the folders the call really ended
  // in.
  function_results_[key] = sh.folders;
  return true;
}

bool RunReader::source_file(Words words, ShellState& sh, const ReadContext& ctx) {
  if (words.size() < 2) return true;
  const std::string what = "the script of " + words[0].text;
  const shell::Word& word = words[1];
  if (const std::string_view why = hides_file(word); !why.empty()) return refuse(ctx, what + std::string(why));
  // A set, because several folders can lead to the same file, which then needs reading only once.
  std::set<std::string> sourced;
  for (const auto& folder : sh.folders) {
    if (auto file = bind(folder, word.text)) sourced.insert(*file);
  }
  for (const auto& file : sourced) {
    // Read in this very shell: its cd and its functions stay.
    if (!first_read(std::string("source") + '\0' + file + '\0' + folders_key(sh.folders))) continue;
    auto text = held_text(file);
    // The name is already held by `bind`, so a file whose text can't be had is passed over and the
    // next one is tried.
    if (!text) continue;
    ReadContext inner{.strict = false, .package_bin = ctx.package_bin};
    if (!text_of(*text, sh, inner, StdinSource{})) return false;
  }
  return true;
}

}  // namespace mirvak::app::workflow_run::run_reading
