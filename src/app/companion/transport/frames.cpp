// MVMLS1 framing.
#include "app/companion/transport/frames.hpp"

#include <algorithm>
#include <cassert>
#include <string_view>

namespace mirvak::app::companion::transport {
namespace {
constexpr std::string_view kMagic = "MVMLS1";
}

FrameBytes wrap_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // Sized once and filled in place: g++ 12 misreads an insert after the reserve as an overflow.
  FrameBytes out(kFrameHeaderSize + payload.size());
  auto at = std::copy(kMagic.begin(), kMagic.end(), out.begin());
  *at++ = kind;
  std::copy(payload.begin(), payload.end(), at);
  return out;
}

std::optional<std::uint8_t> frame_kind(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderSize + 1) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return std::nullopt;
  return bytes[6];
}

std::span<const std::uint8_t> frame_payload(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() >= kFrameHeaderSize && "frame_payload on an unrecognised frame");
  return bytes.subspan(kFrameHeaderSize);
}

}  // namespace mirvak::app::companion::transport
