// Managed adjacent validation: the project's bun:test acceptance files, each run once by bun's
// test runner before any browser run, with the first failure ending the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/model/tool_context.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/playwright/run_budget.hpp"
#include "kernel/tools/playwright/run_folder.hpp"

namespace mirvak::kernel::tools::playwright {

inline constexpr std::string_view kBunProgram = "bun";

/// Either the record of a validation that passed in full (a JSON object) or the bounded result
/// text of the first file that failed.
using AdjacentOutcome = std::variant<nlohmann::json, std::string>;

/// Runs `bun test FILE` for each file in sorted order, in the working directory, under the tool's
/// process scope and confined as bash is while protection or capture is on, each with what is left
/// of the budget (at most `cap_secs`), and logs each run as "adjacent-validation-{n}.log" in the run
/// folder. Errors: "managed Playwright validation must stay within working_directory", those of the
/// confinement, the runner's text when bun cannot be started, and those of the log writer.
[[nodiscard]] boost::asio::awaitable<ToolExpected<AdjacentOutcome>> run_adjacent_validation(
    model::ToolContext context, std::string working_directory, std::optional<std::string> config,
    std::shared_ptr<const RunFolder> run_folder, std::set<std::string> adjacent_files, RunBudget budget,
    std::uint64_t cap_secs);

}  // namespace mirvak::kernel::tools::playwright
