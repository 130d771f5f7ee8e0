// PrivateMessage unprotection of the message-protection vectors, round trips and refusals.
#include <gtest/gtest.h>

#include "mobile_protocol/framing.hpp"
#include "mobile_protocol/group_context.hpp"
#include "mobile_protocol/private_message.hpp"
#include "mobile_protocol/tls_codec.hpp"
#include "vectors.hpp"

namespace mirvak::mobile_protocol {
namespace {

using testing::hex;
using testing::to_hex;

// The vectors' group has two members; every message comes from leaf 1.
constexpr std::uint32_t kLeafCount = 2;
// Matches the vectors' sender; keys() below refuses any other leaf, so a wrongly decoded sender
// fails at the key lookup.
constexpr std::uint32_t kSenderLeaf = 1;

// One member's view of the vector's epoch, with a secret tree that changes as messages are sealed
// and opened. Tests that need a sender and a receiver build two of these from the same JSON, so
// that each side uses up its own keys.
struct Epoch {
  explicit Epoch(const nlohmann::json& c)
      : context{kProtocolVersion,
                kCipherSuite,
                hex(c["group_id"]),
                c["epoch"].get<std::uint64_t>(),
                hex(c["tree_hash"]),
                hex(c["confirmed_transcript_hash"]),
                {}},
        sender_data_secret(hex(c["sender_data_secret"])),
        encryption_secret(hex(c["encryption_secret"])),
        tree(encryption_secret, kLeafCount),
        signer(*signature_key_pair_from_private(hex(c["signature_priv"]))),
        signature_pub(hex(c["signature_pub"])) {}

  // Called anew for each operation, yet key use must carry over between calls: the replay checks
  // depend on the tree of this object having changed.
  MessageProtectionContext protection() { return {context, sender_data_secret, tree}; }
  // The lambda holds its own copy of the public key, so it does not depend on this Epoch after it
  // is returned.
  LeafSignatureKey keys() const {
    return [pub = signature_pub](std::uint32_t leaf) -> Result<Bytes> {
      if (leaf != kSenderLeaf) return fail(ErrorCode::kAuthenticationFailed, "no such member");
      return pub;
    };
  }
  // Builds content that agrees with the current context, with empty authenticated data. Tests for
  // mismatches change a field of the result afterwards.
  FramedContent application(Bytes data) const {
    return FramedContent{context.group_id,          context.epoch,  Sender{SenderType::kMember, kSenderLeaf}, {},
                         ContentType::kApplication, std::move(data)};
  }

  GroupContext context;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  // Must stay declared after encryption_secret. Members are initialised in declaration order, and
  // the constructor builds the tree from that member.
  SecretTree tree;
  SignatureKeyPair signer;
  Bytes signature_pub;
};

// Proposal and commit bodies are not decoded here; the tests know their lengths from the vectors.
BodyLength fixed_body(std::size_t length) {
  // Inside the decrypted content, proposals and commits have no length prefix of their own, so the
  // caller must say where the body ends and the signature begins. Application data carries its
  // length and does not need this.
  return [length](ContentType, ByteView) -> Result<std::size_t> { return length; };
}

TEST(PrivateMessage, VectorApplicationMessageUnprotects) {
  for (const auto& c : testing::load_vectors("message-protection")) {
    Epoch epoch(c);
    auto opened = unprotect_private_message(epoch.protection(), hex(c["application_priv"]), epoch.keys());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(to_hex(opened->content.body), c["application"].get<std::string>());
    EXPECT_EQ(opened->content.content_type, ContentType::kApplication);
    EXPECT_EQ(opened->content.sender, (Sender{SenderType::kMember, kSenderLeaf}));
    // A confirmation tag belongs to commits, so an application message must come out without one.
    EXPECT_FALSE(opened->confirmation_tag);

    // Opening the same message again is a replay: its key is gone.
    auto replay = unprotect_private_message(epoch.protection(), hex(c["application_priv"]), epoch.keys());
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().code, ErrorCode::kReplay);
  }
}

TEST(PrivateMessage, VectorHandshakeMessagesUnprotect) {
  for (const auto& c : testing::load_vectors("message-protection")) {
    Epoch epoch(c);
    Bytes proposal = hex(c["proposal"]);
    UnprotectOptions options{.own_leaf = std::nullopt, .body_length = fixed_body(proposal.size())};
    auto opened = unprotect_private_message(epoch.protection(), hex(c["proposal_priv"]), epoch.keys(), options);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->content.body, proposal);
    EXPECT_EQ(opened->content.content_type, ContentType::kProposal);

    // Each vector message was protected from a fresh epoch state, so each gets its own.
    Epoch commit_epoch(c);
    Bytes commit = hex(c["commit"]);
    // The options are reused with a new body length. The old proposal length would split the
    // commit in the wrong place and misread the signature and tag after it.
    options.body_length = fixed_body(commit.size());
    opened = unprotect_private_message(commit_epoch.protection(), hex(c["commit_priv"]), commit_epoch.keys(), options);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->content.body, commit);
    ASSERT_TRUE(opened->confirmation_tag);
    EXPECT_EQ(opened->confirmation_tag->size(), 32u);
  }
}

