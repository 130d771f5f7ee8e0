// A deterministic, bounded mutation fuzzer over every decoder: seeded truncations, bit flips, byte
// edits, insertions, deletions and splices of valid messages. Each decoder must return (value or
// error) without crashing or reading out of bounds (the sanitizer build checks that), and whatever a
// strict decoder accepts must be the canonical encoding of what it returned.
#include <gtest/gtest.h>

#include <random>

#include "mobile_protocol/endpoint.hpp"
#include "mobile_protocol/framing.hpp"
#include "mobile_protocol/group_context.hpp"
#include "mobile_protocol/joiner.hpp"
#include "mobile_protocol/key_package.hpp"
#include "mobile_protocol/key_schedule.hpp"
#include "mobile_protocol/private_message.hpp"
#include "mobile_protocol/ratchet_tree.hpp"
#include "mobile_protocol/secret_tree.hpp"
#include "mobile_protocol/tls_codec.hpp"
#include "mobile_protocol/welcome.hpp"
#include "vectors.hpp"

namespace mirvak::mobile_protocol {
namespace {

using testing::hex;

// A fixed count, so every run (and every build kind) covers the same inputs.
constexpr int kIterationsPerTarget = 20000;

// Produces the changed inputs from one seeded generator. A seed repeats its sequence with the same
// standard library; another library may map the generator's numbers to ranges differently.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Works on a copy, so the seeds stay intact, and applies one to three steps on top of each
  // other.
  Bytes mutate(const Bytes& input, const std::vector<Bytes>& corpus) {
    Bytes out = input;
    int rounds = 1 + pick(3);
    for (int i = 0; i < rounds; ++i) step(out, corpus);
    return out;
  }

 private:
  // Returns an index from 0 to n - 1. Zero is handled separately because n - 1 would wrap to the
  // largest value. The result 0 is then not a valid index into an empty message, so callers that
  // index a byte check for emptiness themselves.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void step(Bytes& b, const std::vector<Bytes>& corpus) {
    // The seven outcomes are equally likely; the default branch takes the last one.
    switch (pick(7)) {
      case 0:  // truncate
        // The new length ranges from zero to the present size, so the result may be empty or
        // unchanged.
        b.resize(pick(b.size() + 1));
        break;
      case 1:  // flip one bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 2: {  // set a byte to an interesting value (varint prefixes, extremes)
        // The top two bits of an MLS varint select its size. 0x3f is thus the largest one-byte
        // value, 0x40 begins a two-byte and 0x80 a four-byte length, and 0xc0 begins an invalid
        // one.
        static constexpr std::uint8_t kValues[] = {0x00, 0x01, 0x3f, 0x40, 0x7f, 0x80, 0xbf, 0xc0, 0xff};
        if (!b.empty()) b[pick(b.size())] = kValues[pick(std::size(kValues))];
        break;
      }
      case 3:  // insert random bytes
        // Inserts one to four copies of a single random byte. The position may equal the size,
        // which appends.
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), 1 + pick(4),
                 static_cast<std::uint8_t>(pick(256)));
        break;
      case 4:  // delete a range
        if (!b.empty()) {
          std::size_t at = pick(b.size());
          // Removes at most eight bytes and stays within the message. With 10 bytes and a start at
          // 7, min(8, 3) allows one to three.
          std::size_t n = 1 + pick(std::min<std::size_t>(8, b.size() - at));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 5: {  // splice: our head, another message's tail
        // The other message may be the same one the input came from. Since b is a copy, cutting it
        // does not disturb the tail that is read from the corpus.
        const Bytes& other = corpus[pick(corpus.size())];
        std::size_t cut = pick(b.size() + 1);
        std::size_t from = pick(other.size() + 1);
        b.resize(cut);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:  // append junk
        b.push_back(static_cast<std::uint8_t>(pick(256)));
        break;
    }
  }

  // Each pick advances this state, so adding or reordering picks changes all later inputs for the
  // same seed.
  std::mt19937_64 rng_;
};

// One decoder with its starting inputs. The seeds serve both as messages to change and as the
// source of tails for splices, and there must be at least one, since fuzz divides by their number.
// The run function makes its own expectations about the result.
struct Target {
  const char* name;
  std::vector<Bytes> seeds;
  std::function<void(ByteView)> run;
};

// Runs the unchanged seeds first, then the mutations, taking the seeds in turn. With three seeds,
// the 20000 iterations give 6667, 6667 and 6666 inputs.
void fuzz(const Target& t, std::uint64_t seed) {
  // Names the target in failure messages, since the same loop serves them all.
  SCOPED_TRACE(t.name);
  Mutator m(seed);
  for (const Bytes& s : t.seeds) t.run(s);
  for (int i = 0; i < kIterationsPerTarget; ++i) {
    const Bytes& base = t.seeds[static_cast<std::size_t>(i) % t.seeds.size()];
    t.run(m.mutate(base, t.seeds));
  }
}

