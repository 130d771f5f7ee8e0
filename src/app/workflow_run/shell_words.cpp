// The tokenizer of shell text: operators, line ends and words, each word with its quoting (`'...'`,
// `"..."`, `$'...'`, backslashes), its expansions (`$name`, `${...}`, `$(...)`, backquotes, `$((...))`,
// process substitutions) and here-documents, whose bodies are read at the next line end.
#include "app/workflow_run/shell_reader.hpp"

#include "kernel/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace mirvak::app::workflow_run::shell::reading {

namespace {

/// Deeper nesting than this is refused rather than read: it bounds the reader's stack.
constexpr int kSyntaxDepthLimit = 100;

/// The escapes of `$'...'` that stand for one character: each letter followed by the character.
constexpr std::string_view kSimpleEscapes =
    "a\ab\be\x1b"
    "E\x1b"
    "f\fn\nr\rt\tv\v\\\\''\"\"??";

/// The operators, longest first.
constexpr auto kShellOperators =
    std::to_array<std::string_view>({";;&", "&>>", "<<<", "<<-", "&&", "||", "|&", ";;", ";&", "&>", "<<", "<&",
                                     "<>",  ">>",  ">&",  ">|",  "((", "|",  "&",  ";",  "<",  ">",  "(",  ")"});

// A carriage return counts as a blank, so in text with `\r\n` line ends an unquoted last word does
// not keep the `\r`.
bool shell_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// The characters that end an unquoted word. `#` is not among them, so `a#b` is one word.
bool shell_meta(char c) {
  return shell_blank(c) || c == '\n' || c == '|' || c == '&' || c == ';' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}

}  // namespace

// Works on characters and not on tokens. Quotes are ordinary text here, and a backslash before `"`
// stays, since `"` is not among the escapable characters.
Word SyntaxReader::heredoc_body() {
  Word word;
  while (i_ < text_.size() && !failed()) expanding_char(word, "$`\\\n");
  return word;
}

// The first error wins. Callers that fail in turn while the reader unwinds, such as an expect()
// for a closing token, cannot hide the real cause.
void SyntaxReader::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
}

void SyntaxReader::fail_near(const Token& t) {
  if (t.type == TokenType::end) return fail("an unexpected end of the text");
  if (t.type == TokenType::newline) return fail("a syntax error near a line end");
  fail("a syntax error near `" + std::string(text_.substr(t.begin, t.end - t.begin)) + "`");
}

// The limit holds across nested readers too, because they are constructed with the current depth.
// Level 100 is still read and level 101 fails. Callers return without leave() when this is false,
// as the reading is over by then.
bool SyntaxReader::enter() {
  if (++depth_ > kSyntaxDepthLimit) fail("commands nested more than " + std::to_string(kSyntaxDepthLimit) + " deep");
  return !failed();
}

// The reference is good until the token is taken. Reading one token at a time matters to the code
// that goes on from i_ by characters: with nothing buffered, i_ is right behind the last token
// taken.
const Token& SyntaxReader::peek() {
  if (buffer_.empty()) buffer_.push_back(lex());
  return buffer_.front();
}

// Adding to the end of a deque leaves references to its elements valid, so a token from peek() can
// still be used after this call.
const Token& SyntaxReader::peek2() {
  peek();
  if (buffer_.size() < 2) buffer_.push_back(lex());
  return buffer_[1];
}

Token SyntaxReader::take() {
  peek();
  Token t = std::move(buffer_.front());
  buffer_.pop_front();
  return t;
}

void SyntaxReader::skip_newlines() {
  while (!failed() && peek().type == TokenType::newline) take();
}

// `found` has already been worked out from the next token, so nothing may be taken between that
// test and this call. At the end of the text the message names what was opened, as in `an
// unterminated if`; otherwise it names the token in the way.
bool SyntaxReader::expect(bool found, std::string_view opened) {
  if (found) {
    take();
    return true;
  }
  const Token& t = peek();
  if (t.type == TokenType::end && !failed()) {
    fail("an unterminated " + std::string(opened));
  } else {
    fail_near(t);
  }
  return false;
}

