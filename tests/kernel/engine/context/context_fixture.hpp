// Messages of an exact token estimate, for tests of the context strategies.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine::testing {

/// A message of role `role` (not "tool") whose estimate is exactly `tokens` (at least 9).
inline model::Message sized(const std::string& role, std::uint64_t tokens) {
  model::Message m;
  m.role = role;
  m.content = std::string(static_cast<std::size_t>((tokens - 8) * 3), 'x');
  EXPECT_EQ(estimate_message_tokens(m), tokens);
  return m;
}

}  // namespace mirvak::kernel::engine::testing
