// A desktop line offered through the companion's input arbiter: authorized by the controller lease,
// given a "local-" id, and dispatched after a short pause unless a phone input took its place.
#include "frontends/repl/input/local_input.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "app/companion/session/controller_lease.hpp"
#include "app/companion/projection/projection_subscriber.hpp"
#include "kernel/async/clock.hpp"
#include "kernel/async/join_handle.hpp"
#include "support/bounded_run.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::frontends::repl {
namespace {

namespace asio = boost::asio;
namespace cs = app::companion::session;
using Sent = std::expected<void, std::string>;
using Result = std::expected<void, LocalInputFailure>;

struct Rig {
  test_support::TempDir dir;
  std::shared_ptr<kernel::async::ManualClock> clock = std::make_shared<kernel::async::ManualClock>();
  std::shared_ptr<cs::ControllerLeaseAuthority> lease;
  std::shared_ptr<cs::SharedArbiter> arbiter = std::make_shared<cs::SharedArbiter>("session-1");
  std::vector<std::string> sent;
  std::optional<std::string> send_error;

  Rig() {
    lease = std::shared_ptr<cs::ControllerLeaseAuthority>(cs::ControllerLeaseAuthority::open(dir.path()).value());
  }

  LocalInputPath path() {
    return LocalInputPath{lease, arbiter,
                          [this](std::string line) -> Sent {
                            if (send_error) return std::unexpected(*send_error);
                            sent.push_back(std::move(line));
                            return {};
                          },
                          clock};
  }

  /// Offers `line`, runs `meanwhile` while it waits in the arbiter, then lets the pause pass.
  Result offer(std::string line, const std::function<void()>& meanwhile = {}) {
    asio::io_context io;
    auto body = [&]() -> asio::awaitable<Result> {
      auto ex = co_await asio::this_coro::executor;
      auto offering = kernel::async::spawn(ex, offer_local_input(path(), std::move(line)));
      auto settling = test_support::yield_a_few();
      co_await std::move(settling);
      if (meanwhile) meanwhile();
      clock->advance(kLocalInputPause);
      auto waiting = offering.wait();
      auto joined = co_await std::move(waiting);
      co_return std::move(*joined);
    };
    return test_support::run_bounded(io, body());
  }
};

TEST(LocalInput, TheDesktopsLineWaitsItsPauseThenGoesToTheRuntime) {
  Rig rig;
  std::string pending_id;
  const std::uint64_t version = rig.arbiter->arbiter.lease_version();
  const auto result = rig.offer("fix the bug", [&] {
    // Offered and pending, with an id of its own, not yet sent.
    const auto& pending = rig.arbiter->arbiter.pending();
    ASSERT_TRUE(pending);
    pending_id = pending->id;
    EXPECT_TRUE(pending->is_local());
    EXPECT_TRUE(rig.sent.empty());
  });
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_TRUE(pending_id.starts_with("local-")) << pending_id;
  EXPECT_EQ(rig.sent, std::vector<std::string>{"fix the bug"});
  EXPECT_FALSE(rig.arbiter->arbiter.pending());
  EXPECT_EQ(rig.arbiter->arbiter.lease_version(), version + 1);

  // Every line gets a fresh id.
  std::string next_id;
  ASSERT_TRUE(rig.offer("again", [&] { next_id = rig.arbiter->arbiter.pending()->id; }));
  EXPECT_NE(next_id, pending_id);
  EXPECT_TRUE(next_id.starts_with("local-"));
}

// The turn a dispatched desk line starts is the desk's: the phone no longer owns the running turn,
// so a desk that ends the session then owes the phone no turn's end.
TEST(LocalInput, ADispatchedLineTakesTheRunningTurnFromThePhone) {
  Rig rig;
  rig.arbiter->phone_handed_on = cs::CandidateKey{"phone-1", "cmd-1"};
  ASSERT_TRUE(rig.offer("desk after phone"));
  EXPECT_EQ(rig.sent, std::vector<std::string>{"desk after phone"});
  EXPECT_FALSE(rig.arbiter->phone_handed_on);

  // A line left pending behind a running turn takes nothing yet.
  Rig busy;
  busy.arbiter->arbiter.begin_turn("2");
  busy.arbiter->phone_handed_on = cs::CandidateKey{"phone-1", "cmd-1"};
  ASSERT_TRUE(busy.offer("queued"));
  EXPECT_TRUE(busy.sent.empty());
  EXPECT_TRUE(busy.arbiter->phone_handed_on);
}

TEST(LocalInput, ThePhonesLeaseRefusesTheLine) {
  Rig rig;
  ASSERT_TRUE(rig.lease->request_mobile("phone-1", rig.lease->snapshot().controller_version));
  const auto result = rig.offer("from the desk");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "observerMode: mobile currently controls this Session");
  EXPECT_TRUE(result.error().phone_controls);
  EXPECT_FALSE(rig.arbiter->arbiter.pending());
  EXPECT_TRUE(rig.sent.empty());
}

TEST(LocalInput, APhoneInputDuringThePauseTakesTheLinesPlace) {
  Rig rig;
  const auto result = rig.offer("desk line", [&] {
    std::lock_guard lock(rig.arbiter->mu);
    auto phone = cs::InputCandidate::mobile("phone-1", "cmd-1", "phone line", "digest");
    EXPECT_EQ(rig.arbiter->arbiter.offer_mobile(phone, rig.arbiter->arbiter.lease_version()),
              cs::InputAdmission::Preempted);
  });
  ASSERT_TRUE(result) << result.error().text;
  // The phone's input is what waits now; the desktop line was never sent.
  EXPECT_TRUE(rig.sent.empty());
  ASSERT_TRUE(rig.arbiter->arbiter.pending());
  EXPECT_EQ(rig.arbiter->arbiter.pending()->id, "cmd-1");
}

TEST(LocalInput, ALineWaitsForARunningTurnAndAWaitingPhoneInputRefusesIt) {
  Rig rig;
  rig.arbiter->arbiter.begin_turn("3");
  ASSERT_TRUE(rig.offer("after the turn"));
  // Left pending: the turn's end dispatches it.
  EXPECT_TRUE(rig.sent.empty());
  ASSERT_TRUE(rig.arbiter->arbiter.pending());
  EXPECT_EQ(rig.arbiter->arbiter.pending()->prompt, "after the turn");

  Rig busy;
  {
    std::lock_guard lock(busy.arbiter->mu);
    busy.arbiter->arbiter.begin_turn("1");
    (void)busy.arbiter->arbiter.offer_mobile(cs::InputCandidate::mobile("phone-1", "cmd-9", "p", "d"), 0);
  }
  const auto refused = busy.offer("desk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "phone input cmd-9 is waiting for dispatch");
  EXPECT_FALSE(refused.error().phone_controls);

  Rig failing;
  failing.send_error = "intent queue full";
  const auto unsent = failing.offer("desk");
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().text, "intent queue full");
  EXPECT_FALSE(unsent.error().phone_controls);
}

}  // namespace
}  // namespace mirvak::frontends::repl
