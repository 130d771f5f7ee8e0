// Reading shell text into commands: a tokenizer that knows quoting, expansions and here-documents, and
// a recursive-descent reader of the shell grammar (with bash's `[[ ]]`, `(( ))`, `$'...'`, functions
// and arrays) over it. Nesting is bounded, so no text can exhaust the stack.
#include "app/workflow_run/shell_syntax.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <utility>

namespace mirvak::app::workflow_run::shell {

namespace {

/// Deeper nesting than this is refused rather than read: it bounds the reader's stack.
constexpr int kSyntaxDepthLimit = 100;

/// The operators, longest first.
constexpr auto kShellOperators = std::to_array<std::string_view>({";;&", "&>>", "<<<", "<<-", "&&", "||", "|&", ";;",
                                                                   ";&", "&>", "<<", "<&", "<>", ">>", ">&", ">|",
                                                                   "((", "|", "&", ";", "<", ">", "(", ")"});

bool shell_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool shell_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool shell_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool shell_meta(char c) {
  return shell_blank(c) || c == '\n' || c == '|' || c == '&' || c == ';' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}
bool redirection_operator(std::string_view op) {
  return op == "<" || op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "<&" || op == ">&" || op == "&>" ||
         op == "&>>" || op == "<<" || op == "<<-" || op == "<<<";
}

void append_utf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((code >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

enum class TokenType { word, op, newline, end };

struct Token {
  TokenType type = TokenType::end;
  std::string op;
  Word word;
  std::size_t begin = 0;
  std::size_t end = 0;

  [[nodiscard]] bool is_op(std::string_view o) const { return type == TokenType::op && op == o; }
  [[nodiscard]] bool is_word(std::string_view w) const { return type == TokenType::word && word.is(w); }
};

struct PendingHeredoc {
  std::string delimiter;
  bool strip_tabs = false;
  bool expand = true;
  std::shared_ptr<Word> body;
};

class SyntaxReader {
 public:
  SyntaxReader(std::string_view text, int depth) : text_(text), depth_(depth) {}

  Parsed program() {
    Parsed out;
    list_into(out.list);
    if (!failed() && peek().type != TokenType::end) fail_near(peek());
    out.error = error_;
    return out;
  }

  /// The whole text as the body of an unquoted here-document: what its substitutions run.
  Word heredoc_body() {
    Word word;
    while (i_ < text_.size() && !failed()) expanding_char(word, "$`\\\n");
    return word;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // ---- state and failure

  [[nodiscard]] bool failed() const { return !error_.empty(); }
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }
  void fail_near(const Token& t) {
    if (t.type == TokenType::end) return fail("an unexpected end of the text");
    if (t.type == TokenType::newline) return fail("a syntax error near a line end");
    fail("a syntax error near `" + std::string(text_.substr(t.begin, t.end - t.begin)) + "`");
  }
  bool enter() {
    if (++depth_ > kSyntaxDepthLimit) fail("commands nested too deeply");
    return !failed();
  }
  void leave() { --depth_; }

  // ---- tokens

  const Token& peek() {
    if (buffer_.empty()) buffer_.push_back(lex());
    return buffer_.front();
  }
  const Token& peek2() {
    peek();
    if (buffer_.size() < 2) buffer_.push_back(lex());
    return buffer_[1];
  }
  Token take() {
    peek();
    Token t = std::move(buffer_.front());
    buffer_.pop_front();
    return t;
  }
  void skip_newlines() {
    while (!failed() && peek().type == TokenType::newline) take();
  }
  /// Takes the token when it is the one `found` says; else fails, as unterminated at the end.
  bool expect(bool found, std::string_view opened) {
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
  bool expect_word(std::string_view word, std::string_view opened) { return expect(peek().is_word(word), opened); }
  bool expect_op(std::string_view op, std::string_view opened) { return expect(peek().is_op(op), opened); }

  void skip_blanks() {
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

  Token lex() {
    for (;;) {
      skip_blanks();
      Token t;
      t.begin = i_;
      if (failed() || i_ >= text_.size()) {
        t.end = i_;
        return t;
      }
      const char c = text_[i_];
      if (c == '\n') {
        ++i_;
        read_heredoc_bodies();
        t.type = TokenType::newline;
        t.end = i_;
        return t;
      }
      const bool process = (c == '<' || c == '>') && i_ + 1 < text_.size() && text_[i_ + 1] == '(';
      if (!process && shell_meta(c)) {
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
      const bool descriptor =
          !w.empty() && !t.word.quoted && !t.word.expanded &&
          (w.find_first_not_of("0123456789") == std::string::npos ||
           (w.size() > 2 && w.front() == '{' && w.back() == '}' &&
            std::all_of(w.begin() + 1, w.end() - 1, shell_name_char)));
      if (!failed() && descriptor && i_ < text_.size() && (text_[i_] == '<' || text_[i_] == '>')) continue;
      return t;
    }
  }

  // ---- words

  Word read_word() {
    Word word;
    const std::size_t start = i_;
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

  /// One character of double-quoted text or of a here-document's body: expansions run, and a
  /// backslash escapes only `escapable`.
  void expanding_char(Word& word, std::string_view escapable) {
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

  void single_quoted(Word& word) {
    const std::size_t end = text_.find('\'', i_ + 1);
    if (end == std::string_view::npos) return fail("an unterminated quote");
    word.text.append(text_.substr(i_ + 1, end - i_ - 1));
    word.quoted = true;
    i_ = end + 1;
  }

  /// After the opening quote.
  void double_quoted(Word& word) {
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

  /// After `$'`: the escapes decoded as the shell does.
  void ansi_c_quoted(Word& word) {
    word.quoted = true;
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
      switch (e) {
        case 'a': word.text += '\a'; break;
        case 'b': word.text += '\b'; break;
        case 'e':
        case 'E': word.text += '\x1b'; break;
        case 'f': word.text += '\f'; break;
        case 'n': word.text += '\n'; break;
        case 'r': word.text += '\r'; break;
        case 't': word.text += '\t'; break;
        case 'v': word.text += '\v'; break;
        case '\\':
        case '\'':
        case '"':
        case '?': word.text += e; break;
        case 'c':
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
            append_utf8(word.text, value);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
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

  /// At a `$`.
  void dollar(Word& word, bool in_quotes) {
    const char next = i_ + 1 < text_.size() ? text_[i_ + 1] : '\0';
    if (next == '(') {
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
      i_ += 2;
      word.expanded = true;
    } else {
      word.text += '$';
      ++i_;
    }
  }

  /// After `$(`, `<(` or `>(`: the commands up to the closing parenthesis.
  void substitution(Word& word) {
    if (!enter()) return;
    auto saved_buffer = std::move(buffer_);
    buffer_.clear();
    auto saved_pending = std::move(pending_);
    pending_.clear();
    auto list = std::make_shared<List>();
    list_into(*list);
    if (!failed()) expect_op(")", "command substitution");
    buffer_ = std::move(saved_buffer);
    // A here-document opened inside and not yet read takes its body from the next line end outside.
    for (auto& pending : pending_) saved_pending.push_back(std::move(pending));
    pending_ = std::move(saved_pending);
    leave();
    word.runs.push_back(std::move(list));
    word.expanded = true;
  }

  /// Whether the arithmetic that starts at `at` (after its two parentheses) ends with `))`.
  [[nodiscard]] bool arithmetic_closes(std::size_t at) const {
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

  /// After the two opening parentheses of arithmetic: what its substitutions run.
  void arithmetic(Word& word) {
    if (!enter()) return;
    word.expanded = true;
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

  /// After `${`.
  void braced(Word& word, bool in_quotes) {
    if (!enter()) return;
    word.expanded = true;
    Word inner;
    while (i_ < text_.size() && !failed()) {
      const char c = text_[i_];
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

  /// At a backquote: the text up to the closing one, unescaped, read as commands of their own.
  void backtick(Word& word, bool in_quotes) {
    std::string inner;
    for (++i_; i_ < text_.size() && text_[i_] != '`'; ++i_) {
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
    SyntaxReader nested(inner, depth_);
    auto parsed = nested.program();
    leave();
    if (!parsed.error.empty()) return fail(std::move(parsed.error));
    word.runs.push_back(std::make_shared<List>(std::move(parsed.list)));
    word.expanded = true;
  }

  void read_heredoc_bodies() {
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
      SyntaxReader nested(body, depth_);
      *heredoc.body = nested.heredoc_body();
      leave();
      if (!nested.error().empty()) return fail(nested.error());
    }
  }

  // ---- grammar

  [[nodiscard]] static bool ends_list(const Token& t) {
    if (t.type == TokenType::op) return t.op == ")" || t.op == ";;" || t.op == ";&" || t.op == ";;&";
    if (t.type != TokenType::word) return false;
    for (const std::string_view reserved : {"then", "else", "elif", "fi", "do", "done", "esac", "}"}) {
      if (t.word.is(reserved)) return true;
    }
    return false;
  }

  /// And-or lists up to the end, an error or a token that closes a list.
  void list_into(List& list) {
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
        item.background = s.op == "&";
        take();
        more = true;
      } else if (s.type == TokenType::newline) {
        more = true;
      }
      list.items.push_back(std::move(item));
      if (!more) return;
    }
  }

  AndOr and_or() {
    AndOr item;
    item.pipelines.push_back(pipeline());
    while (!failed() && (peek().is_op("&&") || peek().is_op("||"))) {
      item.on_failure.push_back(take().op == "||");
      skip_newlines();
      item.pipelines.push_back(pipeline());
    }
    return item;
  }

  Pipeline pipeline() {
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

  Command command() {
    if (!enter()) return {};
    Command cmd = compound_or_simple();
    leave();
    return cmd;
  }

  Command compound_or_simple() {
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
      if (arithmetic_closes(i_)) {
        cmd.kind = CommandKind::arithmetic;
        cmd.words.emplace_back();
        arithmetic(cmd.words.back());
      } else {
        // Two subshells, the one inside the other.
        i_ = open.begin + 1;
        subshell_body(cmd);
      }
    } else if (t.is_word("if")) {
      if_clause(cmd);
    } else if (t.is_word("while") || t.is_word("until")) {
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
      return function_definition(name.word.text);
    } else if (t.is_word("[[")) {
      take();
      cmd.kind = CommandKind::conditional;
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

  void subshell_body(Command& cmd) {
    cmd.kind = CommandKind::subshell;
    cmd.parts.emplace_back();
    list_into(cmd.parts.back());
    if (!failed()) expect_op(")", "(");
  }

  void loop_body(List& body) {
    if (!expect_word("do", "loop")) return;
    list_into(body);
    if (!failed()) expect_word("done", "loop");
  }

  void if_clause(Command& cmd) {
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

  void for_clause(Command& cmd) {
    cmd.kind = CommandKind::for_loop;
    take();
    if (peek().is_op("((")) {
      take();
      if (!arithmetic_closes(i_)) return fail("an unterminated for");
      cmd.words.emplace_back();
      arithmetic(cmd.words.back());
    } else {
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
    if (peek().is_word("{")) {
      take();
      list_into(cmd.parts.back());
      if (!failed()) expect_word("}", "{");
      return;
    }
    loop_body(cmd.parts.back());
  }

  void case_clause(Command& cmd) {
    cmd.kind = CommandKind::case_clause;
    take();
    const Token subject = take();
    if (subject.type != TokenType::word) return fail_near(subject);
    cmd.words.push_back(subject.word);
    skip_newlines();
    if (!expect_word("in", "case")) return;
    for (;;) {
      skip_newlines();
      const Token& t = peek();
      if (failed()) return;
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
        return fail_near(end);
      }
    }
  }

  /// After the name and its parentheses.
  Command function_definition(std::string name) {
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
    Pipeline pipeline;
    pipeline.commands.push_back(std::move(body));
    AndOr item;
    item.pipelines.push_back(std::move(pipeline));
    cmd.parts.emplace_back();
    cmd.parts.back().items.push_back(std::move(item));
    return cmd;
  }

  [[nodiscard]] bool assignment_token(const Token& t) const {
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

  Command simple() {
    Command cmd;
    for (;;) {
      const Token& t = peek();
      if (failed()) return cmd;
      if (t.type == TokenType::word) {
        if (cmd.words.empty() && assignment_token(t)) {
          Token assigned = take();
          const bool array = assigned.end > assigned.begin && text_[assigned.end - 1] == '=' && buffer_.empty() &&
                             i_ < text_.size() && text_[i_] == '(';
          if (array) array_elements(assigned.word);
          cmd.assignments.push_back(std::move(assigned.word));
          continue;
        }
        if (cmd.words.empty() && cmd.assignments.empty() && !t.word.quoted && t.word.literal() &&
            peek2().is_op("(")) {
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

  /// `NAME=(...)`: the elements join the assignment's word, whose value is then known only when it runs.
  void array_elements(Word& assigned) {
    take();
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

  void redirect(Command& cmd) {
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
      r.body = std::make_shared<Word>();
      std::string delimiter = r.target.expanded ? std::string(text_.substr(target.begin, target.end - target.begin))
                                                : r.target.text;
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

  std::string_view text_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::deque<Token> buffer_;
  std::vector<PendingHeredoc> pending_;
  std::string error_;
};

}  // namespace

Parsed parse(std::string_view text) { return SyntaxReader(text, 0).program(); }

}  // namespace mirvak::app::workflow_run::shell
