// Sending the runtime descriptor to the phone: sealed, state saved, framed, written.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/companion/transport/runtime_descriptor.hpp"
#include "app/error/error.hpp"

namespace mirvak::mobile_protocol::platform {
class MlsEndpoint;
}

namespace mirvak::app::companion::transport {

class CompanionCiphertextTransport;
class FileCompanionIdentityStore;

/// Serialises the envelope, seals it with the endpoint, saves the endpoint's state under the key id
/// before anything leaves, wraps the message as a kind 3 frame and sends it (waiting for the write).
/// Any step's error is returned.
[[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> send_runtime_descriptor(
    CompanionCiphertextTransport& transport, const mobile_protocol::platform::MlsEndpoint& endpoint,
    const FileCompanionIdentityStore& store, std::string key_id, CodingAgentRuntimeDescriptor descriptor);

}  // namespace mirvak::app::companion::transport
