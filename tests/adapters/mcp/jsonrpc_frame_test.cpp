/*
 * Checks how an error value from a server is reduced to a short text, and which JSON values count
 * as the id of an awaited reply.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapters/mcp/jsonrpc_frame.hpp"

namespace mirvak::adapters::mcp {
namespace {

using nlohmann::json;

TEST(McpCoarseError, Table) {
  const std::string long_ascii(300, 'a');
  std::string long_wide;
  for (int i = 0; i < 250; ++i) long_wide += "\xC3\xA9";  // é, two bytes each
  struct Case {
    json value;
    std::string text;
  };
  // The limit counts characters, not bytes: 250 two-byte characters are cut to 240, which is 480
  // bytes. Anything but a string or an object with a string message gives the fixed text.
  const std::vector<Case> cases = {
      {{{"message", "boom"}, {"code", 1}}, "boom"},
      {{{"message", 5}}, "request failed"},
      {json::object(), "request failed"},
      {"plain text", "plain text"},
      {nullptr, "request failed"},
      {42, "request failed"},
      {json::array({"x"}), "request failed"},
      {{{"message", long_ascii}}, std::string(240, 'a')},
      {long_wide, long_wide.substr(0, 480)},
  };
  for (const auto& c : cases) EXPECT_EQ(coarse_error(c.value), c.text) << c.value.dump();
}

TEST(McpResponseId, OnlyTheSameIntegerMatches) {
  EXPECT_TRUE(is_response_id(json(2), 2));
  EXPECT_TRUE(is_response_id(json(std::uint64_t{2}), 2));
  EXPECT_FALSE(is_response_id(json(3), 2));
  EXPECT_FALSE(is_response_id(json(-2), 2));
  // nlohmann compares 2.0 and 2 as equal, so a plain == would let this through.
  EXPECT_FALSE(is_response_id(json(2.0), 2));
  EXPECT_FALSE(is_response_id(json("2"), 2));
  EXPECT_FALSE(is_response_id(json(nullptr), 2));
}

}  // namespace
}  // namespace mirvak::adapters::mcp
