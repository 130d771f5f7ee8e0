// Choosing the one primary diagnostic of a failed run from everything gathered, by a fixed order
// of rules: the evidence that establishes the failure boundary most directly wins.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirvak::kernel::tools::playwright::diagnostics {

inline constexpr std::string_view kNotFoundPageMessage =
    "The configured root page rendered `Not Found`; repair the project static entry or configured "
    "webServer/start command, including any required build there, then rerun playwright_test.";

struct PrimaryDiagnosticInputs {
  std::string category;
  std::string phase;
  /// The fallback message.
  std::string message;
  std::optional<std::string> config_path;
  std::optional<nlohmann::json> runtime_binding;
  std::optional<nlohmann::json> web_server;
  std::optional<nlohmann::json> test_discovery;
  std::optional<nlohmann::json> page_failure;
  /// The network diagnostic's "document_responses"; absent when there is no such list.
  std::optional<nlohmann::json> document_responses;
  nlohmann::json actions = nlohmann::json::array();
  std::optional<nlohmann::json> page;
  nlohmann::json browser_errors = nlohmann::json::array();
  nlohmann::json network = nlohmann::json::object();
  std::vector<nlohmann::json> failures;
  bool timed_out = false;
};

/// The record of the first rule whose evidence is present; the last rule always applies.
[[nodiscard]] nlohmann::json select_primary_diagnostic(const PrimaryDiagnosticInputs& in);

/// The "Not Found" page diagnostic when some failure's page snapshot shows that text.
[[nodiscard]] std::optional<nlohmann::json> page_failure_diagnostic(const std::vector<nlohmann::json>& failures);

/// The page shows nothing but an empty application root ("div#root", "main#root" or "div#app").
[[nodiscard]] bool page_shows_empty_root(const nlohmann::json& page);

/// The entry's fields with the page, the first document response and a network excerpt added.
[[nodiscard]] nlohmann::json failure_facts(const nlohmann::json& entry, const std::optional<nlohmann::json>& documents,
                                           const std::optional<nlohmann::json>& page, const nlohmann::json& network);

}  // namespace mirvak::kernel::tools::playwright::diagnostics
