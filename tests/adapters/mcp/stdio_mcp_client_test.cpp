// The stdio client against the scripted server: start and greeting, listing and calling, failed
// requests that restart the server, abandoned requests, and the end of the processes.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp_fixture.hpp"

namespace mirvak::adapters::mcp::testing {
namespace {

pid_t pid_of(const kernel::ports::McpResult& result) {
  return result && result->contains("pid") ? result->at("pid").get<pid_t>() : 0;
}

TEST(StdioMcpClient, FirstRequestStartsAndGreetsTheServer) {
  McpRig rig;
  ASSERT_TRUE(rig.client);
  auto listed = rig.list();
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ((*listed)["tools"], json::parse(R"([{"name":"echo"}])"));

  const std::vector<json> frames = rig.received();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], json::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{
      "capabilities":{"elicitation":{"form":{}}},
      "clientInfo":{"name":"mirvak-agent","version":"0.3.1"},
      "protocolVersion":"2025-06-18"}})"));
  EXPECT_EQ(frames[1], json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(frames[2], json::parse(R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"));

  // The server stays up: the next request goes to the same process with the next id.
  auto called = rig.call("echo", {{"b", 2}, {"a", [] { return json::array({1, "x"}); }()}});
  ASSERT_TRUE(called) << called.error().to_string();
  EXPECT_EQ(pid_of(called), pid_of(listed));
  EXPECT_EQ((*called)["arguments"], json::parse(R"({"a":[1,"x"],"b":2})"));
  EXPECT_EQ(
      rig.received().back(),
      json::parse(
          R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":[1,"x"],"b":2},"name":"echo"}})"));
}

TEST(StdioMcpClient, FramesAreCompactLinesWithSortedMembers) {
  McpRig rig;
  ASSERT_TRUE(rig.list());
  std::ifstream in(rig.log_path());
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(
      first,
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"elicitation":{"form":{}}},"clientInfo":{"name":"mirvak-agent","version":"0.3.1"},"protocolVersion":"2025-06-18"}})");
}

TEST(StdioMcpClient, ServerRunsInTheWorkspace) {
  McpRig rig;
  auto called = rig.call("echo");
  ASSERT_TRUE(called);
  std::filesystem::path cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid_of(called)) + "/cwd");
  EXPECT_EQ(cwd, std::filesystem::canonical(rig.dir.path()));
}

TEST(StdioMcpClient, ResultsPassThroughUnchanged) {
  McpRig rig;
  auto notified = rig.call("notify_first");
  ASSERT_TRUE(notified) << notified.error().to_string();
  EXPECT_EQ(*notified, json::parse(R"({"after":"notification"})"));
  auto null_result = rig.call("null_result");
  ASSERT_TRUE(null_result) << null_result.error().to_string();
  EXPECT_TRUE(null_result->is_null());
}

TEST(StdioMcpClient, FailedRequestEndsTheServerAndTheNextStartsAnew) {
  struct Case {
    std::string tool;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fail", "tool MCP server error: " + std::string(240, 'e')},
      {"no_result", "tool MCP response result is missing"},
      {"foreign_id", "tool MCP response identity is invalid"},
      {"float_id", "tool MCP response identity is invalid"},
      {"not_jsonrpc", "tool MCP inbound frame is not JSON-RPC 2.0"},
      {"empty_line", "tool MCP inbound frame size is invalid"},
      {"huge_line", "tool MCP inbound frame size is invalid"},
      {"bad_utf8", "tool read MCP frame: stream did not contain valid UTF-8"},
      {"die", "tool MCP server closed stdout"},
      {"unknown", "tool MCP server error: unknown tool unknown"},
  };
  McpRig rig;
  auto first = rig.call("echo");
  ASSERT_TRUE(first);
  pid_t previous = pid_of(first);
  for (const auto& c : cases) {
    auto failed = rig.call(c.tool);
    ASSERT_FALSE(failed) << c.tool;
    EXPECT_EQ(failed.error().to_string(), c.error) << c.tool;
    EXPECT_TRUE(process_gone(previous)) << c.tool;
    auto again = rig.call("echo");
    ASSERT_TRUE(again) << c.tool << ": " << again.error().to_string();
    EXPECT_NE(pid_of(again), previous) << c.tool;
    EXPECT_EQ(rig.received().back()["id"], 2) << c.tool << ": a new process counts from 1";
    previous = pid_of(again);
  }
}