// Strips the message envelope from a vector. The result is used without a check, so this is only
// for vectors known to decode.
Bytes body(const nlohmann::json& hexed) { return decode_mls_message(hex(hexed))->body; }

// A rejected input counts as a pass. An accepted one must encode back to exactly the same bytes,
// so the decoder may not ignore trailing bytes or accept a second spelling of the same message.
void expect_private_message_canonical(ByteView b) {
  auto m = decode_private_message(b);
  if (!m) return;
  Writer w;
  encode_private_message(w, *m);
  EXPECT_EQ(w.bytes(), to_bytes(b));
}

// The same rule for welcomes: either an error, or a value that encodes back to the whole input.
void expect_welcome_canonical(ByteView b) {
  auto m = decode_welcome(b);
  if (!m) return;
  Writer w;
  encode_welcome(w, *m);
  EXPECT_EQ(w.bytes(), to_bytes(b));
}

TEST(DecoderFuzz, StructureDecodersSurviveMutations) {
  const auto protection = testing::load_vectors("message-protection")[0];
  const auto schedule = testing::load_vectors("key-schedule")[0];
  std::vector<Bytes> messages;
  for (const char* key : {"application_priv", "proposal_priv", "commit_priv"}) messages.push_back(hex(protection[key]));
  for (const auto& c : testing::load_vectors("welcome")) messages.push_back(hex(c["welcome"]));
  for (const auto& c : testing::load_vectors("passive-client-welcome")) messages.push_back(hex(c["welcome"]));
  std::vector<Bytes> contexts;
  for (const auto& e : schedule["epochs"]) contexts.push_back(hex(e["group_context"]));
  std::vector<Bytes> framed;
  for (const char* key : {"proposal_pub", "commit_pub"}) framed.push_back(body(protection[key]));

  const std::vector<Target> targets = {
      {"mls message envelopes and bodies", messages,
       [](ByteView b) {
         auto m = decode_mls_message(b);
         if (!m) return;
         // The format is read from the mutated bytes, so a body may reach the decoder of another
         // message type. Formats other than these two end with the envelope.
         if (m->wire_format == WireFormat::kPrivateMessage) expect_private_message_canonical(m->body);
         if (m->wire_format == WireFormat::kWelcome) expect_welcome_canonical(m->body);
       }},
      {"private message bodies",
       {body(protection["application_priv"]), body(protection["commit_priv"])},
       [](ByteView b) { expect_private_message_canonical(b); }},
      {"group contexts", contexts,
       [](ByteView b) {
         // This decoder reads from a stream and may stop before the end of the input, so only the
         // bytes it consumed are compared with the encoding.
         Reader r(b);
         auto c = decode_group_context(r);
         if (c) {
           EXPECT_EQ(encode_group_context(*c), to_bytes(b.first(r.position())));
         }
       }},
      {"framed content", framed,
       [](ByteView b) {
         Reader r(b);
         // Public messages carry FramedContent; a body-length guess exercises the callback path too.
         (void)decode_framed_content(r,
                                     [](ContentType, ByteView rest) -> Result<std::size_t> { return rest.size() / 2; });
       }},
      {"private message content",
       {Bytes{0x03, 'a', 'b', 'c', 0x02, 9, 9, 0, 0}, Bytes{0x00, 0x00}},
       [](ByteView b) {
         (void)decode_private_message_content(b, ContentType::kApplication, {});
         (void)decode_private_message_content(
             b, ContentType::kCommit, [](ContentType, ByteView) -> Result<std::size_t> { return std::size_t{1}; });
       }},
  };
  std::uint64_t seed = 1;
  // Each target gets its own seed, from 1 to 5 in list order. Inserting a target in the middle
  // changes the inputs of those after it.
  for (const Target& t : targets) fuzz(t, seed++);
}

