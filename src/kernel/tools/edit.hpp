// edit: replaces an exact unique text (or every occurrence, or appends once) in a workspace file,
// with an already-applied check, leading-indentation recovery and a closest-snippet hint.
#pragma once

#include <string>
#include <string_view>

#include "kernel/model/tool.hpp"

namespace mirvak::kernel::tools {

inline constexpr std::uint64_t kEditFileCap = 1'000'000;

class EditTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] std::string effect_evidence_contract() const override;
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
};

/// The closest-match report for `old_text` in `text`: "<empty file>" or
/// "lines {}-{} (similarity={:.2}):\n{}" (cut to 600 bytes of file text, marked "truncated").
[[nodiscard]] std::string closest_snippet(std::string_view text, std::string_view old_text);

}  // namespace mirvak::kernel::tools