TEST(PrivateMessage, OwnMessagesRoundTripWithPadding) {
  for (const auto& c : testing::load_vectors("message-protection")) {
    Epoch sender(c), receiver(c);
    // Both sides keep their state through the loop, so each round uses the next generation as well
    // as another block size. A padding_block of 0 must work too.
    for (std::size_t padding : {0u, 1u, 32u, 1024u}) {
      Bytes data = hex(c["application"]);
      // Marks the data with the block size cut to one byte: 32 stays 32, while 1024 becomes 0 and
      // gives the same data as the first round.
      data.push_back(static_cast<std::uint8_t>(padding));
      auto sealed = protect_private_message(sender.protection(), sender.application(data), std::nullopt, sender.signer,
                                            {.padding_block = padding});
      ASSERT_TRUE(sealed) << sealed.error().message;
      if (padding == 1024) {
        // Padding fills the content up to at least one full block of 1024, and the message header
        // and AEAD tag come on top of that.
        EXPECT_GT(sealed->size(), 1024u);
      }
      auto opened = unprotect_private_message(receiver.protection(), *sealed, receiver.keys());
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(opened->content.body, data);
    }
    // A commit carries its confirmation tag through.
    Bytes commit = hex(c["commit"]);
    FramedContent content = sender.application(commit);
    content.content_type = ContentType::kCommit;
    Bytes tag(32, 0xab);
    auto sealed = protect_private_message(sender.protection(), content, tag, sender.signer);
    ASSERT_TRUE(sealed);
    // The receiver names itself as leaf 0. The sender is leaf 1, so the message is not taken for
    // the receiver's own.
    auto opened = unprotect_private_message(receiver.protection(), *sealed, receiver.keys(),
                                            {.own_leaf = 0, .body_length = fixed_body(commit.size())});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->confirmation_tag, tag);
    // The sender cannot read its own message back.
    auto own = unprotect_private_message(sender.protection(), *sealed, sender.keys(),
                                         {.own_leaf = kSenderLeaf, .body_length = fixed_body(commit.size())});
    // A member's own message is reported with the same code as a replay, so callers cannot tell
    // the two apart by the code.
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().code, ErrorCode::kReplay);
  }
}

TEST(PrivateMessage, OutOfOrderDeliveryWithinWindow) {
  const auto c = testing::load_vectors("message-protection")[0];
  Epoch sender(c), receiver(c);
  std::vector<Bytes> sealed;
  for (int i = 0; i < 5; ++i) {
    auto s = protect_private_message(sender.protection(), sender.application(Bytes(3, static_cast<std::uint8_t>(i))),
                                     std::nullopt, sender.signer);
    ASSERT_TRUE(s);
    sealed.push_back(*s);
  }
  // Opening generation 4 first makes the receiver keep the keys for 0 to 3, which the later opens
  // then take in mixed order. The default window therefore has to span at least these four skipped
  // generations.
  for (int i : {4, 0, 2, 1, 3}) {
    auto opened = unprotect_private_message(receiver.protection(), sealed[i], receiver.keys());
    ASSERT_TRUE(opened) << i << ": " << opened.error().message;
    EXPECT_EQ(opened->generation, static_cast<std::uint32_t>(i));
    EXPECT_EQ(opened->content.body, Bytes(3, static_cast<std::uint8_t>(i)));
  }
  // Each key, whether used in turn or kept for a late message, works once. A second pass over all
  // five messages must fail.
  for (const Bytes& s : sealed) EXPECT_FALSE(unprotect_private_message(receiver.protection(), s, receiver.keys()));
}

