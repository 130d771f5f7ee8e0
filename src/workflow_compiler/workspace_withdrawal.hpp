// A withdrawal kept in the workspace itself, so that every home that approved the workflow for this folder
// sees that a stage changed what it is judged by, not only the home whose stage did.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::workflow_compiler {

/// ".mirvak/runs/withdrawals/{digest}.json" in the workspace, the digest over the workflow id and the IR
/// digest, each followed by a zero byte.
[[nodiscard]] std::filesystem::path workspace_withdrawal_path(const std::filesystem::path& workspace,
                                                              std::string_view workflow_id,
                                                              std::string_view ir_sha256);

/// Records the withdrawal naming `named`. Nothing is written when `.mirvak`, `.mirvak/runs` or its
/// `withdrawals` is a link or not a folder (the record never leads out of the workspace): that fails,
/// naming the way out. The error is a display text.
[[nodiscard]] std::expected<void, std::string> record_workspace_withdrawal(const std::filesystem::path& workspace,
                                                                           std::string_view workflow_id,
                                                                           std::string_view ir_sha256,
                                                                           const std::vector<std::string>& named);

/// What the workspace's withdrawal names; none without one. One that is there but does not read still
/// withdraws, named by what keeps it from reading, and so does a folder of withdrawals that is replaced
/// or does not open, named with the step that mends it.
[[nodiscard]] std::optional<std::vector<std::string>> workspace_withdrawal(const std::filesystem::path& workspace,
                                                                          std::string_view workflow_id,
                                                                          std::string_view ir_sha256);

/// Removes the workspace's withdrawal, as approving again does. The error is a display text naming it.
[[nodiscard]] std::expected<void, std::string> clear_workspace_withdrawal(const std::filesystem::path& workspace,
                                                                          std::string_view workflow_id,
                                                                          std::string_view ir_sha256);

}  // namespace mirvak::workflow_compiler
