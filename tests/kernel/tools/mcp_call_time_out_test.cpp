// mcp_call through the tool runtime over the real stdio client: a call the runtime gives up on at
// its time-out must not hand its late reply to the next call.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/mcp/stdio_mcp_client.hpp"
#include "kernel/async/clock.hpp"
#include "kernel/engine/context/compressor.hpp"
#include "kernel/engine/tool_runtime/fakes.hpp"
#include "kernel/engine/tool_runtime/runner.hpp"
#include "kernel/ports/policy.hpp"
#include "kernel/tools/mcp_tools.hpp"
#include "support/bounded_run.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::kernel::engine::tool_runtime {
namespace {

using nlohmann::json;

class NoQuestions final : public ports::HumanInteractionPort {
 public:
  boost::asio::awaitable<std::expected<json, error::Error>> request_user_input(
      std::string, ports::StructuredUserInputRequest) override {
    co_return std::unexpected(error::Error::other("not asked"));
  }
  boost::asio::awaitable<std::expected<ports::McpElicitationResponse, error::Error>> request_mcp_elicitation(
      std::string, ports::McpElicitationRequest) override {
    co_return std::unexpected(error::Error::other("not asked"));
  }
};

model::ToolCall mcp_call(std::string id, json arguments) {
  return model::ToolCall{std::move(id), "function", {"mcp_call", arguments.dump()}};
}

// Whether the server has read a call of the "late" tool (its log holds every frame it read).
bool server_holds_late_call(const std::filesystem::path& log) {
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(R"("name":"late")") != std::string::npos;
}

TEST(McpCallTimeOut, LateReplyOfATimedOutCallNeverFailsTheNextCall) {
  test_support::TempDir dir;
  const auto log = dir.path() / "received.jsonl";
  const auto release = dir.path() / "release";
  auto made = adapters::mcp::StdioMcpClient::create(
      {{"srv", MIRVAK_MCP_TEST_SERVER, {"normal", log.string()}, dir.path().string(), false}},
      std::make_shared<NoQuestions>());
  ASSERT_TRUE(made) << made.error().to_string();

  // The runtime's time-outs run on a clock that moves only when the test moves it.
  auto clock = std::make_shared<async::ManualClock>();
  ToolRuntimeCtx rt;
  rt.session_id = "s1";
  rt.correlation_id = util::Uuid::random_v4();
  rt.config.max_timeout = std::chrono::seconds(2);  // every call's time-out, mcp_call's own included
  rt.monotonic = clock;
  rt.policy = std::make_shared<ports::PassThroughPolicy>();
  rt.approval = std::make_shared<tool_fakes::ScriptedApproval>(tool_fakes::ScriptedApproval::Mode::approve);
  rt.compressor = std::make_shared<FixedCapCompressor>();
  rt.event_store = std::make_shared<tool_fakes::MemoryEventStore>();
  rt.sink = std::make_shared<tool_fakes::CountingSink>();
  ASSERT_TRUE(tools::register_mcp_tools(rt.registry, *made));
  const model::ToolContext context{dir.path().string(), "s1", nullptr, nullptr, 0, nullptr};

  // The first call's server answers only once the file "release" exists. Its time runs out once the
  // server holds it; then the answer is released while the next call runs on the same context: a
  // server kept from the abandoned call would put that answer before the next call's own.
  auto both = [](ToolRuntimeCtx rt, model::ToolContext context, std::shared_ptr<async::ManualClock> clock,
                 std::filesystem::path log,
                 std::filesystem::path release) -> boost::asio::awaitable<std::pair<ToolOutcome, ToolOutcome>> {
    DefaultToolRuntime runtime;
    auto late = runtime.execute(
        mcp_call("call-1", {{"server", "srv"}, {"tool", "late"}, {"arguments", {{"release", release.string()}}}}),
        context, rt);
    auto expire_once_held = [](std::shared_ptr<async::ManualClock> clock,
                               std::filesystem::path log) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
      while (!server_holds_late_call(log)) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(boost::asio::use_awaitable);
      }
      clock->advance(std::chrono::seconds(3));
    }(clock, log);
    using namespace boost::asio::experimental::awaitable_operators;
    ToolOutcome first = co_await (std::move(late) && std::move(expire_once_held));
    std::ofstream(release) << "answer now\n";
    auto next = runtime.execute(
        mcp_call("call-2", {{"server", "srv"}, {"tool", "echo"}, {"arguments", {{"mine", true}}}}), context, rt);
    ToolOutcome second = co_await std::move(next);
    co_return std::pair{std::move(first), std::move(second)};
  };
  boost::asio::io_context io;
  auto [first, second] = test_support::run_bounded(io, both(rt, context, clock, log, release), /*threads=*/2);

  ASSERT_TRUE(first.is<outcome::TimedOut>()) << first.to_observation_text("mcp_call");
  ASSERT_TRUE(second.is<outcome::Completed>()) << second.to_observation_text("mcp_call");
  const json answer = json::parse(second.to_observation_text("mcp_call"), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << second.to_observation_text("mcp_call");
  EXPECT_EQ(answer["arguments"], json::parse(R"({"mine":true})"));
}

}  // namespace
}  // namespace mirvak::kernel::engine::tool_runtime
