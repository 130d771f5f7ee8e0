// Shared fixture of the bridge loop tests: a companion home with its token and enrollment window, the
// real gateway over its log, fake hosted sessions, and the loop on a four-thread scheduler.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/companion/bridge_v2/multi_session_runtime.hpp"
#include "app/companion/gateway/gateway_wal.hpp"
#include "app/companion/gateway/mobile_gateway.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/companion/bridge_v2/fake_hosted_feed.hpp"
#include "app/companion/bridge_v2/v2_phone.hpp"
#include "app/companion/gateway/fake_runtime_port.hpp"
#include "app/companion/transport/transport_fixture.hpp"
#include "kernel/async/scheduler.hpp"
#include "mobile_protocol/key_package.hpp"

namespace mirvak::app::companion::bridge_v2::test {

// Sets up the bridge loop for a test and takes it down again. SetUp writes the desktop token and
// the enrollment window into the home first, because the loop is configured with that home and the
// token's key ID. A test then calls start, which opens the gateway log, builds the gateway over
// the fake port and attaches the loop with a session feed, and may pair a phone. Notices from the
// loop collect in a list under a mutex, which noticed searches.
inline bool v2_kind_is(const nlohmann::json& m, std::string_view kind) { return m.value("kind", "") == kind; }

class BridgeV2Fixture : public transport::testing::BridgeFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_);
    ASSERT_TRUE(store().store("desktop-token-host-1", kernel::ports::Secret("token-secret-1")).has_value());
    open_window();
  }
  // Stops the loop while the whole fixture still stands. Members are destroyed in reverse order,
  // so notices_ and its mutex would go before runtime_, and the notice callback uses both.
  void TearDown() override { stop(); }

  transport::FileCompanionIdentityStore store() const {
    return transport::FileCompanionIdentityStore(home_ / "secrets" / "companion");
  }
  void open_window() {
    // The window closes ten minutes from now; the store keeps that moment as decimal text in
    // seconds.
    const auto expires = mobile_protocol::unix_now_seconds() + 600;
    ASSERT_TRUE(
        store()
            .store(transport::enrollment_window_key_id("host-1"), kernel::ports::Secret(std::to_string(expires)))
            .has_value());
  }

  MultiSessionSettings settings() {
    MultiSessionSettings s;
    s.home = home_;
    s.bridge_url = bridge_.wss_url();
    s.host_id = "host-1";
    s.desktop_endpoint_id = "desk-1";
    s.mobile_endpoint_id = "mob-1";
    s.desktop_token_key_id = "desktop-token-host-1";
    // Captures the fixture itself, so the callback must not run after the fixture is gone. The
    // lock is there because notices can arrive while the test thread reads the list.
    s.notice = [this](std::string_view text) {
      std::lock_guard lock(notice_mutex_);
      notices_.emplace_back(text);
    };
    return s;
  }

  /// Starts the loop over the port and, unless one is given, fresh fake hosted sessions.
  void start(bool relays_elicitation = false, std::shared_ptr<HostedSessionFeed> feed = nullptr) {
    auto log = gateway::FileMirvakGatewayWal::open(home_ / gateway::kGatewayLogRelativePath);
    ASSERT_TRUE(log.has_value()) << log.error().message();
    auto made = gateway::MirvakMobileGateway::create(port_, std::move(*log));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    gateway_ = *made;
    // Made even when the caller passes a feed. In that case the loop uses the caller's, and feed_
    // is not attached to it.
    feed_ = std::make_shared<FakeHostedFeed>(relays_elicitation);
    std::shared_ptr<HostedSessionFeed> hosted = feed ? feed : feed_;
    auto runtime = MirvakCompanionRuntimeV2::attach(gateway_, hosted, settings(), scheduler_.executor());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    runtime_ = std::move(*runtime);
  }
  void stop() {
    // Makes a second call harmless: a test may stop the loop itself before TearDown does, or start
    // may have failed before there was one.
    if (!runtime_) return;
    // Waits for the stop to finish before the runtime is destroyed on the next line.
    scheduler_.block_on(runtime_->stop());
    runtime_.reset();
  }

  /// Pairs the phone and reads the descriptor it is sent.
  nlohmann::json pair(V2Phone& phone) {
    phone.send_key_package();
    auto descriptor = phone.until_kind("runtimeDescriptor");
    EXPECT_TRUE(descriptor.has_value());
    // A missing descriptor is recorded as a failure, but the test goes on with a null JSON value.
    return descriptor ? *descriptor : nlohmann::json();
  }

  /// Desktop WebSockets the bridge accepted so far.
  std::size_t upgrades() const {
    std::size_t n = 0;
    for (const auto& r : bridge_.requests()) n += r.target.starts_with("/v1/ws/desktop/") ? 1 : 0;
    return n;
  }
  bool noticed(std::string_view words) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // Held only for the search and released before the sleep, so the callback can add notices
        // between two looks.
        std::lock_guard lock(notice_mutex_);
        for (const auto& n : notices_) {
          if (n.find(words) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path home_ = dir_.path() / "home";
  std::shared_ptr<gateway::test::FakeRuntimePort> port_ = std::make_shared<gateway::test::FakeRuntimePort>();
  std::shared_ptr<gateway::MirvakMobileGateway> gateway_;
  std::shared_ptr<FakeHostedFeed> feed_;
  kernel::async::Scheduler scheduler_;
  std::unique_ptr<MirvakCompanionRuntimeV2> runtime_;
  std::mutex notice_mutex_;
  std::vector<std::string> notices_;
};

}  // namespace mirvak::app::companion::bridge_v2::test
