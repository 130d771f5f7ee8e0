// The runtime descriptor on its way to the phone.
#include "app/companion/transport/descriptor_sender.hpp"

#include "app/companion/transport/frames.hpp"
#include "app/companion/transport/identity_store.hpp"
#include "app/companion/transport/mls_state.hpp"
#include "app/companion/transport/outbound_connection.hpp"
#include "mobile_protocol/platform_endpoint.hpp"

namespace mirvak::app::companion::transport {

// The phone channel's link, endpoint and store, read before the one suspension; the channel awaits this at once.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::expected<void, Error>> send_runtime_descriptor(
    CompanionCiphertextTransport& transport, const mobile_protocol::platform::MlsEndpoint& endpoint,
    const FileCompanionIdentityStore& store, std::string key_id, CodingAgentRuntimeDescriptor descriptor) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  const std::string text = encode_runtime_descriptor(descriptor);
  auto sealed =
      endpoint.seal(mobile_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!sealed) co_return fail_with(ErrorCode::Failed, std::move(sealed.error()));
  if (auto saved = persist_mls_endpoint(store, key_id, endpoint); !saved) co_return std::unexpected(saved.error());
  CiphertextFrame frame = wrap_frame(static_cast<std::uint8_t>(FrameKind::ApplicationMessage), *sealed);
  auto sending = transport.send_ciphertext(std::move(frame));
  co_return co_await std::move(sending);
}

}  // namespace mirvak::app::companion::transport
