// Shell text read as the shell reads it: words with their quoting and expansions, simple and compound
// commands, pipelines, lists and redirections, here-documents included. What runs is decided elsewhere;
// this only tells what the text says.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::app::workflow_run::shell {

struct List;

/// One word after quote removal. Expansions add nothing to `text`; they only set the flags.
struct Word {
  std::string text;
  /// Any quote or escape in it (a quoted `if` is no reserved word, a quoted here-document delimiter
  /// keeps its body literal).
  bool quoted = false;
  /// A parameter expansion, arithmetic, a command substitution or a leading `~`: known only when it runs.
  bool expanded = false;
  /// An unquoted `*`, `?`, bracket expression or brace expansion.
  bool pattern = false;
  /// A process substitution (`<(...)`, `>(...)`).
  bool process = false;
  /// The commands every substitution in it runs, process substitutions included.
  std::vector<std::shared_ptr<const List>> runs;

  /// Written exactly as `word`, without quoting or expansion.
  [[nodiscard]] bool is(std::string_view word) const { return !quoted && !expanded && !pattern && text == word; }
  /// Its text is what the command gets.
  [[nodiscard]] bool literal() const { return !expanded && !pattern && runs.empty(); }
};

enum class RedirectKind { input, output, heredoc, herestring, duplicate };

struct Redirect {
  RedirectKind kind = RedirectKind::output;
  Word target;
  /// A here-document's body, as one word (literal when its delimiter is quoted).
  std::shared_ptr<Word> body;
};

enum class CommandKind {
  simple,
  subshell,
  group,
  if_clause,
  while_loop,
  until_loop,
  for_loop,
  case_clause,
  function,
  conditional,
  arithmetic
};

/// One command. `parts` holds the bodies: a subshell or group its list; an if clause each condition
/// followed by its branch, then the else branch when `has_else`; a loop its condition and its body; a
/// for loop its body; a case clause the body of each item; a function its body; `(( ))` the same text
/// read as commands, when it reads so.
struct Command {
  CommandKind kind = CommandKind::simple;
  std::vector<Word> assignments;
  /// A simple command's words; a for loop's list; a case clause's subject and patterns; the operands
  /// of `[[ ]]` and `(( ))`.
  std::vector<Word> words;
  std::vector<Redirect> redirects;
  std::vector<List> parts;
  bool has_else = false;
  /// A function's name.
  std::string name;
};

struct Pipeline {
  std::vector<Command> commands;
};

/// Pipelines joined by `&&` and `||`; run in the background when it ends with `&`.
struct AndOr {
  std::vector<Pipeline> pipelines;
  /// For each pipeline after the first: joined by `||`, it runs when the list so far failed.
  std::vector<bool> on_failure;
  bool background = false;
};

struct List {
  std::vector<AndOr> items;
};

struct Parsed {
  /// The commands read; after an error, the complete ones before it.
  List list;
  /// Empty when the whole text was read; else what stopped it ("an unterminated quote", ...).
  std::string error;
};

/// Reads `text` as the shell does.
[[nodiscard]] Parsed parse(std::string_view text);

}  // namespace mirvak::app::workflow_run::shell
