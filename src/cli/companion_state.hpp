// "companion.json": the enrollment state that `companion connect` writes and `revoke` and
// `rotate-key` update.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace mirvak::cli {

struct CompanionState {
  std::string bridge_url;
  std::string host_id;
  std::string desktop_fingerprint;
  std::string identity_key_id;
  std::string desktop_endpoint_id;
  std::string mobile_endpoint_id;
  std::string desktop_token_key_id;
  std::vector<std::string> revoked_devices;
  std::uint64_t key_generation = 0;

  /// "read {path}: {os error}" or "parse {path}: {reader message}". Absent optional keys read as
  /// empty text; unknown keys are ignored.
  [[nodiscard]] static std::expected<CompanionState, std::string> load(const std::filesystem::path& path);
  /// Pretty JSON (two spaces, keys in declaration order, no final line end) written through
  /// ".companion-{uuid v7}.tmp" (new, 0600), flushed, renamed over the target, folder flushed.
  [[nodiscard]] static std::expected<void, std::string> write(const CompanionState& state,
                                                              const std::filesystem::path& path);
};

/// The state's pretty JSON text.
[[nodiscard]] std::string encode_companion_state(const CompanionState& state);

/// The folder that holds "companion.json"; "companion state has no home" for a bare file name.
[[nodiscard]] std::expected<std::filesystem::path, std::string> home_for(const std::filesystem::path& state_path);

/// How the write, flush and rename failures of `replace_private_file` are worded.
enum class ReplaceErrorForm {
  WithPath,   ///< "write {tmp}: {}", "sync {tmp}: {}", "rename {target}: {}"
  CauseOnly,  ///< the operating system's text alone
};

/// Writes `bytes` through a new exclusive 0600 temporary sibling named `temp_name`, flushes it,
/// renames it over `target` and flushes the folder; a failed write, flush or rename removes the temporary. Besides the
/// texts of `form`: "create {tmp}: {}" and "sync {folder}: {}".
[[nodiscard]] std::expected<void, std::string> replace_private_file(const std::filesystem::path& target,
                                                                    const std::string& temp_name,
                                                                    std::string_view bytes,
                                                                    ReplaceErrorForm form = ReplaceErrorForm::WithPath);

}  // namespace mirvak::cli
