// Composing a session: the front ends' hooks in their order, the tool set each asks for, the spawner
// made from the session's own parts, and the first failure ending the composition.
#include "app/compose/compose_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/compose/silent_sink.hpp"
#include "kernel/async/block_on.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/model/envelope.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/ports/event_store.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app {
namespace {

namespace fs = std::filesystem;

// Runs `compose_session` with hooks that record what they were called with, then checks the
// composed session or the error. The fixture keeps the options, a temporary home and workspace,
// and the threads the composition runs on; a test adjusts `opts_`, fills a `ComposeOptions` and
// passes it to `compose`, which blocks until the coroutine has finished. Hooks write into locals
// of the test, which it reads after `compose` returns. Tests that compose several times share one
// home and so change the session id for each row.
class ComposeSessionTest : public ::testing::Test {
 protected:
  ComposeSessionTest() {
    workspace_ = dir_.path() / "ws";
    fs::create_directories(workspace_);
    opts_.base_url = "http://127.0.0.1:9/v1";
    opts_.model = "test-model";
    opts_.session_id = "composed-1";
    opts_.workspace = workspace_;
  }
  // Waits for work still on the pool before the members are destroyed, so that work does not run
  // on a fixture that is already gone.
  ~ComposeSessionTest() override { threads_.join(); }

  ComposeOptions options() { return ComposeOptions{}; }

  // Takes the options by value because they are moved into the composition. A test builds a fresh
  // set for each call.
  std::expected<ComposedSession, Error> compose(ComposeOptions how) {
    auto composing = compose_session(opts_, home(), std::move(how), threads_.get_executor(), pool_.handle());
    return kernel::async::block_on(threads_.get_executor(), std::move(composing));
  }

  // The fixture creates the workspace but not this folder. The session folder that the `prepare`
  // hook finds below it was made during the composition.
  fs::path home() const { return dir_.path() / "home"; }

  // Declared first and so destroyed last, after the pools that may still use paths below it.
  test_support::TempDir dir_;
  fs::path workspace_;
  HeadlessOpts opts_;
  kernel::async::BlockingPool pool_;
  boost::asio::thread_pool threads_{1};
};

// The hooks append their names to one list, so the order is checked as a whole, including that
// none runs twice.
TEST_F(ComposeSessionTest, HooksRunInTheirOrderOnTheSessionTheyCompose) {
  std::vector<std::string> order;
  // Stays empty if the spawner hook does not run, which is checked before its fields are read.
  std::optional<sub_agent::SpawnerSettings> spawned_from;
  auto own_sink = std::make_shared<SilentSink>();
  auto how = options();
  // The settings are moved out for the checks at the end. Returning a null spawner does not stop
  // the composition.
  how.spawners = [&](sub_agent::SpawnerSettings settings) -> std::shared_ptr<kernel::ports::SubAgentSpawner> {
    order.push_back("spawner");
    spawned_from = std::move(settings);
    return nullptr;
  };
  // This lambda is a coroutine and reaches its captures through the lambda object, so that object
  // has to stay alive until the coroutine has ended.
  how.prepare =
      [&](kernel::engine::EngineContext& context) -> boost::asio::awaitable<std::expected<void, std::string>> {
    order.push_back("prepare");
    EXPECT_TRUE(fs::exists(home() / "sessions" / "composed-1" / "model")) << "the kernel is built first";
    // The store can already be read at this point and holds no events for a new session.
    auto scanning = context.event_store->scan();
    auto stored = co_await std::move(scanning);
    EXPECT_TRUE(stored && stored->empty());
    co_return std::expected<void, std::string>{};
  };
  how.more_tools = [&](kernel::model::ToolRegistry&) -> std::expected<void, std::string> {
    order.push_back("tools");
    return {};
  };
  // The session takes its id from the context, so the check in the next hook also shows that the
  // id set in the options reached the context.
  how.conversation =
      [&](const kernel::engine::EngineContext& context) -> std::expected<kernel::engine::Session, std::string> {
    order.push_back("conversation");
    return kernel::engine::Session::new_session(context.session_id, context.workspace,
                                                kernel::engine::TaskStore::empty(context.session_id),
                                                /*resumed=*/false);
  };
  // This hook gets a context it may still change, here by replacing the output sink, while
  // `conversation` sees a const one.
  how.before_runtime = [&](kernel::engine::EngineContext& context,
                           const kernel::engine::Session& session) -> std::expected<void, std::string> {
    order.push_back("before runtime");
    EXPECT_EQ(session.session_id(), "composed-1");
    context.output_sink = own_sink;
    return {};
  };

  auto composed = compose(std::move(how));
  ASSERT_TRUE(composed) << composed.error().message();
  EXPECT_EQ(order, (std::vector<std::string>{"spawner", "prepare", "tools", "conversation", "before runtime"}));
  EXPECT_EQ(composed->workspace, workspace_);
  EXPECT_FALSE(composed->warming) << "nothing is warmed up unless asked";

  ASSERT_TRUE(spawned_from);
  EXPECT_EQ(spawned_from->home, home());
  EXPECT_EQ(spawned_from->workspace, workspace_);
  EXPECT_EQ(spawned_from->model, "test-model");
  // The three handles have to be set when the spawner is made, although that hook runs before
  // `prepare`.
  EXPECT_TRUE(spawned_from->provider && spawned_from->wal && spawned_from->hub);
  EXPECT_TRUE(spawned_from->cancellation.same_as(composed->cancel)) << "children stop with the session";
}

// With `configured_tools` on, the disabled list is applied and an unknown name in it refuses the
// composition. With it off the list has no effect: the last row disables "bash" and the unknown
// "nope", yet composes without error and still offers bash.
TEST_F(ComposeSessionTest, TheToolSetIsTheConfiguredOneOrEveryDefaultTool) {
  struct ToolRow {
    const char* name;
    bool configured;
    std::vector<std::string> disabled;
    std::optional<std::string> error;
    bool bash_offered;
  };
  const ToolRow rows[] = {
      {"configured", true, {"bash"}, std::nullopt, false},
      {"configured, unknown name", true, {"nope"}, "cannot disable unknown Tool \"nope\"", false},
      {"defaults", false, {"bash", "nope"}, std::nullopt, true},
  };
  int session = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one home, so the ids tools-1, tools-2 and tools-3 give them separate session
    // folders.
    opts_.session_id = "tools-" + std::to_string(++session);
    opts_.tools.disabled = row.disabled;
    // Optional, to tell a hook that did not run from one that found no bash.
    std::optional<bool> bash_offered;
    auto how = options();
    how.configured_tools = row.configured;
    how.more_tools = [&](kernel::model::ToolRegistry& registry) -> std::expected<void, std::string> {
      bash_offered = registry.get("bash") != nullptr;
      return {};
    };
    auto composed = compose(std::move(how));
    if (row.error) {
      ASSERT_FALSE(composed);
      EXPECT_EQ(composed.error().message(), *row.error);
      EXPECT_FALSE(bash_offered.has_value()) << "no tools are added to a refused set";
      continue;
    }
    ASSERT_TRUE(composed) << composed.error().message();
    // An empty optional equals neither true nor false, so this also fails if the hook was not
    // called.
    EXPECT_EQ(bash_offered, row.bash_offered);
  }
}

