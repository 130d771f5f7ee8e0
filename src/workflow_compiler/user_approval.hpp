// The user's own record of an approval, kept in the home folder, so that a lock shipped inside a
// repository is never taken as the user's consent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::workflow_compiler {

/// One approval: the workspace, the workflow, the IR content digest and the scaffold contract it
/// covers.
struct UserApproval {
  std::filesystem::path workspace;  ///< canonical path
  std::string workflow_id;
  std::string ir_sha256;
  std::string approver;
  std::uint64_t approved_at = 0;
  /// The resolved scaffold contract's digest when approved (a gate's command lives there, not in the
  /// IR); none when the workspace had no scaffold contract.
  std::optional<std::string> scaffold_sha256;
};

/// What the home folder says about one workflow of one workspace.
enum class ApprovalStanding {
  Approved,
  /// No private record for this workspace, workflow and IR digest.
  Missing,
  /// A record written before approvals covered the scaffold contract.
  PredatesScaffoldBinding,
  /// The record covers another scaffold contract (or none, or one where there is none now).
  ScaffoldChanged,
  /// A stage changed files it is judged by: the approval holds again once the user approves again.
  Withdrawn,
  /// Something is where the record (or its folder) goes that does not read as this approval's record
  /// (`user_approval_fault` says what).
  Damaged,
};

/// What keeps the home's record of one approval from being read.
struct ApprovalRecordFault {
  /// The file or folder at fault: what the user moves aside when approving cannot replace it.
  std::filesystem::path path;
  /// "the approval record {path} of workflow '{id}' {what is wrong}", or the same of the records' folder.
  std::string text;
  /// Approving writes a new record over it.
  bool replaceable = false;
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

/// Turns the record of this approval into a withdrawal naming `changed`, the files a stage changed
/// outside its write workset (a record is written when there was none, or over one that does not read;
/// one others may read is replaced by a private one). An older mirvak finds no approval in it. The error
/// is a display text; a folder, a FIFO or a link where the record goes is named with the step that moves
/// it aside.
[[nodiscard]] std::expected<void, std::string> withdraw_user_approval(const std::filesystem::path& home,
                                                                      const std::filesystem::path& workspace,
                                                                      std::string_view workflow_id,
                                                                      std::string_view ir_sha256,
                                                                      const std::vector<std::string>& changed);

/// The files a withdrawal of this approval names; none when its record is no withdrawal.
[[nodiscard]] std::optional<std::vector<std::string>> withdrawn_user_approval(const std::filesystem::path& home,
                                                                              const std::filesystem::path& workspace,
                                                                              std::string_view workflow_id,
                                                                              std::string_view ir_sha256);

/// What tells this approval from an earlier or a later one of the same workflow: the digest of what its
/// record says (the time of approving among it), whatever file holds it; none without a record that
/// reads as this approval's.
[[nodiscard]] std::optional<std::string> user_approval_identity(const std::filesystem::path& home,
                                                                const std::filesystem::path& workspace,
                                                                std::string_view workflow_id,
                                                                std::string_view ir_sha256);

/// What is wrong with what stands where this approval's record (or its folder) goes; none when the
/// record reads as this approval's or nothing is there.
[[nodiscard]] std::optional<ApprovalRecordFault> user_approval_fault(const std::filesystem::path& home,
                                                                     const std::filesystem::path& workspace,
                                                                     std::string_view workflow_id,
                                                                     std::string_view ir_sha256);

/// Approved when the home folder holds a private record for exactly this workspace, workflow and
/// digest that covers `scaffold_sha256` (none: the workspace has no scaffold contract).
[[nodiscard]] ApprovalStanding user_approval_standing(const std::filesystem::path& home,
                                                      const std::filesystem::path& workspace,
                                                      std::string_view workflow_id, std::string_view ir_sha256,
                                                      const std::optional<std::string>& scaffold_sha256);

}  // namespace mirvak::workflow_compiler
