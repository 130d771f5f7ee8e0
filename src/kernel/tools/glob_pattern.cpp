// The glob matcher: "*", "?", bracketed classes with "!" for negation, "**" as a whole component.
#include "kernel/tools/glob_pattern.hpp"

#include "kernel/text/utf8.hpp"

namespace mirvak::kernel::tools {
namespace {

using Token = GlobPattern::Token;
using Kind = GlobPattern::Token::Kind;

// Compiles a glob into a flat list of tokens and matches whole strings against it by backtracking.
// Pattern and text are both decoded to code points first, so "?" and class members stand for
// characters rather than bytes, and error positions count characters too. Compilation enforces
// where "**" may stand, and the matcher relies on that when it moves from one path component to
// the next. Braces have no meaning here and would match literally, so they must be expanded
// beforehand.
constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";
constexpr std::string_view kRange = "invalid range pattern";

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = text::decode_utf8(text, pos);
    out.push_back(step.code_point);
    pos += step.length;
  }
  return out;
}

std::string syntax_error(std::size_t pos, std::string_view why) {
  return "Pattern syntax error near position " + std::to_string(pos) + ": " + std::string(why);
}

// A "-" forms a range only with a character on both sides; elsewhere it is a plain member. "a-c-e"
// gives the range a to c, then "-" and "e". A reversed range such as "z-a" is accepted but matches
// nothing.
std::vector<GlobPattern::Range> parse_ranges(std::u32string_view s) {
  std::vector<GlobPattern::Range> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 3 <= s.size() && s[i + 1] == U'-') {
      out.push_back({s[i], s[i + 2]});
      i += 3;
    } else {
      out.push_back({s[i], s[i]});
      i += 1;
    }
  }
  return out;
}

bool in_ranges(const std::vector<GlobPattern::Range>& ranges, char32_t c) {
  for (const auto& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

enum class MatchResult { match, sub_pattern_doesnt_match, entire_pattern_doesnt_match };

// Backtracking over the tokens; a sequence wildcard gives up as soon as a later attempt ran out
// of text, which keeps patterns with many stars from taking exponential time.
MatchResult match_from(const std::vector<Token>& tokens, std::size_t ti, std::u32string_view text, std::size_t pos,
                       bool follows_separator) {
  for (; ti < tokens.size(); ++ti) {
    const Token& token = tokens[ti];
    if (token.kind == Kind::any_sequence || token.kind == Kind::any_recursive) {
      auto m = match_from(tokens, ti + 1, text, pos, follows_separator);
      if (m != MatchResult::sub_pattern_doesnt_match) return m;
      while (pos < text.size()) {
        const char32_t c = text[pos++];
        follows_separator = c == U'/';
        // "**" takes whole components, so the remaining tokens are retried only just after a "/".
        // A single "*" retries after each character, "/" included, so "*.rs" also matches
        // "src/main.rs".
        if (token.kind == Kind::any_recursive && !follows_separator) continue;
        m = match_from(tokens, ti + 1, text, pos, follows_separator);
        if (m != MatchResult::sub_pattern_doesnt_match) return m;
      }
      continue;
    }
    // Later starting points leave even less text, so this result ends the search in all enclosing
    // wildcards. For "*a*b" on "aaaa", the inner star finds no "b" and the outer one does not try
    // again.
    if (pos >= text.size()) return MatchResult::entire_pattern_doesnt_match;
    const char32_t c = text[pos++];
    bool ok = false;
    switch (token.kind) {
      case Kind::literal:
        ok = c == token.ch;
        break;
      case Kind::any_char:
        ok = true;
        break;
      case Kind::any_within:
        ok = in_ranges(token.ranges, c);
        break;
      case Kind::any_except:
        ok = !in_ranges(token.ranges, c);
        break;
      case Kind::any_sequence:
      case Kind::any_recursive:
        break;
    }
    if (!ok) return MatchResult::sub_pattern_doesnt_match;
    follows_separator = c == U'/';
  }
  // Leftover text is only a partial failure, since an earlier wildcard may still absorb more of
  // it.
  return pos >= text.size() ? MatchResult::match : MatchResult::sub_pattern_doesnt_match;
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  const std::u32string chars = decode(pattern);
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == U'?') {
      tokens.push_back({Kind::any_char});
      ++i;
    } else if (c == U'*') {
      const std::size_t old = i;
      while (i < chars.size() && chars[i] == U'*') ++i;
      const std::size_t count = i - old;
      // Points at the third star: "a***" reports position 3.
      if (count > 2) return std::unexpected(syntax_error(old + 2, kWildcards));
      if (count == 1) {
        tokens.push_back({Kind::any_sequence});
        continue;
      }
      // "**" must fill a component: "a**" fails here and "**a" fails just below.
      if (old != 0 && chars[old - 1] != U'/') {
        return std::unexpected(syntax_error(old - 1, kRecursive));
      }
      if (i < chars.size() && chars[i] == U'/') {
        ++i;
      } else if (i != chars.size()) {
        return std::unexpected(syntax_error(i, kRecursive));
      }
      if (tokens.empty() || tokens.back().kind != Kind::any_recursive) {
        tokens.push_back({Kind::any_recursive});
      }
    } else if (c == U'[') {
      const std::u32string_view rest(chars);
      if (i + 4 <= chars.size() && chars[i + 1] == U'!') {
        // The search starts past the first member, so "]" can itself be listed: "[!]]" excludes
        // "]" and, below, "[]]" matches it. An empty or unclosed class is an error, not literal
        // text.
        const auto close = rest.find(U']', i + 3);
        if (close != std::u32string_view::npos) {
          tokens.push_back({Kind::any_except, 0, parse_ranges(rest.substr(i + 2, close - (i + 2)))});
          i = close + 1;
          continue;
        }
      } else if (i + 3 <= chars.size() && chars[i + 1] != U'!') {
        const auto close = rest.find(U']', i + 2);
        if (close != std::u32string_view::npos) {
          tokens.push_back({Kind::any_within, 0, parse_ranges(rest.substr(i + 1, close - (i + 1)))});
          i = close + 1;
          continue;
        }
      }
      return std::unexpected(syntax_error(i, kRange));
    } else {
      tokens.push_back({Kind::literal, c});
      ++i;
    }
  }
  GlobPattern out;
  out.source_ = std::string(pattern);
  out.tokens_ = std::move(tokens);
  return out;
}

// The whole text must be consumed, and comparison is case-sensitive by code point.
bool GlobPattern::matches(std::string_view text) const {
  const std::u32string chars = decode(text);
  return match_from(tokens_, 0, chars, 0, true) == MatchResult::match;
}

}  // namespace mirvak::kernel::tools
