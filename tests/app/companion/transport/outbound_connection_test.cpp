// The bridge WebSocket connector against the fake bridge over TLS.
#include "app/companion/transport/outbound_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport_fixture.hpp"
#include "support/value_of.hpp"

namespace mirvak::app::companion::transport {
namespace {

using test_support::value_of;

namespace asio = boost::asio;
using testing::run_transport_task;
using ConnectResult = std::expected<std::unique_ptr<OutboundCompanionConnection>, app::Error>;

// Drives OutboundCompanionConnection through the upgrade, frames in both directions, disconnection
// and failed connects, and checks how bridge_loop_failure sorts the exceptions that end a loop.
// The fixture's helpers run one operation at a time on io_, so whatever a connection leaves
// pending there moves on only while a helper is running. The fake bridge is driven directly by the
// tests, which queue its messages or wait up to this limit for a frame to arrive.
constexpr auto kBridgeWait = std::chrono::seconds(20);

// Byte i is seed + 7i modulo 256: seed 3 gives 3, 10, 17 and so on, reaching 255 at i = 36 and
// wrapping to 6 at i = 37. Frames with different seeds differ from the first byte, so a mixed-up
// or shifted frame does not compare equal.
CiphertextFrame filled_frame(std::size_t size, std::uint8_t seed) {
  CiphertextFrame frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(seed + i * 7);
  return frame;
}

// Turns the connection's coroutines into plain calls for the tests. A connection works on io_'s
// executor and so must not outlive it; the tests hold theirs in a local variable, which is
// destroyed before the fixture.
class CompanionConnector : public testing::BridgeFixture {
 protected:
  ConnectResult open(const std::string& token = "desk-token", CompanionConnectorLimits limits = {}) {
    // The extra slash checks that a base URL ending in one still gives a clean path; the upgrade
    // test compares the whole target.
    auto plan = value_of(CompanionConnectionPlan::make(bridge_.wss_url() + "/", "host-1"));
    // The arguments are taken by value so that they live in the coroutine frame. An awaitable
    // starts only when it is awaited, and connect may still refer to the plan and the token then.
    auto task = [](CompanionConnectionPlan p, std::string t,
                   CompanionConnectorLimits l) -> asio::awaitable<ConnectResult> {
      auto ex = co_await asio::this_coro::executor;
      auto connecting = OutboundCompanionConnection::connect(ex, p, "desk-1", "mob-1", kernel::ports::Secret(t), l);
      co_return co_await std::move(connecting);
    };
    auto out = run_transport_task(io_, task(plan, token, limits));
    // An empty result means the runner's own time limit passed. It becomes an ordinary error, so
    // tests handle one kind of failure.
    return out ? std::move(*out) : app::fail_with(app::ErrorCode::Failed, "did not finish");
  }
  std::expected<void, app::Error> send(OutboundCompanionConnection& c, CiphertextFrame frame) {
    auto out = run_transport_task(io_, c.send_ciphertext(std::move(frame)));
    return out ? *out : app::fail_with(app::ErrorCode::Failed, "did not finish");
  }
  std::expected<CiphertextFrame, app::Error> receive(OutboundCompanionConnection& c) {
    auto out = run_transport_task(io_, c.receive_ciphertext());
    return out ? std::move(*out) : app::fail_with(app::ErrorCode::Failed, "did not finish");
  }
  asio::io_context io_;
};

TEST_F(CompanionConnector, UpgradesWithTheBearerTokenAndCarriesFramesBothWays) {
  auto connection = open();
  ASSERT_TRUE(connection) << connection.error().message();
  const auto requests = bridge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/ws/desktop/host-1/desk-1/mob-1");
  EXPECT_EQ(requests[0].authorization, "Bearer desk-token");

  // The smallest and the largest size a frame may have; the loop after this one tries one byte
  // beyond each end.
  for (std::size_t size : {std::size_t{1}, std::size_t{262144}}) {
    SCOPED_TRACE(size);
    const auto out = filled_frame(size, 3);
    ASSERT_TRUE(send(**connection, out));
    // io_ stands still during this wait, so the frame must have been handed on while send was
    // running.
    EXPECT_EQ(bridge_.next_frame(kBridgeWait), out);
    const auto in = filled_frame(size, 11);
    bridge_.send_binary(in);
    auto got = receive(**connection);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, in);
  }
  for (std::size_t bad : {std::size_t{0}, std::size_t{262145}}) {
    auto refused = send(**connection, CiphertextFrame(bad, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "companion ciphertext frame must be 1..=262144 bytes");
  }
}

TEST_F(CompanionConnector, OversizedTextAndPingMessagesLeaveTheLinkUp) {
  auto connection = open();
  ASSERT_TRUE(connection) << connection.error().message();
  // One byte over the 262144 limit. This frame, the text and the ping are passed over without an
  // error, so the first receive below returns the five-byte frame sent last.
  bridge_.send_binary(filled_frame(262145, 1));
  bridge_.send_text("not a frame");
  bridge_.send_ping();
  const auto good = filled_frame(5, 9);
  bridge_.send_binary(good);
  auto got = receive(**connection);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, good);
  ASSERT_TRUE(send(**connection, filled_frame(3, 1)));
  EXPECT_TRUE(bridge_.next_frame(kBridgeWait));
}

TEST_F(CompanionConnector, QueuedFramesAreReadBeforeTheDisconnection) {
  auto connection = open();
  ASSERT_TRUE(connection) << connection.error().message();
  bridge_.send_binary(filled_frame(4, 1));
  bridge_.send_binary(filled_frame(4, 2));
  bridge_.send_close();
  EXPECT_EQ(value_of(receive(**connection)), filled_frame(4, 1));
  EXPECT_EQ(value_of(receive(**connection)), filled_frame(4, 2));
  // Asked twice because the disconnection has to last: a second receive must fail at once as well,
  // not wait for a frame that cannot come.
  for (int i = 0; i < 2; ++i) {
    auto gone = receive(**connection);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "companion WebSocket is disconnected");
  }
  auto sent = send(**connection, filled_frame(4, 3));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "companion WebSocket is disconnected");
}