// A comment can start only here, between tokens. It stops before its line end, which still has to
// become a newline token because it separates commands and triggers the here-documents.
void SyntaxReader::skip_blanks() {
  while (i_ < text_.size()) {
    const char c = text_[i_];
    if (shell_blank(c)) {
      ++i_;
    } else if (c == '\\' && i_ + 1 < text_.size() && text_[i_ + 1] == '\n') {
      i_ += 2;
    } else if (c == '#') {
      while (i_ < text_.size() && text_[i_] != '\n') ++i_;
    } else {
      break;
    }
  }
}

Token SyntaxReader::lex() {
  for (;;) {
    skip_blanks();
    Token t;
    t.begin = i_;
    // After an error every new token is an end token, so the loops of the grammar run out instead
    // of reading on.
    if (failed() || i_ >= text_.size()) {
      t.end = i_;
      return t;
    }
    const char c = text_[i_];
    if (c == '\n') {
      ++i_;
      // Moves i_ past the bodies and their delimiters, so the next token comes from the line after
      // them.
      read_heredoc_bodies();
      t.type = TokenType::newline;
      t.end = i_;
      return t;
    }
    // `<(` and `>(` without a blank between start a word, not a redirection.
    const bool process = (c == '<' || c == '>') && i_ + 1 < text_.size() && text_[i_ + 1] == '(';
    if (!process && shell_meta(c)) {
      // The first match is taken, so the order of the table decides: with `<` ahead of `<<-` a
      // here-document would fall apart into single signs. Every character that gets here is an
      // operator by itself, so a match is found and i_ moves on.
      for (const std::string_view op : kShellOperators) {
        if (text_.substr(i_).starts_with(op)) {
          t.type = TokenType::op;
          t.op = std::string(op);
          i_ += op.size();
          break;
        }
      }
      t.end = i_;
      return t;
    }
    t.type = TokenType::word;
    t.word = read_word();
    t.end = i_;
    // A descriptor number or {name} right before a redirection belongs to the redirection.
    const std::string& w = t.word.text;
    const bool descriptor = !w.empty() && !t.word.quoted && !t.word.expanded &&
                            (w.find_first_not_of("0123456789") == std::string::npos ||
                             (w.size() > 2 && w.front() == '{' && w.back() == '}' &&
                              std::all_of(w.begin() + 1, w.end() - 1, shell_name_char)));
    // Drops the word and reads the operator instead: `echo 2>f` gives `echo`, `>` and `f`. In
    // `echo 2 >f` a blank follows the 2, which therefore stays an argument.
    if (!failed() && descriptor && i_ < text_.size() && (text_[i_] == '<' || text_[i_] == '>')) continue;
    return t;
  }
}

Word SyntaxReader::read_word() {
  Word word;
  const std::size_t start = i_;
  // These three find patterns among the unquoted characters. `[` with a later `]` makes one;
  // braces do so if a comma or `..` stood inside, so `{a,b}` and `{1..3}` are patterns while `{a}`
  // and `{}` are not.
  bool bracket = false;
  int braces = 0;
  bool brace_list = false;
  while (i_ < text_.size() && !failed()) {
    const char c = text_[i_];
    if ((c == '<' || c == '>') && i_ + 1 < text_.size() && text_[i_ + 1] == '(') {
      i_ += 2;
      word.process = true;
      substitution(word);
      continue;
    }
    if (shell_meta(c)) break;
    if (c == '\\') {
      if (i_ + 1 >= text_.size()) {
        word.text += c;
        ++i_;
      } else if (text_[i_ + 1] == '\n') {
        // A joined line leaves `quoted` alone, so a reserved word split this way is still one. An
        // escaped character sets it, which is why `\if` is an ordinary word.
        i_ += 2;
      } else {
        word.text += text_[i_ + 1];
        word.quoted = true;
        i_ += 2;
      }
    } else if (c == '\'') {
      single_quoted(word);
    } else if (c == '"') {
      ++i_;
      double_quoted(word);
    } else if (c == '$') {
      dollar(word, /*in_quotes=*/false);
    } else if (c == '`') {
      backtick(word, /*in_quotes=*/false);
    } else {
      if (c == '~' && i_ == start) word.expanded = true;
      if (c == '*' || c == '?') word.pattern = true;
      if (c == '[') bracket = true;
      if (c == ']' && bracket) word.pattern = true;
      if (c == '{') ++braces;
      if (c == '}' && braces > 0) {
        --braces;
        if (brace_list) word.pattern = true;
      }
      if (braces > 0 && (c == ',' || (c == '.' && i_ + 1 < text_.size() && text_[i_ + 1] == '.'))) {
        brace_list = true;
      }
      word.text += c;
      ++i_;
    }
  }
  return word;
}

