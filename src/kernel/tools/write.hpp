// write_file: writes a whole workspace file in one atomic replacement, creating parent folders.
#pragma once

#include "kernel/model/tool.hpp"

namespace mirvak::kernel::tools {

// Counted in bytes, not characters, and inclusive: 1,000,000 bytes are written, 1,000,001 are
// refused. The same number bounds how much of an existing file is read for the unchanged check.
inline constexpr std::uint64_t kWriteContentCap = 1'000'000;

class WriteTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] std::string effect_evidence_contract() const override;
  // Both parameters are taken by value, so the coroutine owns them even if the caller's objects
  // are gone when it runs.
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
};

}  // namespace mirvak::kernel::tools
