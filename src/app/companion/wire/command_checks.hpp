// Semantic checks of a v2 phone command after it was read: identifiers, texts, digests, answers,
// controller versions and replay windows.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/error/error.hpp"

namespace mirvak::app::companion::wire {

struct MirvakAgentWireCommand;

/// Largest command the phone may send, in bytes; checked before any JSON is read.
inline constexpr std::size_t kMaxCommandBytes = 262144;

/// A phone-facing identifier: 1 to 128 bytes of ASCII letters, digits, "-", "." and "_".
[[nodiscard]] bool is_valid_id(std::string_view value);
/// `is_valid_id`, or the text "invalid {label} id".
[[nodiscard]] std::expected<void, Error> validate_id(std::string_view value, std::string_view label);

/// A prompt of at most 32768 bytes, not blank, whose exact bytes hash to `payload_sha256` (lower-case hex).
[[nodiscard]] std::expected<void, Error> verify_mobile_prompt_digest(std::string_view prompt,
                                                                     std::string_view payload_sha256);

/// The checks of the command's kind, in their fixed order; the first failure's text.
[[nodiscard]] std::expected<void, Error> check_command(const MirvakAgentWireCommand& command);

}  // namespace mirvak::app::companion::wire