// These structures normally arrive encrypted, where almost any change would already fail
// authentication. They are therefore decrypted once, encoded as plaintext, and mutated in that
// form.
TEST(DecoderFuzz, DecryptedStructureDecodersSurviveMutations) {
  const auto c = testing::load_vectors("welcome")[0];
  auto welcome = decode_welcome(body(c["welcome"]));
  ASSERT_TRUE(welcome);
  // The key package reference selects the entry meant for this member, and the private key opens
  // it. The joiner secret inside then leads to the key for the group info.
  auto secrets = open_group_secrets(*welcome, key_package_ref(body(c["key_package"])), hex(c["init_priv"]));
  ASSERT_TRUE(secrets);
  auto info = decrypt_group_info(*welcome, derive_welcome_secret(secrets->joiner_secret, zero_psk_secret()));
  ASSERT_TRUE(info);
  // A second, hand-made seed carries one resumption and one external pre-shared key, so the
  // mutations also reach the decoding of both kinds.
  GroupSecrets with_psk{secrets->joiner_secret, SecretBytes(Bytes(32, 1)), {}};
  with_psk.psks.push_back({PskType::kResumption, {}, 1, Bytes{1, 2}, 7, Bytes(32, 3)});
  with_psk.psks.push_back({PskType::kExternal, Bytes{4}, 0, {}, 0, Bytes(32, 5)});

  fuzz({"group secrets",
        {encode_group_secrets(*secrets), encode_group_secrets(with_psk)},
        [](ByteView b) {
          auto s = decode_group_secrets(b);
          if (s) {
            EXPECT_EQ(encode_group_secrets(*s), to_bytes(b));
          }
        }},
       11);
  // Builds a tree that has already been used: leaf 0 has taken a sending key, and leaf 3 receives
  // at generation 4 without having received an earlier one.
  SecretTree tree(Bytes(32, 3), 4);
  (void)tree.next_sending_key(0, RatchetType::kApplication);
  auto step = tree.prepare_receive(3, RatchetType::kApplication, 4);
  ASSERT_TRUE(step);
  // Receiving takes two steps: prepare computes the step, and commit records it in the tree.
  // Without the commit, the serialized seed would not contain the receive.
  tree.commit_receive(3, RatchetType::kApplication, std::move(*step));
  fuzz({"secret tree state",
        {to_bytes(tree.serialize())},
        [](ByteView b) {
          auto t = SecretTree::deserialize(b);
          if (t) {
            EXPECT_EQ(to_bytes(t->serialize()), to_bytes(b));
          }
        }},
       13);
  fuzz({"group info",
        {encode_group_info(*info)},
        [](ByteView b) {
          auto i = decode_group_info(b);
          if (i) {
            EXPECT_EQ(encode_group_info(*i), to_bytes(b));
          }
        }},
       12);
}

// Whole unprotection and welcome opening on mutated input: decryption and verification paths too.
TEST(DecoderFuzz, UnprotectAndWelcomeOpenSurviveMutations) {
  const auto p = testing::load_vectors("message-protection")[0];
  // A member's signature covers the group context, so these fields must match the vector or the
  // unchanged messages below would not verify.
  GroupContext context{kProtocolVersion,
                       kCipherSuite,
                       hex(p["group_id"]),
                       p["epoch"].get<std::uint64_t>(),
                       hex(p["tree_hash"]),
                       hex(p["confirmed_transcript_hash"]),
                       {}};
  SecretBytes sender_data_secret(hex(p["sender_data_secret"]));
  SecretBytes encryption_secret(hex(p["encryption_secret"]));
  Bytes pub = hex(p["signature_pub"]);
  // Proposals and commits carry no length of their own inside the decrypted content, so the
  // decoder asks a callback where they end. These sizes are its answers.
  const std::size_t proposal_bytes = hex(p["proposal"]).size();
  const std::size_t commit_bytes = hex(p["commit"]).size();
  // Each message against a fresh epoch state, with the body lengths of the vectors' proposal and commit.
  auto open = [&](ByteView b) {
    // Opening a message uses up its key, so a shared tree would refuse later copies of the same
    // message. The new tree keeps each input independent of those before it.
    SecretTree tree(encryption_secret, 2);
    UnprotectOptions options{.own_leaf = std::nullopt,
                             .body_length = [&](ContentType type, ByteView) -> Result<std::size_t> {
                               return type == ContentType::kCommit ? commit_bytes : proposal_bytes;
                             }};
    // The key lookup gives the same public key for any sender index, so a changed index does not
    // end the run at the lookup.
    return unprotect_private_message(
        {context, sender_data_secret, tree}, b, [&](std::uint32_t) -> Result<Bytes> { return pub; }, options);
  };
  std::vector<Bytes> seeds;
  for (const char* key : {"application_priv", "proposal_priv", "commit_priv"}) {
    seeds.push_back(hex(p[key]));
    // The unmutated messages open: a harness that could open nothing would make the mutations moot.
    auto opened = open(seeds.back());
    EXPECT_TRUE(opened) << key << ": " << opened.error().message;
  }
  fuzz({"unprotect", seeds, [&](ByteView b) { (void)open(b); }}, 21);

  const auto w = testing::load_vectors("welcome")[0];
  Bytes ref = key_package_ref(body(w["key_package"]));
  Bytes init_priv = hex(w["init_priv"]);
  {
    // Checks that the unchanged welcome passes every stage down to the group info. Otherwise the
    // fuzz target below might stop at an early return each time and still pass.
    auto m = decode_mls_message(hex(w["welcome"]));
    ASSERT_TRUE(m);
    auto welcome = decode_welcome(m->body);
    ASSERT_TRUE(welcome);
    auto secrets = open_group_secrets(*welcome, ref, init_priv);
    ASSERT_TRUE(secrets);
    EXPECT_TRUE(decrypt_group_info(*welcome, derive_welcome_secret(secrets->joiner_secret, zero_psk_secret())));
  }
  fuzz({"welcome open",
        {hex(w["welcome"])},
        [&](ByteView b) {
          // Each stage runs only if the one before it accepted the input. The envelope's format
          // isn't checked, so the welcome decoder may also be given bodies marked as another type.
          auto m = decode_mls_message(b);
          if (!m) return;
          auto welcome = decode_welcome(m->body);
          if (!welcome) return;
          auto secrets = open_group_secrets(*welcome, ref, init_priv);
          if (!secrets) return;
          (void)decrypt_group_info(*welcome, derive_welcome_secret(secrets->joiner_secret, zero_psk_secret()));
        }},
       22);
}

