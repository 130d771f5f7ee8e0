// The workspace's own record of a withdrawn approval.
#include "workflow_compiler/workspace_withdrawal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/sha256.hpp"
#include "workflow_compiler/workspace_record_folder.hpp"

namespace mirvak::workflow_compiler {

namespace json = kernel::json;
namespace fs = std::filesystem;

namespace {

// The body of a withdrawal's file. The workflow id and IR digest stand in it as well as in the
// hashed file name, since a hash cannot be turned back: the reader compares both with what it was
// asked for before it believes the names.
struct StoredWithdrawal {
  std::string workflow_id;
  std::string ir_sha256;
  std::vector<std::string> withdrawn;
};
MIRVAK_JSON_DECLARE(StoredWithdrawal) {
  using S = StoredWithdrawal;
  static const auto schema = json::record<S>(
      "WorkspaceWithdrawal", {json::field<&S::workflow_id>("workflow_id"), json::field<&S::ir_sha256>("ir_sha256"),
                              json::field<&S::withdrawn>("withdrawn")});
  return schema;
}

// The bound handed to the read of a record. A read that fails, for this or another reason, still
// comes out as a withdrawal and not as "none".
constexpr std::uint64_t kMaxWithdrawalBytes = 64 * 1024;

/// The folder of withdrawals, reached only through the workspace's own folders.
std::optional<fs::path> own_withdrawals_folder(const fs::path& workspace, bool create) {
  return own_workspace_folder(workspace, {".mirvak", "runs", "withdrawals"}, create);
}

}  // namespace

// Only works out the path and touches no file. Writing, reading and clearing all find the record
// through it, so a change to the hashed parts or their order would leave the records already on
// disk unseen.
fs::path workspace_withdrawal_path(const fs::path& workspace, std::string_view workflow_id,
                                   std::string_view ir_sha256) {
  kernel::util::Sha256 h;
  // The zero byte after each part keeps the border between them in the hash: id "ab" with digest
  // "c" and id "a" with digest "bc" would otherwise both feed "abc" and share one file.
  h.update(workflow_id).update_zero().update(ir_sha256).update_zero();
  return workspace / ".mirvak" / "runs" / "withdrawals" / (h.finish_hex() + ".json");
}

std::expected<void, std::string> record_workspace_withdrawal(const fs::path& workspace, std::string_view workflow_id,
                                                             std::string_view ir_sha256,
                                                             const std::vector<std::string>& named) {
  const auto path = workspace_withdrawal_path(workspace, workflow_id, ir_sha256);
  // Told, never skipped: another home would take the missing record for an approval that stands.
  if (auto found = inspect_workspace_folder(workspace, {".mirvak", "runs", "withdrawals"}); !found) {
    return std::unexpected("record the withdrawal " + path.string() + ": " + found.error().text + "; " +
                           found.error().way_out + " and send the request again");
  }
  // The inspection above comes first because this call answers only with a folder or none, without
  // a reason. Folders that are merely missing pass the inspection (it holds an empty optional, not
  // an error) and are made here.
  if (!own_withdrawals_folder(workspace, /*create=*/true)) {
    // A workspace that is gone holds nothing another home could read.
    if (struct stat st {}; ::stat(workspace.c_str(), &st) != 0 && errno == ENOENT) return {};
    return std::unexpected("record the withdrawal " + path.string() + ": its folder " +
                           path.parent_path().string() + " cannot be made");
  }
  StoredWithdrawal record{std::string(workflow_id), std::string(ir_sha256), {}};
  // File names on Linux are bytes and need not be UTF-8, while JSON strings are text, so a stored
  // name may differ from the one on disk. The names are for showing, not for opening.
  for (const auto& name : named) record.withdrawn.push_back(kernel::text::utf8_lossy(name));
  if (auto r = kernel::util::write_private_file_atomic(path, json::to_json_lossy(record)); !r) {
    return std::unexpected(r.error().to_string());
  }
  return {};
}

// Answers none only when the folder or the record is missing or the read finds nothing. Every
// other trouble gives a list with one sentence in place of file names, so a caller that only asks
// whether there is a value still sees a withdrawal.
std::optional<std::vector<std::string>> workspace_withdrawal(const fs::path& workspace, std::string_view workflow_id,
                                                             std::string_view ir_sha256) {
  const auto path = workspace_withdrawal_path(workspace, workflow_id, ir_sha256);
  // A folder of withdrawals that is replaced or does not open may hide one: it withdraws until mended.
  auto found = inspect_workspace_folder(workspace, {".mirvak", "runs", "withdrawals"});
  if (!found) {
    return std::vector<std::string>{"whatever the workspace's withdrawal " + path.string() + " names (" +
                                    found.error().text + "; " + found.error().way_out + " before approving again)"};
  }
  if (!*found) return std::nullopt;
  auto unread = [&](const std::string& why) {
    return std::vector<std::string>{"what its record " + path.string() + " names (it does not read: " + why + ")"};
  };
  struct stat st {};
  // lstat looks at the name itself, so a dangling link here counts as a record that is present;
  // stat would report ENOENT and the withdrawal would be lost.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return unread(std::strerror(errno));
  }
  // Approving removes the record; a folder in its place must first be moved out of the way.
  if (S_ISDIR(st.st_mode)) return unread("it is a folder; move it aside before approving again");
  auto text = kernel::util::read_private_file(path, kMaxWithdrawalBytes);
  if (!text) return unread(text.error().to_string());
  if (!*text) return std::nullopt;
  auto stored = json::from_json<StoredWithdrawal>(**text);
  if (!stored) return unread(stored.error().message);
  // An empty list is refused with the mismatches, so a returned list has at least one entry to
  // show.
  if (stored->workflow_id != workflow_id || stored->ir_sha256 != ir_sha256 || stored->withdrawn.empty()) {
    return unread("it is not this workflow's withdrawal");
  }
  return std::move(stored->withdrawn);
}

std::expected<void, std::string> clear_workspace_withdrawal(const fs::path& workspace, std::string_view workflow_id,
                                                            std::string_view ir_sha256) {
  const auto path = workspace_withdrawal_path(workspace, workflow_id, ir_sha256);
  auto found = inspect_workspace_folder(workspace, {".mirvak", "runs", "withdrawals"});
  if (!found) {
    return std::unexpected("remove the withdrawal " + path.string() + " a stage's change left in the workspace: " +
                           found.error().text + "; " + found.error().way_out + " and approve again");
  }
  if (!*found) return {};
  // unlink needs no readable record, so a damaged one is cleared too, and a link is removed
  // without touching its target. ENOENT counts as done, which lets approving be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Kept at once, as building the message may change errno. EISDIR and EPERM are what unlink
    // gives for a folder, hence the added step.
    const int error = errno;
    return std::unexpected("remove the withdrawal " + path.string() + " a stage's change left in the workspace: " +
                           std::strerror(error) +
                           (error == EISDIR || error == EPERM ? "; move it aside and approve again" : ""));
  }
  return {};
}

}  // namespace mirvak::workflow_compiler
