/*
 * Decides whether a phone's key package is accepted, pins the signature key of the phone that was,
 * and reads the list of revoked device ids. The request brings in the revoked list, or the reason
 * it could not be read, so admission itself looks only at the identity store. There it compares
 * the phone with a pinned key first and turns to the enrollment window only when none is loaded.
 * Admission writes nothing; a separate call stores the key after a first pairing.
 */
#include "app/companion/transport/phone_pairing.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "adapters/detail/posix_file.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "kernel/util/sha256.hpp"
#include "mobile_protocol/key_package.hpp"

namespace mirvak::app::companion::transport {
namespace {

// High digit first and two digits for each byte, so 0x0a gives "0a". Equal keys therefore give
// equal text, which lets the pinned key be compared as a string.
std::string pairing_hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

Error pairing_refusal(std::string_view why) {
  return Error(ErrorCode::Failed, "[mirvak] phone pairing refused: " + std::string(why) +
                                      "; run `mirvak companion connect` to pair a new phone\n");
}

}  // namespace

std::string paired_phone_key_id(std::string_view host_id) { return "paired-phone-" + std::string(host_id); }

std::expected<PairingAdmission, Error> admit_key_package(const FileCompanionIdentityStore& store,
                                                         const PairingRequest& request) {
  // Both revocation tests come before the store is read, so a revoked device is refused even when
  // its key is the pinned one. An unreadable list must refuse here, because an empty
  // revoked_devices would look like a list that revokes nobody.
  if (!request.revocations_unreadable.empty()) return std::unexpected(pairing_refusal(request.revocations_unreadable));
  if (std::find(request.revoked_devices.begin(), request.revoked_devices.end(), request.device_id) !=
      request.revoked_devices.end()) {
    return std::unexpected(pairing_refusal("device " + std::string(request.device_id) + " was revoked"));
  }
  auto received = mobile_protocol::read_key_package_message(request.key_package_message);
  if (!received) return std::unexpected(pairing_refusal("the key package cannot be read"));
  PairingAdmission admission;
  admission.signature_key_hex = pairing_hex_of(received->key_package.leaf_node.signature_key);
  const auto& key = received->key_package.leaf_node.signature_key;
  // The hash runs over the raw key bytes, not over their hex text. pinned_phone_fingerprint
  // decodes the stored hex first to reach the same value.
  admission.fingerprint =
      kernel::util::sha256_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));

  auto pinned = store.load(paired_phone_key_id(request.host_id));
  if (pinned) {
    if (pinned->expose() == admission.signature_key_hex) return admission;  // the same phone pairs again
    return std::unexpected(pairing_refusal("a different phone is already paired"));
  }
  // Nothing pinned yet: a new phone needs the enrollment window `companion connect` opened.
  auto window = store.load(enrollment_window_key_id(request.host_id));
  if (!window) return std::unexpected(pairing_refusal("no enrollment window is open"));
  const std::string text(window->expose());
  std::uint64_t expires_at = 0;
  // The stored window is a decimal Unix time in seconds and must be digits to its very end: empty
  // text, a trailing newline or an overflowing number all count as closed. The end second is
  // already outside, so with 1000 stored, 999 is admitted and 1000 is refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expires_at);
  if (ec != std::errc() || end != text.data() + text.size() || request.now_unix_seconds >= expires_at) {
    return std::unexpected(pairing_refusal("the enrollment window has closed"));
  }
  admission.first_pairing = true;
  return admission;
}

std::expected<void, Error> pin_phone(const FileCompanionIdentityStore& store, std::string_view host_id,
                                     const PairingAdmission& admission) {
  // Stored in the same hex form that admit_key_package compares against; another encoding would
  // make the same phone look like a different one.
  return store.store(paired_phone_key_id(host_id), Secret(admission.signature_key_hex));
}

std::expected<std::vector<std::string>, std::string> read_revoked_devices(const std::filesystem::path& state_path) {
  auto file = adapters::detail::open_read(state_path);
  if (!file) {
    if (file.error().missing()) return std::vector<std::string>();
    return std::unexpected(std::move(file.error().text));
  }
  std::string text;
  if (!adapters::detail::read_all(file->get(), text)) return std::unexpected(adapters::detail::last_os_text());
  // With exceptions off, malformed text comes back as a discarded value, tested next.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::unexpected(std::string("it is not JSON"));
  // For JSON that is not an object the iterator is only a placeholder; the next test asks
  // is_object first, so it is not dereferenced.
  const auto it = json.is_object() ? json.find("revoked_devices") : json.end();
  if (!json.is_object() || it == json.end() || !it->is_array()) {
    return std::unexpected(std::string("it holds no list of revoked devices"));
  }
  std::vector<std::string> out;
  for (const auto& item : *it) {
    // One entry of another type fails the whole list: ["a", 5] is an error, not a list of "a", so
    // no revocation is dropped silently.
    if (!item.is_string()) return std::unexpected(std::string("its list of revoked devices holds more than text"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace mirvak::app::companion::transport