// A backslash before any other character is kept as text, and that character is read by the next
// call. An escaped line end vanishes, if it is among `escapable`. Every path moves i_ forward or
// fails, which the callers' loops rely on.
void SyntaxReader::expanding_char(Word& word, std::string_view escapable) {
  const char c = text_[i_];
  if (c == '\\' && i_ + 1 < text_.size() && escapable.find(text_[i_ + 1]) != std::string_view::npos) {
    if (text_[i_ + 1] != '\n') word.text += text_[i_ + 1];
    i_ += 2;
  } else if (c == '$') {
    dollar(word, /*in_quotes=*/true);
  } else if (c == '`') {
    backtick(word, /*in_quotes=*/true);
  } else {
    word.text += c;
    ++i_;
  }
}

// Called with i_ on the opening quote, unlike double_quoted(), which starts behind it. A backslash
// has no meaning here, so the next quote ends the text.
void SyntaxReader::single_quoted(Word& word) {
  const std::size_t end = text_.find('\'', i_ + 1);
  if (end == std::string_view::npos) return fail("an unterminated quote");
  word.text.append(text_.substr(i_ + 1, end - i_ - 1));
  word.quoted = true;
  i_ = end + 1;
}

void SyntaxReader::double_quoted(Word& word) {
  // Set before anything is read, so that `""` is an empty but quoted word.
  word.quoted = true;
  while (i_ < text_.size() && !failed()) {
    if (text_[i_] == '"') {
      ++i_;
      return;
    }
    expanding_char(word, "$`\"\\\n");
  }
  fail("an unterminated quote");
}

