/*
 * Keeps one phone's encrypted group in step with the files under the home directory and with the
 * revocation list. An inbound frame is first classified by `admit`; a key package then goes to
 * `pair`, which builds a new group, and a message goes to `open`. `open` and `seal` advance the
 * group and hand out their bytes after the new state is saved. The revocation is looked at on each
 * admitted frame and again before each of those saves, so a phone revoked in between loses its
 * group there.
 */
#include "app/companion/transport/phone_channel.hpp"

#include <cstdio>

#include "app/companion/transport/descriptor_sender.hpp"
#include "app/companion/transport/enrolled_identity.hpp"
#include "app/companion/transport/frames.hpp"
#include "app/companion/transport/link_status.hpp"
#include "app/companion/transport/mls_state.hpp"
#include "app/companion/transport/outbound_connection.hpp"
#include "app/companion/transport/phone_pairing.hpp"
#include "mobile_protocol/key_package.hpp"
#include "kernel/ports/terminal_text.hpp"

namespace mirvak::app::companion::transport {

namespace asio = boost::asio;

// The members are built from `settings_` and not from the parameter, which has been moved from by
// then. This relies on `settings_` being declared first.
PhoneChannel::PhoneChannel(PhoneChannelSettings settings)
    : settings_(std::move(settings)),
      store_(settings_.home / "secrets" / "companion"),
      revocation_(settings_.home / "companion.json", settings_.mobile_endpoint_id) {}

void PhoneChannel::notice(std::string_view text) const {
  if (settings_.notice) {
    settings_.notice(text);
    return;
  }
  kernel::ports::write_stderr_notice(text);
}

// Sorts the phone into unknown, allowed or revoked, and gives a notice when something changes
// rather than on each call. Callers must expect `endpoint_` to be empty afterwards.
bool PhoneChannel::drop_if_revoked() {
  const auto standing = revocation_.standing();
  if (standing == RevocationWatch::Standing::unknown) {
    // The reason is remembered, so the same one is told once and a different one is told again.
    // Clearing it when the list reads lets a later failure be reported anew.
    if (held_out_ != revocation_.unreadable()) {
      held_out_ = revocation_.unreadable();
      notice("[mirvak] companion: " + held_out_ + "; nothing device " + settings_.mobile_endpoint_id +
             " sends is read until they can\n");
    }
    return true;
  }
  held_out_.clear();
  // The enrollment's record gone: a phone revoked before would no longer be kept out, so it is said.
  if (revocation_.state_missing() != state_missing_told_) {
    state_missing_told_ = !state_missing_told_;
    if (state_missing_told_) {
      notice("[mirvak] companion: " + (settings_.home / "companion.json").string() +
             " is missing, so no device this desktop revoked is kept out\n");
      notice("[mirvak] " + connect_command_line(settings_.bridge_url) + " enrols this desktop again\n");
    }
  }
  if (standing == RevocationWatch::Standing::allowed) {
    // Reset so that a phone allowed again and later revoked is announced and cleaned up a second
    // time.
    revocation_handled_ = false;
    return false;
  }
  // Cleans up on the first look, and again if a group has appeared since; the notice is tied to
  // the first look alone.
  if (endpoint_ || !revocation_handled_) {
    endpoint_.reset();
    sent_.clear();
    if (auto forgotten = forget_paired_phone(store_, settings_.host_id, settings_.desktop_endpoint_id); !forgotten) {
      notice("[mirvak] companion: " + forgotten.error().message() + "\n");
    }
    if (!revocation_handled_) {
      notice("[mirvak] companion device " + settings_.mobile_endpoint_id +
             " was revoked: its channel is closed and nothing it sends is read\n");
    }
    revocation_handled_ = true;
  }
  return true;
}

// Asks about the revocation before writing, because a save after it would bring back the state
// that was just deleted. False therefore means either that there is no group to save or that the
// write failed.
bool PhoneChannel::persist_state() {
  if (drop_if_revoked() || !endpoint_) return false;
  return persist_mls_endpoint(store_, settings_.mls_key, *endpoint_).has_value();
}

PhoneChannel::Frame PhoneChannel::admit(std::span<const std::uint8_t> frame) {
  const auto kind = frame_kind(frame);
  const bool revoked = drop_if_revoked();
  if (kind && *kind == static_cast<std::uint8_t>(FrameKind::KeyPackage)) return Frame::KeyPackage;
  // Comes before the check of the kind, so a frame without a readable kind is `Dropped` while no
  // group exists and `Unexpected` once one does.
  if (revoked || !endpoint_) return Frame::Dropped;
  if (!kind || *kind != static_cast<std::uint8_t>(FrameKind::ApplicationMessage)) return Frame::Unexpected;
  return Frame::Message;
}

// The link and the status belong to the runtime that serves the connection and awaits this at once; so for
// pair.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<bool> PhoneChannel::restore(CompanionCiphertextTransport& link,
                                            CodingAgentRuntimeDescriptor descriptor, LinkStatus& status) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  // No stored state, bad hex or a state the MLS layer refuses: wait for the phone's key package.
  // A revoked phone's group is never restored.
  std::optional<mobile_protocol::platform::MlsEndpoint> restored;
  if (!drop_if_revoked()) {
    if (auto stored = restore_mls_endpoint(store_, settings_.mls_key)) restored.emplace(std::move(*stored));
  }
  if (!restored) co_return true;
  endpoint_.emplace(std::move(*restored));
  status.paired(pinned_phone_fingerprint(store_, settings_.host_id));
  auto sending = send_runtime_descriptor(link, *endpoint_, store_, settings_.mls_key, std::move(descriptor));
  co_return (co_await std::move(sending)).has_value();
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<PhoneChannel::Outcome> PhoneChannel::pair(CompanionCiphertextTransport& link,
                                                          std::span<const std::uint8_t> key_package,
                                                          CodingAgentRuntimeDescriptor descriptor, LinkStatus& status) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  PairingRequest request;
  request.host_id = settings_.host_id;
  request.device_id = settings_.mobile_endpoint_id;
  request.key_package_message = key_package;
  const auto state_path = settings_.home / "companion.json";
  if (auto revoked = read_revoked_devices(state_path)) {
    request.revoked_devices = std::move(*revoked);
  } else {
    // An unreadable list is passed on as a reason and not as an empty list, which would look as if
    // no device had been revoked.
    request.revocations_unreadable = unreadable_revocations(state_path, revoked.error());
  }
  request.now_unix_seconds = mobile_protocol::unix_now_seconds();
  auto admission = admit_key_package(store_, request);
  if (!admission) {
    notice(admission.error().message());  // the current group, if any, stays
    co_return Outcome::Dropped;
  }
  // The new group stays local until the Welcome and the descriptor have been sent, so a failure on
  // the way leaves `endpoint_` as it was.
  auto endpoint = mobile_protocol::platform::MlsEndpoint::create(
      desktop_mls_identity(settings_.host_id, settings_.desktop_endpoint_id));
  if (!endpoint) co_return Outcome::Failed;
  auto welcome = endpoint->create_group(key_package);
  if (!welcome) co_return Outcome::Failed;
  // The group is saved before the Welcome leaves: a crash after sending must not lose it.
  if (!persist_mls_endpoint(store_, settings_.mls_key, *endpoint)) co_return Outcome::Failed;
  if (admission->first_pairing) {
    if (!pin_phone(store_, settings_.host_id, *admission)) co_return Outcome::Failed;
    if (!status.reporting()) notice("[mirvak] phone paired, key fingerprint " + admission->fingerprint + "\n");
  }
  // The Welcome goes first because the phone joins the group with it and needs that to read
  // messages of the group.
  auto sending = link.send_ciphertext(wrap_frame(static_cast<std::uint8_t>(FrameKind::Welcome), *welcome));
  if (!(co_await std::move(sending))) co_return Outcome::Failed;
  auto describing = send_runtime_descriptor(link, *endpoint, store_, settings_.mls_key, std::move(descriptor));
  if (!(co_await std::move(describing))) co_return Outcome::Failed;
  endpoint_.emplace(std::move(*endpoint));
  sent_.clear();  // the new group has seen nothing yet
  status.paired(admission->fingerprint);
  co_return Outcome::Done;
}

