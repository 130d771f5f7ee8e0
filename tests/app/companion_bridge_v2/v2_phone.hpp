// A phone that speaks the multi-session protocol through the fake bridge: an MLS member sending
// canonical commands, following the controllerVersion and epoch its projections report, and
// acknowledging durable projections, with switches for misbehaviour.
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

namespace mirvak::app::companion::bridge_v2::test {

using namespace std::chrono_literals;

inline std::vector<std::uint8_t> v2_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out{'M', 'V', 'M', 'L', 'S', '1', kind};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

/// Thread safety: one test thread drives it.
class V2Phone {
 public:
  V2Phone(test_support::FakeBridge& bridge, std::string identity) : bridge_(bridge) {
    signer_ = mobile_protocol::generate_signature_key_pair();
    credential_.identity.assign(identity.begin(), identity.end());
    renew();
  }
  /// A new key package with the same signature key: the same phone pairing again.
  void renew() {
    auto bundle = mobile_protocol::make_key_package(credential_, signer_);
    EXPECT_TRUE(bundle);
    joiner_.emplace(mobile_protocol::MlsJoiner::from_key_package(signer_, std::move(*bundle)));
  }
  void send_key_package() { bridge_.send_binary(v2_frame(1, joiner_->key_package_message())); }
  /// Any frame, as a misbehaving phone would send it.
  void send_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) { bridge_.send_binary(v2_frame(kind, payload)); }
  /// Sealed plaintext in a kind 3 frame, whatever it holds.
  void send_plaintext(const std::string& text) {
    auto sealed = joiner_->seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(sealed);
    bridge_.send_binary(v2_frame(3, *sealed));
  }
  void send(const nlohmann::json& command) { send_plaintext(command.dump()); }

  /// The next application message, joining on a Welcome on the way; nothing after the limit.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto frame = bridge_.next_frame(left);
      if (!frame) return std::nullopt;
      if (frame->size() < 7) continue;
      const std::span<const std::uint8_t> payload(frame->data() + 7, frame->size() - 7);
      if ((*frame)[6] == 2) {
        welcomes += 1;
        if (on_welcome) on_welcome();
        EXPECT_TRUE(joiner_->join(payload));
        continue;
      }
      if ((*frame)[6] != 3 || !joiner_->group()) continue;
      auto opened = joiner_->open(payload);
      if (!opened) continue;
      auto message = nlohmann::json::parse(std::string(opened->begin(), opened->end()));
      follow(message);
      seen.push_back(message);
      seen_at.push_back(std::chrono::steady_clock::now());
      return message;
    }
  }
  /// Reads messages until one satisfies `want`; durable projections are acknowledged while `acknowledge`.
  std::optional<nlohmann::json> until(const std::function<bool(const nlohmann::json&)>& want,
                                      std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message =
          next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!message) return std::nullopt;
      if (acknowledge && message->value("durable", false)) ack((*message)["projectionId"]);
      if (want(*message)) return message;
    }
    return std::nullopt;
  }
  std::optional<nlohmann::json> until_kind(const std::string& kind, std::chrono::milliseconds limit = 60s) {
    return until([&](const nlohmann::json& m) { return m.value("kind", "") == kind; }, limit);
  }

  // Canonical commands.
  void ack(const std::string& projection_id) { send({{"kind", "projectionAck"}, {"projectionId", projection_id}}); }
  void list_sessions(const std::string& command_id) { send({{"kind", "listSessions"}, {"commandId", command_id}}); }
  void start_session(const std::string& command_id, const std::string& workspace) {
    send({{"kind", "startSession"}, {"commandId", command_id}, {"workspace", workspace}, {"title", nullptr}});
  }
  void request_control(const std::string& command_id, const std::string& session_id) {
    send({{"kind", "requestControl"}, {"commandId", command_id}, {"sessionId", session_id},
          {"expectedControllerVersion", controller_version}});
  }
  void input(const std::string& command_id, const std::string& session_id, const std::string& prompt) {
    send({{"kind", "input"}, {"commandId", command_id}, {"sessionId", session_id}, {"prompt", prompt},
          {"payloadSha256", kernel::util::sha256_hex(prompt)}, {"expectedEpoch", epoch},
          {"controllerVersion", controller_version}});
  }
  void answer_user_input(const std::string& session_id, const std::string& request_id, const std::string& response_id,
                         const nlohmann::json& answers) {
    send({{"kind", "userInputResponse"}, {"sessionId", session_id}, {"requestId", request_id},
          {"responseId", response_id}, {"answers", answers}, {"controllerVersion", controller_version}});
  }

  /// Off: the phone never acknowledges (a phone that lost its network mid-way).
  bool acknowledge = true;
  /// Called when a Welcome arrives, before the phone joins.
  std::function<void()> on_welcome;
  std::uint64_t controller_version = 0;
  std::uint64_t epoch = 0;
  std::vector<nlohmann::json> seen;
  std::vector<std::chrono::steady_clock::time_point> seen_at;
  int welcomes = 0;

 private:
  // The lease version and the session epoch as the desktop last reported them.
  void follow(const nlohmann::json& m) {
    const auto kind = m.value("kind", "");
    if (!m.contains("payload") || !m["payload"].is_object()) return;
    const auto& payload = m["payload"];
    if (kind == "controllerState" && payload.contains("controllerVersion")) {
      controller_version = payload["controllerVersion"].get<std::uint64_t>();
    }
    if (kind == "commandReceipt" && payload.contains("epoch") && payload["epoch"].get<std::uint64_t>() != 0) {
      epoch = payload["epoch"].get<std::uint64_t>();
    }
  }

  test_support::FakeBridge& bridge_;
  mobile_protocol::SignatureKeyPair signer_;
  mobile_protocol::Credential credential_;
  std::optional<mobile_protocol::MlsJoiner> joiner_;
};

}  // namespace mirvak::app::companion::bridge_v2::test
