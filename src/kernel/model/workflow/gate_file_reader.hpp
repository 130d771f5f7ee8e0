// How a file gate reads a file of the workspace: the caller decides what a read may reach (a stage
// may have left a link out, a FIFO or a file of any size at the gate's path), the judge asks for text
// up to a bound.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirvak::kernel::model::workflow {

/// The most of a file a "file_contains" gate reads; a larger file fails the gate, naming the bound.
inline constexpr std::uint64_t kFileGateBytesLimit = 4 << 20;

/// Why a gate's file was not read.
struct GateFileRefusal {
  enum class Kind {
    /// Nothing that may be read: no file at that name, a link leading out of the workspace, a FIFO,
    /// a folder, or the system refused the open or the read.
    unreadable,
    /// A regular file larger than the bound.
    too_large,
  };
  Kind kind = Kind::unreadable;
  /// The cause alone: "larger than {n} bytes", "path escapes workspace: ...", "not a regular file (a FIFO)".
  std::string text;
};

class GateFileReader {
 public:
  virtual ~GateFileReader() = default;
  /// The bytes of `path` (relative to `workspace_root`, or absolute) when it is a file the gate may
  /// read that holds at most `max_bytes`. Never waits on what is there.
  [[nodiscard]] virtual std::expected<std::string, GateFileRefusal> read(const std::filesystem::path& workspace_root,
                                                                         std::string_view path,
                                                                         std::uint64_t max_bytes) const = 0;
};

}  // namespace mirvak::kernel::model::workflow
