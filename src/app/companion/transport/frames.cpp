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
  FrameBytes out;
  out.reserve(payload.size() + kFrameHeaderSize);
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(kind);
  out.insert(out.end(), payload.begin(), payload.end());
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
