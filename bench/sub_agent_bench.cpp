// The spawner's own cost per child: from the request through the fork fact, the child's kernel, journal,
// event log and "output.json", to the merge facts, with the model's time taken out (prints figures).
#include "adapters/fs_wal.hpp"
#include "app/sub_agent/sub_agent_spawner.hpp"
#include "kernel/async/scheduler.hpp"
#include "kernel/engine/events/hub.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/ports/llm_provider.hpp"
#include "kernel/tools/workspace_tools.hpp"

#include <boost/asio/awaitable.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mirvak;
using Clock = std::chrono::steady_clock;

// Number of samples as well as of spawns: the children run one after another, and each gives one
// timing.
constexpr int kChildren = 200;

// Plays a whole model reply in a single item: role, text and finish reason share one delta, and
// the "stop" with no tool call lets the child finish after one turn.
class OneDelta final : public kernel::ports::ChatStream {
 public:
  boost::asio::awaitable<std::optional<kernel::ports::StreamItem>> next() override {
    // The first call hands out the delta; each later call falls through to nullopt, which marks
    // the end of the stream.
    if (sent_ == 0) {
      ++sent_;
      kernel::ports::ResponseDelta delta;
      delta.role = "assistant";
      delta.content = "done";
      delta.finish_reason = "stop";
      co_return kernel::ports::StreamItem(std::move(delta));
    }
    co_return std::nullopt;
  }

 private:
  int sent_ = 0;
};

/// Answers at once and adds the time spent in it to `model_nanos`.
class InstantModel final : public kernel::ports::LlmProvider {
 public:
  // Running total over all children, never reset, so a reader takes the difference between two
  // loads.
  std::atomic<std::int64_t> model_nanos{0};

  boost::asio::awaitable<std::expected<kernel::ports::ModelContextProfile, kernel::ports::LlmError>> prepare_model(
      std::string) override {
    co_return kernel::ports::ModelContextProfile{};
  }
  // Refuses with a permanent error, so a child that left the streaming path would show up as a
  // failure and not as a skewed timing. The variant with a context ends here too.
  boost::asio::awaitable<kernel::ports::ChatResult> chat(kernel::model::ChatRequest) override {
    co_return std::unexpected(kernel::ports::LlmError::permanent("streamed only", 500));
  }
  boost::asio::awaitable<kernel::ports::ChatResult> chat_with_context(kernel::model::ChatRequest request,
                                                                      kernel::model::ExchangeContext) override {
    return chat(std::move(request));
  }
  boost::asio::awaitable<kernel::ports::StreamResult> chat_stream(kernel::model::ChatRequest request) override {
    return chat_stream_with_context(std::move(request), {});
  }
  boost::asio::awaitable<kernel::ports::StreamResult> chat_stream_with_context(
      kernel::model::ChatRequest, kernel::model::ExchangeContext) override {
    // Only the making of the stream is timed. The time spent in OneDelta::next() is not added to
    // the total and so stays in the spawner's figure.
    const auto start = Clock::now();
    std::unique_ptr<kernel::ports::ChatStream> stream = std::make_unique<OneDelta>();
    model_nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    co_return kernel::ports::StreamResult(std::move(stream));
  }
};

// Parameters are taken by value so that the coroutine frame owns them across each suspension. The
// first failed spawn ends the loop and returns the timings gathered so far.
boost::asio::awaitable<std::vector<double>> spawn_children(std::shared_ptr<app::sub_agent::AppSubAgentSpawner> spawner,
                                                           std::shared_ptr<kernel::engine::Session> parent,
                                                           kernel::model::ToolRegistry registry,
                                                           std::shared_ptr<InstantModel> model) {
  std::vector<double> micros;
  for (int i = 0; i < kChildren; ++i) {
    kernel::ports::SubAgentRequest request;
    request.req_id = "REQ-" + std::to_string(i);
    request.prompt = "do it";
    request.sub_skill = "bench";
    request.parent_session_id = "parent";
    // Read anew for each child, so the request names the parent's latest event at that moment.
    request.parent_event_id = parent->latest_journal_event_id();
    request.parent_tool_inventory = registry.names();
    request.parent_tool_registry = registry;
    const auto model_before = model->model_nanos.load();
    // Started after the request is filled in, so that copying the registry and its names is not
    // charged to the spawner.
    const auto start = Clock::now();
    auto spawning = spawner->spawn_sub(std::move(request));
    auto spawned = co_await std::move(spawning);
    const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    if (!spawned) {
      std::fprintf(stderr, "spawn failed: %s\n", spawned.error().error.to_string().c_str());
      co_return micros;
    }
    // Nanoseconds to microseconds, less this child's share of the model total: 1,500,000 ns in all
    // with 20,000 ns in the model gives 1480.0.
    micros.push_back(static_cast<double>(total - (model->model_nanos.load() - model_before)) / 1000.0);
  }
  co_return micros;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "mirvak-sub-agent-bench-XXXXXX").string();
  // mkdtemp writes the unique name over the X's in place, hence the mutable string.
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path home = root / "home";
  const fs::path workspace = root / "ws";
  const fs::path parent_dir = root / "parent";
  fs::create_directories(workspace);
  fs::create_directories(parent_dir);

  auto wal = adapters::FsWal::open(parent_dir);
  if (!wal) return 1;
  std::shared_ptr<kernel::ports::Wal> shared_wal(std::move(*wal));
  auto hub = std::make_shared<kernel::engine::MessageHub>();
  auto parent = std::make_shared<kernel::engine::Session>(
      kernel::engine::Session::new_session("parent", workspace, kernel::engine::TaskStore::empty("parent"), false));
  hub->subscribe(std::make_shared<kernel::engine::SessionSubscriber>(parent));
  kernel::tools::register_workspace_tools();
  const auto registry = kernel::model::default_registry();
  auto model = std::make_shared<InstantModel>();
  auto spawner = std::make_shared<app::sub_agent::AppSubAgentSpawner>(app::sub_agent::SpawnerSettings{
      home, workspace, "bench-model", std::nullopt, std::nullopt, model, kernel::async::CancellationToken{}, shared_wal,
      hub, kernel::ports::Capabilities{}, kernel::ports::ReasoningPolicy{}});

  kernel::async::Scheduler scheduler;
  auto micros = scheduler.block_on(spawn_children(spawner, parent, registry, model));
  scheduler.shutdown();
  std::error_code ignored;
  // The error_code overload does not throw on a failed removal, so the figures are still printed.
  fs::remove_all(root, ignored);
  // Empty when the very first spawn failed. Leaving here also keeps size() - 1 from wrapping and
  // the mean from dividing by zero.
  if (micros.empty()) return 1;

  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (double m : micros) sum += m;
  // Needs the sorted order; truncates to an index without interpolating. With 200 values, 0.95 *
  // 199 = 189.05 picks index 189, and 0.5 gives 99, the lower of the two middle values.
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  std::printf("sub-agent spawn (fork to merge, model time excluded), %zu children, one turn each\n", micros.size());
  std::printf("  mean %9.1f us  p50 %9.1f us  p95 %9.1f us  max %9.1f us\n", sum / static_cast<double>(micros.size()),
              at(0.5), at(0.95), micros.back());
  return 0;
}
