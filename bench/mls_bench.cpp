// Prints the throughput of sealing and opening 1 KiB MLS application messages and the cost of one
// HPKE single-shot seal. A benchmark, never run as a test.
#include <chrono>
#include <cstdio>
#include <vector>

#include "mobile_protocol/group_context.hpp"
#include "mobile_protocol/hpke.hpp"
#include "mobile_protocol/private_message.hpp"
#include "mobile_protocol/secret_tree.hpp"

namespace mp = mirvak::mobile_protocol;

namespace {

using Clock = std::chrono::steady_clock;

// Seals 20,000 application messages, opens them all again, then times HPKE seals on their own.
// Both message loops share one group context and one set of secrets, and the sealed vector carries
// the first loop's output to the second, so sealing has to finish before opening starts. The first
// failure ends the program with status 1, so figures are printed only after a full run.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  constexpr int kMessages = 20000;
  constexpr std::size_t kMessageSize = 1024;
  constexpr int kHpkeSeals = 2000;

  mp::GroupContext context{
      mp::kProtocolVersion, mp::kCipherSuite, mp::Bytes(32, 1), 7, mp::Bytes(32, 2), mp::Bytes(32, 3), {}};
  mp::SecretBytes sender_data_secret(mp::Bytes(32, 4));
  mp::SecretBytes encryption_secret(mp::Bytes(32, 5));
  mp::SignatureKeyPair signer = mp::generate_signature_key_pair();
  mp::SecretTree sender_tree(encryption_secret, 2);
  // Sender and receiver each get a tree from the same secret. MLS derives message keys from
  // ratchets that move forward, so the opening side needs its own state, still at the start when
  // the first message is opened.
  mp::SecretTree receiver_tree(encryption_secret, 2);
  // Group id and epoch are taken from context, so the content names the same group state that it
  // is sealed under.
  mp::FramedContent content{context.group_id,
                            context.epoch,
                            mp::Sender{mp::SenderType::kMember, 0},
                            {},
                            mp::ContentType::kApplication,
                            mp::Bytes(kMessageSize, 0x5a)};

  std::vector<mp::Bytes> sealed;
  // Reserving up front keeps reallocation of the vector out of the timed loop.
  sealed.reserve(kMessages);
  auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    auto s = mp::protect_private_message({context, sender_data_secret, sender_tree}, content, std::nullopt, signer);
    if (!s) {
      std::fprintf(stderr, "seal failed: %s\n", s.error().message.c_str());
      return 1;
    }
    sealed.push_back(std::move(*s));
  }
  double seal_s = seconds_since(start);

  // There is one signer, so the lookup ignores its index argument and returns the same public key
  // for each message.
  auto key = [&](std::uint32_t) -> mp::Result<mp::Bytes> { return signer.public_key; };
  start = Clock::now();
  // Messages are opened in the order they were sealed, so the receiver follows the sender's key
  // sequence without gaps.
  for (const mp::Bytes& s : sealed) {
    auto opened = mp::unprotect_private_message({context, sender_data_secret, receiver_tree}, s, key);
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
      return 1;
    }
  }
  double open_s = seconds_since(start);

  mp::HpkeKeyPair recipient = mp::hpke_generate_key_pair();
  mp::Bytes plaintext(64, 1);
  start = Clock::now();
  for (int i = 0; i < kHpkeSeals; ++i) {
    // A single-shot seal does its own key encapsulation, so the public-key work is part of each
    // iteration and is not spread over many messages.
    auto s = mp::hpke_seal(recipient.public_key, {}, {}, plaintext);
    if (!s) return 1;
  }
  double hpke_s = seconds_since(start);

  // 20,000 messages of 1,024 bytes are 19.53 MiB of plaintext. A loop of 1 s would print 20,000
  // msg/s, 19.53 MiB/s and 50 us each.
  const double mib = double(kMessages) * kMessageSize / (1024.0 * 1024.0);
  std::printf("mls seal 1 KiB application messages: %d in %.3f s, %.0f msg/s, %.2f MiB/s, %.1f us each\n", kMessages,
              seal_s, kMessages / seal_s, mib / seal_s, seal_s * 1e6 / kMessages);
  std::printf("mls open 1 KiB application messages: %d in %.3f s, %.0f msg/s, %.2f MiB/s, %.1f us each\n", kMessages,
              open_s, kMessages / open_s, mib / open_s, open_s * 1e6 / kMessages);
  std::printf("hpke single-shot seal (64 bytes): %.1f us each over %d seals\n", hpke_s * 1e6 / kHpkeSeals, kHpkeSeals);
  return 0;
}
