// MVMLS1 frames: the magic, one kind byte and the payload inside one WebSocket binary message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mirvak::app::companion::transport {

using FrameBytes = std::vector<std::uint8_t>;

enum class FrameKind : std::uint8_t {
  KeyPackage = 1,          ///< phone to desktop, not encrypted
  Welcome = 2,             ///< desktop to phone
  ApplicationMessage = 3,  ///< both ways; the plaintext is one JSON record
};

inline constexpr std::size_t kFrameHeaderSize = 7;

/// Magic, kind and payload in a new buffer of payload size + 7.
[[nodiscard]] FrameBytes wrap_frame(std::uint8_t kind, std::span<const std::uint8_t> payload);

/// The kind byte of a buffer of at least 8 bytes that begins with the magic; otherwise none, so an
/// empty payload is treated like any unrecognised message.
[[nodiscard]] std::optional<std::uint8_t> frame_kind(std::span<const std::uint8_t> bytes);

/// The bytes from offset 7 on; call only after `frame_kind` recognised the frame.
[[nodiscard]] std::span<const std::uint8_t> frame_payload(std::span<const std::uint8_t> bytes);

}  // namespace mirvak::app::companion::transport
