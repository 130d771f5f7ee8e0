// The glob matcher: "*", "?", bracketed classes with "!" for negation, "**" as a whole component.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kernel::tools {

/// A compiled glob pattern, matched case-sensitively against a whole text. "*" and "?" also
/// match "/", and a leading "." needs no literal dot. "**" must form a whole component ("**/a",
/// "a/**/b", "a/**"): it matches any number of folders, and at the end everything below.
/// A class is "[...]" or "[!...]" with single characters and ranges "a-z"; its first character
/// is always a member, so "[]]" and "[!]]" name "]". There is no escape character.
class GlobPattern {
 public:
  /// Fails with "Pattern syntax error near position {}: {}" (position in characters) and one of
  /// "wildcards are either regular `*` or recursive `**`", "recursive wildcards must form a single
  /// path component" or "invalid range pattern".
  [[nodiscard]] static std::expected<GlobPattern, std::string> compile(std::string_view pattern);

  /// True when the whole of `text` (UTF-8; ill-formed bytes count as U+FFFD) matches.
  [[nodiscard]] bool matches(std::string_view text) const;

  [[nodiscard]] const std::string& source() const { return source_; }

  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind { literal, any_char, any_sequence, any_recursive, any_within, any_except };
    Kind kind;
    char32_t ch = 0;
    std::vector<Range> ranges;
  };

 private:
  std::string source_;
  std::vector<Token> tokens_;
};

}  // namespace mirvak::kernel::tools
