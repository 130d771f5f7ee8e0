// A phone for end-to-end companion tests: an MLS member that speaks MVMLS1 frames through the fake
// bridge, acknowledges projections and keeps what it saw.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel/util/sha256.hpp"
#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/joiner.hpp"
#include "mobile_protocol/key_package.hpp"
#include "support/fake_bridge.hpp"

namespace mirvak::e2e::companion_phone {

using namespace std::chrono_literals;
using json = nlohmann::json;

inline std::vector<std::uint8_t> serve_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out{'M', 'V', 'M', 'L', 'S', '1', kind};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline std::string serve_sha(std::string_view text) { return kernel::util::sha256_hex(text); }

/// The phone: an MLS member that speaks through the fake bridge.
class ServePhone {
 public:
  ServePhone(test_support::FakeBridge& bridge, std::string identity) : bridge_(bridge) {
    signer_ = mobile_protocol::generate_signature_key_pair();
    credential_.identity.assign(identity.begin(), identity.end());
    renew();
  }
  /// A new key package with the same signature key (a re-pair of the same phone).
  void renew() {
    auto bundle = mobile_protocol::make_key_package(credential_, signer_);
    EXPECT_TRUE(bundle);
    joiner_.emplace(mobile_protocol::MlsJoiner::from_key_package(signer_, std::move(*bundle)));
  }
  void send_key_package() { bridge_.send_binary(serve_frame(1, joiner_->key_package_message())); }
  void send(const json& command) {
    const std::string text = command.dump();
    auto sealed = joiner_->seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(sealed);
    bridge_.send_binary(serve_frame(3, *sealed));
  }
  /// The next application message, joining on a Welcome on the way; nothing after the limit.
  std::optional<json> next(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto frame = bridge_.next_frame(left);
      if (!frame) return std::nullopt;
      if (frame->size() < 7) continue;
      const std::span<const std::uint8_t> payload(frame->data() + 7, frame->size() - 7);
      if ((*frame)[6] == 2) {
        welcomes_ += 1;
        EXPECT_TRUE(joiner_->join(payload));
        continue;
      }
      if ((*frame)[6] != 3 || !joiner_->group()) continue;
      auto opened = joiner_->open(payload);
      if (!opened) continue;
      return json::parse(std::string(opened->begin(), opened->end()));
    }
  }
  /// Reads messages until one satisfies `want`; every projection read is acknowledged unless
  /// `ack` says otherwise, and kept in `seen`.
  std::optional<json> until(const std::function<bool(const json&)>& want, std::chrono::milliseconds limit = 60s,
                            const std::function<bool(const json&)>& ack = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!message) return std::nullopt;
      seen.push_back(*message);
      seen_at.push_back(std::chrono::steady_clock::now());
      if (message->contains("fact_txn_id") && (*message)["fact_txn_id"].is_string()) {
        last_lease = (*message)["lease_version"].get<std::uint64_t>();
        const auto& filter = ack ? ack : ack_filter;
        if (!filter || filter(*message)) {
          send({{"kind", "projectionAck"}, {"sessionId", session}, {"factTxnId", (*message)["fact_txn_id"]}});
        }
      }
      if (want(*message)) return message;
    }
    return std::nullopt;
  }
  void input(const std::string& command_id, const std::string& prompt) {
    send({{"kind", "mobileInput"}, {"commandId", command_id}, {"sessionId", session}, {"prompt", prompt},
          {"payloadSha256", serve_sha(prompt)}, {"expectedLeaseVersion", last_lease}});
  }

  std::string session = "s1";
  /// Which projections are acknowledged when `until` is given no filter; all when empty.
  std::function<bool(const json&)> ack_filter;
  std::vector<json> seen;
  std::vector<std::chrono::steady_clock::time_point> seen_at;
  std::uint64_t last_lease = 0;
  int welcomes_ = 0;

 private:
  test_support::FakeBridge& bridge_;
  mobile_protocol::SignatureKeyPair signer_;
  mobile_protocol::Credential credential_;
  std::optional<mobile_protocol::MlsJoiner> joiner_;
};

inline bool serve_kind_is(const json& m, std::string_view kind) { return m.value("kind", "") == kind; }

}  // namespace mirvak::e2e::companion_phone
