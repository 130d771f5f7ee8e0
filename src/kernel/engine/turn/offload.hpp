// Writes the very long argument text of size-managed tools to the session's audit folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {

struct OffloadRecord {
  /// Absent when offload is off (threshold 0).
  std::optional<std::filesystem::path> dir;
  std::uint32_t offloaded = 0;
  std::uint32_t left = 0;
  friend bool operator==(const OffloadRecord&, const OffloadRecord&) = default;
};

/// For each call of a size-managed tool (every tool when `large_argument_tools` is empty) whose
/// argument text has more than `threshold_chars` characters: writes the text to
/// "{audit_dir}/{dir_name}/{call id}.json" and, with `replace`, puts the offload stub in its
/// place. Never fails: a folder or file error leaves the call as it was (counted as left).
/// A call id that is not a plain file name is never used as one: such a call is left.
[[nodiscard]] OffloadRecord offload_tool_call_args(std::vector<model::ToolCall>& calls,
                                                   const std::filesystem::path& audit_dir, const std::string& dir_name,
                                                   std::uint32_t threshold_chars,
                                                   const std::vector<std::string>& large_argument_tools, bool replace);

/// The compact stub that stands for offloaded arguments.
[[nodiscard]] std::string offload_stub(const std::filesystem::path& args_path, std::uint64_t original_size,
                                       const std::string& tool, const std::string& call_id);

}  // namespace mirvak::kernel::engine
