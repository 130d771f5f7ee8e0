// The built-in system prompt and the digests that bind a request to its environment.
#include "kernel/engine/context/system_prompt.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/engine/turn/loop_llm.hpp"
#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/model/fake_tool.hpp"

namespace mirvak::kernel::engine {
namespace {

// Gives the prompt tests one fixed environment: a workspace and a model name, with the other
// fields left at their defaults. The approval mode asserted below therefore comes from the
// default, not from a value set here. Each call builds a fresh context, so the prompt and its meta
// are derived from equal but separate objects.
EngineContext context() {
  EngineContext c;
  c.workspace = "/home/u/project";
  c.model = "local-model";
  return c;
}

// With nothing registered the tool line still appears, with its trailing space, and the
// implementation section follows on the very next line. The exact newlines are part of the
// expectation, so an extra blank line in the builder fails the search.
TEST(SystemPrompt, EmptyRegistryEndsTheToolLineAtOnce) {
  const model::ToolRegistry none;
  const std::string prompt = build_system_prompt(context(), none, meta_for(context(), none));
  EXPECT_NE(prompt.find("\nWorkspace: /home/u/project\nModel: local-model\nApproval: yolo (yolo = no prompts)\n"
                        "Available tools: \nFor implementation requests,"),
            std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.starts_with("You are mirvak"));
  EXPECT_TRUE(prompt.ends_with("End with one concise final message when the task is complete."));
  EXPECT_EQ(prompt.find("Task management"), std::string::npos);
}

// The tools are registered as task_list, then bash, but both the prompt and the meta list bash
// first: the output order does not follow registration. The presence of a task tool is what brings
// in the task section, which sits between the names and the implementation section.
TEST(SystemPrompt, TaskToolsAddTheTaskSectionAfterTheNames) {
  model::ToolRegistry registry;
  registry.register_tool(std::make_shared<model::testing::FakeTool>("task_list"));
  registry.register_tool(std::make_shared<model::testing::FakeTool>("bash"));
  const std::string prompt = build_system_prompt(context(), registry, meta_for(context(), registry));
  const auto at = prompt.find("Available tools: bash, task_list\nTask management uses a V2 CRUD model.");
  ASSERT_NE(at, std::string::npos) << prompt;
  EXPECT_NE(prompt.find("complete it before starting the next task.\nFor implementation requests"), std::string::npos);
  auto meta = meta_for(context(), registry);
  EXPECT_EQ(meta.tools, (std::vector<std::string>{"bash", "task_list"}));
  EXPECT_EQ(meta.turns, 0u);
}

// Both texts hold the same value with object members swapped at the outer and the nested level;
// the array keeps its single element. The tag is hashed too, so the same value under another tag
// gets another digest.
TEST(ContextIdentityDigest, MemberOrderDoesNotMatter) {
  auto a = nlohmann::json::parse(R"({"b":1,"a":{"y":[{"q":1,"p":2}],"x":null}})");
  auto b = nlohmann::json::parse(R"({"a":{"x":null,"y":[{"p":2,"q":1}]},"b":1})");
  auto da = context_identity_digest("tag", a);
  ASSERT_TRUE(da);
  EXPECT_EQ(*da, *context_identity_digest("tag", b));
  EXPECT_NE(*da, *context_identity_digest("other", a));
  // 64 characters is the length of a SHA-256 written in hex.
  EXPECT_EQ(da->size(), 64u);
  // The environment digest covers the prompt and the definitions.
  EXPECT_NE(*strategy_environment_digest("a", {}), *strategy_environment_digest("b", {}));
}

TEST(ContextIdentityDigest, RememberedEnvironmentsAnswerOnlyForTheSamePromptAndDefinitions) {
  // The digest and the overhead estimate remember their last answers: a change anywhere in the
  // prompt or a definition must give the answer of the new pair, never the remembered one.
  std::vector<model::ToolDef> defs{{{"read", "Reads.", nlohmann::json::parse(R"({"type":"object"})")}},
                                   {{"write", "Writes.", nlohmann::json::parse(R"({"type":"object"})")}}};
  auto changed_schema = defs;
  changed_schema[1].function.parameters["required"] = nlohmann::json::array({"path"});
  auto changed_text = defs;
  changed_text[0].function.description = "Reads a file.";
  auto one_fewer = defs;
  one_fewer.pop_back();
  // Equal to the library (1 == 1.0) but written apart, so hashed apart.
  auto whole_number = defs;
  whole_number[0].function.parameters["maxItems"] = 1;
  auto float_number = defs;
  float_number[0].function.parameters["maxItems"] = 1.0;
  struct Pair {
    std::string prompt;
    std::vector<model::ToolDef> defs;
  };
  // The first entry is the baseline, and each later one differs from it in one respect: the
  // prompt, a schema, a description, a number's spelling or the set of definitions.
  const std::vector<Pair> pairs{{"p", defs},      {"q", defs},         {"p", changed_schema}, {"p", changed_text},
                                {"p", one_fewer}, {"p", whole_number}, {"p", float_number},   {"p", {}}};
  std::vector<std::string> first;
  std::vector<std::uint32_t> overheads;
  for (const auto& pair : pairs) {
    first.push_back(*strategy_environment_digest(pair.prompt, pair.defs));
    overheads.push_back(estimate_request_overhead(pair.prompt, pair.defs));
  }
  for (std::size_t i = 0; i < first.size(); ++i) {
    for (std::size_t j = i + 1; j < first.size(); ++j) EXPECT_NE(first[i], first[j]) << i << " and " << j;
  }
  // Overheads are compared just for the longer schema and the longer description. An estimate,
  // unlike a digest, may coincide for different input, so no difference is asserted for the other
  // pairs.
  EXPECT_NE(overheads[0], overheads[2]);
  EXPECT_NE(overheads[0], overheads[3]);
  // Asked again in another order (some remembered, some pushed out), each pair gets its first answer.
  for (std::size_t round = 0; round < 2; ++round) {
    // Counts from 7 down to 0. The test comes before the decrement, so the unsigned index is not
    // used after it wraps.
    for (std::size_t k = pairs.size(); k-- > 0;) {
      EXPECT_EQ(*strategy_environment_digest(pairs[k].prompt, pairs[k].defs), first[k]) << k;
      EXPECT_EQ(estimate_request_overhead(pairs[k].prompt, pairs[k].defs), overheads[k]) << k;
    }
  }
}

}  // namespace
}  // namespace mirvak::kernel::engine
