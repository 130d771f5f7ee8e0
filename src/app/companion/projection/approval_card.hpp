// What the phone is shown of a tool call: a short label for activity rows, and the approval card
// that describes a waiting call without its file contents or command text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mirvak::app::companion::session {

/// "Read file", "Run command", ... ; "Tool action" for a tool it does not know.
[[nodiscard]] std::string tool_label(std::string_view tool_name);

struct ApprovalCard {
  std::string body;
  bool actionable = true;
  friend bool operator==(const ApprovalCard&, const ApprovalCard&) = default;
};

/// The card for a waiting call, or nothing when the tool has no card or its arguments do not fit.
[[nodiscard]] std::optional<ApprovalCard> approval_card(std::string_view tool_name, const nlohmann::json& args,
                                                        const std::filesystem::path& workspace);

/// The path as shown on the phone: trimmed, without control characters, relative to the workspace,
/// only normal components ("." dropped), joined with "/", 1 to 240 bytes; nothing otherwise.
[[nodiscard]] std::optional<std::string> admitted_path(std::string_view raw, const std::filesystem::path& workspace);

}  // namespace mirvak::app::companion::session
