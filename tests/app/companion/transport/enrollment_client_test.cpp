// The enrollment client against the fake bridge over TLS: addresses, exact bodies, statuses.
#include "app/companion/transport/connection_plan.hpp"
#include "app/companion/transport/enrollment_client.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "kernel/async/blocking_pool.hpp"
#include "transport_fixture.hpp"
#include "support/value_of.hpp"

namespace mirvak::app::companion::transport {
namespace {

using test_support::value_of;

using testing::run_transport_task;

// Checks how bridge addresses are built, how the enrollment reply is parsed, and what the
// enrollment and revocation calls put on the wire. The address and reply tests call the functions
// directly, with no network. The fixture tests go through a client that runs on a blocking pool
// and talks TLS to the fake bridge, whose record of requests shows what was sent, or that nothing
// was. Replies are scripted on the bridge before the call that should receive them.
TEST(CompanionBridgeAddresses, HttpsAndWebSocketAddressesAsOneTable) {
  struct AddressRow {
    const char* bridge;
    const char* path;
    const char* expected;  // the address or the error text
  };
  // Only scheme, user, host and port survive from the bridge address: in the first row `/base/`,
  // `?q=1` and `#top` are dropped and the path is put straight after `:8443`. A space in the path
  // becomes `%20`, as in `h 1` to `h%201`. The last two rows expect the error text in place of an
  // address.
  const AddressRow rows[] = {
      {"wss://bridge.example:8443/base/?q=1#top", "/v1/enroll/host", "https://bridge.example:8443/v1/enroll/host"},
      {"wss://user@bridge.example", "/v1/enroll/host", "https://user@bridge.example/v1/enroll/host"},
      {"wss://h", "/v1/hosts/h 1/devices/d/revoke", "https://h/v1/hosts/h%201/devices/d/revoke"},
      {"ws://bridge.example", "/v1/enroll/host", "companion bridge requires wss"},
      {"https://bridge.example", "/v1/enroll/host", "companion bridge requires wss"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bridge);
    auto url = bridge_request_url(row.bridge, row.path);
    EXPECT_EQ(url ? *url : url.error().message(), row.expected);
  }
  auto broken = bridge_request_url("not a url", "/x");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("invalid companion bridge URL: ")) << broken.error().message();

  // Both trailing slashes go, so the result has no `//v1`. Unlike the request addresses above, the
  // endpoint address keeps the ids as given: `d 1` still has its space.
  auto plan = CompanionConnectionPlan::make("wss://bridge.example//", "host-1");
  ASSERT_TRUE(plan);
  EXPECT_EQ(value_of(plan->desktop_endpoint_url("d 1", "m")), "wss://bridge.example/v1/ws/desktop/host-1/d 1/m");
  EXPECT_EQ(plan->desktop_endpoint_url("d", " ").error().message(), "companion endpoint ids must not be empty");
  EXPECT_EQ(plan->desktop_endpoint_url("", "m").error().message(), "companion endpoint ids must not be empty");
  EXPECT_EQ(CompanionConnectionPlan::make("ws://b", "h").error().message(),
            "companion bridge requires wss and a host id");
  // The scheme is compared by case, so `WSS` is refused with the same text as `ws`.
  EXPECT_EQ(CompanionConnectionPlan::make("WSS://b", "h").error().message(),
            "companion bridge requires wss and a host id");
  EXPECT_EQ(CompanionConnectionPlan::make("wss://b", "  ").error().message(),
            "companion bridge requires wss and a host id");

