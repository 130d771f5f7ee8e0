// The user's own record of an approval, kept in the home folder, so that a lock shipped inside a
// repository is never taken as the user's consent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirvak::workflow_compiler {

/// One approval: the workspace, the workflow and the IR content digest it covers.
struct UserApproval {
  std::filesystem::path workspace;  ///< canonical path
  std::string workflow_id;
  std::string ir_sha256;
  std::string approver;
  std::uint64_t approved_at = 0;
};

/// "workflow-approvals" in the home folder.
[[nodiscard]] std::filesystem::path user_approvals_dir(const std::filesystem::path& home);

/// The record's file: named by SHA-256 over the workspace path, the workflow id and the digest,
/// each followed by a zero byte.
[[nodiscard]] std::filesystem::path user_approval_path(const std::filesystem::path& home,
                                                       const std::filesystem::path& workspace,
                                                       std::string_view workflow_id, std::string_view ir_sha256);

/// Writes the record privately (0600 in a 0700 folder, atomically). The error is a display text.
[[nodiscard]] std::expected<void, std::string> record_user_approval(const std::filesystem::path& home,
                                                                    const UserApproval& approval);

/// True when the home folder holds a private record for exactly this workspace, workflow and digest.
[[nodiscard]] bool has_user_approval(const std::filesystem::path& home, const std::filesystem::path& workspace,
                                     std::string_view workflow_id, std::string_view ir_sha256);

}  // namespace mirvak::workflow_compiler
