// Regular expressions of the RE2 family: no back-references, no look-around, linear-time matching.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace mirvak::kernel::tools {

/// A compiled, UTF-8, case-sensitive pattern (inline flags such as "(?i)" may change that).
/// Immutable after compilation and safe to share between threads.
class Regex {
 public:
  /// The error is the engine's message, such as "missing ): (a".
  [[nodiscard]] static std::expected<Regex, std::string> compile(std::string_view pattern);

  /// True when the pattern matches anywhere in `text`.
  [[nodiscard]] bool search(std::string_view text) const;

  /// False only when no line of `text` (lines split at "\n") can match, decided with one search
  /// over the whole text; a cheap way to pass over the many files a search does not hit.
  [[nodiscard]] bool may_match_a_line(std::string_view text) const;

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

 private:
  Regex() = default;
  std::unique_ptr<re2::RE2> re_;
  /// The pattern in multi-line mode, or none when the pattern could tell a line from the text.
  std::unique_ptr<re2::RE2> any_line_;
};

}  // namespace mirvak::kernel::tools
