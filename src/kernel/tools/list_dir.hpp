// list_dir: the immediate entries of one workspace folder, folders marked with "/".
#pragma once

#include "kernel/model/tool.hpp"

namespace mirvak::kernel::tools {

// Offers one folder listing through two entry points: the plain dispatch tolerates failures while
// reading entries, the prepared one reports them and answers a missing root with a document.
class ListDirTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
  // Of `action`, only the normalized target is used, and only for a missing root.
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_prepared_json(
      nlohmann::json arguments, model::ToolContext context, model::PreparedToolAction action) const override;
};

}  // namespace mirvak::kernel::tools
