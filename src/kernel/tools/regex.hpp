// Regular expressions of the RE2 family: no back-references, no look-around, linear-time matching.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}
namespace mirvak::kernel::text {
class LiteralFinder;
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

  /// The lines of one text that the pattern matches (lines as `text::split_lines` gives them, each
  /// tested on its own), found in order without testing each line where that can be avoided: a
  /// pattern of plain strings is looked for as strings, and another in the whole text at once, its
  /// lines tested only where it matched there.
  class LineScan {
   public:
    /// Where the first matching line at or after `from` begins; `from` is 0 or where a line begins.
    /// npos when no line matches.
    [[nodiscard]] std::size_t next(std::size_t from) const;

   private:
    friend class Regex;
    enum class Way { strings, whole_text, each_line };
    LineScan(const Regex& regex, std::string_view text, Way way) : regex_(&regex), text_(text), way_(way) {}

    const Regex* regex_;
    std::string_view text_;
    Way way_;
  };

  /// The scan of `text`, which must outlive it, as must this pattern.
  [[nodiscard]] LineScan lines_in(std::string_view text) const;

  /// True when `lines_in` finds the matching lines of a text without testing each line (a text with a
  /// CR aside), so that scanning a text costs about as much as reading it.
  [[nodiscard]] bool finds_lines_without_testing_each() const { return strings_ || any_line_; }

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

 private:
  Regex() = default;
  std::unique_ptr<re2::RE2> re_;
  /// The pattern in multi-line mode, matching no line end, or none when the pattern could tell a
  /// line from the text.
  std::unique_ptr<re2::RE2> any_line_;
  /// The pattern's strings when it is nothing but plain strings between "|".
  std::unique_ptr<text::LiteralFinder> strings_;
};

/// The strings a pattern stands for when it is made of nothing but literal characters (a special
/// character escaped with "\") and the "|" between them, each string non-empty and without a line
/// end: such a pattern matches exactly the lines holding one of them. None for any other pattern.
[[nodiscard]] std::optional<std::vector<std::string>> literal_alternatives(std::string_view pattern);

}  // namespace mirvak::kernel::tools
