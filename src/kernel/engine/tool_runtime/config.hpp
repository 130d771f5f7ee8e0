// The tool runtime's settings, copied from the tools section of the configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mirvak::kernel::model {
struct ToolsCfg;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::engine::tool_runtime {

struct ToolRuntimeConfig {
  /// Tools whose argument text is size-managed; empty means every tool.
  std::vector<std::string> large_argument_tools{"write_file", "edit_file"};
  std::string offload_dir_name = "tool_args";
  std::chrono::nanoseconds default_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds max_timeout = std::chrono::seconds(600);
  /// 0: the compressor's own cap.
  std::uint64_t max_output_bytes = 16384;
  /// 0: no check.
  std::uint32_t max_input_chars = 65536;
  std::uint32_t offload_threshold_chars = 16384;
  bool reject_oversized_input = true;
  bool replace_offloaded_args = true;

  /// The defaults overridden by the tools section of the configuration.
  [[nodiscard]] static ToolRuntimeConfig from_tools_cfg(const model::ToolsCfg& tools);
  friend bool operator==(const ToolRuntimeConfig&, const ToolRuntimeConfig&) = default;
};

}  // namespace mirvak::kernel::engine::tool_runtime