TEST_F(CompanionConnector, InboundBurstDoesNotBlockSending) {
  auto connection = open();
  ASSERT_TRUE(connection) << connection.error().message();
  for (std::uint8_t i = 0; i < 6; ++i) bridge_.send_binary(filled_frame(16, i));
  // Nobody receives yet: the inbound channel fills, and the desktop must still be able to send.
  for (std::uint8_t i = 0; i < 6; ++i) {
    auto sent = send(**connection, filled_frame(8, i));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(bridge_.next_frame(kBridgeWait), filled_frame(8, i));
  }
  // All six come out in the order they were sent: a full channel holds the rest back and loses
  // none.
  for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(value_of(receive(**connection)), filled_frame(16, i));
}

TEST_F(CompanionConnector, ConnectFailuresAreNamed) {
  auto no_token = open("");
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "companion desktop token is unavailable");
  auto bad_header = open("line\nbreak");
  ASSERT_FALSE(bad_header);
  EXPECT_TRUE(bad_header.error().message().starts_with("companion authorization header: "))
      << bad_header.error().message();
  // The message may say what is wrong with the header but must not repeat any of the token.
  EXPECT_EQ(bad_header.error().message().find("break"), std::string::npos);
  EXPECT_TRUE(bridge_.requests().empty());

  // The CA file now holds another authority, so the bridge's certificate no longer verifies. That
  // no request was recorded shows the connect ended in the TLS handshake, before the bearer token
  // was sent.
  trust_other_authority();
  auto untrusted = open();
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("companion WebSocket connect: ")) << untrusted.error().message();
  EXPECT_TRUE(bridge_.requests().empty());
}

TEST_F(CompanionConnector, StalledHandshakeTimesOut) {
  bridge_.stall_handshakes(true);
  CompanionConnectorLimits limits;
  // Far below the runner's 30 seconds, so the connector's own timeout ends the attempt and not the
  // helper's "did not finish".
  limits.connect = std::chrono::milliseconds(300);
  auto stalled = open("desk-token", limits);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "companion WebSocket connect timed out");
}

// A stop cancels whatever the bridge loop waits for. A write raced against its time limit is a group of
// two waits: cancelled, both end aborted and the group throws them together. That is a stop, never a
// failure to report; anything else is reported with its text.
TEST(BridgeLoopFailure, ACancelledGroupOfWaitsIsAStop) {
  asio::io_context io;
  asio::cancellation_signal stop;
  std::exception_ptr ended;
  asio::co_spawn(
      io,
      []() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        // Neither timer can fire within the test, so only the cancellation can end the two waits.
        asio::steady_timer write(executor, std::chrono::hours(1));
        asio::steady_timer limit(executor, std::chrono::hours(1));
        auto writing = write.async_wait(asio::use_awaitable);
        auto expiry = limit.async_wait(asio::use_awaitable);
        co_await (std::move(writing) || std::move(expiry));
      },
      asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr e) { ended = e; }));
  // The short run brings the coroutine to its waits, so that the signal finds both timers armed.
  // They also keep io from running out of work, which is why the run() after the signal needs no
  // restart to deliver the aborted waits.
  io.run_for(std::chrono::milliseconds(50));
  stop.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(ended);
  bool grouped = false;
  try {
    std::rethrow_exception(ended);
  } catch (const asio::multiple_exceptions&) {
    grouped = true;
  } catch (...) {
  }
  EXPECT_TRUE(grouped) << "the group throws its members together";
  EXPECT_EQ(bridge_loop_failure(ended), std::nullopt);

  const auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  const auto refused = std::make_exception_ptr(boost::system::system_error(asio::error::connection_refused));
  EXPECT_EQ(bridge_loop_failure(aborted), std::nullopt);
  EXPECT_EQ(bridge_loop_failure(std::make_exception_ptr(asio::multiple_exceptions(aborted))), std::nullopt);
  // A group is judged by the exception it carries: an aborted wait makes it a stop, a refused
  // connection a failure. The text reported is the group's own and not that of the exception
  // inside.
  EXPECT_EQ(bridge_loop_failure(std::make_exception_ptr(asio::multiple_exceptions(refused))),
            std::optional<std::string>("multiple exceptions"));
  EXPECT_EQ(bridge_loop_failure(refused),
            std::optional<std::string>(boost::system::system_error(asio::error::connection_refused).what()));
  EXPECT_EQ(bridge_loop_failure(std::make_exception_ptr(std::runtime_error("broken"))),
            std::optional<std::string>("broken"));
}

}  // namespace
}  // namespace mirvak::app::companion::transport
