// Finding the first place in a text where any of a few strings begins.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kernel::text {

/// Searches for a small set of strings at once, sixteen positions a step: each string is told first
/// by two of its bytes (its rarest in source text), and only where both sit is it compared whole.
/// Immutable once built, so safe to share between threads.
class LiteralFinder {
 public:
  /// The step costs a few instructions a string, so a longer list is better left to a regex engine.
  static constexpr std::size_t kMaxStrings = 16;
  /// A place where a string's two bytes sit is compared whole, so short strings keep the search within
  /// a small multiple of the text's length however often such places come.
  static constexpr std::size_t kMaxLength = 64;

  /// True for 1 to kMaxStrings strings of 1 to kMaxLength bytes each, the sets this searches for.
  [[nodiscard]] static bool suits(const std::vector<std::string>& strings);

  /// `strings` must suit. With `fold_ascii_case` an ASCII letter of a string stands for itself in
  /// either case; every other byte stands for itself alone.
  explicit LiteralFinder(const std::vector<std::string>& strings, bool fold_ascii_case = false);

  /// The first position at or after `from` where one of the strings begins; npos when none does.
  [[nodiscard]] std::size_t find(std::string_view text, std::size_t from) const;

 private:
  /// Sixteen bytes as one vector: the compiler's own vector type, so SSE2 on x86-64 and NEON on ARM.
  using Bytes = unsigned char __attribute__((vector_size(16)));
  struct Probe {
    std::string text;
    std::size_t first_at;
    std::size_t second_at;
    /// The bytes at those offsets, sixteen times each, in lower case when case is folded.
    Bytes first;
    Bytes second;
    /// 0x20 sixteen times where that byte is a folded letter (ORed in, it lowers an upper-case one), else 0.
    Bytes first_fold;
    Bytes second_fold;
  };
  [[nodiscard]] bool begins_at(std::string_view text, std::size_t at) const;

  std::vector<Probe> probes_;
  bool fold_ = false;
  /// The largest `second_at`: a block step reads that far past its sixteen positions.
  std::size_t reach_ = 0;
};

}  // namespace mirvak::kernel::text