TEST(PrivateMessage, RefusedMessages) {
  const auto c = testing::load_vectors("message-protection")[0];
  const Bytes message = hex(c["application_priv"]);

  // The change may alter the message, the receiver's epoch or both, so a case can put the fault on
  // either side.
  struct Case {
    const char* name;
    std::function<void(Bytes&, Epoch&)> change;
    ErrorCode expected;
  };
  const std::vector<Case> cases = {
      {"flipped content tag", [](Bytes& m, Epoch&) { m.back() ^= 1; }, ErrorCode::kAuthenticationFailed},
      {"flipped sender data",
       [](Bytes& m, Epoch&) {
         // encrypted_sender_data follows group_id<V>, epoch, content_type and authenticated_data<V>.
         std::size_t at = 4 + 1 + 32 + 8 + 1 + 1 + 1;
         // The sum above is 48: four bytes of version and wire format, a prefixed 32-byte group
         // id, an 8-byte epoch, the content type, an empty authenticated data prefix and the
         // field's own length byte. Index 51 is thus the fourth byte of the encrypted sender data.
         m[at + 3] ^= 0x10;
       },
       ErrorCode::kAuthenticationFailed},
      {"wrong epoch", [](Bytes&, Epoch& e) { e.context.epoch += 1; }, ErrorCode::kWrongGroup},
      {"wrong group", [](Bytes&, Epoch& e) { e.context.group_id[0] ^= 1; }, ErrorCode::kWrongGroup},
      {"changed group context", [](Bytes&, Epoch& e) { e.context.tree_hash[0] ^= 1; },
       ErrorCode::kAuthenticationFailed},
      {"not a private message", [](Bytes& m, Epoch&) { m[3] = 1; }, ErrorCode::kMalformed},
      {"trailing byte", [](Bytes& m, Epoch&) { m.push_back(0); }, ErrorCode::kMalformed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh epoch for each case, because the genuine message is opened at the end and would be a
    // replay in the next round.
    Epoch epoch(c);
    Bytes m = message;
    k.change(m, epoch);
    auto opened = unprotect_private_message(epoch.protection(), m, epoch.keys());
    ASSERT_FALSE(opened);
    // The expected codes also show where a refusal happens. A wrong group id or epoch is seen in
    // the clear header, while a changed tree hash is noticed only through the signature, after
    // decryption. Even then the message key must not have been given up.
    EXPECT_EQ(opened.error().code, k.expected) << opened.error().message;
    // A refused message leaves the key in place: the genuine message still opens.
    epoch.context = Epoch(c).context;
    { EXPECT_TRUE(unprotect_private_message(epoch.protection(), message, epoch.keys())); }
  }
}

TEST(PrivateMessage, GenerationBeyondForwardBoundRefused) {
  const auto c = testing::load_vectors("message-protection")[0];
  Epoch sender(c);
  Epoch receiver(c);
  // Replaces the default tree with one under tight bounds. The receiver still expects generation 0
  // and may move at most 3 ahead.
  receiver.tree =
      SecretTree(receiver.encryption_secret, kLeafCount, {.out_of_order_window = 2, .max_forward_distance = 3});
  Bytes last;
  for (int i = 0; i < 5; ++i) {
    auto s = protect_private_message(sender.protection(), sender.application({1}), std::nullopt, sender.signer);
    ASSERT_TRUE(s);
    // Keeps just the newest message. The five seals use generations 0 to 4, so the receiver is
    // asked to skip the first four at once.
    last = *s;
  }
  auto far = unprotect_private_message(receiver.protection(), last, receiver.keys());  // generation 4
  ASSERT_FALSE(far);
  // The distance has its own error code, apart from a replay or a failed decryption. The bound
  // limits how many keys one message can make the receiver derive.
  EXPECT_EQ(far.error().code, ErrorCode::kTooFarAhead);
}

TEST(PrivateMessage, ProtectRefusesMismatchedInput) {
  const auto c = testing::load_vectors("message-protection")[0];
  Epoch e(c);
  FramedContent other_epoch = e.application({1});
  // The content now names an epoch one ahead of the context that would encrypt it, and protecting
  // it must fail instead of sending a message the group could not place.
  other_epoch.epoch += 1;
  EXPECT_FALSE(protect_private_message(e.protection(), other_epoch, std::nullopt, e.signer));
  FramedContent commit = e.application({1});
  commit.content_type = ContentType::kCommit;
  // A commit without a confirmation tag is refused.
  EXPECT_FALSE(protect_private_message(e.protection(), commit, std::nullopt, e.signer));
  // The reverse also holds: application content must not come with a tag, even one of the right
  // 32-byte length.
  EXPECT_FALSE(protect_private_message(e.protection(), e.application({1}), Bytes(32), e.signer));
}

}  // namespace
}  // namespace mirvak::mobile_protocol
