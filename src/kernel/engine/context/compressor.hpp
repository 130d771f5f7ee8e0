// Keeps a tool's output within a byte cap before it goes back to the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak::kernel::engine {

/// What the runtime asks of the compressor for one call.
struct CompressRequest {
  std::string tool_name;
  /// 0: the compressor's own cap.
  std::uint64_t max_bytes = 0;
};

struct CompressedOutput {
  std::string text;
  std::uint64_t original_bytes = 0;
  /// Bytes of the original output kept (the notice lines added are not counted).
  std::uint64_t kept_bytes = 0;
  bool compressed = false;
  friend bool operator==(const CompressedOutput&, const CompressedOutput&) = default;
};

/// Thread safety: shared between sessions; `compress` must not change the compressor.
class ToolOutputCompressor {
 public:
  virtual ~ToolOutputCompressor() = default;
  /// Never fails.
  [[nodiscard]] virtual CompressedOutput compress(std::string_view output, const CompressRequest& request) const = 0;
};

/// Keeps the head of a long output, cut on a character boundary, followed by
/// "\n[truncated: N bytes elided]" (N = original length minus the cut). The output's last
/// non-blank line, when the cut removed it and it is at most 512 bytes, follows the notice on a
/// line of its own, so a cut never hides how a command ended (bash's "[exit 1]" line, a test
/// runner's summary).
class FixedCapCompressor final : public ToolOutputCompressor {
 public:
  static constexpr std::uint64_t kDefaultCap = 16384;
  explicit FixedCapCompressor(std::uint64_t cap = kDefaultCap) : cap_(cap) {}
  [[nodiscard]] CompressedOutput compress(std::string_view output, const CompressRequest& request) const override;
  [[nodiscard]] std::uint64_t cap() const { return cap_; }

 private:
  std::uint64_t cap_;
};

inline constexpr std::size_t kMaxFinalLineBytes = 512;

/// The last non-blank line of `output` (without its line end) when it ends after byte `cut`
/// and holds at most `kMaxFinalLineBytes` bytes; empty otherwise.
[[nodiscard]] std::string_view final_status_line(std::string_view output, std::size_t cut);

}  // namespace mirvak::kernel::engine
