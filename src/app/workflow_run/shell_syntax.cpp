// Reading shell text into commands: a recursive-descent reader of the shell grammar (lists, and-or
// lists, pipelines, simple and compound commands, functions, arrays, redirections, with bash's `[[ ]]`
// and `(( ))`) over the tokens of shell_words.cpp. Nesting is bounded, so no text can exhaust the stack.
#include "app/workflow_run/shell_syntax.hpp"

#include "app/workflow_run/shell_reader.hpp"

namespace mirvak::app::workflow_run::shell {

namespace reading {

namespace {

// The tokenizer hands over each of these as one op token. Both callers pass a match to redirect(),
// which files an operator it has no branch for under output, so an input operator added here needs
// a branch there too.
bool redirection_operator(std::string_view op) {
  return op == "<" || op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "<&" || op == ">&" || op == "&>" ||
         op == "&>>" || op == "<<" || op == "<<-" || op == "<<<";
}

}  // namespace

// list_into() stops without an error at a token that closes a list, but at the top level nothing
// has opened one. So `echo a; fi` returns the list with `echo a` and an error near `fi`.
Parsed SyntaxReader::program() {
  Parsed out;
  list_into(out.list);
  if (!failed() && peek().type != TokenType::end) fail_near(peek());
  out.error = error_;
  return out;
}

// Asked where a command could begin, so `echo done` keeps `done` as an argument. Word::is()
// refuses quoted words, so `"fi"` closes nothing either.
bool SyntaxReader::ends_list(const Token& t) {
  if (t.type == TokenType::op) return t.op == ")" || t.op == ";;" || t.op == ";&" || t.op == ";;&";
  if (t.type != TokenType::word) return false;
  for (const std::string_view reserved : {"then", "else", "elif", "fi", "do", "done", "esac", "}"}) {
    if (t.word.is(reserved)) return true;
  }
  return false;
}

// An item joins the list once and_or() has read it without error, so a command that breaks off is
// left out while those before it stay. The closing token is left in place for the caller to check,
// because only the caller knows what it opened.
void SyntaxReader::list_into(List& list) {
  for (;;) {
    skip_newlines();
    if (failed()) return;
    const Token& t = peek();
    if (failed() || t.type == TokenType::end || ends_list(t)) return;
    AndOr item = and_or();
    if (failed()) return;
    const Token& s = peek();
    bool more = false;
    if (s.is_op(";") || s.is_op("&")) {
      // Read before take(), which pops the token that `s` refers to.
      item.background = s.op == "&";
      take();
      more = true;
    } else if (s.type == TokenType::newline) {
      // The line end stays in the buffer; skip_newlines() takes it on the next round.
      more = true;
    }
    list.items.push_back(std::move(item));
    if (!more) return;
  }
}

// on_failure[k] tells how pipelines[k + 1] is joined: `a && b || c` gives three pipelines and
// {false, true}. Line ends after an operator are skipped, so the list may go on in the next line.
AndOr SyntaxReader::and_or() {
  AndOr item;
  item.pipelines.push_back(pipeline());
  while (!failed() && (peek().is_op("&&") || peek().is_op("||"))) {
    item.on_failure.push_back(take().op == "||");
    skip_newlines();
    item.pipelines.push_back(pipeline());
  }
  return item;
}

// A leading `!` or `time`, with its `-p`, is read past and not recorded, and `|&` is stored the
// same way as `|`. Line ends after a bar are skipped, as the next command may stand on a later
// line.
Pipeline SyntaxReader::pipeline() {
  Pipeline p;
  while (!failed() && (peek().is_word("!") || peek().is_word("time"))) {
    const bool time = peek().is_word("time");
    take();
    if (time && peek().is_word("-p")) take();
  }
  p.commands.push_back(command());
  while (!failed() && (peek().is_op("|") || peek().is_op("|&"))) {
    take();
    skip_newlines();
    p.commands.push_back(command());
  }
  return p;
}

// Every command counts as one level, so each nested body adds to the depth that enter() limits.
// When enter() refuses, the error it set ends the reading, so the missing leave() has no effect.
Command SyntaxReader::command() {
  if (!enter()) return {};
  Command cmd = compound_or_simple();
  leave();
  return cmd;
}

Command SyntaxReader::compound_or_simple() {
  const Token& t = peek();
  if (failed()) return {};
  Command cmd;
  if (t.is_word("{")) {
    take();
    cmd.kind = CommandKind::group;
    cmd.parts.emplace_back();
    list_into(cmd.parts.back());
    if (!failed()) expect_word("}", "{");
  } else if (t.is_op("(")) {
    take();
    subshell_body(cmd);
  } else if (t.is_op("((")) {
    const Token open = take();
    // The scan works on characters from i_, which stands right after `((` because no later token
    // has been read ahead.
    if (arithmetic_closes(i_)) {
      cmd.kind = CommandKind::arithmetic;
      cmd.words.emplace_back();
      const std::size_t inner = i_;
      arithmetic(cmd.words.back());
      if (failed()) return cmd;
      // A shell without `((` runs the same text as commands in two subshells: read that way too.
      if (!enter()) return cmd;
      // arithmetic() leaves i_ behind the closing `))`, hence the 2 taken off. For `((a+b))` at
      // offset 0, inner is 2 and i_ is 7, so the nested reader gets the 3 characters `a+b`. Its
      // error is dropped: text that does not read as commands just leaves `parts` empty.
      SyntaxReader nested(text_.substr(inner, i_ - 2 - inner), depth_);
      auto as_commands = nested.program();
      leave();
      if (as_commands.error.empty()) cmd.parts.push_back(std::move(as_commands.list));
    } else {
      // Two subshells, the one inside the other.
      i_ = open.begin + 1;
      subshell_body(cmd);
    }
  } else if (t.is_word("if")) {
    if_clause(cmd);
  } else if (t.is_word("while") || t.is_word("until")) {
    // The kind is chosen before take(), which removes the token `t` refers to.
    cmd.kind = t.is_word("while") ? CommandKind::while_loop : CommandKind::until_loop;
    take();
    cmd.parts.resize(2);
    list_into(cmd.parts[0]);
    if (!failed()) loop_body(cmd.parts[1]);
  } else if (t.is_word("for") || t.is_word("select")) {
    for_clause(cmd);
  } else if (t.is_word("case")) {
    case_clause(cmd);
  } else if (t.is_word("function")) {
    take();
    const Token name = take();
    if (name.type != TokenType::word) {
      fail_near(name);
      return cmd;
    }
    if (peek().is_op("(")) {
      take();
      if (!expect_op(")", "function definition")) return cmd;
    }
    // Returned at once: function_definition() reads the body through command(), so redirections
    // after the body are stored on the body and not on the function.
    return function_definition(name.word.text);
  } else if (t.is_word("[[")) {
    take();
    cmd.kind = CommandKind::conditional;
    // Operators and line ends up to `]]` are taken and dropped; the words alone are kept. `[[ -n
    // $a && $b < c ]]` leaves `-n`, `$a`, `$b` and `c`, and here `<` is no redirection.
    for (;;) {
      const Token& part = peek();
      if (failed()) return cmd;
      if (part.is_word("]]")) break;
      if (part.type == TokenType::end) {
        fail("an unterminated [[");
        return cmd;
      }
      Token taken = take();
      if (taken.type == TokenType::word) cmd.words.push_back(std::move(taken.word));
    }
    take();
  } else if (t.type == TokenType::word && !ends_list(t)) {
    return simple();
  } else {
    fail_near(t);
    return cmd;
  }
  while (!failed() && peek().type == TokenType::op && redirection_operator(peek().op)) redirect(cmd);
  return cmd;
}

void SyntaxReader::subshell_body(Command& cmd) {
  cmd.kind = CommandKind::subshell;
  cmd.parts.emplace_back();
  list_into(cmd.parts.back());
  if (!failed()) expect_op(")", "(");
}

void SyntaxReader::loop_body(List& body) {
  if (!expect_word("do", "loop")) return;
  list_into(body);
  if (!failed()) expect_word("done", "loop");
}

// Conditions and branches alternate in `parts`: `if a; then b; elif c; then d; else e; fi` gives
// a, b, c, d, e with has_else set. Without an else the count is even. The loop starts over after
// `elif`, which is read just like a new `if`.
void SyntaxReader::if_clause(Command& cmd) {
  cmd.kind = CommandKind::if_clause;
  take();
  for (;;) {
    cmd.parts.emplace_back();
    list_into(cmd.parts.back());
    if (failed() || !expect_word("then", "if")) return;
    cmd.parts.emplace_back();
    list_into(cmd.parts.back());
    if (failed()) return;
    if (!peek().is_word("elif")) break;
    take();
  }
  if (peek().is_word("else")) {
    take();
    cmd.has_else = true;
    cmd.parts.emplace_back();
    list_into(cmd.parts.back());
    if (failed()) return;
  }
  expect_word("fi", "if");
}

void SyntaxReader::for_clause(Command& cmd) {
  cmd.kind = CommandKind::for_loop;
  take();
  if (peek().is_op("((")) {
    take();
    // The header is read as characters, not tokens, so the `;` and `<` in `for ((i=0;i<3;i++))` do
    // not become operators.
    if (!arithmetic_closes(i_)) return fail("an unterminated for");
    cmd.words.emplace_back();
    arithmetic(cmd.words.back());
  } else {
    // The variable has to be a word, but its name is not kept. Without `in` the words stay empty,
    // just as they do when nothing follows `in`.
    const Token name = take();
    if (name.type != TokenType::word) return fail_near(name);
    skip_newlines();
    if (peek().is_word("in")) {
      take();
      while (!failed() && peek().type == TokenType::word) cmd.words.push_back(take().word);
    }
  }
  if (peek().is_op(";")) take();
  skip_newlines();
  cmd.parts.emplace_back();
  // The body may stand in braces instead of between `do` and `done`.
  if (peek().is_word("{")) {
    take();
    list_into(cmd.parts.back());
    if (!failed()) expect_word("}", "{");
    return;
  }
  loop_body(cmd.parts.back());
}

void SyntaxReader::case_clause(Command& cmd) {
  cmd.kind = CommandKind::case_clause;
  take();
  const Token subject = take();
  if (subject.type != TokenType::word) return fail_near(subject);
  // The subject comes first in `words`, followed by the patterns of all items in one row. `case $x
  // in a|b) c;; *) d;; esac` gives the words `$x`, `a`, `b`, `*` and the parts c and d; which
  // pattern belongs to which part is not recorded.
  cmd.words.push_back(subject.word);
  skip_newlines();
  if (!expect_word("in", "case")) return;
  for (;;) {
    skip_newlines();
    const Token& t = peek();
    if (failed()) return;
    // Tested before the optional opening parenthesis is taken, so `(esac)` is still read as a
    // pattern.
    if (t.is_word("esac")) {
      take();
      return;
    }
    if (t.type == TokenType::end) return fail("an unterminated case");
    if (t.is_op("(")) take();
    for (;;) {
      const Token pattern = take();
      if (pattern.type != TokenType::word) return fail_near(pattern);
      cmd.words.push_back(pattern.word);
      if (!peek().is_op("|")) break;
      take();
    }
    if (!expect_op(")", "case")) return;
    cmd.parts.emplace_back();
    list_into(cmd.parts.back());
    if (failed()) return;
    const Token& end = peek();
    if (end.is_op(";;") || end.is_op(";&") || end.is_op(";;&")) {
      take();
    } else if (!end.is_word("esac")) {
      // The last item may leave out its `;;`. Its `esac` is then not taken here but on the next
      // round of the loop.
      return fail_near(end);
    }
  }
}

Command SyntaxReader::function_definition(std::string name) {
  Command cmd;
  cmd.kind = CommandKind::function;
  cmd.name = std::move(name);
  skip_newlines();
  Command body = command();
  if (failed()) return cmd;
  if (body.kind == CommandKind::simple || body.kind == CommandKind::function) {
    fail("a function whose body is not a compound command");
    return cmd;
  }
  // `parts` holds lists, so the single body command is wrapped in a pipeline, an and-or list and a
  // list; code that walks `parts` then needs no special case for functions.
  Pipeline pipeline;
  pipeline.commands.push_back(std::move(body));
  AndOr item;
  item.pipelines.push_back(std::move(pipeline));
  cmd.parts.emplace_back();
  cmd.parts.back().items.push_back(std::move(item));
  return cmd;
}

// Looks at the source text, since quote removal hides the difference: `"A"=1` has the text `A=1`
// but starts with a quote and so is no assignment. For `A[0]+=x` the scan passes the name, the
// subscript up to the first `]` and the `+`, and then finds `=`.
bool SyntaxReader::assignment_token(const Token& t) const {
  const std::string_view raw = text_.substr(t.begin, t.end - t.begin);
  if (raw.empty() || !shell_name_start(raw.front())) return false;
  std::size_t j = 1;
  while (j < raw.size() && shell_name_char(raw[j])) ++j;
  if (j < raw.size() && raw[j] == '[') {
    const std::size_t close = raw.find(']', j);
    if (close == std::string_view::npos) return false;
    j = close + 1;
  }
  if (j < raw.size() && raw[j] == '+') ++j;
  return j < raw.size() && raw[j] == '=';
}

Command SyntaxReader::simple() {
  Command cmd;
  for (;;) {
    const Token& t = peek();
    if (failed()) return cmd;
    if (t.type == TokenType::word) {
      if (cmd.words.empty() && assignment_token(t)) {
        Token assigned = take();
        // The tokenizer ends a word at `(`, so `A=(x)` arrives as the word `A=` with the
        // parenthesis directly behind it. The buffer has to be empty for i_ to be the end of that
        // word. In `A= (x)` a blank stands at i_, so no array is read.
        const bool array = assigned.end > assigned.begin && text_[assigned.end - 1] == '=' && buffer_.empty() &&
                           i_ < text_.size() && text_[i_] == '(';
        if (array) array_elements(assigned.word);
        cmd.assignments.push_back(std::move(assigned.word));
        continue;
      }
      // Needs a second token of look-ahead: `name` followed by `(` defines a function. A quoted or
      // expanded first word does not qualify.
      if (cmd.words.empty() && cmd.assignments.empty() && !t.word.quoted && t.word.literal() && peek2().is_op("(")) {
        const Token name = take();
        take();
        if (!expect_op(")", "function definition")) return cmd;
        return function_definition(name.word.text);
      }
      cmd.words.push_back(take().word);
    } else if (t.type == TokenType::op && redirection_operator(t.op)) {
      redirect(cmd);
    } else {
      break;
    }
  }
  if (cmd.words.empty() && cmd.assignments.empty() && cmd.redirects.empty()) fail_near(peek());
  return cmd;
}

void SyntaxReader::array_elements(Word& assigned) {
  take();
  // The elements' text is not added, so the word is marked as expanded to keep it from passing as
  // literal. `A=(x $(b))` keeps the text `A=` and gains the run of `b`.
  assigned.expanded = true;
  for (;;) {
    skip_newlines();
    const Token& t = peek();
    if (failed()) return;
    if (t.is_op(")")) {
      take();
      return;
    }
    if (t.type != TokenType::word) return fail_near(t);
    Token element = take();
    for (auto& run : element.word.runs) assigned.runs.push_back(std::move(run));
    assigned.process = assigned.process || element.word.process;
  }
}

void SyntaxReader::redirect(Command& cmd) {
  const Token op = take();
  const Token& t = peek();
  if (failed()) return;
  if (t.type != TokenType::word) return fail("a redirection without a target");
  Redirect r;
  Token target = take();
  r.target = std::move(target.word);
  if (op.op == "<" || op.op == "<>") {
    r.kind = RedirectKind::input;
  } else if (op.op == "<<" || op.op == "<<-") {
    r.kind = RedirectKind::heredoc;
    // Shared with the pending entry: the body is filled in at a later line end, when this redirect
    // has already been moved into its command.
    r.body = std::make_shared<Word>();
    // The shell does not expand a delimiter, so one written as `<<$X` is compared as the source
    // text `$X`, for its word text lacks the expansion. `<<'EOF'` uses the text after quote
    // removal, `EOF`.
    std::string delimiter =
        r.target.expanded ? std::string(text_.substr(target.begin, target.end - target.begin)) : r.target.text;
    // Has to be queued before another token is read, because reading the next line end is what
    // collects the bodies.
    pending_.push_back(PendingHeredoc{std::move(delimiter), op.op == "<<-", !r.target.quoted, r.body});
  } else if (op.op == "<<<") {
    r.kind = RedirectKind::herestring;
  } else if (op.op == "<&") {
    r.kind = RedirectKind::duplicate;
  } else {
    r.kind = RedirectKind::output;
  }
  cmd.redirects.push_back(std::move(r));
}

}  // namespace reading

// The reader only views `text`, while the result owns its strings, so the caller may let the text
// go afterwards.
Parsed parse(std::string_view text) { return reading::SyntaxReader(text, 0).program(); }

}  // namespace mirvak::app::workflow_run::shell
