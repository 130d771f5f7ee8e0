// A parent session for the spawner and child-runner tests: a real journal and session on a hub, the
// program's tool registry, a private home, and the test model server serving the child's requests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/fs_wal.hpp"
#include "adapters/openai_compat/openai_compat_provider.hpp"
#include "app/sub_agent/sub_agent_spawner.hpp"
#include "kernel/engine/events/hub.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/model/journal_meta.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/tools/workspace_tools.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::sub_agent::testing {

namespace fs = std::filesystem;

/// Runs `task` to its end on a fresh scheduler; a task still running after `limit` fails the test.
template <class T>
std::optional<T> run_for(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // run_for returns as soon as the scheduler runs out of work, so a task that ends quickly costs
  // no waiting; the limit is spent in full only when something still holds the scheduler, such as
  // a pending timer.
  io.run_for(limit);
  // The zero wait only asks for the state. Calling get() on an unready future would block for
  // good, because nothing runs this scheduler any more.
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "task still running after " << limit.count() << " s";
    return std::nullopt;
  }
  // get() rethrows an exception that escaped the coroutine, so it surfaces in the calling test
  // rather than being lost.
  return future.get();
}

inline std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, not as an error. Tests that must tell a
  // missing file from an empty one have to check for it separately. Binary mode keeps the bytes as
  // they are on disk.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The kinds of the journal's meta entries, in file order.
inline std::vector<std::string> meta_kinds(const std::vector<kernel::model::JournalEntryFull>& entries) {
  std::vector<std::string> kinds;
  for (const auto& e : entries) {
    // Entries that are not meta entries are skipped, so the message written by parent_message()
    // does not show up among the kinds.
    if (const auto* meta = std::get_if<kernel::model::JournalMetaFull>(&e.payload)) {
      kinds.emplace_back(kernel::model::journal_meta_tag(*meta));
    }
  }
  return kinds;
}

// Returns a copy of the earliest fact of the given type, or nothing if the journal has none. The
// copy lets a caller pass a temporary such as parent_journal() and keep the fact after the vector
// is gone.
template <class Fact>
std::optional<Fact> first_fact(const std::vector<kernel::model::JournalEntryFull>& entries) {
  for (const auto& e : entries) {
    if (const auto* meta = std::get_if<kernel::model::JournalMetaFull>(&e.payload)) {
      if (const auto* fact = std::get_if<Fact>(meta)) return *fact;
    }
  }
  return std::nullopt;
}

// Everything a spawn needs from its parent. The usual course is: push replies on `server`,
// optionally call parent_message(), take a request(), change it, spawn() it, then inspect
// parent_journal(), child_folders() and output_of(). The journal, hub and token are handed to the
// spawner, while `session` follows the journal through the hub.
class ParentRig {
 public:
  // Declared first because the paths below are initialised from it, and members are initialised in
  // declaration order. It is also destroyed last, after the members that work inside the folder.
  test_support::TempDir root;
  fs::path home = root.path() / "home";
  fs::path workspace = root.path() / "ws";
  fs::path parent_dir = root.path() / "parent";
  test_support::ModelServer server;
  std::shared_ptr<kernel::ports::Wal> wal;
  std::shared_ptr<kernel::engine::MessageHub> hub = std::make_shared<kernel::engine::MessageHub>();
  std::shared_ptr<kernel::engine::Session> session;
  // Handed to the spawner when it is built. Cancelling it later still reaches a running child,
  // which the cancellation tests rely on.
  kernel::async::CancellationToken cancel;
  kernel::model::ToolRegistry registry;
  std::shared_ptr<AppSubAgentSpawner> spawner;

  ParentRig() {
    fs::create_directories(workspace);
    fs::create_directories(parent_dir);
    // The server has to be up before make_spawner() asks it for its base URL at the end of the
    // constructor.
    EXPECT_TRUE(server.start());
    auto opened = adapters::FsWal::open(parent_dir);
    EXPECT_TRUE(opened);
    wal = std::shared_ptr<kernel::ports::Wal>(std::move(*opened));
    session = std::make_shared<kernel::engine::Session>(kernel::engine::Session::new_session(
        "parent-1", workspace, kernel::engine::TaskStore::empty("parent-1"), /*resumed=*/false));
    // Subscribed before anything is published, so the session sees the journal from its first
    // entry. Its latest event id and its gate follow the facts that the spawner publishes.
    hub->subscribe(std::make_shared<kernel::engine::SessionSubscriber>(session));
    // The tools are registered before the default registry is taken, so that the registry holds
    // them.
    kernel::tools::register_workspace_tools();
    registry = kernel::model::default_registry();
    // Binds the same registry that request() passes on. The spawner refuses a request whose
    // inventory and registry name different tools.
    EXPECT_TRUE(session->bind_effective_tool_inventory(registry));
    spawner = make_spawner(kernel::ports::Capabilities{});
  }

