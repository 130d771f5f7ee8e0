// Checks of the configured servers when the client is built: nothing is started.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_fixture.hpp"

namespace mirvak::adapters::mcp::testing {
namespace {

// Builds clients from lists of server configurations and compares the outcome with an exact text,
// either "built" or the error's own words. The tests take configurations from the rig that pass as
// they are, spoil one part and read which rule refused the list. The list is taken by value and
// moved into the client, so a test can go on filling its own vector between calls. The sorting
// test looks into a built client instead: the order of its identities, the paths it holds and
// whether elicitation is on.
std::string build_error(McpRig& rig, std::vector<StdioMcpServerConfig> servers) {
  auto made = StdioMcpClient::create(std::move(servers), rig.interaction);
  return made ? std::string("built") : made.error().to_string();
}

TEST(StdioMcpConfig, ServerCountIsOneToThirtyTwo) {
  McpRig rig;
  std::vector<StdioMcpServerConfig> servers;
  EXPECT_EQ(build_error(rig, servers), "config: stdio MCP requires one to thirty-two servers");
  // The identities s0 to s31 differ because a repeated one would be refused for another reason
  // than the count.
  for (int i = 0; i < 32; ++i) servers.push_back(rig.server("s" + std::to_string(i), "normal"));
  EXPECT_EQ(build_error(rig, servers), "built");
  // The thirty-third server gets the same message as the empty list, so both ends of the range
  // share one rule.
  servers.push_back(rig.server("s32", "normal"));
  EXPECT_EQ(build_error(rig, servers), "config: stdio MCP requires one to thirty-two servers");
}

TEST(StdioMcpConfig, EachServerIsCheckedInOrder) {
  McpRig rig;
  const std::filesystem::path root = rig.dir.path();
  std::filesystem::create_directories(root / "folder");
  { std::ofstream(root / "file.txt") << "x"; }

  // A case spoils a fresh, passing configuration through change; error is the full expected text,
  // or "built" where the value is still allowed.
  struct Case {
    const char* what;
    std::function<void(StdioMcpServerConfig&)> change;
    std::string error;
  };
  // Limits come in pairs, the last value accepted and the first refused: 128 and 129, 64 and 65,
  // 8192 and 8193. The NUL argument is built with an explicit length of 3, since a plain literal
  // would end at the NUL and leave just "a", which is valid.
  const std::vector<Case> cases = {
      {"identity of 128", [](auto& s) { s.id = std::string(128, 'a'); }, "built"},
      {"identity of every allowed kind", [](auto& s) { s.id = "Az09._-"; }, "built"},
      {"identity of 129", [](auto& s) { s.id = std::string(129, 'a'); }, "config: MCP server identity is invalid"},
      {"empty identity", [](auto& s) { s.id.clear(); }, "config: MCP server identity is invalid"},
      {"identity with a blank", [](auto& s) { s.id = "my server"; }, "config: MCP server identity is invalid"},
      {"identity with a slash", [](auto& s) { s.id = "a/b"; }, "config: MCP server identity is invalid"},
      {"64 arguments", [](auto& s) { s.args.resize(64, "x"); }, "built"},
      {"65 arguments", [](auto& s) { s.args.resize(65, "x"); }, "config: MCP server arguments are invalid"},
      {"argument of 8192 bytes", [](auto& s) { s.args.push_back(std::string(8192, 'a')); }, "built"},
      {"argument of 8193 bytes", [](auto& s) { s.args.push_back(std::string(8193, 'a')); },
       "config: MCP server arguments are invalid"},
      {"argument with NUL", [](auto& s) { s.args.push_back(std::string("a\0b", 3)); },
       "config: MCP server arguments are invalid"},
      // Relative: refused before the file system is asked (the file does not exist either).
      {"relative executable", [](auto& s) { s.executable = "no/such/server"; },
       "config: MCP executable must be an absolute path"},
      {"missing executable", [&](auto& s) { s.executable = (root / "missing").string(); },
       "config: canonicalize MCP executable: No such file or directory"},
      {"executable is a folder", [&](auto& s) { s.executable = (root / "folder").string(); },
       "config: MCP executable must be a file"},
      {"missing workspace", [&](auto& s) { s.workspace = (root / "gone").string(); },
       "config: canonicalize MCP workspace: No such file or directory"},
      {"workspace is a file", [&](auto& s) { s.workspace = (root / "file.txt").string(); },
       "config: MCP workspace must be a directory"},
  };
  for (const auto& c : cases) {
    // A new configuration for each case keeps one change from leaking into the next.
    auto server = rig.server("srv", "normal");
    c.change(server);
    EXPECT_EQ(build_error(rig, {server}), c.error) << c.what;
  }
}

TEST(StdioMcpConfig, DuplicateIdentityIsReportedOnlyAfterTheOtherChecks) {
  McpRig rig;
  EXPECT_EQ(build_error(rig, {rig.server("a", "normal"), rig.server("a", "normal")}),
            "config: MCP server identities must be unique");
  // This pair breaks two rules at once, a repeated identity and a missing workspace. The workspace
  // error wins, which shows that uniqueness is judged after the servers' own checks.
  auto broken = rig.server("a", "normal");
  broken.workspace = (rig.dir.path() / "gone").string();
  EXPECT_EQ(build_error(rig, {rig.server("a", "normal"), broken}),
            "config: canonicalize MCP workspace: No such file or directory");
}

TEST(StdioMcpConfig, IdentitiesSortedAndPathsCanonical) {
  McpRig rig;
  const std::filesystem::path root = rig.dir.path();
  std::filesystem::create_directories(root / "work");
  // The link gives the executable a second path, so the configured text and the canonical one
  // differ.
  std::filesystem::create_symlink(MIRVAK_MCP_TEST_SERVER, root / "server-link");
  auto linked = rig.server("b-linked", "normal");
  linked.executable = (root / "server-link").string();
  // The detour through ".." resolves because the work folder was created above; canonicalizing
  // fails on a path that does not exist.
  linked.workspace = (root / "work" / ".." / "work").string();
  auto made =
      StdioMcpClient::create({rig.server("zeta", "normal"), linked, rig.server("Alpha", "normal")}, rig.interaction);
  ASSERT_TRUE(made) << made.error().to_string();
  auto client = *made;
  // The servers were given as zeta, b-linked, Alpha, so this order cannot be the one they came in.
  EXPECT_EQ(client->server_ids(), (std::vector<std::string>{"Alpha", "b-linked", "zeta"}));
  EXPECT_FALSE(client->mobile_elicitation_enabled());
  const StdioMcpServerConfig* config = client->server_config("b-linked");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->executable, std::filesystem::canonical(MIRVAK_MCP_TEST_SERVER).string());
  EXPECT_EQ(config->workspace, std::filesystem::canonical(root / "work").string());
  // Building starts nothing.
  EXPECT_FALSE(std::filesystem::exists(rig.log_path()));

  // One server of the two has the flag set, and that is enough to turn elicitation on for the
  // client as a whole.
  auto with_elicitation =
      StdioMcpClient::create({rig.server("a", "normal"), rig.server("b", "normal", true)}, rig.interaction);
  ASSERT_TRUE(with_elicitation);
  EXPECT_TRUE((*with_elicitation)->mobile_elicitation_enabled());
}

}  // namespace
}  // namespace mirvak::adapters::mcp::testing
