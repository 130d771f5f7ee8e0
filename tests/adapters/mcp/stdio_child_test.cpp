// What a started MCP server inherits from this process: its three standard streams, no more.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mcp_fixture.hpp"

namespace mirvak::adapters::mcp::testing {
namespace {

TEST(StdioChild, ServerInheritsNoDescriptorBeyondItsStandardStreams) {
  McpRig rig;
  // Opened without close-on-exec, as a library or another thread might at the wrong moment.
  const auto marker = rig.dir.path() / "marker";
  const int leaky = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaky, 3);
  const auto marker_target = std::filesystem::canonical(marker);
  auto called = rig.call("echo");
  ::close(leaky);
  ASSERT_TRUE(called) << called.error().to_string();
  const auto pid = (*called)["pid"].get<pid_t>();

  int standard = 0;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    EXPECT_NE(target, marker_target) << "descriptor " << entry.path().filename() << " was inherited";
    if (std::stoi(entry.path().filename().string()) <= 2) ++standard;
  }
  EXPECT_EQ(standard, 3);
}

}  // namespace
}  // namespace mirvak::adapters::mcp::testing
