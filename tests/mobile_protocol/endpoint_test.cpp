// The endpoint and our joiner as the two members: group creation, joining from the Welcome, messages
// both ways with reordering, and the error kinds at the endpoint's edge.
#include "mobile_protocol/endpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mobile_protocol/framing.hpp"
#include "mobile_protocol/joiner.hpp"
#include "mobile_protocol/key_schedule.hpp"
#include "mobile_protocol/private_message.hpp"
#include "mobile_protocol/snapshot.hpp"
#include "mobile_protocol/tls_codec.hpp"

namespace mirvak::mobile_protocol {
namespace {

Bytes text(std::string_view s) { return to_bytes(as_bytes(s)); }

std::unique_ptr<MlsEndpoint> new_endpoint() {
  auto endpoint = MlsEndpoint::create("desktop:host:endpoint");
  EXPECT_TRUE(endpoint);
  return std::move(*endpoint);
}

MlsJoiner new_joiner() {
  auto joiner = MlsJoiner::create("phone:device-1");
  EXPECT_TRUE(joiner);
  return std::move(*joiner);
}

struct Pair {
  std::unique_ptr<MlsEndpoint> desktop = new_endpoint();
  MlsJoiner phone = new_joiner();
  Pair() {
    auto created = desktop->create_group_with_peer(phone.key_package_message());
    EXPECT_TRUE(created);
    EXPECT_EQ(created->peer_signature_key, phone.signature_public_key());
    auto joined = phone.join(created->welcome);
    EXPECT_TRUE(joined) << joined.error().message;
  }
};

TEST(MlsEndpoint, PhoneJoinsAndHundredMessagesFlowEachWayWithReordering) {
  Pair p;
  ASSERT_NE(p.phone.group(), nullptr);
  EXPECT_EQ(p.phone.group()->context.epoch, 1u);
  EXPECT_EQ(p.phone.group()->own_leaf, 1u);
  auto authenticator = p.desktop->epoch_authenticator();
  ASSERT_TRUE(authenticator);
  EXPECT_EQ(*authenticator, to_bytes(p.phone.group()->epoch_authenticator));

  std::vector<Bytes> to_phone;
  std::vector<Bytes> to_desktop;
  for (int i = 0; i < 100; ++i) {
    auto down = p.desktop->seal(text("desktop " + std::to_string(i)));
    ASSERT_TRUE(down);
    to_phone.push_back(*down);
    auto up = p.phone.seal(text("phone " + std::to_string(i)));
    ASSERT_TRUE(up);
    to_desktop.push_back(*up);
  }
  // Limited reordering: swap neighbours in blocks of four, well inside the out-of-order window.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < 100; i += 4) {
    for (std::size_t j : {i + 3, i + 1, i + 2, i}) order.push_back(j);
  }
  for (std::size_t i : order) {
    auto at_phone = p.phone.open(to_phone[i]);
    ASSERT_TRUE(at_phone) << i << ": " << at_phone.error().message;
    EXPECT_EQ(*at_phone, text("desktop " + std::to_string(i)));
    auto at_desktop = p.desktop->open(to_desktop[i]);
    ASSERT_TRUE(at_desktop) << i;
    EXPECT_EQ(*at_desktop, text("phone " + std::to_string(i)));
  }
  // A replay is refused and does not disturb what follows.
  EXPECT_EQ(p.desktop->open(to_desktop[7]).error(), MlsEndpointError::CryptoFailure);
  auto after = p.phone.seal(text("after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(*p.desktop->open(*after), text("after"));
  // Its own messages are no input for a member.
  EXPECT_EQ(p.desktop->open(to_phone[0]).error(), MlsEndpointError::CryptoFailure);
}

TEST(MlsEndpoint, NewChecksTheIdentity) {
  EXPECT_EQ(MlsEndpoint::create(std::string(257, 'a')).error(), MlsEndpointError::InvalidInput);
  EXPECT_TRUE(MlsEndpoint::create(std::string(256, 'a')));
  EXPECT_EQ(MlsEndpoint::create("   ").error(), MlsEndpointError::InvalidInput);
  EXPECT_EQ(MlsEndpoint::create("").error(), MlsEndpointError::InvalidInput);
}

TEST(MlsEndpoint, SealAndOpenBeforeAGroupOrWithBadSizes) {
  auto e = new_endpoint();
  EXPECT_EQ(e->seal(text("x")).error(), MlsEndpointError::UnusableState);
  EXPECT_EQ(e->seal({}).error(), MlsEndpointError::InvalidInput);  // before the group is looked at
  EXPECT_EQ(e->seal(Bytes(kMaxMessageBytes + 1, 1)).error(), MlsEndpointError::InvalidInput);
  EXPECT_EQ(e->open({}).error(), MlsEndpointError::InvalidInput);
  EXPECT_EQ(e->open(Bytes{0, 1, 0}).error(), MlsEndpointError::InvalidInput);  // not an MLS message

  Pair p;
  auto sealed = p.phone.seal(text("hello"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(e->open(*sealed).error(), MlsEndpointError::UnusableState);  // decodes, but no group
  // A Welcome or a key package is no protocol message.
  EXPECT_EQ(p.desktop->open(new_joiner().key_package_message()).error(), MlsEndpointError::InvalidInput);
  EXPECT_TRUE(p.desktop->seal(Bytes(kMaxMessageBytes, 7)));
}

TEST(MlsEndpoint, CreateGroupRefusesBadKeyPackages) {
  auto e = new_endpoint();
  MlsJoiner phone = new_joiner();
  EXPECT_EQ(e->create_group({}).error(), MlsEndpointError::InvalidInput);
  EXPECT_EQ(e->create_group(Bytes(kMaxMessageBytes + 1, 0)).error(), MlsEndpointError::InvalidInput);
  Bytes tampered = phone.key_package();
  tampered[tampered.size() - 10] ^= 1;  // inside the signature
  EXPECT_EQ(e->create_group(tampered).error(), MlsEndpointError::InvalidInput);
  EXPECT_EQ(e->create_group(text("garbage")).error(), MlsEndpointError::InvalidInput);
  EXPECT_FALSE(e->has_group());
  // The bare key package is taken as well as the MLSMessage form.
  auto welcome = e->create_group(phone.key_package());
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(phone.join(*welcome));
}

TEST(MlsEndpoint, HandshakeMessagesAreRefusedAndChangeNothing) {
  Pair p;
  const GroupState& g = *p.phone.group();
  // A commit from the phone in the group's current epoch, properly protected.
  GroupState copy = *GroupState::deserialize(g.serialize());
  FramedContent commit{g.context.group_id, g.context.epoch, Sender{SenderType::kMember, 1}, {}, ContentType::kCommit,
                       Bytes{0, 0}};  // no proposals, no path
  auto signer = generate_signature_key_pair();
  auto message = protect_private_message({copy.context, copy.sender_data_secret, copy.secret_tree}, commit,
                                         Bytes(32, 1), signer);
  ASSERT_TRUE(message);
  auto before = p.desktop->export_state();
  EXPECT_EQ(p.desktop->open(*message).error(), MlsEndpointError::InvalidInput);
  FramedContent proposal = commit;
  proposal.content_type = ContentType::kProposal;
  auto proposal_message =
      protect_private_message({copy.context, copy.sender_data_secret, copy.secret_tree}, proposal, std::nullopt, signer);
  ASSERT_TRUE(proposal_message);
  EXPECT_EQ(p.desktop->open(*proposal_message).error(), MlsEndpointError::InvalidInput);
  EXPECT_EQ(*p.desktop->export_state(), *before);
  // A PublicMessage (wire format 1) never carries application data here.
  EXPECT_EQ(p.desktop->open(encode_mls_message(WireFormat::kPublicMessage, Bytes{1, 2, 3})).error(),
            MlsEndpointError::InvalidInput);
  // The joiner refuses handshake messages too.
  EXPECT_FALSE(p.phone.open(*message));
}

TEST(MlsEndpoint, ANewGroupReplacesTheOld) {
  Pair p;
  auto old_message = p.phone.seal(text("old"));
  ASSERT_TRUE(old_message);
  MlsJoiner second = new_joiner();
  auto welcome = p.desktop->create_group(second.key_package_message());
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(second.join(*welcome));
  EXPECT_EQ(p.desktop->open(*old_message).error(), MlsEndpointError::CryptoFailure);
  auto fresh = second.seal(text("new"));
  EXPECT_EQ(*p.desktop->open(*fresh), text("new"));
  // Only the current group is kept in the state.
  auto state = p.desktop->export_state();
  ASSERT_TRUE(state);
  auto snapshot = read_snapshot(*state);
  ASSERT_TRUE(snapshot);
  std::size_t groups = std::count_if(snapshot->storage.begin(), snapshot->storage.end(), [](const auto& entry) {
    return std::string(entry.first.begin(), entry.first.end()).starts_with("group/");
  });
  EXPECT_EQ(groups, 1u);
}

TEST(MlsJoiner, RefusesAWelcomeThatDoesNotCheckOut) {
  auto desktop = new_endpoint();
  MlsJoiner phone = new_joiner();
  auto welcome = desktop->create_group(phone.key_package_message());
  ASSERT_TRUE(welcome);
  // Another joiner's keys cannot open it.
  MlsJoiner stranger = new_joiner();
  EXPECT_FALSE(stranger.join(*welcome));
  // A flipped byte in the encrypted GroupInfo fails its AEAD tag.
  Bytes broken = *welcome;
  broken[broken.size() - 5] ^= 1;
  EXPECT_FALSE(phone.join(broken));
  EXPECT_EQ(phone.group(), nullptr);
  ASSERT_TRUE(phone.join(*welcome));
}

}  // namespace
}  // namespace mirvak::mobile_protocol