  // A default Capabilities value admits the whole tool registry, so a test that wants a narrower
  // parent passes its own. Spawners made here share the rig's journal, hub and token.
  std::shared_ptr<AppSubAgentSpawner> make_spawner(kernel::ports::Capabilities capabilities) {
    auto client =
        adapters::openai_compat::OpenAiCompatProvider::create(server.base_url(), "", std::chrono::milliseconds(0));
    EXPECT_TRUE(client);
    return std::make_shared<AppSubAgentSpawner>(SpawnerSettings{home, workspace, "test-model", std::nullopt,
                                                                std::nullopt, *client, cancel, wal, hub, capabilities,
                                                                kernel::ports::ReasoningPolicy{}});
  }

  /// A parent journal entry of its own, so that the fork names a parent event.
  std::string parent_message() {
    kernel::engine::LoopWriteContext writes;
    writes.wal = wal;
    writes.hub = hub;
    writes.clock = std::make_shared<kernel::ports::SystemClock>();
    // Publishing through the hub also moves the live session's latest event id to this entry, and
    // request() picks that id up as the parent event.
    auto txn = kernel::engine::publish_message(writes, kernel::model::Message::user("go"), std::nullopt);
    EXPECT_TRUE(txn);
    return txn ? *txn : "";
  }

  // A valid request that tests alter one field at a time. It copies the session's state at the
  // time of the call, so parent_message() has to run first if the fork is to name that message.
  [[nodiscard]] kernel::ports::SubAgentRequest request(std::string prompt = "do the thing") const {
    kernel::ports::SubAgentRequest r;
    r.req_id = "REQ-7";
    r.prompt = std::move(prompt);
    r.sub_skill = "notes-author";
    r.parent_session_id = "parent-1";
    r.parent_event_id = session->latest_journal_event_id();
    r.parent_tool_inventory = session->effective_tool_inventory();
    r.parent_tool_registry = registry;
    r.depth = 1;
    return r;
  }

  std::expected<kernel::ports::SubAgentResult, kernel::ports::SubAgentSpawnFailure> spawn(
      kernel::ports::SubAgentRequest r, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Two layers come back: the optional is empty on a timeout, and the expected inside it carries
    // the spawner's own verdict. The timeout is folded into the failure type so that callers check
    // one thing, and run_for has already failed the test by then.
    auto done = run_for(spawner->spawn_sub(std::move(r)), limit);
    if (!done) {
      return std::unexpected(kernel::ports::SubAgentSpawnFailure{kernel::error::Error::other("timed out"), false});
    }
    return std::move(*done);
  }

  /// Empty while nothing was appended (the journal file is created by the first append).
  [[nodiscard]] std::vector<kernel::model::JournalEntryFull> parent_journal() const {
    if (!fs::exists(parent_dir / "journal.jsonl")) return {};
    auto loaded = adapters::FsWal::load_entries(parent_dir);
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return loaded ? *loaded : std::vector<kernel::model::JournalEntryFull>{};
  }

  [[nodiscard]] std::vector<fs::path> child_folders() const {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code, a missing "sessions" folder gives an empty list instead of an
    // exception, which is how tests show that no child was created. The order of the entries is
    // unspecified.
    for (const auto& e : fs::directory_iterator(home / "sessions", ec)) found.push_back(e.path());
    return found;
  }

  [[nodiscard]] nlohmann::json output_of(const std::string& sub_session_id) const {
    // If "output.json" is missing, the text is empty and the parse throws, which ends the test at
    // this point.
    return nlohmann::json::parse(read_file(home / "sessions" / sub_session_id / "output.json"));
  }
};

}  // namespace mirvak::app::sub_agent::testing
