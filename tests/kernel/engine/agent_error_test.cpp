// The turn error wraps kernel errors with their whole text.
#include "kernel/engine/agent_error.hpp"

#include <expected>

#include <gtest/gtest.h>

namespace mirvak::kernel::engine {
namespace {

using error::Error;

TEST(AgentErrorTest, KernelErrorShowsItsOwnKindWordInside) {
  // Copy-initialization compiles only while the conversion from Error is implicit.
  AgentError e = Error::config("x");
  EXPECT_EQ(e.kind(), AgentError::Kind::Kernel);
  EXPECT_EQ(e.to_string(), "kernel: config: x");
  EXPECT_EQ(e.debug(), "Kernel(Config(\"x\"))");
  ASSERT_NE(e.kernel_error(), nullptr);
  EXPECT_EQ(*e.kernel_error(), Error::config("x"));
  // An `other` error has no kind word of its own, so only the outer "kernel: " prefix is added.
  EXPECT_EQ(AgentError(Error::other("bare")).to_string(), "kernel: bare");
}

TEST(AgentErrorTest, SessionAndIoTexts) {
  EXPECT_EQ(AgentError::session("s").to_string(), "session: s");
  // The message is kept verbatim: the "io: " already inside it is neither merged with the prefix
  // nor removed.
  EXPECT_EQ(AgentError::io("wal append: io: disk full").to_string(),
            "io: wal append: io: disk full");
  EXPECT_EQ(AgentError::io("x").kernel_error(), nullptr);
  // Equality takes in the kind, not just the text.
  EXPECT_NE(AgentError::io("x"), AgentError::session("x"));
}

TEST(AgentErrorTest, KernelResultConvertsIntoTurnResult) {
  auto kernel_step = []() -> std::expected<int, Error> {
    return std::unexpected(Error::session("closed"));
  };
  auto turn = [&]() -> std::expected<int, AgentError> {
    auto r = kernel_step();
    // This deduces std::unexpected<Error>, which the return turns into the AgentError result; an
    // explicit conversion would not compile here.
    if (!r) return std::unexpected(r.error());
    return *r;
  };
  EXPECT_EQ(turn().error().to_string(), "kernel: session: closed");
}

}  // namespace
}  // namespace mirvak::kernel::engine