TEST(StdioMcpClient, StartFailures) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"init_array", "tool MCP initialize result is invalid"},
      {"close_stdout", "tool MCP server closed stdout"},
  };
  for (const auto& c : cases) {
    McpRig rig(c.mode);
    auto listed = rig.list();
    ASSERT_FALSE(listed) << c.mode;
    EXPECT_EQ(listed.error().to_string(), c.error) << c.mode;
  }
  // The executable vanishes between configuration and first use.
  McpRig rig;
  const std::filesystem::path copy = rig.dir.path() / "server-copy";
  std::filesystem::copy_file(MIRVAK_MCP_TEST_SERVER, copy);
  auto server = rig.server("srv", "normal");
  server.executable = copy.string();
  auto with_copy = StdioMcpClient::create({server}, rig.interaction);
  ASSERT_TRUE(with_copy);
  std::filesystem::remove(copy);
  auto listed = adapters::testing::run_async((*with_copy)->list_tools("s", "srv"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().to_string(), "tool start MCP server: No such file or directory");
  // Nothing ran: the tool runtime reads it as a refusal, so the session goes on.
  EXPECT_EQ(listed.error().kind(), kernel::error::ErrorKind::ToolNotExecuted);
}

TEST(StdioMcpClient, ServerThatExitedBetweenRequests) {
  McpRig rig;
  auto answered = rig.call("exit_after");
  ASSERT_TRUE(answered) << answered.error().to_string();
  ASSERT_TRUE(wait_until_zombie(pid_of(answered)));
  auto failed = rig.list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "tool MCP server exited");
  auto again = rig.list();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_NE(pid_of(again), pid_of(answered));
}

TEST(StdioMcpClient, WriteToAServerThatStoppedReadingFailsWithoutASignal) {
  McpRig rig;
  auto answered = rig.call("close_stdin");
  ASSERT_TRUE(answered) << answered.error().to_string();
  auto failed = rig.list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "tool write MCP frame: Broken pipe");
  EXPECT_TRUE(process_gone(pid_of(answered)));
}

TEST(StdioMcpClient, ChecksBeforeAnyServerStarts) {
  struct Case {
    std::string server;
    std::string tool;
    json arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"srv", "echo", json::array(), "tool MCP tool arguments are invalid"},
      {"srv", "echo", "text", "tool MCP tool arguments are invalid"},
      {"srv", "echo", nullptr, "tool MCP tool arguments are invalid"},
      {"srv", "echo", {{"blob", std::string(65536, 'x')}}, "tool MCP tool arguments are invalid"},
      {"srv", "echo", {{"bad", "\xff"}}, "tool MCP tool arguments are invalid"},
      {"srv", "", json::object(), "config: MCP tool identity is invalid"},
      {"srv", "a b", json::object(), "config: MCP tool identity is invalid"},
      {"srv", std::string(129, 't'), json::object(), "config: MCP tool identity is invalid"},
      {"SRV", "echo", json::object(), "tool MCP server is not configured"},
  };
  McpRig rig;
  for (const auto& c : cases) {
    auto failed = adapters::testing::run_async(rig.client->call_tool("s", c.server, c.tool, c.arguments));
    ASSERT_FALSE(failed) << c.error;
    EXPECT_EQ(failed.error().to_string(), c.error);
  }
  auto unknown = adapters::testing::run_async(rig.client->list_tools("s", "other"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "tool MCP server is not configured");
  EXPECT_FALSE(std::filesystem::exists(rig.log_path()));
  // Arguments of 65536 bytes in compact form are accepted.
  json largest = {{"blob", std::string(65536 - 11, 'x')}};
  ASSERT_EQ(largest.dump().size(), 65536u);
  auto called = rig.call("echo", largest);
  EXPECT_TRUE(called) << called.error().to_string();
}

// Whether the server has received a call of `tool` (its log holds every frame it read).
bool server_holds(const McpRig& rig, std::string_view tool) {
  std::ifstream in(rig.log_path());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(R"("name":")" + std::string(tool) + "\"") != std::string::npos;
}

