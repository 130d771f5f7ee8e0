// The desktop's MLS endpoint state kept in the identity store, so a restart keeps the channel.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/error/error.hpp"
#include "mobile_protocol/platform_endpoint.hpp"

namespace mirvak::app::companion::transport {

class FileCompanionIdentityStore;

/// "mls-state-{host}-{desktop endpoint}": the single-session runtime's key id.
[[nodiscard]] std::string single_session_mls_state_key(std::string_view host_id, std::string_view desktop_endpoint_id);
/// "mirvak-v2-mls-state-{host}-{desktop endpoint}": the multi-session runtime's key id.
[[nodiscard]] std::string multi_session_mls_state_key(std::string_view host_id, std::string_view desktop_endpoint_id);
/// "desktop:{host}:{desktop endpoint}": the identity given to a new endpoint.
[[nodiscard]] std::string desktop_mls_identity(std::string_view host_id, std::string_view desktop_endpoint_id);

/// Exports the state, hex-encodes it and stores it under the key id. Call after every change of
/// the endpoint (group creation, each open, each seal) before the resulting frame is sent.
[[nodiscard]] std::expected<void, Error> persist_mls_endpoint(const FileCompanionIdentityStore& store,
                                                              std::string_view key_id,
                                                              const mobile_protocol::platform::MlsEndpoint& endpoint);

/// Loads the stored state (a missing key file is an error), hex-decodes it and restores the endpoint.
[[nodiscard]] std::expected<mobile_protocol::platform::MlsEndpoint, Error> restore_mls_endpoint(
    const FileCompanionIdentityStore& store, std::string_view key_id);

}  // namespace mirvak::app::companion::transport
