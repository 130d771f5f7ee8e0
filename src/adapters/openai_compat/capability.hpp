// Reading a model's declared context capabilities from the server's model listing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kernel/ports/llm_provider.hpp"

namespace mirvak::adapters::openai_compat {

using kernel::ports::ModelContextProfile;
using kernel::ports::ProfileResolution;

inline constexpr std::chrono::seconds kAcceptedProfileTtl{300};
inline constexpr std::chrono::seconds kFallbackProfileTtl{30};
inline constexpr std::chrono::seconds kDiscoveryTimeLimit{5};

/// A default profile carrying only a resolution code.
[[nodiscard]] ModelContextProfile profile_with_resolution(ProfileResolution resolution);

/// The profile of `model` from a parsed "/models" listing: absent without an entry or capability
/// object, invalid when the object is not acceptable, declared otherwise.
[[nodiscard]] ModelContextProfile model_context_profile_from_document(std::string_view model,
                                                                      const nlohmann::json& listing);

/// 32 bytes from 64 hexadecimal digits of either case; none for anything else.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> parse_artifact_sha256(const nlohmann::json& value);

struct CapabilityCacheEntry {
  ModelContextProfile profile;
  std::chrono::steady_clock::time_point fetched_at;
};

/// Fresh for 300 s when declared, 30 s otherwise.
[[nodiscard]] bool capability_cache_entry_is_fresh(const CapabilityCacheEntry& entry,
                                                   std::chrono::steady_clock::time_point now);

/// Removes every trailing "/".
[[nodiscard]] std::string trim_base_url(std::string_view base_url);

/// The endpoint digest over the base URL without trailing slashes.
[[nodiscard]] std::string endpoint_class_digest(std::string_view base_url);
/// The request-options digest over the JSON text of the effort (null when absent).
[[nodiscard]] std::string request_options_digest(const std::optional<std::string>& reasoning_effort);

}  // namespace mirvak::adapters::openai_compat
