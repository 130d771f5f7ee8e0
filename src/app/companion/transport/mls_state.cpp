// MLS state persistence through the identity store.
#include "app/companion/transport/mls_state.hpp"

#include <sodium/utils.h>

#include "app/companion/transport/identity_store.hpp"
#include "kernel/util/hex.hpp"

namespace mirvak::app::companion::transport {
namespace {

using kernel::util::hex_digit_value;

// Carries an MLS endpoint across restarts: its exported state is hex-encoded and stored as a
// secret under a key id, and restoring runs the same path backwards. Raw state bytes held here are
// wiped once they have been encoded or used. Host and endpoint ids become part of the key id, so
// they may hold only characters that the identity store accepts.
std::expected<mobile_protocol::Bytes, Error> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return fail_with(ErrorCode::InvalidRecord, "odd number of hexadecimal digits");
  mobile_protocol::Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      sodium_memzero(out.data(), out.size());
      // The offset counts characters of the text, not bytes: in "0g" the low digit fails and
      // offset 1 is reported. The message does not quote the character, which belongs to a secret.
      return fail_with(ErrorCode::InvalidRecord,
                       "invalid hexadecimal character at offset " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    }
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

std::string single_session_mls_state_key(std::string_view host_id, std::string_view desktop_endpoint_id) {
  return "mls-state-" + std::string(host_id) + "-" + std::string(desktop_endpoint_id);
}

// The prefix differs from the single-session one, so for the same host and endpoint the two states
// lie in separate files.
std::string multi_session_mls_state_key(std::string_view host_id, std::string_view desktop_endpoint_id) {
  return "mirvak-v2-mls-state-" + std::string(host_id) + "-" + std::string(desktop_endpoint_id);
}

std::string desktop_mls_identity(std::string_view host_id, std::string_view desktop_endpoint_id) {
  return "desktop:" + std::string(host_id) + ":" + std::string(desktop_endpoint_id);
}

std::expected<void, Error> persist_mls_endpoint(const FileCompanionIdentityStore& store, std::string_view key_id,
                                                const mobile_protocol::platform::MlsEndpoint& endpoint) {
  auto state = endpoint.export_state();
  if (!state) return fail_with(ErrorCode::Failed, std::move(state.error()));
  Secret text(kernel::util::to_hex(std::span<const std::uint8_t>(*state)));
  // Wiped before the store is tried, so a failed write leaves no raw copy in this buffer either.
  sodium_memzero(state->data(), state->size());
  return store.store(key_id, text);
}

std::expected<mobile_protocol::platform::MlsEndpoint, Error> restore_mls_endpoint(
    const FileCompanionIdentityStore& store, std::string_view key_id) {
  // A kill while the state was last stored may have left its temporary, a copy of the group's secrets.
  store.remove_stale_temporaries();
  auto text = store.load(key_id);
  if (!text) return std::unexpected(std::move(text.error()));
  auto bytes = decode_hex(text->expose());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto endpoint = mobile_protocol::platform::MlsEndpoint::restore(*bytes);
  // Wiped before the result is examined, so the error path is covered as well.
  sodium_memzero(bytes->data(), bytes->size());
  if (!endpoint) return fail_with(ErrorCode::InvalidRecord, std::move(endpoint.error()));
  return std::move(*endpoint);
}

}  // namespace mirvak::app::companion::transport
