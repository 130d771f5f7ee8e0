// playwright_test result documents: the executor policy, the primary-diagnostic builder, text
// truncation and the size bounding every result passes through before the model sees it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"
#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools::playwright {

inline constexpr std::string_view kToolName = "playwright_test";
inline constexpr int kSchemaVersion = 2;
inline constexpr std::size_t kResultLimitBytes = 6000;
inline constexpr std::string_view kTruncatedMarker = "…[truncated]";
inline constexpr std::string_view kDetailsRetained = "Full confirmed facts are retained at evidence.diagnostics.";

/// The policy instruction of every result and of the route diagnostic (502 characters).
inline constexpr std::string_view kExecutorInstruction =
    "Use playwright_test for Playwright execution instead of invoking Playwright through Bash. Bash "
    "remains available for non-Playwright development, generation, build, test, and diagnostic "
    "actions. Follow the tool's single returned diagnostic for the Playwright run. Returned "
    "artifact, diagnostics, report, process-log, screenshot, and trace paths are retained evidence "
    "references, not repair inputs. Do not read returned artifact paths with file tools; use "
    "primary_diagnostic and permitted project source.";

/// `text` when it has at most `n` Unicode scalar values, else its first `n` followed by
/// "…[truncated]"; never cuts inside a character.
[[nodiscard]] std::string truncate(std::string_view text, std::size_t n);

/// The executor policy object, the same in every result.
[[nodiscard]] nlohmann::json executor_policy();

/// "{text trimmed} {instruction} Rerun playwright_test after the project change."
[[nodiscard]] std::string executor_next_action(std::string_view text);

/// Completes a primary diagnostic with its confirmed facts, boundary and cause; a record that
/// already has them, or a value that is not an object, comes back unchanged.
[[nodiscard]] nlohmann::json confirmed_failure_facts(nlohmann::json record);

/// {"code","phase","message" (cut to 1200),"location","observed_facts","repair_scope",
/// "next_action","rerun":"playwright_test"} passed through `confirmed_failure_facts`.
[[nodiscard]] nlohmann::json build_primary_diagnostic(std::string_view code, std::string_view phase,
                                                      std::string_view message, nlohmann::json location,
                                                      nlohmann::json observed_facts, std::string_view repair_scope,
                                                      std::string_view next_action);

/// `Error::tool` "serialize playwright_test result: {}".
[[nodiscard]] error::Error playwright_serialization_error(std::string_view writer_message);

/// The compact text of a result, shrunk in stages until it fits 6000 bytes (the last stage is
/// returned whatever its size); a shrunk result carries "result_truncated": true.
[[nodiscard]] ToolExpected<std::string> bounded_json(nlohmann::json result);

}  // namespace mirvak::kernel::tools::playwright