void SyntaxReader::ansi_c_quoted(Word& word) {
  word.quoted = true;
  // Reads up to `most` digits from i_ and stops at the first character that is no digit of the
  // base. The count tells a value of 0 from no digits at all.
  const auto digits = [this](int base, int most) {
    unsigned long value = 0;
    int n = 0;
    for (; n < most && i_ < text_.size(); ++n, ++i_) {
      const char d = text_[i_];
      int v = -1;
      if (d >= '0' && d <= '9') v = d - '0';
      if (base == 16 && d >= 'a' && d <= 'f') v = d - 'a' + 10;
      if (base == 16 && d >= 'A' && d <= 'F') v = d - 'A' + 10;
      if (v < 0 || v >= base) break;
      value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(v);
    }
    return std::pair{value, n};
  };
  while (i_ < text_.size()) {
    const char c = text_[i_];
    if (c == '\'') {
      ++i_;
      return;
    }
    if (c != '\\' || i_ + 1 >= text_.size()) {
      word.text += c;
      ++i_;
      continue;
    }
    const char e = text_[i_ + 1];
    i_ += 2;
    // Letters stand at even positions and their characters at odd ones. A hit at an odd position
    // is no escape: a backslash before a real tab finds the tab itself at 15, falls through, and
    // both characters are kept.
    if (const auto at = kSimpleEscapes.find(e); at != std::string_view::npos && at % 2 == 0) {
      word.text += kSimpleEscapes[at + 1];
      continue;
    }
    switch (e) {
      case 'c':
        // Keeps the low five bits: `\cA` turns 0x41 into 1.
        if (i_ < text_.size()) word.text += static_cast<char>(text_[i_++] & 0x1F);
        break;
      case 'x':
      case 'u':
      case 'U': {
        const auto [value, n] = digits(16, e == 'x' ? 2 : e == 'u' ? 4 : 8);
        if (n == 0) {
          word.text += '\\';
          word.text += e;
        } else if (e == 'x') {
          word.text += static_cast<char>(value);
        } else {
          kernel::text::append_utf8(word.text, static_cast<char32_t>(value));
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // The first octal digit is already in `e` and passed, so i_ goes back one for digits()
          // to count it. `\101` gives 65, an `A`; a value over 255 such as `\777` keeps its low
          // byte.
          --i_;
          word.text += static_cast<char>(digits(8, 3).first);
        } else {
          word.text += '\\';
          word.text += e;
        }
    }
  }
  fail("an unterminated quote");
}

void SyntaxReader::dollar(Word& word, bool in_quotes) {
  const char next = i_ + 1 < text_.size() ? text_[i_ + 1] : '\0';
  if (next == '(') {
    // `$((` opens arithmetic only if a matching `))` follows. `$((a); b)` has none, so it is read
    // as a command substitution that begins with a subshell.
    if (i_ + 2 < text_.size() && text_[i_ + 2] == '(' && arithmetic_closes(i_ + 3)) {
      i_ += 3;
      arithmetic(word);
    } else {
      i_ += 2;
      substitution(word);
    }
  } else if (next == '{') {
    i_ += 2;
    braced(word, in_quotes);
  } else if (!in_quotes && next == '\'') {
    i_ += 2;
    ansi_c_quoted(word);
  } else if (!in_quotes && next == '"') {
    i_ += 2;
    double_quoted(word);
  } else if (shell_name_start(next)) {
    ++i_;
    while (i_ < text_.size() && shell_name_char(text_[i_])) ++i_;
    word.expanded = true;
  } else if (next != '\0' && (std::isdigit(static_cast<unsigned char>(next)) != 0 ||
                              std::string_view("@*#?$!-").find(next) != std::string_view::npos)) {
    // Takes a single character, so `$10` is `$1` followed by the text `0`.
    i_ += 2;
    word.expanded = true;
  } else {
    word.text += '$';
    ++i_;
  }
}

void SyntaxReader::substitution(Word& word) {
  if (!enter()) return;
  // Tokens already read ahead belong to the text outside and must not be taken as part of the
  // inner commands. The pending here-documents are set aside for the same reason: a line end
  // inside would otherwise read their bodies.
  auto saved_buffer = std::move(buffer_);
  buffer_.clear();
  auto saved_pending = std::move(pending_);
  pending_.clear();
  auto list = std::make_shared<List>();
  list_into(*list);
  if (!failed()) expect_op(")", "command substitution");
  // Nothing behind the closing parenthesis has been read ahead, so i_ is where the outer word goes
  // on.
  buffer_ = std::move(saved_buffer);
  // A here-document opened inside and not yet read takes its body from the next line end outside.
  for (auto& pending : pending_) saved_pending.push_back(std::move(pending));
  pending_ = std::move(saved_pending);
  leave();
  word.runs.push_back(std::move(list));
  word.expanded = true;
}

// Looks ahead without moving i_. The first `)` outside inner pairs decides: in `$((1+(2)))` the
// one after the 2 closes the inner pair, and the next is followed by another, so the answer is
// true. Quoted and escaped parentheses do not count.
bool SyntaxReader::arithmetic_closes(std::size_t at) const {
  int depth = 0;
  for (std::size_t i = at; i < text_.size(); ++i) {
    const char c = text_[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      i = text_.find('\'', i + 1);
      if (i == std::string_view::npos) return false;
    } else if (c == '"') {
      for (++i; i < text_.size() && text_[i] != '"'; ++i) {
        if (text_[i] == '\\') ++i;
      }
      if (i >= text_.size()) return false;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return i + 1 < text_.size() && text_[i + 1] == ')';
      --depth;
    }
  }
  return false;
}

void SyntaxReader::arithmetic(Word& word) {
  if (!enter()) return;
  word.expanded = true;
  // Collects what the quotes and expansions inside produce. Only its runs go to `word`, so the
  // text and quoting of the expression do not change the word around it.
  Word inner;
  int depth = 0;
  while (i_ < text_.size() && !failed()) {
    const char c = text_[i_];
    if (c == ')' && depth == 0 && i_ + 1 < text_.size() && text_[i_ + 1] == ')') {
      i_ += 2;
      for (auto& run : inner.runs) word.runs.push_back(std::move(run));
      leave();
      return;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == '$') {
      dollar(inner, /*in_quotes=*/true);
    } else if (c == '`') {
      backtick(inner, /*in_quotes=*/true);
    } else if (c == '"') {
      ++i_;
      double_quoted(inner);
    } else if (c == '\'') {
      single_quoted(inner);
    } else {
      i_ += c == '\\' ? 2 : 1;
    }
  }
  fail("an unterminated arithmetic expansion");
}

void SyntaxReader::braced(Word& word, bool in_quotes) {
  if (!enter()) return;
  word.expanded = true;
  Word inner;
  while (i_ < text_.size() && !failed()) {
    const char c = text_[i_];
    // The first `}` met here is the closing one, because a nested `${b}` is read whole by
    // dollar(), and quotes by their own readers. Inside double quotes a single quote is plain text
    // and protects no brace.
    if (c == '}') {
      ++i_;
      for (auto& run : inner.runs) word.runs.push_back(std::move(run));
      leave();
      return;
    }
    if (c == '\\') {
      i_ += 2;
    } else if (c == '\'' && !in_quotes) {
      single_quoted(inner);
    } else if (c == '"') {
      ++i_;
      double_quoted(inner);
    } else if (c == '$') {
      dollar(inner, in_quotes);
    } else if (c == '`') {
      backtick(inner, in_quotes);
    } else {
      ++i_;
    }
  }
  fail("an unterminated parameter expansion");
}

void SyntaxReader::backtick(Word& word, bool in_quotes) {
  std::string inner;
  for (++i_; i_ < text_.size() && text_[i_] != '`'; ++i_) {
    // Takes off one level of backslashes, so an escaped inner backquote becomes a plain one that
    // the nested reader then opens as a substitution of its own. Within double quotes `\"` is
    // unescaped as well.
    if (text_[i_] == '\\' && i_ + 1 < text_.size() &&
        (std::string_view("$`\\").find(text_[i_ + 1]) != std::string_view::npos ||
         (in_quotes && text_[i_ + 1] == '"'))) {
      ++i_;
    }
    inner += text_[i_];
  }
  if (i_ >= text_.size()) return fail("an unterminated command substitution");
  ++i_;
  if (!enter()) return;
  // The unescaped text no longer matches the positions in text_, so it gets a reader of its own,
  // with its own position, buffer and pending here-documents.
  SyntaxReader nested(inner, depth_);
  auto parsed = nested.program();
  leave();
  if (!parsed.error.empty()) return fail(std::move(parsed.error));
  word.runs.push_back(std::make_shared<List>(std::move(parsed.list)));
  word.expanded = true;
}

// Called with i_ at the start of a line. Bodies follow one another in the order their operators
// were read, and each ends at its delimiter or, without an error, at the end of the text.
void SyntaxReader::read_heredoc_bodies() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& heredoc : pending) {
    std::string body;
    while (i_ < text_.size()) {
      const std::size_t end = std::min(text_.find('\n', i_), text_.size());
      std::string_view line = text_.substr(i_, end - i_);
      i_ = end < text_.size() ? end + 1 : end;
      if (heredoc.strip_tabs) {
        while (line.starts_with('\t')) line.remove_prefix(1);
      }
      // Compared after the tabs are stripped, so `<<-E` also ends at an indented `E`. A line `x`
      // behind a tab gives the body `x` with a line end.
      if (line == heredoc.delimiter) break;
      body.append(line);
      body += '\n';
    }
    if (!heredoc.expand) {
      heredoc.body->text = std::move(body);
      heredoc.body->quoted = true;
      continue;
    }
    if (!enter()) return;
    // Sees the body alone, so a substitution left open in it fails there and cannot run on into
    // the commands after the delimiter.
    SyntaxReader nested(body, depth_);
    *heredoc.body = nested.heredoc_body();
    leave();
    if (!nested.error().empty()) return fail(nested.error());
  }
}

}  // namespace mirvak::app::workflow_run::shell::reading
