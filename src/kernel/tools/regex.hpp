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
  /// pattern of plain strings is looked for as strings; one whose every match holds one of a few
  /// strings has those looked for, and only the lines holding one tested; another is searched in the
  /// whole text at once, its lines tested only where it matched there.
  class LineScan {
   public:
    /// Where the first matching line at or after `from` begins; `from` is 0 or where a line begins.
    /// npos when no line matches.
    [[nodiscard]] std::size_t next(std::size_t from) const;

   private:
    friend class Regex;
    enum class Way { strings, required_strings, engine };
    LineScan(const Regex& regex, std::string_view text, Way way) : regex_(&regex), text_(text), way_(way) {}
    [[nodiscard]] std::size_t next_in_whole_text(std::size_t from) const;
    [[nodiscard]] std::size_t next_by_each_line(std::size_t from) const;
    /// The whole-text search or, for a text with a CR or a pattern that could tell a line from the
    /// text, each line's test.
    [[nodiscard]] std::size_t next_without_strings(std::size_t from) const;

    const Regex* regex_;
    std::string_view text_;
    Way way_;
    /// Whether the text holds a CR, once asked.
    mutable std::optional<bool> holds_cr_;
  };

  /// The scan of `text`, which must outlive it, as must this pattern.
  [[nodiscard]] LineScan lines_in(std::string_view text) const;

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
  /// Strings, found in either case, one of which every line the pattern matches holds, when there are
  /// a few long enough to be worth looking for.
  std::unique_ptr<text::LiteralFinder> required_;
};

/// The strings a pattern stands for when it is made of nothing but literal characters (a special
/// character escaped with "\") and the "|" between them, each string non-empty and without a line
/// end: such a pattern matches exactly the lines holding one of them. None for any other pattern.
[[nodiscard]] std::optional<std::vector<std::string>> literal_alternatives(std::string_view pattern);

}  // namespace mirvak::kernel::tools
