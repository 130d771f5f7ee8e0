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
#include "mobile_protocol/welcome.hpp"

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
  // A key package under the endpoint's own signature key (taken from its snapshot) is no peer.
  auto snapshot = read_snapshot(*e->export_state());
  ASSERT_TRUE(snapshot);
  auto own_signer = signature_key_pair_from_private(snapshot->storage.at(0).second);
  ASSERT_TRUE(own_signer);
  ASSERT_EQ(own_signer->public_key, e->signature_public_key());
  auto self = make_key_package(Credential{kBasicCredential, {'s'}, {}}, *own_signer);
  ASSERT_TRUE(self);
  EXPECT_EQ(e->create_group(self->encoded).error(), MlsEndpointError::InvalidInput);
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
  FramedContent commit{g.context.group_id,   g.context.epoch, Sender{SenderType::kMember, 1}, {},
                       ContentType::kCommit, Bytes{0, 0}};  // no proposals, no path
  auto signer = generate_signature_key_pair();
  auto message =
      protect_private_message({copy.context, copy.sender_data_secret, copy.secret_tree}, commit, Bytes(32, 1), signer);
  ASSERT_TRUE(message);
  auto before = p.desktop->export_state();
  EXPECT_EQ(p.desktop->open(*message).error(), MlsEndpointError::InvalidInput);
  FramedContent proposal = commit;
  proposal.content_type = ContentType::kProposal;
  auto proposal_message = protect_private_message({copy.context, copy.sender_data_secret, copy.secret_tree}, proposal,
                                                  std::nullopt, signer);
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

namespace mirvak::mobile_protocol {
namespace {

// A group made with a creator key we hold, so each check of the joiner can be met by a Welcome that
// passes every other check.
class TamperedWelcome : public ::testing::Test {
 protected:
  void SetUp() override {
    Credential phone_credential{kBasicCredential, {'p'}, {}};
    bundle_ = std::move(*make_key_package(phone_credential, phone_signer_));
    auto own = make_key_package_leaf(Credential{kBasicCredential, {'d'}, {}}, desktop_signer_);
    ASSERT_TRUE(own);
    auto received = read_key_package_message(bundle_.encoded);
    ASSERT_TRUE(received);
    auto created = create_two_member_group(*own, desktop_signer_, *received);
    ASSERT_TRUE(created);
    honest_ = created->welcome;
    auto contents = read_welcome(honest_, bundle_.encoded, bundle_.init.private_key);
    ASSERT_TRUE(contents);
    contents_ = std::move(*contents);
  }

  MlsJoiner joiner() { return MlsJoiner::from_key_package(phone_signer_, bundle_); }

  Bytes rebuild(const GroupInfo& info) {
    auto encrypted = encrypt_group_info(contents_.epoch.welcome_secret, encode_group_info(info));
    EXPECT_TRUE(encrypted);
    GroupSecrets secrets{contents_.epoch.joiner_secret, std::nullopt, {}};
    auto sealed = seal_group_secrets(key_package_ref(bundle_.encoded), bundle_.init.public_key, *encrypted, secrets);
    EXPECT_TRUE(sealed);
    Writer w;
    encode_welcome(w, Welcome{kCipherSuite, {*sealed}, *encrypted});
    return encode_mls_message(WireFormat::kWelcome, w.bytes());
  }

  std::string refusal(const GroupInfo& info) {
    MlsJoiner j = joiner();
    auto joined = j.join(rebuild(info));
    EXPECT_FALSE(joined);
    EXPECT_EQ(j.group(), nullptr);
    return joined ? std::string() : joined.error().message;
  }

  SignatureKeyPair phone_signer_ = generate_signature_key_pair();
  SignatureKeyPair desktop_signer_ = generate_signature_key_pair();
  KeyPackageBundle bundle_;
  Bytes honest_;
  WelcomeContents contents_;
};

TEST_F(TamperedWelcome, EachCheckOfTheJoinerHolds) {
  // The rebuilt honest Welcome is accepted: the tampering below is all that differs.
  MlsJoiner j = joiner();
  ASSERT_TRUE(j.join(rebuild(contents_.group_info)));

  GroupInfo bad_signature = contents_.group_info;
  bad_signature.signature[0] ^= 1;
  EXPECT_EQ(refusal(bad_signature), "signature does not verify");

  GroupInfo bad_tree_hash = contents_.group_info;
  bad_tree_hash.group_context.tree_hash[0] ^= 1;
  ASSERT_TRUE(sign_group_info(bad_tree_hash, desktop_signer_));
  EXPECT_EQ(refusal(bad_tree_hash), "tree hash mismatch");

  GroupInfo bad_tag = contents_.group_info;
  bad_tag.confirmation_tag[0] ^= 1;
  ASSERT_TRUE(sign_group_info(bad_tag, desktop_signer_));
  EXPECT_EQ(refusal(bad_tag), "confirmation tag does not verify");

  GroupInfo self_signed = contents_.group_info;
  self_signed.signer = 1;
  ASSERT_TRUE(sign_group_info(self_signed, phone_signer_));
  EXPECT_EQ(refusal(self_signed), "GroupInfo signer is not another member");

  GroupInfo no_tree = contents_.group_info;
  no_tree.extensions.clear();
  ASSERT_TRUE(sign_group_info(no_tree, desktop_signer_));
  EXPECT_EQ(refusal(no_tree), "GroupInfo carries no ratchet tree");
}

}  // namespace
}  // namespace mirvak::mobile_protocol
