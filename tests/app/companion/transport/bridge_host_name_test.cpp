// The bridge's certificate must name the host the desktop dialled: a certificate of the trusted
// authority made out to another name is refused by the WebSocket and by the enrollment calls alike,
// before anything (the upgrade with its token, the one-time secret) reaches the peer.
#include "app/companion/transport/enrollment_client.hpp"
#include "app/companion/transport/outbound_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kernel/async/blocking_pool.hpp"
#include "transport_fixture.hpp"

namespace mirvak::app::companion::transport {
namespace {

namespace asio = boost::asio;
using testing::run_transport_task;

/// A bridge whose certificate, signed by the authority the desktop trusts, lists only `names`.
class NamedBridge {
 public:
  explicit NamedBridge(std::vector<std::string> names)
      : certificates_(test_support::make_test_certificates(std::move(names))),
        bridge_(certificates_),
        ca_file_(dir_.write("ca.pem", certificates_.ca_pem)),
        trust_("SSL_CERT_FILE", ca_file_.c_str()),
        no_dir_("SSL_CERT_DIR", nullptr),
        no_proxy_("https_proxy", nullptr),
        no_proxy_upper_("HTTPS_PROXY", nullptr),
        no_all_proxy_("ALL_PROXY", nullptr) {}

  std::string url(const std::string& host) const { return "wss://" + host + ":" + std::to_string(bridge_.port()); }
  test_support::FakeBridge& bridge() { return bridge_; }

 private:
  test_support::TempDir dir_;
  test_support::TestCertificates certificates_;
  test_support::FakeBridge bridge_;
  std::filesystem::path ca_file_;
  test_support::ScopedEnv trust_;
  test_support::ScopedEnv no_dir_;
  test_support::ScopedEnv no_proxy_;
  test_support::ScopedEnv no_proxy_upper_;
  test_support::ScopedEnv no_all_proxy_;
};

constexpr const char* kHostNameOneTime = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::expected<void, std::string> open_socket_to(const std::string& bridge_url) {
  auto plan = CompanionConnectionPlan::make(bridge_url, "host-1");
  if (!plan) return std::unexpected(plan.error().message());
  auto task = [](CompanionConnectionPlan p) -> asio::awaitable<std::expected<void, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto connecting = OutboundCompanionConnection::connect(
        ex, p, "desk-1", "mob-1", kernel::ports::Secret("desk-token"), CompanionConnectorLimits{});
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(connected.error().message());
    co_return std::expected<void, std::string>{};
  };
  asio::io_context io;
  auto out = run_transport_task(io, task(*plan));
  return out ? *out : std::unexpected(std::string("did not finish"));
}

std::expected<void, std::string> enroll_at(const std::string& bridge_url) {
  kernel::async::BlockingPool pool;
  asio::io_context io;
  BridgeEnrollmentClient client(pool.handle());
  auto out = run_transport_task(
      io, client.enroll_host(bridge_url, std::string(64, 'f'), kernel::ports::Secret(kHostNameOneTime), 1700000300));
  if (!out) return std::unexpected(std::string("did not finish"));
  if (!*out) return std::unexpected(out->error().message());
  return {};
}

std::expected<void, std::string> revoke_at(const std::string& bridge_url) {
  kernel::async::BlockingPool pool;
  asio::io_context io;
  BridgeEnrollmentClient client(pool.handle());
  auto out =
      run_transport_task(io, client.revoke_device(bridge_url, "host-1", "dev-1", kernel::ports::Secret("desk-token")));
  if (!out) return std::unexpected(std::string("did not finish"));
  if (!*out) return std::unexpected(out->error().message());
  return {};
}

TEST(CompanionBridgeHostName, ACertificateForAnotherNameIsRefusedBeforeAnythingIsSent) {
  struct HostNameRow {
    std::vector<std::string> certificate_names;
    std::string dialled;
    bool accepted;
  };
  const HostNameRow rows[] = {
      // Made out to another name: refused whether the desktop dials a name or an address.
      {{"DNS:bridge.example"}, "localhost", false},
      {{"DNS:bridge.example"}, "127.0.0.1", false},
      {{"DNS:other.localhost"}, "localhost", false},
      // A name does not vouch for the address it resolves to, nor an address for a name.
      {{"DNS:localhost"}, "127.0.0.1", false},
      {{"IP:127.0.0.1"}, "localhost", false},
      // Another address.
      {{"IP:127.0.0.2"}, "127.0.0.1", false},
      // The same authority and the right name: accepted, so the refusals above are about the name.
      {{"DNS:localhost"}, "localhost", true},
      {{"IP:127.0.0.1"}, "127.0.0.1", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.certificate_names.front() + " dialled as " + row.dialled);
    NamedBridge named(row.certificate_names);
    const std::string url = named.url(row.dialled);

    auto socket = open_socket_to(url);
    auto enrolled = enroll_at(url);
    auto revoked = revoke_at(url);
    if (row.accepted) {
      EXPECT_TRUE(socket) << socket.error();
      EXPECT_TRUE(enrolled) << enrolled.error();
      EXPECT_TRUE(revoked) << revoked.error();
      // The upgrade, the enrollment and the revocation all reached the bridge.
      EXPECT_EQ(named.bridge().requests().size(), 3u);
      continue;
    }
    ASSERT_FALSE(socket);
    EXPECT_TRUE(socket.error().starts_with("companion WebSocket connect: ")) << socket.error();
    ASSERT_FALSE(enrolled);
    EXPECT_TRUE(enrolled.error().starts_with("bridge host enrollment: ")) << enrolled.error();
    EXPECT_EQ(enrolled.error().find(kHostNameOneTime), std::string::npos);
    ASSERT_FALSE(revoked);
    EXPECT_TRUE(revoked.error().starts_with("bridge device revocation: ")) << revoked.error();
    EXPECT_EQ(revoked.error().find("desk-token"), std::string::npos);
    EXPECT_TRUE(named.bridge().requests().empty()) << "nothing may reach a peer that is not the bridge";
  }
}

}  // namespace
}  // namespace mirvak::app::companion::transport