// Needs a group: `endpoint_` is used unchecked, which holds after `admit` returned `Message`. A
// frame that does not open gives the default payload, whose outcome is `Failed`.
PhoneChannel::Payload PhoneChannel::open(std::span<const std::uint8_t> ciphertext) {
  auto opened = endpoint_->open(ciphertext);
  if (!opened) return {};
  // `persist_state` may itself have dropped the group or set `held_out_`; either means `Dropped`.
  // If the group is still there and nothing holds the phone out, the write failed, which is
  // `Failed`.
  if (!persist_state()) return {endpoint_ && held_out_.empty() ? Outcome::Failed : Outcome::Dropped, {}};
  return {Outcome::Done, std::move(*opened)};
}

// Has the same precondition and outcomes as `open`. The sealed bytes are withheld unless the state
// was saved, since a restart would otherwise load a group older than a message already sent.
PhoneChannel::Payload PhoneChannel::seal(std::span<const std::uint8_t> plaintext) {
  auto sealed = endpoint_->seal(plaintext);
  if (!sealed) return {};
  if (!persist_state()) return {endpoint_ && held_out_.empty() ? Outcome::Failed : Outcome::Dropped, {}};
  return {Outcome::Done, std::move(*sealed)};
}

}  // namespace mirvak::app::companion::transport
