// The approval records of the user's home folder.
#include "workflow_compiler/user_approval.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/regular_file.hpp"
#include "kernel/util/sha256.hpp"
#include "workflow_compiler/approve_command.hpp"
#include "workflow_compiler/workspace_withdrawal.hpp"

namespace mirvak::workflow_compiler {

namespace json = kernel::json;

namespace {

// The stored form; the path as text (written lossily when it is not UTF-8, which only weakens the
// cross-check, never the file name, which digests the raw bytes).
// Version 1 records predate the scaffold digest; version 2 always carries it (null without a contract).
// Version 3 is a withdrawn approval, with the files that withdrew it: a reader of version 2 takes it
// for no approval at all.
struct StoredApproval {
  std::uint8_t schema_version = kRecordVersion;
  std::string workspace;
  std::string workflow_id;
  std::string ir_sha256;
  std::string approver;
  std::uint64_t approved_at = 0;
  std::optional<std::string> scaffold_sha256;
  std::optional<std::vector<std::string>> withdrawn;

  static constexpr std::uint8_t kRecordVersion = 2;
  static constexpr std::uint8_t kWithdrawnVersion = 3;
};
MIRVAK_JSON_DECLARE(StoredApproval) {
  using S = StoredApproval;
  static const auto schema = json::record<S>(
      "UserApproval", {json::field<&S::schema_version>("schema_version"), json::field<&S::workspace>("workspace"),
                       json::field<&S::workflow_id>("workflow_id"), json::field<&S::ir_sha256>("ir_sha256"),
                       json::field<&S::approver>("approver"), json::field<&S::approved_at>("approved_at"),
                       json::field<&S::scaffold_sha256>("scaffold_sha256", json::null_when_absent),
                       json::field<&S::withdrawn>("withdrawn")});
  return schema;
}

constexpr std::uint64_t kMaxRecordBytes = 64 * 1024;

}  // namespace

std::filesystem::path user_approvals_dir(const std::filesystem::path& home) { return home / "workflow-approvals"; }

std::filesystem::path user_approval_path(const std::filesystem::path& home, const std::filesystem::path& workspace,
                                         std::string_view workflow_id, std::string_view ir_sha256) {
  kernel::util::Sha256 h;
  h.update(workspace.native()).update_zero().update(workflow_id).update_zero().update(ir_sha256).update_zero();
  return user_approvals_dir(home) / (h.finish_hex() + ".json");
}

std::expected<void, std::string> record_user_approval(const std::filesystem::path& home, const UserApproval& approval) {
  const auto dir = user_approvals_dir(home);
  if (auto r = kernel::util::create_private_dir(dir); !r) return std::unexpected(r.error().to_string());
  StoredApproval stored{StoredApproval::kRecordVersion,
                        approval.workspace.string(),
                        approval.workflow_id,
                        approval.ir_sha256,
                        approval.approver,
                        approval.approved_at,
                        approval.scaffold_sha256};
  const auto path = user_approval_path(home, approval.workspace, approval.workflow_id, approval.ir_sha256);
  if (auto r = kernel::util::write_private_file_atomic(path, json::to_json_lossy(stored)); !r) {
    return std::unexpected(r.error().to_string());
  }
  // Approving again is the user's judgement of the change, whichever home's stage made it.
  return clear_workspace_withdrawal(approval.workspace, approval.workflow_id, approval.ir_sha256);
}

namespace {

std::string mode_text(mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return octal;
}

// The record of this approval, or what keeps it from being one; neither when nothing is there.
struct InspectedApproval {
  std::optional<StoredApproval> stored;
  std::optional<ApprovalRecordFault> fault;
};

InspectedApproval inspect_approval(const std::filesystem::path& home, const std::filesystem::path& workspace,
                                   std::string_view workflow_id, std::string_view ir_sha256) {
  const std::string of_workflow = " of workflow '" + std::string(workflow_id) + "' ";
  // The folder must still be the user's own: a record in a folder others can write proves nothing.
  const auto dir = user_approvals_dir(home);
  auto folder_fault = [&](const std::string& what) {
    return InspectedApproval{
        std::nullopt, ApprovalRecordFault{dir, "the folder of approval records " + dir.string() + " " + what, false}};
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return folder_fault("does not read: " + std::string(std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return folder_fault("is not a folder (" + kernel::util::file_kind_text(st.st_mode) + ")");
  if ((st.st_mode & 077) != 0) {
    return folder_fault("may be read or written by other users (mode " + mode_text(st.st_mode) + ")");
  }

  const auto path = user_approval_path(home, workspace, workflow_id, ir_sha256);
  auto fault = [&](const std::string& what, bool replaceable) {
    return InspectedApproval{
        std::nullopt,
        ApprovalRecordFault{path, "the approval record " + path.string() + of_workflow + what, replaceable}};
  };
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fault("does not read: " + std::string(std::strerror(errno)), false);
  }
  // Approving replaces a record by renaming over it, which it does only over a private regular file.
  if (!S_ISREG(st.st_mode))
    return fault("is not a regular file (" + kernel::util::file_kind_text(st.st_mode) + ")", false);
  if ((st.st_mode & 077) != 0) {
    return fault("may be read or written by other users (mode " + mode_text(st.st_mode) + ")", false);
  }
  auto text = kernel::util::read_private_file(path, kMaxRecordBytes);
  if (!text) {
    const auto& e = text.error();
    return fault("does not read: " + (e.code ? e.code.message() : e.cause), true);
  }
  if (!*text) return {};
  auto stored = json::from_json<StoredApproval>(**text);
  if (!stored) return fault("does not read: " + stored.error().message, true);
  if (stored->schema_version < 1 || stored->schema_version > StoredApproval::kWithdrawnVersion) {
    return fault("has schema_version " + std::to_string(stored->schema_version) + ", which this mirvak does not know",
                 true);
  }
  if (stored->schema_version == StoredApproval::kWithdrawnVersion && !stored->withdrawn) {
    return fault("is a withdrawal that names no file", true);
  }
  if (stored->workflow_id != workflow_id) {
    return fault(
        "is the record of workflow '" + stored->workflow_id + "', not of workflow '" + std::string(workflow_id) + "'",
        true);
  }
  if (stored->ir_sha256 != ir_sha256) {
    return fault("is the record of IR digest " + stored->ir_sha256 + ", not of " + std::string(ir_sha256), true);
  }
  const std::string here = kernel::text::utf8_lossy(workspace.string());
  if (stored->workspace != here) {
    return fault("is the record of the workspace " + stored->workspace + ", not of " + here, true);
  }
  return {std::move(*stored), std::nullopt};
}

/// The record of this approval when it is one of the user's own, for exactly these values.
std::optional<StoredApproval> stored_approval(const std::filesystem::path& home, const std::filesystem::path& workspace,
                                              std::string_view workflow_id, std::string_view ir_sha256) {
  return inspect_approval(home, workspace, workflow_id, ir_sha256).stored;
}

}  // namespace

std::optional<ApprovalRecordFault> user_approval_fault(const std::filesystem::path& home,
                                                       const std::filesystem::path& workspace,
                                                       std::string_view workflow_id, std::string_view ir_sha256) {
  return inspect_approval(home, workspace, workflow_id, ir_sha256).fault;
}

std::expected<void, std::string> withdraw_user_approval(const std::filesystem::path& home,
                                                        const std::filesystem::path& workspace,
                                                        std::string_view workflow_id, std::string_view ir_sha256,
                                                        const std::vector<std::string>& changed) {
  StoredApproval record =
      stored_approval(home, workspace, workflow_id, ir_sha256)
          .value_or(StoredApproval{StoredApproval::kRecordVersion, kernel::text::utf8_lossy(workspace.string()),
                                   std::string(workflow_id), std::string(ir_sha256), "unknown", 0, std::nullopt,
                                   std::nullopt});
  record.schema_version = StoredApproval::kWithdrawnVersion;
  // Named in full would let one change fill the record past what it may hold.
  constexpr std::size_t kNamed = 20;
  std::vector<std::string> named(changed.begin(), changed.begin() + std::min(changed.size(), kNamed));
  if (changed.size() > kNamed) named.push_back("and " + std::to_string(changed.size() - kNamed) + " more");
  for (auto& name : named) name = kernel::text::utf8_lossy(name.substr(0, 1024));
  record.withdrawn = std::move(named);
  if (auto r = kernel::util::create_private_dir(user_approvals_dir(home)); !r)
    return std::unexpected(r.error().to_string());
  const auto path = user_approval_path(home, workspace, workflow_id, ir_sha256);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A folder, a FIFO or a link there may be what its owner keeps: named, never written over.
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected("the approval record " + path.string() + " of workflow '" + std::string(workflow_id) +
                             "' is not a regular file (" + kernel::util::file_kind_text(st.st_mode) + "); move it " +
                             "aside with `mv " + shell_word(path.string()) + " " + shell_word(path.string() + ".aside") +
                             "` and try again");
    }
    // A record others may read: the withdrawal takes its place, private.
    if ((st.st_mode & 077) != 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("remove " + path.string() + ": " + std::strerror(errno));
    }
  }
  if (auto r = kernel::util::write_private_file_atomic(path, json::to_json_lossy(record)); !r) {
    return std::unexpected(r.error().to_string());
  }
  // Kept in the workspace too: every other home's approval of this workflow ran on what the stage changed.
  return record_workspace_withdrawal(workspace, workflow_id, ir_sha256, *record.withdrawn);
}

std::optional<std::vector<std::string>> withdrawn_user_approval(const std::filesystem::path& home,
                                                                const std::filesystem::path& workspace,
                                                                std::string_view workflow_id,
                                                                std::string_view ir_sha256) {
  auto stored = stored_approval(home, workspace, workflow_id, ir_sha256);
  if (stored && stored->schema_version == StoredApproval::kWithdrawnVersion) return stored->withdrawn;
  // An approval of this home stands withdrawn by another home's stage until the user approves again.
  if (stored && stored->schema_version != 1) return workspace_withdrawal(workspace, workflow_id, ir_sha256);
  return std::nullopt;
}

std::optional<std::string> user_approval_identity(const std::filesystem::path& home,
                                                  const std::filesystem::path& workspace, std::string_view workflow_id,
                                                  std::string_view ir_sha256) {
  // What the record says, not which file says it: a touch, a copy or a restore of the home keeps the
  // approval it holds, and approving again writes another time.
  if (!stored_approval(home, workspace, workflow_id, ir_sha256)) return std::nullopt;
  auto text = kernel::util::read_private_file(user_approval_path(home, workspace, workflow_id, ir_sha256),
                                              kMaxRecordBytes);
  if (!text || !*text) return std::nullopt;
  return kernel::util::sha256_hex(**text);
}

ApprovalStanding user_approval_standing(const std::filesystem::path& home, const std::filesystem::path& workspace,
                                        std::string_view workflow_id, std::string_view ir_sha256,
                                        const std::optional<std::string>& scaffold_sha256) {
  auto inspected = inspect_approval(home, workspace, workflow_id, ir_sha256);
  if (inspected.fault) return ApprovalStanding::Damaged;
  if (!inspected.stored) return ApprovalStanding::Missing;
  const StoredApproval& stored = *inspected.stored;
  if (stored.schema_version == 1) return ApprovalStanding::PredatesScaffoldBinding;
  if (stored.schema_version == StoredApproval::kWithdrawnVersion) return ApprovalStanding::Withdrawn;
  if (workspace_withdrawal(workspace, workflow_id, ir_sha256)) return ApprovalStanding::Withdrawn;
  return stored.scaffold_sha256 == scaffold_sha256 ? ApprovalStanding::Approved : ApprovalStanding::ScaffoldChanged;
}

}  // namespace mirvak::workflow_compiler
