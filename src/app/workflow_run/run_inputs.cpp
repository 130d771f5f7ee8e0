// Reading a gate's command or a check's argv for the workspace files it runs.
#include "app/workflow_run/run_inputs.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "kernel/json/value_tree.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

constexpr int kNestingLimit = 6;
constexpr std::uintmax_t kBuildFileLimit = 1 << 20;

/// One shell word: its text with quotes and escapes taken away, and what in it is only known when the
/// command runs.
struct Word {
  std::string text;
  /// It holds a parameter expansion, arithmetic or a command substitution.
  bool expanded = false;
  /// It holds an unquoted *, ? or [.
  bool pattern = false;
  /// The command of each $(...) and `...` in it, which runs in its turn.
  std::vector<std::string> substitutions;
};

enum class Op { word, pipe, separator, input, output, heredoc, herestring };

struct Token {
  Op op = Op::word;
  Word word;
};

/// The index of the `close` matching an `open` before `at`, quoted text and escapes passed over; npos
/// when there is none.
std::size_t matching(std::string_view text, std::size_t at, char open, char close) {
  int depth = 1;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      i = text.find('\'', i + 1);
      if (i == std::string_view::npos) return i;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::string_view::npos;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

/// The tokens of a shell text. Here-document bodies are passed over; a process substitution and an
/// unterminated quote or substitution are errors.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::expected<std::vector<Token>, std::string> run() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        while (i_ < text_.size() && text_[i_] != '\n') ++i_;
      } else if (c == '\n') {
        ++i_;
        push(Op::separator);
        skip_heredoc_bodies();
      } else if (c == '|') {
        i_ += 1;
        if (at('|')) {
          ++i_;
          push(Op::separator);
        } else {
          if (at('&')) ++i_;
          push(Op::pipe);
        }
      } else if (c == '&') {
        ++i_;
        if (at('&')) {
          ++i_;
          push(Op::separator);
        } else if (at('>')) {
          ++i_;
          if (at('>')) ++i_;
          push(Op::output);
        } else {
          push(Op::separator);
        }
      } else if (c == ';' || c == '(' || c == ')') {
        // A group is read as commands of its own: what it pipes into another is then code from nowhere.
        ++i_;
        push(Op::separator);
      } else if (c == '<') {
        if (auto refused = redirection_in(); !refused.empty()) return std::unexpected(refused);
      } else if (c == '>') {
        ++i_;
        if (at('(')) return std::unexpected(std::string("a process substitution"));
        if (at('>') || at('|') || at('&')) ++i_;
        push(Op::output);
      } else {
        auto word = read_word();
        if (!word) return std::unexpected(word.error());
        // Digits right before a redirection number a descriptor.
        const bool descriptor = !word->text.empty() && !word->expanded &&
                                word->text.find_first_not_of("0123456789") == std::string::npos &&
                                (at('<') || at('>'));
        if (!descriptor) tokens_.push_back(Token{Op::word, std::move(*word)});
        if (heredoc_pending_) {
          heredoc_pending_ = false;
          delimiters_.push_back({tokens_.empty() ? std::string() : tokens_.back().word.text, strip_tabs_});
        }
      }
    }
    return std::move(tokens_);
  }

 private:
  bool at(char c) const { return i_ < text_.size() && text_[i_] == c; }
  void push(Op op) { tokens_.push_back(Token{op, {}}); }

  std::string redirection_in() {
    ++i_;
    if (at('(')) return "a process substitution";
    if (at('<')) {
      ++i_;
      if (at('<')) {
        ++i_;
        push(Op::herestring);
        return {};
      }
      strip_tabs_ = at('-');
      if (strip_tabs_) ++i_;
      push(Op::heredoc);
      heredoc_pending_ = true;
      return {};
    }
    if (at('&')) {
      ++i_;
      push(Op::output);
      return {};
    }
    if (at('>')) ++i_;
    push(Op::input);
    return {};
  }

  void skip_heredoc_bodies() {
    for (const auto& [delimiter, strip] : delimiters_) {
      while (i_ < text_.size()) {
        const std::size_t end = std::min(text_.find('\n', i_), text_.size());
        std::string_view line = text_.substr(i_, end - i_);
        i_ = end < text_.size() ? end + 1 : end;
        if (strip) {
          while (line.starts_with('\t')) line.remove_prefix(1);
        }
        if (line == delimiter) break;
      }
    }
    delimiters_.clear();
  }

  /// Reads a `$` form at i_ into the word.
  std::string dollar(Word& word) {
    const std::size_t start = i_;
    ++i_;
    if (at('(')) {
      const std::size_t end = matching(text_, i_ + 1, '(', ')');
      if (end == std::string_view::npos) return "an unterminated command substitution";
      const std::string_view inner = text_.substr(i_ + 1, end - i_ - 1);
      // $((...)) is arithmetic, not a command.
      if (!(inner.starts_with('(') && inner.ends_with(')'))) word.substitutions.emplace_back(inner);
      word.expanded = true;
      i_ = end + 1;
    } else if (at('{')) {
      const std::size_t end = matching(text_, i_ + 1, '{', '}');
      if (end == std::string_view::npos) return "an unterminated parameter expansion";
      word.expanded = true;
      i_ = end + 1;
    } else if (i_ < text_.size() && (name_char(text_[i_]) || std::string_view("@*#?$!-").find(text_[i_]) !=
                                                                   std::string_view::npos)) {
      word.expanded = true;
      if (name_char(text_[i_]) && std::isdigit(static_cast<unsigned char>(text_[i_])) == 0) {
        while (i_ < text_.size() && name_char(text_[i_])) ++i_;
      } else {
        ++i_;
      }
    } else {
      word.text += text_[start];
    }
    return {};
  }

  std::string backtick(Word& word) {
    std::string inner;
    for (++i_; i_ < text_.size() && text_[i_] != '`'; ++i_) {
      if (text_[i_] == '\\' && i_ + 1 < text_.size()) ++i_;
      inner += text_[i_];
    }
    if (i_ >= text_.size()) return "an unterminated command substitution";
    ++i_;
    word.substitutions.push_back(std::move(inner));
    word.expanded = true;
    return {};
  }

  std::expected<Word, std::string> read_word() {
    Word word;
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (std::string_view(" \t\r\n|&;()<>").find(c) != std::string_view::npos) break;
      std::string failed;
      if (c == '\\') {
        if (i_ + 1 < text_.size() && text_[i_ + 1] != '\n') word.text += text_[i_ + 1];
        i_ += 2;
      } else if (c == '\'') {
        const std::size_t end = text_.find('\'', i_ + 1);
        if (end == std::string_view::npos) return std::unexpected(std::string("an unterminated quote"));
        word.text.append(text_.substr(i_ + 1, end - i_ - 1));
        i_ = end + 1;
      } else if (c == '"') {
        for (++i_; i_ < text_.size() && text_[i_] != '"' && failed.empty();) {
          const char d = text_[i_];
          if (d == '\\' && i_ + 1 < text_.size() && std::string_view("$`\"\\\n").find(text_[i_ + 1]) !=
                                                          std::string_view::npos) {
            if (text_[i_ + 1] != '\n') word.text += text_[i_ + 1];
            i_ += 2;
          } else if (d == '$') {
            failed = dollar(word);
          } else if (d == '`') {
            failed = backtick(word);
          } else {
            word.text += d;
            ++i_;
          }
        }
        if (!failed.empty()) return std::unexpected(failed);
        if (i_ >= text_.size()) return std::unexpected(std::string("an unterminated quote"));
        ++i_;
      } else if (c == '$') {
        failed = dollar(word);
      } else if (c == '`') {
        failed = backtick(word);
      } else {
        if (c == '*' || c == '?' || c == '[') word.pattern = true;
        word.text += c;
        ++i_;
      }
      if (!failed.empty()) return std::unexpected(failed);
    }
    return word;
  }

  std::string_view text_;
  std::size_t i_ = 0;
  std::vector<Token> tokens_;
  bool heredoc_pending_ = false;
  bool strip_tabs_ = false;
  std::vector<std::pair<std::string, bool>> delimiters_;
};