  // Both ends of the range are tested from either side: 1 and 262144 (256 * 1024) bytes pass, 0
  // and 262145 do not.
  EXPECT_FALSE(validate_ciphertext(0));
  EXPECT_TRUE(validate_ciphertext(1));
  EXPECT_TRUE(validate_ciphertext(262144));
  EXPECT_EQ(validate_ciphertext(262145).error().message(), "companion ciphertext frame must be 1..=262144 bytes");
}

TEST(CompanionEnrollmentReply, ReadsByTheRecordRulesAndNeverQuotesTheToken) {
  struct ReplyRow {
    const char* body;
    const char* error;  // nullptr: reads as host "h", endpoints "d" and "m", token "t"
  };
  // The reply may be an object or an array. Object fields come in whatever order, and unknown ones
  // such as `extra` are skipped, but a repeated field is an error even when both values agree. An
  // array is read by position as host, desktop endpoint, mobile endpoint, token, and must hold
  // exactly four elements. A value of the wrong type is quoted when it is an integer, but a string
  // is named only by its type, since it could be the token.
  const ReplyRow rows[] = {
      {R"({"hostId":"h","desktopEndpointId":"d","mobileEndpointId":"m","desktopToken":"t"})", nullptr},
      {R"({"desktopToken":"t","extra":{"x":[1]},"mobileEndpointId":"m","desktopEndpointId":"d","hostId":"h"})",
       nullptr},
      {R"(["h","d","m","t"])", nullptr},
      {R"( ["h","d","m"] )", "invalid length 3, expected struct HostEnrollmentResponse with 4 elements"},
      {R"(["h","d","m","t","u"])", "invalid length 5, expected fewer elements in array"},
      {R"({"hostId":"h","hostId":"h","desktopEndpointId":"d","mobileEndpointId":"m","desktopToken":"t"})",
       "duplicate field `hostId`"},
      {R"({"hostId":"h","desktopEndpointId":"d","mobileEndpointId":"m","desktopToken":"t","desktopToken":"t"})",
       "duplicate field `desktopToken`"},
      {R"({"hostId":null,"desktopEndpointId":"d","mobileEndpointId":"m","desktopToken":"t"})",
       "invalid type: null, expected a string"},
      {R"("leaked-token")", "invalid type: string, expected struct HostEnrollmentResponse"},
      {R"(7)", "invalid type: integer `7`, expected struct HostEnrollmentResponse"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto reply = parse_host_enrollment_response(row.body);
    if (!row.error) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->hostId, "h");
      EXPECT_EQ(reply->desktopEndpointId, "d");
      EXPECT_EQ(reply->mobileEndpointId, "m");
      EXPECT_EQ(reply->desktopToken.expose(), "t");
      continue;
    }
    ASSERT_FALSE(reply);
    // The parser may append a position to its error; it is cut off here so that the rows need not
    // count columns.
    EXPECT_EQ(std::regex_replace(reply.error().message(), std::regex(" at line [0-9]+ column [0-9]+$"), ""),
              std::string("bridge host enrollment response: ") + row.error);
    EXPECT_EQ(reply.error().message().find("leaked"), std::string::npos);
  }
}

class CompanionEnrollment : public testing::BridgeFixture {
 protected:
  // Runs one enrollment to its end on an io_context of its own, with a fixed fingerprint of 64 `f`
  // digits and a fixed expiry. A run that produces no result comes back as a Failed error, so
  // callers check one expected value and not two layers.
  std::expected<HostEnrollmentResponse, app::Error> enroll(const std::string& bridge) {
    boost::asio::io_context io;
    BridgeEnrollmentClient client(pool_.handle());
    auto out = run_transport_task(io, client.enroll_host(bridge, std::string(64, 'f'), Secret(kOneTime), 1700000300));
    return out ? std::move(*out) : app::fail_with(app::ErrorCode::Failed, "did not finish");
  }
  std::expected<void, app::Error> revoke(const std::string& bridge, std::string host, std::string device) {
    boost::asio::io_context io;
    BridgeEnrollmentClient client(pool_.handle());
    auto out = run_transport_task(io, client.revoke_device(bridge, std::move(host), std::move(device), Secret(kToken)));
    return out ? *out : app::fail_with(app::ErrorCode::Failed, "did not finish");
  }
  static constexpr const char* kOneTime = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  static constexpr const char* kToken = "desktop-token-value";
  // Belongs to the fixture, so it outlives the clients that hold its handle, each of which is
  // local to one call.
  kernel::async::BlockingPool pool_;
};

