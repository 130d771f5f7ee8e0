// Texts of the runtime handle's error.
#include "kernel/runtime/runtime_handle_error.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::runtime {
namespace {

TEST(RuntimeHandleErrorTest, Texts) {
  EXPECT_EQ(to_string(RuntimeHandleError::ChannelClosed), "runtime channel closed");
  EXPECT_EQ(to_string(RuntimeHandleError::QueueFull), "intent queue full");
  EXPECT_EQ(debug(RuntimeHandleError::QueueFull), "QueueFull");
}

}  // namespace
}  // namespace mirvak::kernel::runtime
