// The MLS half of a test phone: a member that speaks MVMLS1 frames through the fake bridge, joins on
// a Welcome and opens the application messages it reads. The companion's two protocols each build
// their phone on it (tests/e2e/companion_phone.hpp, tests/app/companion/bridge_v2/v2_phone.hpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/joiner.hpp"
#include "mobile_protocol/key_package.hpp"
#include "support/fake_bridge.hpp"

namespace mirvak::test_support {

/// A frame as the bridge carries it: "MVMLS1", the kind (1 key package, 2 Welcome, 3 application
/// message), the payload.
inline std::vector<std::uint8_t> mls_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out{'M', 'V', 'M', 'L', 'S', '1', kind};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

/// Thread safety: one test thread drives it.
class MlsPhone {
 public:
  MlsPhone(FakeBridge& bridge, std::string identity) : bridge_(bridge) {
    signer_ = mobile_protocol::generate_signature_key_pair();
    credential_.identity.assign(identity.begin(), identity.end());
    renew();
  }
  virtual ~MlsPhone() = default;
  MlsPhone(const MlsPhone&) = delete;
  MlsPhone& operator=(const MlsPhone&) = delete;

  /// A new key package with the same signature key: the same phone pairing again.
  void renew() {
    auto bundle = mobile_protocol::make_key_package(credential_, signer_);
    ASSERT_TRUE(bundle);
    joiner_.emplace(mobile_protocol::MlsJoiner::from_key_package(signer_, std::move(*bundle)));
  }
  void send_key_package() {
    ASSERT_TRUE(joiner_);
    bridge_.send_binary(mls_frame(1, joiner_->key_package_message()));
  }
  /// Any frame, as a misbehaving phone would send it.
  void send_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    bridge_.send_binary(mls_frame(kind, payload));
  }
  /// Sealed plaintext in a kind 3 frame, whatever it holds.
  void send_plaintext(const std::string& text) {
    ASSERT_TRUE(joiner_);
    auto sealed = joiner_->seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(sealed);
    bridge_.send_binary(mls_frame(3, *sealed));
  }
  void send(const nlohmann::json& command) { send_plaintext(command.dump()); }

  /// The next application message, joining on a Welcome on the way; nothing after the limit. Every
  /// message read is kept in `seen`.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0) || !joiner_) return std::nullopt;
      auto frame = bridge_.next_frame(left);
      if (!frame) return std::nullopt;
      const std::uint8_t kind = frame->size() >= 7 ? (*frame)[6] : 0;
      if (frame->size() < 7 || !std::equal(frame->begin(), frame->begin() + 6, "MVMLS1") || (kind != 2 && kind != 3)) {
        not_opened("a frame that is neither a Welcome nor an application message");
        continue;
      }
      const std::span<const std::uint8_t> payload(frame->data() + 7, frame->size() - 7);
      if (kind == 2) {
        welcomes += 1;
        if (on_welcome) on_welcome();
        if (!joiner_->join(payload)) not_opened("a Welcome the phone could not join");
        continue;
      }
      // A phone between groups (renewed, not yet welcomed) cannot read what was sealed for its old one.
      if (!joiner_->group()) continue;
      auto opened = joiner_->open(payload);
      if (!opened) {
        not_opened("a message of the phone's group that does not open: " + opened.error().message);
        continue;
      }
      auto message = nlohmann::json::parse(std::string(opened->begin(), opened->end()), nullptr, false);
      if (message.is_discarded()) {
        not_opened("the desktop sealed a message that is not JSON");
        continue;
      }
      observe(message);
      seen.push_back(message);
      return message;
    }
  }

  /// Whether the phone is in a group: it has joined on a Welcome and not renewed since.
  [[nodiscard]] bool in_group() const { return joiner_ && joiner_->group() != nullptr; }

  /// Called when a Welcome arrives, before the phone joins.
  std::function<void()> on_welcome;
  std::vector<nlohmann::json> seen;
  int welcomes = 0;
  /// Why each frame the phone could not read was passed over (a message that does not open or is not
  /// JSON, a Welcome it could not join); every one also fails the running test. A desktop that seals
  /// with a key twice or restores a group behind what it sent shows up here.
  std::vector<std::string> unread;

 protected:
  /// Reads messages until one satisfies `want`, handing each to `each` first; nothing after the limit.
  std::optional<nlohmann::json> read_until(const std::function<bool(const nlohmann::json&)>& want,
                                           std::chrono::milliseconds limit,
                                           const std::function<void(const nlohmann::json&)>& each) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message =
          next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!message) return std::nullopt;
      if (each) each(*message);
      if (want(*message)) return message;
    }
    return std::nullopt;
  }

 private:
  /// What a protocol's phone follows in each message it reads (versions, epochs).
  virtual void observe(const nlohmann::json&) {}

  void not_opened(std::string why) {
    ADD_FAILURE() << "the phone could not read a frame from the desktop: " << why;
    unread.push_back(std::move(why));
  }

  FakeBridge& bridge_;
  mobile_protocol::SignatureKeyPair signer_;
  mobile_protocol::Credential credential_;
  std::optional<mobile_protocol::MlsJoiner> joiner_;
};

}  // namespace mirvak::test_support
