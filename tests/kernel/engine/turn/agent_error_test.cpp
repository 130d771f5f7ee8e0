// The turn error wraps kernel errors with their whole text.
#include "kernel/engine/turn/agent_error.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/runtime/runtime_facts.hpp"

namespace mirvak::kernel::engine {
namespace {

using error::Error;

TEST(AgentErrorTest, KernelErrorShowsItsOwnKindWordInside) {
  AgentError e = Error::config("x");
  EXPECT_EQ(e.kind(), AgentError::Kind::Kernel);
  EXPECT_EQ(e.to_string(), "kernel: config: x");
  EXPECT_EQ(e.debug(), "Kernel(Config(\"x\"))");
  ASSERT_NE(e.kernel_error(), nullptr);
  EXPECT_EQ(*e.kernel_error(), Error::config("x"));
  EXPECT_EQ(AgentError(Error::other("bare")).to_string(), "kernel: bare");
}

TEST(AgentErrorTest, SessionAndIoTexts) {
  EXPECT_EQ(AgentError::session("s").to_string(), "session: s");
  EXPECT_EQ(AgentError::io("wal append: io: disk full").to_string(), "io: wal append: io: disk full");
  EXPECT_EQ(AgentError::io("x").kernel_error(), nullptr);
  EXPECT_NE(AgentError::io("x"), AgentError::session("x"));
}

// The runtime's fact commit is where a kernel refusal becomes the turn's error: it must pass up whole,
// as the kernel kind carrying the session's own error.
TEST(AgentErrorTest, KernelRefusalReachesTheTurnErrorWhole) {
  auto session = testing::new_session();
  // No fact writer is attached to a bare session, so an acceptable fact is refused by the kernel.
  auto committed = runtime::commit_fact(*session, model::SideChatOpened{"side-1", 0, 1});
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), AgentError::Kind::Kernel);
  ASSERT_NE(committed.error().kernel_error(), nullptr);
  EXPECT_EQ(*committed.error().kernel_error(), Error::session("interactive fact writer is unavailable"));
  EXPECT_EQ(committed.error().to_string(), "kernel: session: interactive fact writer is unavailable");
}

}  // namespace
}  // namespace mirvak::kernel::engine
