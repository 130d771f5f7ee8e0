// What the terminal sink tells the raw input side, over the bounded status channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/async/mpsc_queue.hpp"

namespace mirvak::frontends::repl {

struct ReplStatusEvent {
  enum class Kind : std::uint8_t { Running, Idle, InfoBarText, ResetHint };
  Kind kind = Kind::Idle;
  std::string text;  ///< the info-bar text, for `InfoBarText` only

  [[nodiscard]] static ReplStatusEvent running() { return {Kind::Running, {}}; }
  [[nodiscard]] static ReplStatusEvent idle() { return {Kind::Idle, {}}; }
  [[nodiscard]] static ReplStatusEvent info_bar_text(std::string text) { return {Kind::InfoBarText, std::move(text)}; }
  [[nodiscard]] static ReplStatusEvent reset_hint() { return {Kind::ResetHint, {}}; }
  friend bool operator==(const ReplStatusEvent&, const ReplStatusEvent&) = default;
};

/// Capacity of the status channel; the sink never waits for room.
inline constexpr std::size_t kStatusChannelCapacity = 16;

using StatusSender = kernel::async::QueueSender<ReplStatusEvent>;
using StatusReceiver = kernel::async::QueueReceiver<ReplStatusEvent>;

}  // namespace mirvak::frontends::repl
