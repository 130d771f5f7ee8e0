// Loading of the MLS interoperability vectors kept under tests/data/mls.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "mobile_protocol/bytes.hpp"

namespace mirvak::mobile_protocol::testing {

/// The parsed JSON array of one vector file; fails the test when it cannot be read.
nlohmann::json load_vectors(std::string_view name);

/// Bytes of a hex string (the vectors' binary form).
Bytes from_hex(std::string_view text);
Bytes hex(const nlohmann::json& value);
std::string to_hex(ByteView bytes);

}  // namespace mirvak::mobile_protocol::testing
