// The runtime descriptor reaches the fake phone through the bridge, sealed with a saved state.
#include "app/companion/transport/descriptor_sender.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include "app/companion/transport/frames.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/companion/transport/mls_state.hpp"
#include "app/companion/transport/outbound_connection.hpp"
#include "mobile_protocol/joiner.hpp"
#include "transport_fixture.hpp"
#include "support/value_of.hpp"

namespace mirvak::app::companion::transport {
namespace {

using test_support::value_of;

namespace asio = boost::asio;
using mobile_protocol::platform::MlsEndpoint;

// Takes one runtime descriptor from a desktop MLS endpoint over a WebSocket to the fake bridge,
// then opens the recorded frame with the phone's side of the same group. The fixture supplies the
// bridge and the temporary directory; the test builds the group, the identity store and the
// connection plan. The phone has to join from the welcome before the frame can be opened, and the
// stored state is read before and after the send to show that sealing was followed by a save.
class CompanionDescriptorSend : public testing::BridgeFixture {};

TEST_F(CompanionDescriptorSend, ThePhoneOpensTheDescriptorAndTheStateWasSavedFirst) {
  FileCompanionIdentityStore store(dir_.path() / "secrets" / "companion");
  const std::string key = single_session_mls_state_key("host-1", "desk-1");
  auto phone = mobile_protocol::MlsJoiner::create("phone:1");
  ASSERT_TRUE(phone);
  auto desktop = MlsEndpoint::create(desktop_mls_identity("host-1", "desk-1"));
  ASSERT_TRUE(desktop);
  auto welcome = desktop->create_group(phone->key_package_message());
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(phone->join(*welcome));
  ASSERT_TRUE(persist_mls_endpoint(store, key, *desktop));
  const std::string saved_before(value_of(store.load(key)).expose());

  auto descriptor = make_runtime_descriptor(RuntimeProtocol::SingleSession, dir_.path(), "desk-1", false);
  ASSERT_TRUE(descriptor);
  // Everything arrives as a parameter because parameters live in the coroutine frame, while
  // captures would stay in the closure object. The endpoint and the store are passed by pointer,
  // so both must outlive the run.
  auto task = [](CompanionConnectionPlan plan, const MlsEndpoint* endpoint, const FileCompanionIdentityStore* s,
                 std::string k, CodingAgentRuntimeDescriptor d) -> asio::awaitable<std::expected<void, app::Error>> {
    auto ex = co_await asio::this_coro::executor;
    auto connecting = OutboundCompanionConnection::connect(ex, plan, "desk-1", "mob-1", kernel::ports::Secret("t"));
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(connection.error());
    auto sending = send_runtime_descriptor(**connection, *endpoint, *s, k, std::move(d));
    co_return co_await std::move(sending);
  };
  asio::io_context io;
  auto plan = CompanionConnectionPlan::make(bridge_.wss_url(), "host-1");
  ASSERT_TRUE(plan);
  auto sent = testing::run_transport_task(io, task(*plan, &*desktop, &store, key, *descriptor));
  // The outer check says that the task finished, the inner one that connecting and sending
  // succeeded.
  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent) << sent->error().message();

  auto frame = bridge_.next_frame(std::chrono::seconds(20));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame_kind(*frame), 3);
  // Only the payload behind the frame header is an MLS message, so the header is cut off before
  // the phone opens it.
  auto opened = phone->open(frame_payload(*frame));
  ASSERT_TRUE(opened);
  const auto json = nlohmann::json::parse(std::string(opened->begin(), opened->end()));
  EXPECT_EQ(json["kind"], "runtimeDescriptor");
  EXPECT_EQ(json["descriptor"]["capabilities"].size(), 9u);
  EXPECT_NE(std::string(value_of(store.load(key)).expose()), saved_before)
      << "the seal changed the state, and it was saved";
}

}  // namespace
}  // namespace mirvak::app::companion::transport
