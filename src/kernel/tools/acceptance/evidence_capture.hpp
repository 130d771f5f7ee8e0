// Evidence capture: a signed manifest of each bash command line and of the workspace's script,
// JSON and image files, written to the capture folder before the command runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/tools/bash.hpp"
#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools::acceptance {

inline constexpr std::string_view kCaptureDirVariable = "MIRVAK_PLAYWRIGHT_CAPTURE_DIR";
inline constexpr std::string_view kCaptureKeyVariable = "MIRVAK_PLAYWRIGHT_CAPTURE_KEY";
inline constexpr std::uint64_t kCapturedFileCap = 16'777'216;

/// Moves MIRVAK_PLAYWRIGHT_CAPTURE_KEY out of the process environment into the process-wide
/// capture key (none when the variable is unset): the hexadecimal text is decoded straight into a
/// locked buffer kept out of core dumps, its bytes in the environment block are wiped and the
/// variable removed, so no child process inherits it or reads it from /proc. While a key is held the
/// process is not dumpable, so no other process of the user can read its memory. Call at start,
/// before any other thread reads the environment; a later call replaces (or drops) the held key.
void adopt_capture_key_from_environment();

/// What the adopted variable held.
enum class CaptureKeyState { absent, held, not_hex, wrong_length };
[[nodiscard]] CaptureKeyState capture_key_state();

/// Lower-case hexadecimal HMAC-SHA-256 of `bytes` under the held key; none without a valid key.
[[nodiscard]] std::optional<std::string> sign_with_capture_key(std::string_view bytes);

struct CapturedFile {
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
};

struct PlaywrightExecutionManifest {
  std::string capture_id;
  std::string session_id;
  std::vector<std::string> argv;
  std::string cwd;
  std::uint64_t started_ns = 0;
  /// Workspace-relative paths with "/" separators; byte order.
  std::map<std::string, CapturedFile> files;
};

/// The manifest's compact JSON, fields in declared order, schema_version 1.
[[nodiscard]] std::string manifest_json(const PlaywrightExecutionManifest& manifest);

/// Lower-case hexadecimal HMAC-SHA-256 of `bytes` under the 32-byte key.
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view bytes);

/// The candidate files of the canonical workspace: no component starting with "." and no "dist" or
/// "node_modules" folder; extensions cjs, cts, js, json, jsx, mjs, mts, png, ts, tsx in any case;
/// readable regular files of at most 16 MiB.
[[nodiscard]] std::map<std::string, CapturedFile> capture_workspace_files(const std::string& canonical_workspace);

/// Writes "{started_ns}-{uuid}.json" in the capture folder, through ".{started_ns}-{uuid}.tmp", when
/// capture is configured, and gives the capture folder; nothing when it is not. `line` is the
/// command line as bash will run it before the capture confinement is added. Errors (not executed
/// up to the workspace's resolution, `Error::tool` from the folder's creation on): "incomplete Playwright evidence
/// capture configuration", "invalid Playwright evidence capture key", "invalid Playwright evidence capture key length",
/// "resolve Playwright capture workspace: {}", "create Playwright capture directory:
/// {}", "write Playwright capture: {}", "seal Playwright capture: {}".
[[nodiscard]] ToolExpected<std::optional<std::string>> record_execution_manifest(std::string_view workspace,
                                                                                 std::string_view session_id,
                                                                                 const CommandLine& line);

/// True when capture is configured (the folder variable set and a key held), false when neither is.
/// Errors, not executed: "incomplete Playwright evidence capture configuration", "invalid
/// Playwright evidence capture key", "invalid Playwright evidence capture key length".
[[nodiscard]] ToolExpected<bool> capture_configured();

/// The canonical capture folder, to be denied to the command. Error: "resolve Playwright capture
/// directory: {}".
[[nodiscard]] ToolExpected<std::string> canonical_capture_folder(const std::string& folder);

}  // namespace mirvak::kernel::tools::acceptance
