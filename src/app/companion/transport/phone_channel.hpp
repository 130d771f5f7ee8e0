// The paired phone as a bridge loop holds it: its MLS group, when each projection last went out, and
// whether the device was revoked. Both bridge loops admit what the phone sends through here, so a
// revoked phone is kept out the same way whichever protocol serves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/companion/transport/identity_store.hpp"
#include "app/companion/transport/revocation.hpp"
#include "mobile_protocol/platform_endpoint.hpp"

namespace mirvak::app::companion::transport {

class CompanionCiphertextTransport;
class LinkStatus;
struct CodingAgentRuntimeDescriptor;

/// Who this desktop is to the phone and where its companion files are.
struct PhoneChannelSettings {
  std::filesystem::path home;
  std::string host_id;
  std::string desktop_endpoint_id;
  std::string mobile_endpoint_id;
  /// The key the loop's MLS group state is saved under.
  std::string mls_key;
  /// Where "[mirvak]" notices go; standard error when empty.
  std::function<void(std::string_view)> notice;
  /// The bridge the settings name, which the command that enrols this desktop again carries.
  std::string bridge_url;
};

/// Thread safety: one owner (the bridge loop task).
class PhoneChannel {
 public:
  using SentTimes = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;

  /// What an inbound frame is to the loop.
  enum class Frame {
    KeyPackage,  // a pairing attempt, revoked or not (its admission refuses a revoked phone)
    Message,     // a sealed message of the paired phone, to open
    Dropped,     // revoked or kept out, or no group to open it with: never opened
    Unexpected,  // unreadable, or of another kind while paired
  };
  /// How pairing, opening or sealing ended. `Dropped`: refused, revoked or kept out meanwhile, nothing
  /// to do.
  enum class Outcome { Done, Dropped, Failed };
  struct Payload {
    Outcome outcome = Outcome::Failed;
    mobile_protocol::Bytes bytes;
  };

  explicit PhoneChannel(PhoneChannelSettings settings);

  /// True while the phone is revoked; the first look after the revocation drops the group and its
  /// saved state, so nothing from the phone is opened and nothing of it is written again. True as well
  /// while the revoked list cannot be read: the phone is kept out, with one notice, but nothing of it
  /// is deleted, and it is let in again once the list reads and does not name it.
  [[nodiscard]] bool drop_if_revoked();
  /// Saves the endpoint's state unless the phone was revoked meanwhile.
  [[nodiscard]] bool persist_state();

  /// Looks at the revocation first, so a frame of a revoked phone is never opened.
  [[nodiscard]] Frame admit(std::span<const std::uint8_t> frame);

  /// On a new connection: the saved group unless the phone is revoked, then the descriptor sent over
  /// it. False when sending failed; true also when there was nothing to restore.
  [[nodiscard]] boost::asio::awaitable<bool> restore(CompanionCiphertextTransport& link,
                                                     CodingAgentRuntimeDescriptor descriptor, LinkStatus& status);

  /// A key package admitted: a new group, saved before its Welcome and the descriptor go out, the
  /// phone pinned on its first pairing. `Dropped` when admission refused it (the current group stays).
  [[nodiscard]] boost::asio::awaitable<Outcome> pair(CompanionCiphertextTransport& link,
                                                     std::span<const std::uint8_t> key_package,
                                                     CodingAgentRuntimeDescriptor descriptor, LinkStatus& status);

  /// Opens a message of the paired group and saves the advanced state. `Dropped`: revoked or kept out
  /// meanwhile.
  [[nodiscard]] Payload open(std::span<const std::uint8_t> ciphertext);
  /// Seals for the paired group and saves the advanced state. `Dropped`: revoked or kept out meanwhile.
  [[nodiscard]] Payload seal(std::span<const std::uint8_t> plaintext);

  [[nodiscard]] bool paired() const { return endpoint_.has_value(); }
  /// Forgets the group of the closed connection; the saved state stays.
  void close() { endpoint_.reset(); }
  /// When each projection was last sent to the current group.
  [[nodiscard]] SentTimes& sent() { return sent_; }

  void notice(std::string_view text) const;

 private:
  PhoneChannelSettings settings_;
  FileCompanionIdentityStore store_;
  std::optional<mobile_protocol::platform::MlsEndpoint> endpoint_;
  SentTimes sent_;
  RevocationWatch revocation_;
  bool revocation_handled_ = false;
  /// Why the phone is kept out on a list that cannot be read; empty while the list reads.
  std::string held_out_;
  // Whether the notice that "companion.json" is gone stands (said once while it stays gone).
  bool state_missing_told_ = false;
};

}  // namespace mirvak::app::companion::transport
