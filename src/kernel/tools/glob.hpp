// glob: finds the files below a workspace folder whose relative paths match a glob pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/model/tool.hpp"

namespace mirvak::kernel::tools {

inline constexpr std::size_t kGlobResultCap = 1000;
inline constexpr std::size_t kBraceExpansionCap = 32;

class GlobTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_prepared_json(
      nlohmann::json arguments, model::ToolContext context, model::PreparedToolAction action) const override;
};

/// Expands "{a,b}" groups (several groups one after the other, none nested) into at most 32
/// patterns, the choices in their written order. Errors (`Error::tool`): "unmatched closing brace
/// in glob pattern", "unmatched opening brace in glob pattern", "nested brace alternation is not
/// supported", "brace alternation requires at least two non-empty choices", "brace alternation
/// expands beyond 32 patterns".
[[nodiscard]] std::expected<std::vector<std::string>, error::Error> expand_brace_patterns(std::string_view pattern);

}  // namespace mirvak::kernel::tools
