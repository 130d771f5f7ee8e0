// The reader behind `parse`: its tokens and the state it keeps while it reads one text. The
// tokenizer and the words are in shell_words.cpp, the grammar in shell_syntax.cpp.
#pragma once

#include <cctype>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/workflow_run/shell_syntax.hpp"

namespace mirvak::app::workflow_run::shell::reading {

inline bool shell_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
inline bool shell_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }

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

  Parsed program();

  /// The whole text as the body of an unquoted here-document: what its substitutions run.
  Word heredoc_body();

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // ---- state and failure

  [[nodiscard]] bool failed() const { return !error_.empty(); }
  void fail(std::string why);
  void fail_near(const Token& t);
  bool enter();
  void leave() { --depth_; }

  // ---- tokens

  const Token& peek();
  const Token& peek2();
  Token take();
  void skip_newlines();
  /// Takes the token when it is the one `found` says; else fails, as unterminated at the end.
  bool expect(bool found, std::string_view opened);
  bool expect_word(std::string_view word, std::string_view opened) { return expect(peek().is_word(word), opened); }
  bool expect_op(std::string_view op, std::string_view opened) { return expect(peek().is_op(op), opened); }

  void skip_blanks();

  Token lex();

  // ---- words

  Word read_word();

  /// One character of double-quoted text or of a here-document's body: expansions run, and a
  /// backslash escapes only `escapable`.
  void expanding_char(Word& word, std::string_view escapable);

  void single_quoted(Word& word);

  /// After the opening quote.
  void double_quoted(Word& word);

  /// After `$'`: the escapes decoded as the shell does.
  void ansi_c_quoted(Word& word);

  /// At a `$`.
  void dollar(Word& word, bool in_quotes);

  /// After `$(`, `<(` or `>(`: the commands up to the closing parenthesis.
  void substitution(Word& word);

  /// Whether the arithmetic that starts at `at` (after its two parentheses) ends with `))`.
  [[nodiscard]] bool arithmetic_closes(std::size_t at) const;

  /// After the two opening parentheses of arithmetic: what its substitutions run.
  void arithmetic(Word& word);

  /// After `${`.
  void braced(Word& word, bool in_quotes);

  /// At a backquote: the text up to the closing one, unescaped, read as commands of their own.
  void backtick(Word& word, bool in_quotes);

  void read_heredoc_bodies();

  // ---- grammar

  [[nodiscard]] static bool ends_list(const Token& t);

  /// And-or lists up to the end, an error or a token that closes a list.
  void list_into(List& list);

  AndOr and_or();

  Pipeline pipeline();

  Command command();

  Command compound_or_simple();

  void subshell_body(Command& cmd);

  void loop_body(List& body);

  void if_clause(Command& cmd);

  void for_clause(Command& cmd);

  void case_clause(Command& cmd);

  /// After the name and its parentheses.
  Command function_definition(std::string name);

  [[nodiscard]] bool assignment_token(const Token& t) const;

  Command simple();

  /// `NAME=(...)`: the elements join the assignment's word, whose value is then known only when it runs.
  void array_elements(Word& assigned);

  void redirect(Command& cmd);

  std::string_view text_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::deque<Token> buffer_;
  std::vector<PendingHeredoc> pending_;
  std::string error_;
};

}  // namespace mirvak::app::workflow_run::shell::reading