/// One simple command: its words, the files its standard input is redirected from, and whatever else
/// holds words that run (redirection targets).
struct Command {
  std::vector<Word> words;
  std::vector<Word> inputs;
  std::vector<Word> others;
  bool inline_input = false;
};

using Pipeline = std::vector<Command>;

std::expected<std::vector<Pipeline>, std::string> pipelines_of(std::vector<Token> tokens) {
  std::vector<Pipeline> out(1);
  out.back().emplace_back();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    Token& token = tokens[i];
    Command& command = out.back().back();
    switch (token.op) {
      case Op::word:
        command.words.push_back(std::move(token.word));
        break;
      case Op::input:
      case Op::output:
      case Op::heredoc:
      case Op::herestring: {
        if (i + 1 >= tokens.size() || tokens[i + 1].op != Op::word) return std::unexpected("a redirection without a target");
        Word target = std::move(tokens[++i].word);
        if (token.op == Op::input) {
          command.inputs.push_back(std::move(target));
        } else {
          if (token.op != Op::output) command.inline_input = true;
          command.others.push_back(std::move(target));
        }
        break;
      }
      case Op::pipe:
        out.back().emplace_back();
        break;
      case Op::separator:
        out.emplace_back();
        out.back().emplace_back();
        break;
    }
  }
  return out;
}

