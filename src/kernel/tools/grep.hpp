// grep: searches the files below a workspace folder for a regular expression, line by line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/model/tool.hpp"

namespace mirvak::kernel::tools {

inline constexpr std::size_t kGrepMatchCap = 500;
/// Files above this size are not read (skipped on the plain path, an error on the prepared one).
inline constexpr std::uint64_t kGrepFileCap = 16 * 1024 * 1024;

class GrepTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  /// Lenient: unreadable folders and files are skipped.
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
  /// Strict: a missing root answers the missing-target document; walk and read failures fail.
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_prepared_json(
      nlohmann::json arguments, model::ToolContext context, model::PreparedToolAction action) const override;
};

/// The include filter's patterns: the first "{...}" group expanded at its commas (empty choices
/// kept), or the text itself when it has no such group.
[[nodiscard]] std::vector<std::string> expand_include_pattern(std::string_view include);

}  // namespace mirvak::kernel::tools
