// Shared rig of the session supervisor tests: a private home and workspace, the test model server,
// the program's four-worker scheduler and a supervisor whose sessions talk to that server.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/companion/supervisor/session_supervisor.hpp"
#include "kernel/async/scheduler.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::companion::supervisor::testing {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kSupervisorDeadline{40};

class SupervisorRig : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace_);
    ASSERT_TRUE(server_.start());
  }

  void TearDown() override {
    stop_supervisor();
    scheduler_.shutdown();
    server_.stop();
  }

  /// Stops the supervisor's sessions as the host does when it stops, then drops it.
  void stop_supervisor() {
    if (!supervisor_) return;
    run(supervisor_->shutdown());
    supervisor_.reset();
  }

  /// Options as the user's configuration would give them, pointed at the test server.
  HeadlessOpts options(std::vector<McpServerOpts> mcp = {}) const {
    HeadlessOpts o;
    o.base_url = server_.base_url();
    o.model = "test-model";
    o.workspace = workspace_;
    if (!mcp.empty()) {
      o.companion = CompanionOpts{"wss://bridge.invalid", "host-1", "desk-1", "phone-1", "token-key", std::move(mcp)};
    }
    return o;
  }

  std::expected<std::shared_ptr<CompanionSessionSupervisor>, app::Error> build(HeadlessOpts o) {
    return CompanionSessionSupervisor::create({home_, std::move(o), executor(), scheduler_.blocking()});
  }

  /// The default supervisor of the rig; fails the test when it cannot be built.
  CompanionSessionSupervisor& supervisor() {
    if (!supervisor_) {
      auto built = build(options());
      if (!built) throw std::runtime_error("supervisor: " + built.error().message());
      supervisor_ = *built;
    }
    return *supervisor_;
  }

  /// Runs one operation on the scheduler and waits for it with a generous deadline.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(kSupervisorDeadline) != std::future_status::ready) {
      throw std::runtime_error("supervisor operation did not finish before its deadline");
    }
    return future.get();
  }

  /// The supervisor and its sessions run on the four workers, as in the program.
  boost::asio::any_io_executor executor() const { return scheduler_.executor(); }

  /// Polls `done` until it holds or the deadline passes.
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kSupervisorDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  /// Waits until the server has answered `count` chat requests.
  bool wait_for_chat(std::size_t count) const {
    return server_.wait_for_chat_requests(count, kSupervisorDeadline);
  }

  fs::path session_folder(const std::string& id) const { return home_ / "sessions" / id; }

  test_support::TempDir root_;
  fs::path home_ = root_.path() / "home";
  fs::path workspace_ = root_.path() / "repo";
  test_support::ModelServer server_;
  kernel::async::Scheduler scheduler_;
  std::shared_ptr<CompanionSessionSupervisor> supervisor_;
};

}  // namespace mirvak::app::companion::supervisor::testing
