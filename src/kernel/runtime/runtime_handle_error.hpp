// The error of offering an intent through the runtime handle.
#pragma once

#include <string_view>

namespace mirvak::kernel::runtime {

enum class RuntimeHandleError {
  /// The runtime session has ended.
  ChannelClosed,
  /// The bounded intent channel has no free slot.
  QueueFull,
};

/// "runtime channel closed" or "intent queue full".
[[nodiscard]] constexpr std::string_view to_string(RuntimeHandleError e) {
  switch (e) {
    case RuntimeHandleError::ChannelClosed:
      return "runtime channel closed";
    case RuntimeHandleError::QueueFull:
      return "intent queue full";
  }
  return "runtime channel closed";
}

/// "ChannelClosed" or "QueueFull".
[[nodiscard]] constexpr std::string_view debug(RuntimeHandleError e) {
  switch (e) {
    case RuntimeHandleError::ChannelClosed:
      return "ChannelClosed";
    case RuntimeHandleError::QueueFull:
      return "QueueFull";
  }
  return "ChannelClosed";
}

}  // namespace mirvak::kernel::runtime
