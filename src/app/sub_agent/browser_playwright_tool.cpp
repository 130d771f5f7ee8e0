// The test-run side of the browser action state.
#include "app/sub_agent/browser_playwright_tool.hpp"

#include <utility>

#include "app/sub_agent/browser_action_state.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::app::sub_agent {

// Each failed step gives the same empty answer. A text of {"status":"passed"} yields "passed",
// while {"status":3}, [] and an error result all yield none.
std::optional<std::string> playwright_result_status(const kernel::model::ToolResult& result) {
  if (!result) return std::nullopt;
  auto parsed = kernel::json::parse_value(*result);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto status = parsed->find("status");
  if (status == parsed->end() || !status->is_string()) return std::nullopt;
  return status->get<std::string>();
}

BrowserPlaywrightTool::BrowserPlaywrightTool(ProjectToolScope scope, std::shared_ptr<const kernel::model::Tool> inner,
                                             std::shared_ptr<BrowserActionState> browser)
    : WrappedTool(std::move(inner)), scope_(std::move(scope)), browser_(std::move(browser)) {}

kernel::model::ActionPreparation BrowserPlaywrightTool::prepare_action(
    const nlohmann::json& arguments, const kernel::model::ToolContext& context) const {
  // The browser state is asked first, so a refused run never reaches the wrapped tool's
  // preparation. A test run has no file target, hence the nullopt.
  if (auto refused = browser_->check_action(scope_, inner_->name(), std::nullopt)) return std::move(*refused);
  return inner_->prepare_action(arguments, context);
}

boost::asio::awaitable<kernel::model::ToolResult> BrowserPlaywrightTool::dispatch_json(
    nlohmann::json arguments, kernel::model::ToolContext context) const {
  const auto inner = inner_;  // kept alive across the wait
  // Copied for the same reason as inner: it is used after the wait.
  const auto browser = browser_;
  kernel::model::ToolResult result = co_await inner->dispatch_json(std::move(arguments), std::move(context));
  // Recorded only once the run has finished. A failed run is reported too, as a missing status, so
  // the state hears of it as well.
  browser->record_test_status(playwright_result_status(result));
  co_return result;
}

}  // namespace mirvak::app::sub_agent