/// Runs `task` on a strand of the caller's executor. run_async's io_context has two threads, and the
/// two sides of a race hand each other their cancellation, which is safe only on one strand: on two
/// threads the cancellation could reach the losing call while it was between two operations and be
/// lost, leaving the race waiting for it for good.
template <class T>
boost::asio::awaitable<T> on_a_strand(boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

/// Calls `tool` and gives the call up once the server holds it, as a caller's time-out would; the call's
/// own result when it ends first.
kernel::ports::McpResult call_abandoned_once_held(McpRig& rig, std::string tool, json arguments) {
  auto call = [](std::shared_ptr<StdioMcpClient> client, std::string tool,
                 json arguments) -> boost::asio::awaitable<kernel::ports::McpResult> {
    co_return co_await client->call_tool("session-1", "srv", std::move(tool), std::move(arguments));
  }(rig.client, tool, std::move(arguments));
  auto held = [](const McpRig& rig, std::string tool) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    while (!server_holds(rig, tool)) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
  }(rig, tool);
  auto first = [](auto call, auto held) -> boost::asio::awaitable<std::optional<kernel::ports::McpResult>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ended = co_await (std::move(call) || std::move(held));
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    co_return std::nullopt;
  }(std::move(call), std::move(held));
  auto result = adapters::testing::run_async(on_a_strand(std::move(first)));
  if (result) return std::move(*result);
  return std::unexpected(Error::other("abandoned"));
}

TEST(StdioMcpClient, AbandonedRequestReleasesTheLockAndEndsItsServer) {
  McpRig rig;
  auto first = rig.call("echo");
  ASSERT_TRUE(first);
  auto hung = call_abandoned_once_held(rig, "hang", json::object());
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().to_string(), "abandoned");
  // The server stuck on the abandoned call is gone; the next request is served by a fresh one.
  EXPECT_TRUE(process_gone(pid_of(first)));
  auto next = rig.call("echo");
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_NE(pid_of(next), pid_of(first));
}

TEST(StdioMcpClient, LateReplyNeverFailsTheNextCall) {
  McpRig rig;
  auto first = rig.call("echo");
  ASSERT_TRUE(first);
  // The server answers only once the file "release" exists, which the test writes after the caller gave
  // up; the server reads one frame at a time, so a kept server would put that answer before the next
  // call's own.
  const auto release = rig.dir.path() / "release";
  auto late = call_abandoned_once_held(rig, "late", {{"release", release.string()}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "abandoned");
  std::ofstream(release) << "answer now\n";
  auto next = rig.call("echo", {{"mine", true}});
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ((*next)["arguments"], json::parse(R"({"mine":true})"));
  EXPECT_NE(pid_of(next), pid_of(first));
  auto again = rig.call("echo");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(pid_of(again), pid_of(next));
}

TEST(StdioMcpClient, RequestsOnOtherServersDoNotWait) {
  McpRig rig;
  auto made = StdioMcpClient::create({rig.server("slow", "normal"), rig.server("quick", "normal")}, rig.interaction);
  ASSERT_TRUE(made);
  auto client = *made;
  // The slow server never answers its call; once it holds that call, the quick server is asked. The
  // quick answer must win the race against the slow call (which is then abandoned); a client that
  // made the quick request wait would never answer, and the test would fail at its deadline.
  auto slow_holds_its_call = [log = rig.log_path()] {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(R"("name":"hang")") != std::string::npos;
  };
  auto both = [client, slow_holds_its_call]() -> boost::asio::awaitable<std::optional<bool>> {
    auto slow = client->call_tool("s", "slow", "hang", json::object());
    auto quick_once_slow_holds = [](std::shared_ptr<StdioMcpClient> client,
                                    std::function<bool()> slow_holds) -> boost::asio::awaitable<bool> {
      boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
      while (!slow_holds()) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(boost::asio::use_awaitable);
      }
      auto answered = co_await client->list_tools("s", "quick");
      co_return answered.has_value();
    }(client, slow_holds_its_call);
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = co_await (std::move(slow) || std::move(quick_once_slow_holds));
    if (first.index() == 0) co_return std::nullopt;  // the slow call ended: the race proves nothing
    co_return std::get<1>(first);
  };
  auto quick_answered = adapters::testing::run_async(on_a_strand(both()));
  ASSERT_TRUE(quick_answered.has_value()) << "the call that never gets an answer ended";
  EXPECT_TRUE(*quick_answered);
}

TEST(StdioMcpClient, DroppingTheClientKillsEveryServer) {
  McpRig rig;
  auto made = StdioMcpClient::create({rig.server("a", "normal"), rig.server("b", "normal")}, rig.interaction);
  ASSERT_TRUE(made);
  auto client = *made;
  auto a = adapters::testing::run_async(client->list_tools("s", "a"));
  auto b = adapters::testing::run_async(client->list_tools("s", "b"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(process_gone(pid_of(a)));
  client.reset();
  made = std::unexpected(Error::other("dropped"));
  EXPECT_TRUE(process_gone(pid_of(a)));
  EXPECT_TRUE(process_gone(pid_of(b)));
}

}  // namespace
}  // namespace mirvak::adapters::mcp::testing
