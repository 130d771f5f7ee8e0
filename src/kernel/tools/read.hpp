// read_file: a text file of the workspace with 1-based line numbers, previewed when large.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/model/tool.hpp"

namespace mirvak::kernel::tools {

inline constexpr std::uint64_t kReadFileCap = 5'000'000;

class ReadTool final : public model::Tool {
 public:
  [[nodiscard]] std::string name() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] nlohmann::json parameters_schema() const override;
  [[nodiscard]] model::EffectClass effect_class() const override;
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const override;
  /// A missing target answers the missing-target document instead of an error.
  [[nodiscard]] boost::asio::awaitable<model::ToolResult> dispatch_prepared_json(
      nlohmann::json arguments, model::ToolContext context, model::PreparedToolAction action) const override;
};

/// The numbered window or default preview of already decoded text (the part of the read after
/// the file is loaded).
[[nodiscard]] std::string render_read(std::string_view text, std::optional<std::uint64_t> offset,
                                      std::optional<std::uint64_t> limit);

}  // namespace mirvak::kernel::tools
