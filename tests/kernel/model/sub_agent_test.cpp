// Narrowing a sub-agent's authority and the grant's digest.
#include "kernel/model/sub_agent.hpp"

#include <gtest/gtest.h>

#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::ports {
namespace {

// Runs the authority grant through its life: resolve() narrows a request against a parent, the
// result is written as JSON, and a tagged digest is taken over that exact text. The local helper
// fills in a three-tool parent, default capabilities and two 64-character digests, so a test
// states only what it varies. Later tests alter a resolved grant field by field to show which
// changes validation refuses. Refusals from resolving and validating are compared as whole
// strings, so their wording is pinned too.
const std::string kScope(64, 'a');
const std::string kPolicy(64, 'b');
// The order is not alphabetical, so the sorted list expected from an empty request must come from
// resolve itself.
const std::vector<std::string> kParent = {"read_file", "grep", "bash"};

// Leaving parent_tools out selects kParent, while passing {} means a parent with no tools, which
// is refused.
std::expected<SubAgentAuthorityGrant, error::Error> resolve(std::vector<std::string> requested,
                                                            Capabilities parent = {},
                                                            std::vector<std::string> parent_tools = kParent,
                                                            Capabilities asked = {}) {
  return SubAgentAuthorityGrant::resolve(parent, std::move(parent_tools),
                                         SubAgentAuthorityRequest{asked, std::move(requested)}, kScope, kPolicy);
}

TEST(SubAgentAuthority, NarrowsToTheParent) {
  // An empty request asks for the parent's whole tool list and not for no tools.
  auto all = resolve({});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->tool_names, (std::vector<std::string>{"bash", "grep", "read_file"}));
  EXPECT_EQ(all->capabilities, Capabilities{});

  // The repeated name collapses: three requested entries give two granted ones.
  auto some = resolve({"grep", "grep", "read_file"});
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->tool_names, (std::vector<std::string>{"grep", "read_file"}));

  // The request still asks for network egress by default, so the false can only come from the
  // parent. Shell stays true because both sides allow it.
  Capabilities parent;
  parent.network_egress = false;
  auto narrowed = resolve({}, parent);
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_FALSE(narrowed->capabilities.network_egress);
  EXPECT_TRUE(narrowed->capabilities.execute_shell);
}

TEST(SubAgentAuthority, Refusals) {
  struct Case {
    std::string label;
    std::expected<SubAgentAuthorityGrant, error::Error> result;
    std::string message;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("tool" + std::to_string(i));
  const std::string inventory = "config: sub-agent authority Tool inventory is invalid";
  // When several names fall outside the parent, the error names the first in sorted order: "zz",
  // "aa" reports "aa". The 129-character request is also absent from the parent, yet it gets the
  // inventory message, so the name checks run before the membership check.
  const std::vector<Case> cases = {
      {"outside parent", resolve({"write_file"}),
       "config: sub-agent requested Tool 'write_file' is outside parent authority"},
      {"first outside in sorted order", resolve({"zz", "aa"}),
       "config: sub-agent requested Tool 'aa' is outside parent authority"},
      {"65 parent tools", resolve({}, {}, many), inventory},
      {"empty parent", resolve({}, {}, {}), inventory},
      {"long name", resolve({std::string(129, 'x')}), inventory},
      {"long parent name", resolve({}, {}, {std::string(129, 'x')}), inventory},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.label;
    EXPECT_EQ(c.result.error().to_string(), c.message) << c.label;
  }
}

TEST(SubAgentAuthority, ValidationAndDigest) {
  auto grant = resolve({"bash", "grep"});
  ASSERT_TRUE(grant.has_value());
  // The digest below covers this text byte for byte, so renaming or reordering a key changes the
  // digests of existing grants.
  const std::string text = *json::to_json(*grant);
  EXPECT_EQ(text, R"({"schemaVersion":1,"capabilities":{"read_workspace":true,)"
                  R"("write_workspace":true,"execute_shell":true,"network_egress":true,)"
                  R"("create_subprocess":true},"toolNames":["bash","grep"],"workspaceScopeDigest":")" +
                      kScope + R"(","reasoningPolicyDigest":")" + kPolicy + R"("})");
  auto digest = SubAgentAuthorityGrant::digest(*grant);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, util::tagged_digest("mirvak/sub-agent-authority-grant/v1", text));

  // Turning one capability off leaves the grant valid, so a digest is still produced, but a
  // different one.
  SubAgentAuthorityGrant changed = *grant;
  changed.capabilities.execute_shell = false;
  EXPECT_NE(*SubAgentAuthorityGrant::digest(changed), *digest);

  const std::string invalid = "config: sub-agent authority grant is invalid";
  // One broken rule per copy: names out of order, a schema version other than 1, upper-case digest
  // characters, and a repeated name. Tool names must therefore be strictly ascending.
  std::vector<SubAgentAuthorityGrant> bad(4, *grant);
  bad[0].tool_names = {"grep", "bash"};
  bad[1].schema_version = 2;
  bad[2].workspace_scope_digest = std::string(64, 'A');
  bad[3].tool_names = {"bash", "bash"};
  for (const auto& g : bad) {
    EXPECT_EQ(SubAgentAuthorityGrant::validate(g).error().to_string(), invalid);
    // The digest validates first, so an invalid grant yields an error and no hash.
    EXPECT_FALSE(SubAgentAuthorityGrant::digest(g).has_value());
  }
  // A grant with no tools is valid here, although resolving against an empty parent is refused.
  SubAgentAuthorityGrant empty = *grant;
  empty.tool_names.clear();
  EXPECT_TRUE(SubAgentAuthorityGrant::validate(empty).has_value());
}

TEST(SubAgentAuthority, JsonReadersRefuseUnknownKeys) {
  auto request = json::from_json<SubAgentAuthorityRequest>(R"({"toolNames":["a"]})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->capabilities, Capabilities{});
  // This text lacks the other grant fields as well, yet the unknown key is what gets reported.
  auto unknown = json::from_json<SubAgentAuthorityGrant>(R"({"schemaVersion":1,"x":1})");
  ASSERT_FALSE(unknown.has_value());
  // A result of 0 from rfind with start 0 is a prefix test; the message may continue after it.
  EXPECT_EQ(unknown.error().message.rfind("unknown field `x`", 0), 0u);
  // Capabilities may be left out of a request as a whole, but an object that is present is not
  // filled up with defaults.
  auto caps = json::from_json<Capabilities>(R"({"read_workspace":true})");
  ASSERT_FALSE(caps.has_value());
  EXPECT_EQ(caps.error().message.rfind("missing field `write_workspace`", 0), 0u);
}

}  // namespace
}  // namespace mirvak::kernel::ports