// The record of the session's setup is made before the session starts, from the kernel and the tool
// set the session got.
TEST_F(ComposeSessionTest, TheSessionRecordKeepsTheSetupItStartedWith) {
  // Names two tools to leave out, so the record can be checked against a reduced set and not just
  // the defaults.
  opts_.tools.disabled = {"bash", "agent_run"};
  // Taken right before and after the composition, these two times enclose `created_at` without
  // assuming how long composing takes.
  const auto before = std::chrono::system_clock::now();
  std::vector<std::string> offered;
  auto how = options();
  how.more_tools = [&](kernel::model::ToolRegistry& registry) -> std::expected<void, std::string> {
    // The names are taken from the registry itself, so the comparison with the record below covers
    // their order too.
    offered = registry.names();
    return {};
  };
  auto composed = compose(std::move(how));
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(composed) << composed.error().message();
  const auto& meta = composed->meta;
  EXPECT_EQ(meta.session_id, "composed-1");
  EXPECT_EQ(meta.model, "test-model");
  EXPECT_EQ(meta.workspace, workspace_.string());
  EXPECT_EQ(meta.approval_mode, "yolo");
  EXPECT_EQ(meta.tools, offered);
  EXPECT_EQ(std::count(meta.tools.begin(), meta.tools.end(), "bash"), 0);
  // Without this check an empty tool list would satisfy the test for the missing bash.
  EXPECT_NE(std::count(meta.tools.begin(), meta.tools.end(), "read_file"), 0);
  EXPECT_GE(meta.created_at, before);
  EXPECT_LE(meta.created_at, after);
  // One sum covers five counters, which start at zero.
  EXPECT_EQ(meta.turns + meta.tool_calls + meta.tool_errors + meta.llm_errors + meta.total_tokens, 0u);
  EXPECT_TRUE(meta.notes.empty());
  EXPECT_FALSE(meta.title || meta.parent_session_id || meta.ended_at);
}

// The hooks share one `step` function, and the row names the one that fails. The error has to
// carry the hook's text unchanged, and no later hook may run.
TEST_F(ComposeSessionTest, AHookFailureEndsTheCompositionWithItsText) {
  struct FailRow {
    const char* failing;
    std::vector<std::string> ran;
  };
  // `ran` ends with the failing step itself, as it records its name before it fails. For "tools"
  // that is prepare, then tools, and nothing after.
  const FailRow rows[] = {
      {"prepare", {"prepare"}},
      {"tools", {"prepare", "tools"}},
      {"conversation", {"prepare", "tools", "conversation"}},
      {"before runtime", {"prepare", "tools", "conversation", "before runtime"}},
  };
  int session = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failing);
    opts_.session_id = "failing-" + std::to_string(++session);
    std::vector<std::string> ran;
    const std::string failing = row.failing;
    // Records the name first and then decides on failure, so a failing hook still counts as run.
    auto step = [&](const std::string& name) -> std::expected<void, std::string> {
      ran.push_back(name);
      if (name == failing) return std::unexpected(name + " failed");
      return {};
    };
    auto how = options();
    how.prepare = [&](kernel::engine::EngineContext&) -> boost::asio::awaitable<std::expected<void, std::string>> {
      co_return step("prepare");
    };
    how.more_tools = [&](kernel::model::ToolRegistry&) { return step("tools"); };
    how.conversation =
        [&](const kernel::engine::EngineContext& context) -> std::expected<kernel::engine::Session, std::string> {
      // This hook returns a session and not void, so the error from `step` has to be wrapped again
      // in the other result type.
      if (auto ok = step("conversation"); !ok) return std::unexpected(ok.error());
      return kernel::engine::Session::new_session(context.session_id, context.workspace,
                                                  kernel::engine::TaskStore::empty(context.session_id),
                                                  /*resumed=*/false);
    };
    how.before_runtime = [&](kernel::engine::EngineContext&, const kernel::engine::Session&) {
      return step("before runtime");
    };
    auto composed = compose(std::move(how));
    ASSERT_FALSE(composed);
    EXPECT_EQ(composed.error().message(), failing + " failed");
    EXPECT_EQ(ran, row.ran);
  }
}

}  // namespace
}  // namespace mirvak::app
