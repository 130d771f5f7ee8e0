// The composition root of a child session.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "adapters/openai_compat/openai_compat_provider.hpp"
#include "app/compose/kernel_builder.hpp"
#include "app/compose/silent_sink.hpp"
#include "sub_agent_fixture.hpp"
#include "support/file_state.hpp"

namespace mirvak::app {
namespace {

using sub_agent::testing::read_file;

using test_support::mode_of;

// A complete spec for a child whose provider needs no listening server: the tests here build the
// context and send no request. Tests change single fields of the returned copy.
SubAgentKernelSpec child_spec(const std::filesystem::path& workspace) {
  auto client =
      adapters::openai_compat::OpenAiCompatProvider::create("http://127.0.0.1:9/v1", "", std::chrono::milliseconds(0));
  EXPECT_TRUE(client);
  SubAgentKernelSpec spec;
  spec.sub_session_id = "child-1";
  spec.parent_session_id = "parent-1";
  spec.workspace = workspace;
  spec.model = "m";
  spec.context = kernel::model::ContextCfg{};
  spec.tools = kernel::model::ToolsCfg{};
  spec.provider = *client;
  // Only the first flag is on, so the comparison in the test below would notice a builder that
  // fell back to the default capabilities, which differ from these.
  spec.capabilities = kernel::ports::Capabilities{true, false, false, false, false};
  spec.depth = 3;
  return spec;
}

// Checks both halves of what the builder makes: the context in memory, then the child's folder
// under the home. The folder's small text files are compared whole, so even a trailing newline
// would fail.
TEST(ForSubAgent, BuildsAPrivateChildOnTheGivenClientWithASilentSink) {
  test_support::TempDir root;
  const auto home = root.path() / "home";
  const auto workspace = root.path() / "ws";
  std::filesystem::create_directories(workspace);
  const auto spec = child_spec(workspace);
  auto ctx = KernelBuilder::for_sub_agent(home, spec);
  ASSERT_TRUE(ctx) << ctx.error().message();

  EXPECT_EQ(ctx->session_id, "child-1");
  EXPECT_EQ(ctx->llm, spec.provider) << "the client is used as it is";
  // The cast gives null for any other kind of sink, so this pins the concrete type and not merely
  // that a sink is present.
  EXPECT_NE(dynamic_cast<SilentSink*>(ctx->output_sink.get()), nullptr);
  EXPECT_EQ(ctx->capabilities, spec.capabilities);
  EXPECT_EQ(ctx->approval_mode, "yolo");
  EXPECT_TRUE(ctx->subprocess_runner);
  EXPECT_TRUE(ctx->tool_path);

  const auto folder = home / "sessions" / "child-1";
  // Folder and files are open to their owner alone, since a session's records may hold private
  // text.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(read_file(folder / "session_kind"), "sub-agent");
  EXPECT_EQ(read_file(folder / "parent_session"), "parent-1");
  EXPECT_EQ(read_file(folder / "model"), "m");
  // The file holds the resolved path. The temporary folder may itself be reached through a
  // symbolic link, so comparing with the plain path could fail on some systems.
  EXPECT_EQ(read_file(folder / "workspace"), std::filesystem::canonical(workspace).string());
  for (const char* f : {"session_kind", "parent_session", "model", "workspace"})
    EXPECT_EQ(mode_of(folder / f), 0600u) << f;
  EXPECT_FALSE(std::filesystem::exists(folder / "contract.log")) << "children write no contract";
}

TEST(ForSubAgent, AnUnimplementedReasoningPolicyFailsBeforeAnythingIsCreated) {
  test_support::TempDir root;
  auto spec = child_spec(root.path());
  // The one change to an otherwise valid spec, so the refusal comes from the policy.
  spec.reasoning_policy.persistence = kernel::ports::ReasoningPersistence::encrypted_vault;
  auto ctx = KernelBuilder::for_sub_agent(root.path() / "home", spec);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().message(), "sub-agent reasoning policy: durable reasoning persistence is not implemented");
  // The policy has to be checked before the folders are made; otherwise a refused child would
  // leave an empty session behind.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "home" / "sessions"));
}

}  // namespace
}  // namespace mirvak::app
