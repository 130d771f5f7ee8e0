// The configured web server of a failed Playwright run: the URLs configured and announced, the
// structured web-server diagnostic, and the readers the runtime-binding probe builds on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/ports/subprocess_runner.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {

/// Every "http://" or "https://" URL in `text`, sorted and without duplicates.
[[nodiscard]] std::vector<std::string> extract_urls(std::string_view text);

/// The URLs written in the configuration file; none when it cannot be read (or exceeds 1 MiB).
[[nodiscard]] std::vector<std::string> configured_urls(const std::optional<std::string>& config_path);

/// The URLs on output lines that announce a running server ("running", "listening", "started",
/// "available at", "server at").
[[nodiscard]] std::vector<std::string> observed_urls(std::string_view output);

/// The failure kind and message of a web server that exited or never became ready.
[[nodiscard]] std::pair<std::string, std::string> web_server_failure_message(std::string_view text,
                                                                             std::string_view category);

/// The structured diagnostic of the categories "port_in_use", "port_mismatch", "web_server_error"
/// and "web_server_timeout"; nothing for any other.
[[nodiscard]] std::optional<nlohmann::json> web_server_diagnostic(std::string_view category, std::string_view output,
                                                                  std::string_view workspace,
                                                                  std::string_view working_directory,
                                                                  const std::vector<std::string>& configured,
                                                                  const std::vector<std::string>& observed);

/// The name in "TypeError: X is not a function" or "ReferenceError: X is not defined".
[[nodiscard]] std::optional<std::string> failed_runtime_binding(std::string_view text);

/// The regular file inside the workspace that "path:line:column" names (absolute, else from the
/// workspace root, else from the working directory).
[[nodiscard]] std::optional<std::string> source_path_from_location(std::string_view workspace,
                                                                   std::string_view working_directory,
                                                                   std::string_view location);

/// The name imported from "bun" under the local name `local`.
[[nodiscard]] std::optional<std::string> bun_imported_binding(std::string_view source, std::string_view local);

/// {"binding_type","matching_exports"} of a probe that exited 0 in time with the expected JSON line.
[[nodiscard]] std::optional<nlohmann::json> parse_bun_binding_probe(const ports::RunOutcome& outcome);

/// `import { NAME } from "bun";`
[[nodiscard]] std::string bun_import_statement(std::string_view name);

}  // namespace mirvak::kernel::tools::playwright::diagnostics
