// One projection the gateway is asked to queue for a session: everything but its number.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mirvak::app::companion::projection {

struct PlannedProjection {
  std::string kind;
  std::optional<std::string> turn_id;
  std::optional<std::string> item_id;
  nlohmann::json payload;
  bool durable = true;
};

/// Longest reason, error or last-error text carried in a payload, in bytes.
inline constexpr std::size_t kMaxReasonBytes = 2048;
/// Longest side chat message content carried in one projection, in bytes.
inline constexpr std::size_t kMaxSideChatContentBytes = 49152;

/// The text cut at a character boundary to at most `max_bytes` bytes.
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t max_bytes);

}  // namespace mirvak::app::companion::projection
