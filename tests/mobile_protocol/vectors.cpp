// Vector file loading and hex conversion for the MLS tests.
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/build_paths.hpp"

namespace mirvak::mobile_protocol::testing {

// The name is a bare stem: "welcome" reads mls/welcome.json under the test data folder. Text that
// is not valid JSON throws from the parse, just as a file that does not open throws here.
nlohmann::json load_vectors(std::string_view name) {
  std::string path = std::string(MIRVAK_TEST_DATA_DIR) + "/mls/" + std::string(name) + ".json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("open vector file " + path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Two digits make one byte, the first being the high half: "1f" gives 1 << 4 | 15 = 31. Both
// letter cases are accepted, and empty text gives no bytes.
Bytes from_hex(std::string_view text) {
  if (text.size() % 2 != 0) throw std::runtime_error("odd hex length");
  Bytes out;
  out.reserve(text.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex digit");
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

Bytes hex(const nlohmann::json& value) { return from_hex(value.get<std::string>()); }

// Writes lowercase digits, so a comparison with a vector's own text holds only where that text is
// lowercase too.
std::string to_hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace mirvak::mobile_protocol::testing