TEST_F(CompanionEnrollment, SendsTheExactBodyAndReadsTheReply) {
  // The path and query are there to be dropped: the target checked below is the bare enrollment
  // path.
  auto reply = enroll(bridge_.wss_url() + "/base/path?x=1");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->hostId, "host-1");
  EXPECT_EQ(reply->desktopEndpointId, "desk-1");
  EXPECT_EQ(reply->mobileEndpointId, "mob-1");
  EXPECT_EQ(reply->desktopToken.expose(), "token-secret-1");
  const auto requests = bridge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/enroll/host");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // Compared as text and not as parsed JSON, which also fixes the field order, the absence of
  // spaces and `expiresAt` being a number without quotes.
  EXPECT_EQ(requests[0].body, std::string(R"({"desktopFingerprint":")") + std::string(64, 'f') +
                                  R"(","oneTimeSecret":")" + kOneTime + R"(","expiresAt":1700000300})");
}

TEST_F(CompanionEnrollment, FailuresNameTheStepAndNeverTheSecrets) {
  struct EnrollFailureRow {
    test_support::BridgeScriptedReply reply;
    std::string expected;
  };
  // The status decides first: 409 and 403 are reported without reading or quoting the body. Both
  // 200 and 201 go on to the parser, as the last three rows show by failing there. The last row
  // breaks off after the token value has been read, the case in which an error that quoted its
  // input would give the token away.
  const EnrollFailureRow rows[] = {
      {{409, R"({"error":"already"})"}, "bridge host enrollment status 409 Conflict"},
      {{403, ""}, "bridge host enrollment status 403 Forbidden"},
      {{201, R"({"hostId":"h","desktopEndpointId":"d","mobileEndpointId":"m"})"},
       "bridge host enrollment response: missing field `desktopToken`"},
      {{200, R"({"hostId":"h","desktopEndpointId":"d","mobileEndpointId":"m","desktopToken":7})"},
       "bridge host enrollment response: invalid type: integer `7`, expected a string"},
      {{201, R"({"desktopToken":"leaked-token" garbage)"}, "bridge host enrollment response: expected `,` or `}`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    bridge_.script_enroll(row.reply);
    auto reply = enroll(bridge_.wss_url());
    ASSERT_FALSE(reply);
    EXPECT_EQ(std::regex_replace(reply.error().message(), std::regex(" at line [0-9]+ column [0-9]+$"), ""),
              row.expected);
    EXPECT_EQ(reply.error().message().find(kOneTime), std::string::npos);
    EXPECT_EQ(reply.error().message().find("leaked-token"), std::string::npos);
  }
}

TEST_F(CompanionEnrollment, CertificateOfAnotherAuthorityFails) {
  // Has to come before the call, since the certificate is judged during the handshake. That fails
  // before the request is written, so the error carries the plain step prefix and no status, and
  // the bridge records nothing.
  trust_other_authority();
  auto reply = enroll(bridge_.wss_url());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().starts_with("bridge host enrollment: ")) << reply.error().message();
  EXPECT_EQ(reply.error().message().find(kOneTime), std::string::npos);
  EXPECT_TRUE(bridge_.requests().empty()) << "nothing may be sent to an unverified peer";
}

TEST_F(CompanionEnrollment, RefusedBridgeAddressesSendNothing) {
  auto plain = enroll("ws://127.0.0.1:" + std::to_string(bridge_.port()));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "companion bridge requires wss");
  // Blank means empty or only whitespace. The rows leave out the host, then the device, then both,
  // and the text is the same for all three.
  for (auto [host, device] : {std::pair{" ", "dev"}, std::pair{"host-1", "\t"}, std::pair{"", ""}}) {
    auto blank = revoke(bridge_.wss_url(), host, device);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "host and device ids must not be empty");
  }
  // Covers the plain `ws` address and the blank ids together: each was refused before a request
  // was made.
  EXPECT_TRUE(bridge_.requests().empty());
}

TEST_F(CompanionEnrollment, RevokeSendsTheBearerTokenAndNoBody) {
  ASSERT_TRUE(revoke(bridge_.wss_url() + "/ignored/", "host-1", "phone 7"));
  auto requests = bridge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The device id is encoded as one path segment, `phone 7` to `phone%207`, and the `/ignored/`
  // path of the bridge address is gone.
  EXPECT_EQ(requests[0].target, "/v1/hosts/host-1/devices/phone%207/revoke");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[0].body, "");

  bridge_.script_revoke(403);
  auto refused = revoke(bridge_.wss_url(), "host-1", "phone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bridge device revocation status 403 Forbidden");
  EXPECT_EQ(refused.error().message().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace mirvak::app::companion::transport