// The endpoint's inputs: key packages, ratchet trees, stored group states, snapshots, and whole
// Welcome joins and opens on mutated input.
TEST(DecoderFuzz, EndpointInputsSurviveMutations) {
  std::vector<Bytes> key_packages;
  for (const char* file : {"welcome", "passive-client-welcome"}) {
    for (const auto& c : testing::load_vectors(file)) key_packages.push_back(hex(c["key_package"]));
  }
  fuzz({"key packages", key_packages,
        [](ByteView b) {
          auto kp = read_key_package_message(b);
          if (!kp) return;
          // The comparison is with the encoding the reader kept for the key package, not with the
          // whole message including its envelope.
          EXPECT_EQ(encode_key_package(kp->key_package), kp->encoded);
          (void)validate_key_package(kp->key_package, 0);
        }},
       31);

  auto desktop_created = MlsEndpoint::create("desktop:fuzz:endpoint");

  ASSERT_TRUE(desktop_created);

  auto desktop = std::move(*desktop_created);
  auto phone_created = MlsJoiner::create("phone");
  ASSERT_TRUE(phone_created);
  MlsJoiner phone = std::move(*phone_created);
  // Sets up a real group between the two, so that the tree, state, snapshot and messages used as
  // seeds below belong together.
  auto grouped = desktop->create_group(phone.key_package_message());
  ASSERT_TRUE(grouped);
  Bytes welcome = *grouped;
  ASSERT_TRUE(phone.join(welcome));
  std::vector<Bytes> trees;
  for (const auto& c : testing::load_vectors("passive-client-welcome")) {
    // Some vectors have a null ratchet tree and add no seed here.
    if (!c["ratchet_tree"].is_null()) trees.push_back(hex(c["ratchet_tree"]));
  }
  trees.push_back(phone.group()->tree.encode());
  fuzz({"ratchet trees", trees,
        [](ByteView b) {
          auto tree = RatchetTree::decode(b);
          if (!tree) return;
          EXPECT_EQ(tree->encode(), to_bytes(b));
          (void)tree->tree_hash();
        }},
       32);

  SecretBytes state = phone.group()->serialize();
  // Unlike the tree above, group states and snapshots are not encoded again for comparison; the
  // decoders only have to return.
  fuzz({"group states", {to_bytes(state)}, [](ByteView b) { (void)GroupState::deserialize(b); }}, 33);

  auto exported = desktop->export_state();
  ASSERT_TRUE(exported);
  Bytes snapshot = *exported;
  // Each restore produces an endpoint of its own that is dropped at once, so the desktop and its
  // group are not touched.
  fuzz({"snapshots", {snapshot}, [](ByteView b) { (void)MlsEndpoint::restore(b); }}, 34);

  std::vector<Bytes> messages = {*phone.seal(as_bytes("one")), *phone.seal(as_bytes("two"))};
  // One desktop opens all the inputs, so its receiving state carries over from one to the next,
  // unlike the unprotect target with its new tree for each input. Both genuine messages are opened
  // first, and the mutations then meet a receiver that has already seen them.
  fuzz({"endpoint open", messages, [&](ByteView b) { (void)desktop->open(b); }}, 35);
  // This target can change the phone's group, so it comes after all the seeds taken from the
  // phone.
  fuzz({"joiner join",
        {welcome},
        [&](ByteView b) {
          (void)phone.join(b);  // the joined phone may join again; a failure must leave its group
          // A fatal assertion returns only from this lambda, not from the fuzz loop, so the
          // remaining inputs still run after a failure.
          ASSERT_NE(phone.group(), nullptr);
        }},
       36);
}

}  // namespace
}  // namespace mirvak::mobile_protocol