std::string base_name(std::string_view word) {
  const auto slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr auto kShells = std::to_array<std::string_view>({"sh", "bash", "dash", "zsh", "ksh", "mksh"});
constexpr auto kInterpreters = std::to_array<std::string_view>(
    {"python", "python3", "python2", "node", "nodejs", "perl", "ruby", "php", "deno", "bun", "tclsh", "lua"});
/// Words that only lead into the command that follows them.
constexpr auto kPrefixes = std::to_array<std::string_view>({"!", "{", "}", "if", "then", "else", "elif", "fi", "do",
                                                            "done", "while", "until", "exec", "command", "builtin",
                                                            "env", "time", "nohup", "nice", "stdbuf"});
/// The makefiles make looks for, in its order.
constexpr auto kMakefiles = std::to_array<std::string_view>({"GNUmakefile", "makefile", "Makefile"});

bool assignment(std::string_view word) {
  const auto equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(equals), name_char) &&
         std::isdigit(static_cast<unsigned char>(word.front())) == 0;
}

/// The value of an option given as "-x VALUE", "-xVALUE", "--long=VALUE" or "--long VALUE" at `j`,
/// advancing `j` past it; none when the word is not that option.
std::optional<Word> option_value(const std::vector<Word>& args, std::size_t& j, std::string_view short_name,
                                 std::string_view long_name) {
  const std::string& t = args[j].text;
  Word value = args[j];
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

/// Reads commands for the files they run. Strict, a form that hides what runs is an error; lenient
/// (the text of a build file, which the approval holds itself), such a form is passed over.
class Reader {
 public:
  Reader(const fs::path& workspace, bool strict, int depth) : workspace_(workspace), strict_(strict), depth_(depth) {}

  std::set<std::string> files;
  std::string error;

  bool shell(std::string_view text, const fs::path& folder) {
    auto tokens = Lexer(text).run();
    if (!tokens) return fail(tokens.error());
    auto pipelines = pipelines_of(std::move(*tokens));
    if (!pipelines) return fail(pipelines.error());
    fs::path here = folder;
    for (const Pipeline& pipeline : *pipelines) {
      upstream_.clear();
      for (const Command& command : pipeline) {
        if (!simple(command, here)) return false;
        upstream_.push_back(&command);
      }
      // What follows a `cd` runs from its folder.
      if (pipeline.size() == 1 && !pipeline[0].words.empty() && pipeline[0].words[0].text == "cd" &&
          !pipeline[0].words[0].expanded) {
        const auto& words = pipeline[0].words;
        if (words.size() < 2 || words[1].text == "-") return fail("cd leaves the folder the command names files from");
        if (words[1].expanded || words[1].pattern) return fail("cd's folder is given by an expansion");
        here = here / words[1].text;
      }
    }
    upstream_.clear();
    return true;
  }

  bool argv(const std::vector<std::string>& words, const fs::path& folder) {
    Command command;
    for (const auto& word : words) command.words.push_back(Word{word});
    return simple(command, folder);
  }

 private:
  bool fail(std::string why) {
    if (!strict_) return true;
    if (error.empty()) error = std::move(why);
    return false;
  }

  /// Binds the file `word` names from `folder`; true when it names one.
  bool bind(const fs::path& folder, const std::string& word) {
    auto file = workspace_file(workspace_, folder, word);
    if (!file) return false;
    files.insert(std::move(*file));
    return true;
  }

  /// A word whose file runs: given by an expansion or a pattern, nobody can tell which.
  bool runs(const Word& word, const fs::path& folder, std::string_view what) {
    if (!word.substitutions.empty()) return fail(std::string(what) + " comes from a command substitution");
    if (word.expanded) return fail(std::string(what) + " is given by an expansion");
    if (word.pattern) return fail(std::string(what) + " is given by a pattern");
    bind(folder, word.text);
    return true;
  }

  bool nested(std::string_view text, const fs::path& folder) {
    if (depth_ + 1 > kNestingLimit) return fail("commands nested too deeply");
    Reader inner(workspace_, strict_, depth_ + 1);
    const bool read = inner.shell(text, folder);
    files.insert(inner.files.begin(), inner.files.end());
    if (!read) return fail(inner.error);
    return true;
  }

  bool simple(const Command& command, const fs::path& folder) {
    // Whatever a substitution runs, wherever it stands.
    for (const auto* list : {&command.words, &command.inputs, &command.others}) {
      for (const Word& word : *list) {
        for (const std::string& sub : word.substitutions) {
          if (!nested(sub, folder)) return false;
        }
      }
    }
    std::size_t i = 0;
    const auto& words = command.words;
    while (i < words.size()) {
      const std::string& t = words[i].text;
      // An assignment's value may come from anywhere: what its substitution runs was read above.
      if (assignment(t) || (!words[i].expanded && (one_of(t, kPrefixes) || t.starts_with('-')))) {
        ++i;
      } else if (t == "timeout") {
        // timeout [OPTION] DURATION COMMAND
        for (++i; i < words.size() && words[i].text.starts_with('-'); ++i) {
        }
        ++i;
      } else {
        break;
      }
    }
    if (i >= words.size()) return true;
    const std::vector<Word> args(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    return program(args, command, folder, {});
  }

  /// The program of `args` and what it is given. `via` names a program that hands it its input as
  /// arguments (xargs, find).
  bool program(const std::vector<Word>& args, const Command& command, const fs::path& folder, std::string_view via) {
    if (!runs(args[0], folder, "the program")) return false;
    const std::string name = base_name(args[0].text);
    if (name == "eval") return fail("eval runs text made when the command runs");
    if (name == "." || name == "source") return args.size() < 2 || runs(args[1], folder, "the script of " + name);
    if (one_of(name, kShells)) return shell_program(name, args, command, folder, via);
    if (one_of(name, kInterpreters)) return interpreter_program(name, args, command, folder, via);
    if (name == "make" || name == "gmake") return make_program(args, folder);
    if (name == "npm" || name == "pnpm" || name == "yarn") return package_program(name, args, folder);
    if (name == "npx" || name == "bunx") {
      for (std::size_t j = 1; j < args.size(); ++j) {
        if (args[j].text.starts_with('-')) continue;
        return runs(args[j], folder / "node_modules/.bin", "the program of " + name);
      }
      return true;
    }
    if (name == "xargs") return xargs_program(args, folder);
    if (name == "find") return find_program(args, folder);
    return true;
  }

  /// An interpreter with neither a script nor code in its arguments reads its code from standard input.
  bool code_from_input(const std::string& name, const Command& command, const fs::path& folder, std::string_view via) {
    if (!via.empty()) return fail(std::string(via) + " hands what it gets to " + name);
    for (const Word& input : command.inputs) {
      if (!runs(input, folder, "the code " + name + " reads")) return false;
    }
    if (!command.inputs.empty()) return true;
    if (command.inline_input) return fail("a here-document gives " + name + " its code");
    if (upstream_.empty()) return true;
    bool named = false;
    for (const Command* before : upstream_) {
      for (const auto* list : {&before->words, &before->inputs}) {
        for (const Word& word : *list) {
          if (word.expanded || word.pattern) {
            return fail(name + " runs what a command piped into it gets from an expansion");
          }
          if (bind(folder, word.text)) named = true;
        }
      }
      if (before->inline_input) return fail("a here-document gives " + name + " its code through a pipe");
    }
    if (!named) return fail(name + " runs what is piped into it from a command that names no workspace file");
    return true;
  }

  bool shell_program(const std::string& name, const std::vector<Word>& args, const Command& command,
                     const fs::path& folder, std::string_view via) {
    bool from_input = false;
    std::size_t j = 1;
    for (; j < args.size(); ++j) {
      const std::string& t = args[j].text;
      if (t == "--" || t == "-") {
        ++j;
        break;
      }
      if (t == "-o" || t == "+o") {
        ++j;
        continue;
      }
      if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
      if (t.starts_with("--")) continue;
      if (t[0] == '-' && t.find('c') != std::string::npos) {
        if (j + 1 >= args.size()) return true;
        const Word& code = args[j + 1];
        if (!code.substitutions.empty()) return fail("the code of " + name + " comes from a command substitution");
        if (code.expanded) return fail("the code of " + name + " is given by an expansion");
        return nested(code.text, folder);
      }
      if (t[0] == '-' && t.find('s') != std::string::npos) from_input = true;
    }
    if (!from_input && j < args.size()) return runs(args[j], folder, "the script of " + name);
    return code_from_input(name, command, folder, via);
  }

  bool interpreter_program(const std::string& name, const std::vector<Word>& args, const Command& command,
                           const fs::path& folder, std::string_view via) {
    std::size_t j = 1;
    if (name == "bun" || name == "deno") {
      if (args.size() < 2) return code_from_input(name, command, folder, via);
      const std::string& first = args[1].text;
      if (first == "run") {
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
      if (t == "-c" || t == "-e" || t == "-p" || t == "-r" || t == "--eval" || t == "--print") {
        // PHP's -r is code; node's -r is a module, handled below.
        if (!(t == "-r" && (name == "node" || name == "nodejs" || name == "bun"))) {
          return fail("the code given to " + name + " in its arguments runs what it imports");
        }
      }
      if (t == "-m") return true;  // a module, not a file
      if (t == "-r" || t == "--require" || t == "--import" || t == "--loader" || t == "--preload") {
        if (j + 1 < args.size() && !runs(args[j + 1], folder, "a module " + name + " loads")) return false;
        ++j;
        continue;
      }
      if (t == "-W" || t == "-X") {
        ++j;
        continue;
      }
      if (!t.starts_with('-') || t == "-") break;
    }
    if (j < args.size() && args[j].text != "-") return runs(args[j], folder, "the script of " + name);
    return code_from_input(name, command, folder, via);
  }

  bool make_program(const std::vector<Word>& args, const fs::path& folder) {
    fs::path dir = folder;
    std::vector<Word> makefiles;
    for (std::size_t j = 1; j < args.size();) {
      if (auto value = option_value(args, j, "-C", "--directory")) {
        if (value->expanded || value->pattern) return fail("make's folder is given by an expansion");
        dir = dir / value->text;
      } else if (auto file = option_value(args, j, "-f", "--file")) {
        makefiles.push_back(std::move(*file));
      } else if (auto other = option_value(args, j, "", "--makefile")) {
        makefiles.push_back(std::move(*other));
      } else {
        ++j;
      }
    }
    for (const Word& makefile : makefiles) {
      if (makefile.expanded || makefile.pattern) return fail("make's makefile is given by an expansion");
      read_makefile(dir, makefile.text, 0);
    }
    if (makefiles.empty()) {
      for (const std::string_view candidate : kMakefiles) {
        if (workspace_file(workspace_, dir, std::string(candidate))) {
          read_makefile(dir, std::string(candidate), 0);
          break;
        }
      }
    }
    return true;
  }

  /// Binds a makefile, the makefiles it includes by name and what its recipes run (as far as their
  /// text shows: the makefile itself is held by the approval).
  void read_makefile(const fs::path& dir, const std::string& word, int depth) {
    auto file = workspace_file(workspace_, dir, word);
    if (!file || depth > kNestingLimit) return;
    if (!files.insert(*file).second) return;
    auto text = build_file_text(*file);
    if (!text) return;
    std::string joined;
    for (std::size_t at = 0; at < text->size(); ++at) {
      if ((*text)[at] == '\\' && at + 1 < text->size() && (*text)[at + 1] == '\n') {
        joined += ' ';
        ++at;
      } else {
        joined += (*text)[at];
      }
    }
    std::size_t start = 0;
    while (start < joined.size()) {
      const std::size_t end = std::min(joined.find('\n', start), joined.size());
      std::string_view line = std::string_view(joined).substr(start, end - start);
      start = end + 1;
      if (line.starts_with('\t')) {
        line.remove_prefix(1);
        while (!line.empty() && std::string_view("@-+ \t").find(line.front()) != std::string_view::npos) {
          line.remove_prefix(1);
        }
        Reader recipe(workspace_, /*strict=*/false, depth_ + 1);
        (void)recipe.shell(line, dir);
        files.insert(recipe.files.begin(), recipe.files.end());
        continue;
      }
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      for (const std::string_view keyword : {"include", "-include", "sinclude"}) {
        if (!line.starts_with(keyword) || line.size() == keyword.size() ||
            (line[keyword.size()] != ' ' && line[keyword.size()] != '\t')) {
          continue;
        }
        std::string_view rest = line.substr(keyword.size());
        while (!rest.empty()) {
          const std::size_t skip = rest.find_first_not_of(" \t");
          if (skip == std::string_view::npos) break;
          rest.remove_prefix(skip);
          const std::size_t stop = std::min(rest.find_first_of(" \t"), rest.size());
          const std::string included(rest.substr(0, stop));
          rest.remove_prefix(stop);
          if (included.find_first_of("$*?[") == std::string::npos) read_makefile(dir, included, depth + 1);
        }
      }
    }
  }

  bool package_program(const std::string& name, const std::vector<Word>& args, const fs::path& folder) {
    fs::path dir = folder;
    std::vector<std::string> words;
    for (std::size_t j = 1; j < args.size();) {
      std::optional<Word> moved;
      for (const auto& [short_name, long_name] : {std::pair<std::string_view, std::string_view>{"", "--prefix"},
                                                  {"-C", "--dir"},
                                                  {"", "--cwd"}}) {
        if (!moved) moved = option_value(args, j, short_name, long_name);
      }
      if (moved) {
        if (moved->expanded || moved->pattern) return fail("the folder of " + name + " is given by an expansion");
        dir = dir / moved->text;
        continue;
      }
      if (!args[j].text.starts_with('-')) words.push_back(args[j].text);
      ++j;
    }
    if (!bind(dir, "package.json") || words.empty()) return true;
    const std::string& first = words.front();
    std::optional<std::string> script;
    if (first == "run" || first == "run-script" || first == "rum" || first == "urn") {
      if (words.size() > 1) script = words[1];
    } else if (first == "test" || first == "t" || first == "tst") {
      script = "test";
    } else if (first == "start" || first == "stop" || first == "restart") {
      script = first;
    } else if (name != "npm" && package_script_named(dir, first)) {
      script = first;
    }
    if (script) return package_scripts(dir, *script);
    return true;
  }

  /// The scripts of the package in `dir`, or none.
  std::optional<nlohmann::json> package_scripts_of(const fs::path& dir) {
    auto file = workspace_file(workspace_, dir, "package.json");
    if (!file) return std::nullopt;
    auto text = build_file_text(*file);
    if (!text) return std::nullopt;
    auto value = kernel::json::parse_value(*text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto scripts = value->find("scripts");
    if (scripts == value->end() || !scripts->is_object()) return std::nullopt;
    return *scripts;
  }

  bool package_script_named(const fs::path& dir, const std::string& name) {
    const auto scripts = package_scripts_of(dir);
    return scripts && scripts->contains(name);
  }

  /// Binds package.json and what a script runs with its pre- and post-scripts, its programs looked
  /// for in node_modules/.bin as the runner does.
  bool package_scripts(const fs::path& dir, const std::string& name) {
    bind(dir, "package.json");
    const auto scripts = package_scripts_of(dir);
    if (!scripts) return true;
    for (const std::string& key : {"pre" + name, name, "post" + name}) {
      const auto found = scripts->find(key);
      if (found == scripts->end() || !found->is_string()) continue;
      Reader script(workspace_, /*strict=*/false, depth_ + 1);
      (void)script.shell(found->get<std::string>(), dir);
      files.insert(script.files.begin(), script.files.end());
      auto tokens = Lexer(found->get<std::string>()).run();
      if (!tokens) continue;
      for (const Token& token : *tokens) {
        if (token.op == Op::word && !token.word.expanded && token.word.text.find('/') == std::string::npos) {
          bind(dir / "node_modules/.bin", token.word.text);
        }
      }
    }
    return true;
  }

  bool xargs_program(const std::vector<Word>& args, const fs::path& folder) {
    std::size_t j = 1;
    for (; j < args.size(); ++j) {
      const std::string& t = args[j].text;
      if (t == "-n" || t == "-L" || t == "-P" || t == "-s" || t == "-I" || t == "-d" || t == "-E" || t == "-a") {
        ++j;
        continue;
      }
      if (!t.starts_with('-')) break;
    }
    if (j >= args.size()) return true;
    return program(std::vector<Word>(args.begin() + static_cast<std::ptrdiff_t>(j), args.end()), Command{}, folder,
                   "xargs");
  }

  bool find_program(const std::vector<Word>& args, const fs::path& folder) {
    for (std::size_t j = 1; j < args.size(); ++j) {
      const std::string& t = args[j].text;
      if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
      std::vector<Word> run;
      for (++j; j < args.size() && args[j].text != ";" && args[j].text != "+"; ++j) {
        Word word = args[j];
        // What find found stands here: known only when it runs.
        if (word.text.find("{}") != std::string::npos) word.expanded = true;
        run.push_back(std::move(word));
      }
      if (!run.empty() && !program(run, Command{}, folder, "find")) return false;
    }
    return true;
  }

  std::optional<std::string> build_file_text(const std::string& relative) const {
    std::error_code ec;
    const fs::path path = workspace_ / relative;
    if (fs::file_size(path, ec) > kBuildFileLimit || ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const fs::path& workspace_;
  bool strict_;
  int depth_;
  /// The commands piped into the one being read.
  std::vector<const Command*> upstream_;
};

}  // namespace

std::optional<std::string> workspace_file(const fs::path& workspace, const fs::path& folder, const std::string& word) {
  if (word.empty() || word.starts_with('-')) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::canonical(folder / word, ec);
  if (ec || !fs::is_regular_file(target, ec) || ec) return std::nullopt;
  const fs::path relative = target.lexically_relative(workspace);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

std::expected<std::set<std::string>, std::string> shell_run_inputs(const fs::path& workspace, const fs::path& folder,
                                                                   std::string_view command) {
  Reader reader(workspace, /*strict=*/true, 0);
  if (!reader.shell(command, folder)) {
    return std::unexpected("cannot tell what `" + std::string(command) + "` runs: " + reader.error);
  }
  return std::move(reader.files);
}

std::expected<std::set<std::string>, std::string> argv_run_inputs(const fs::path& workspace, const fs::path& folder,
                                                                   const std::vector<std::string>& argv) {
  if (argv.empty()) return std::set<std::string>{};
  Reader reader(workspace, /*strict=*/true, 0);
  if (!reader.argv(argv, folder)) {
    std::string shown;
    for (const auto& word : argv) shown += (shown.empty() ? "" : " ") + word;
    return std::unexpected("cannot tell what `" + shown + "` runs: " + reader.error);
  }
  return std::move(reader.files);
}

}  // namespace mirvak::app::workflow_run
