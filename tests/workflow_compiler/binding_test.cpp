// Binding of authored sections over the model's IR, gate provenance and the canonical digest.
#include "workflow_compiler/canonical.hpp"
#include "workflow_compiler/source_binding.hpp"

#include "kernel/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::workflow_compiler {
namespace {

namespace json = kernel::json;
namespace wf = kernel::model::workflow;

// A text that does not parse fails the test with the parser's message and yields a default IR. The
// check is EXPECT because ASSERT cannot be used in a function that returns a value.
WorkflowIR ir_of(std::string_view text) {
  auto ir = json::from_json<WorkflowIR>(text);
  EXPECT_TRUE(ir) << ir.error().message;
  return ir ? *ir : WorkflowIR{};
}

TEST(Binding, RuntimeFlagsComeFromTheSourceNotTheModel) {
  const std::string source =
      "### build\nBuild it.\nRuntime boundary: gate_first=true.\n### check\nCheck it.\n"
      "Runtime boundary: restart_after_unchanged_gate_failures=2\n";
  // The model's flags contradict the source on purpose. For build it says gate_first false where
  // the source says true; for check it says true and 9 where the source sets no gate_first and
  // gives 2. The stage "extra" has no heading in the source at all.
  auto ir = ir_of(R"({"schema_version":1,"workflow_id":"m","compiled_from":"x","source_sha256":"","ir_sha256":"",
    "stages":[{"id":"build","retryable":true,"gate_first":false},
              {"id":"check","prompt":"  ","retryable":true,"gate_first":true,"restart_after_unchanged_gate_failures":9},
              {"id":"extra","prompt":"p","retryable":false,"gate_first":true,"restart_after_unchanged_gate_failures":1}]})");
  ASSERT_TRUE(bind_stage_source_contracts(ir, extract_stage_candidates(source).candidates));
  // This source has no authored #### sections and the version stays 1; the source of the next test
  // has them and its IR ends at version 2.
  EXPECT_EQ(ir.schema_version, 1);
  EXPECT_TRUE(ir.stages[0].gate_first);
  // The model gave this stage no prompt and gave check a blank one. Both get the stage's body from
  // the source, with the boundary line kept and the final newline trimmed.
  EXPECT_EQ(ir.stages[0].prompt, "Build it.\nRuntime boundary: gate_first=true.");
  EXPECT_FALSE(ir.stages[1].gate_first);
  EXPECT_EQ(ir.stages[1].restart_after_unchanged_gate_failures, 2u);
  EXPECT_EQ(ir.stages[1].prompt, "Check it.\nRuntime boundary: restart_after_unchanged_gate_failures=2");
  // A stage the source does not have loses the model's runtime flags.
  EXPECT_FALSE(ir.stages[2].gate_first);
  EXPECT_EQ(ir.stages[2].restart_after_unchanged_gate_failures, std::nullopt);
}

TEST(Binding, AuthoredSectionsReplaceTheModelsValues) {
  const std::string source =
      "### design\nRuntime boundary: gate_first=false\n#### "
      "Contract\n{\"tool_policy\":\"workspace\",\"max_turns\":8,\"gate_first\":true,\"retryable\":true,"
      "\"preconditions\":[],\"contract\":{\"task_input\":\"inline\",\"workset\":\"docs\",\"attempt_max_turns\":4,"
      "\"git_snapshot\":true}}\n#### Prompt\nWrite design.md for {user_task}.\n#### Gates\n"
      "[{\"kind\":\"file_exists\",\"path\":\"design.md\"}]\n";
  // The model's values differ from the authored ones, and max_retries 3 has no counterpart in the
  // authored contract. It ends up unset, so a contract replaces the model's values as a whole and
  // is not merged into them.
  auto ir = ir_of(R"({"schema_version":1,"workflow_id":"m","compiled_from":"x","source_sha256":"","ir_sha256":"",
    "stages":[{"id":"design","prompt":"model text","retryable":false,"max_retries":3,"gates":[]}]})");
  ASSERT_TRUE(bind_stage_source_contracts(ir, extract_stage_candidates(source).candidates));
  EXPECT_EQ(ir.schema_version, 2);
  const auto& s = ir.stages[0];
  EXPECT_EQ(s.prompt, "Write design.md for {user_task}.");
  EXPECT_EQ(s.tool_policy, wf::StageToolPolicy::Workspace);
  EXPECT_EQ(s.max_turns, 8u);
  // The boundary line in the source says gate_first=false and the contract says true: the contract
  // wins.
  EXPECT_TRUE(s.gate_first);
  EXPECT_TRUE(s.retryable);
  EXPECT_EQ(s.max_retries, std::nullopt);
  ASSERT_TRUE(s.contract);
  EXPECT_EQ(s.contract->workset, "docs");
  ASSERT_EQ(s.gates.size(), 1u);
  EXPECT_EQ(s.gates[0], wf::Gate(wf::FileExistsGate{"design.md"}));
  EXPECT_TRUE(ir.validate_schema()) << ir.validate_schema().error().to_string();
  // The bound gate is grounded because design.md also occurs in the body of its own stage, which
  // is what version 2 asks for.
  EXPECT_TRUE(validate_gate_provenance(ir, source));
}

// Each row breaks one section against an IR whose only stage is "other". The first heading becomes
// the id "lost-stage", which the IR lacks: a source stage with authored sections may not be
// dropped, while a model stage without a heading is tolerated, as the first test shows.
TEST(Binding, Failures) {
  const std::string empty_ir = R"({"schema_version":1,"workflow_id":"m","compiled_from":"x","source_sha256":"",
    "ir_sha256":"","stages":[{"id":"other","prompt":"p","retryable":false}]})";
  struct Case {
    std::string source;
    std::string error;
  };
  const Case cases[] = {
      {"### Lost Stage\n#### Prompt\nx\n",
       "schema: stage \"lost-stage\" declares an explicit prompt or gates but is missing from compiled IR"},
      {"### other\n#### Gates\n[{\"kind\":\"nope\"}]\n",
       "schema: stage \"other\" explicit gates are invalid: unknown variant `nope`"},
      {"### other\n#### Contract\n{\"tool_policy\":\"full\",\"surprise\":1}\n",
       "schema: stage \"other\" explicit contract is invalid: unknown field `surprise`"},
  };
  for (const auto& c : cases) {
    auto ir = ir_of(empty_ir);
    auto r = bind_stage_source_contracts(ir, extract_stage_candidates(c.source).candidates);
    ASSERT_FALSE(r) << c.source;
    // Only the start of the message is compared, so whatever detail the parser puts after these
    // words does not matter here.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
}

TEST(Provenance, EveryGateValueMustOccurInTheSource) {
  // Paths, needles, tool names and invalidating tools are all looked up in the source. The
  // expected exit status 3 occurs nowhere in the texts below, and the first check passes all the
  // same.
  auto ir = ir_of(R"({"schema_version":1,"workflow_id":"m","compiled_from":"x","source_sha256":"","ir_sha256":"",
    "stages":[{"id":"a","prompt":"p","retryable":false,"gates":[
      {"kind":"file_contains","path":"notes.md","needle":"Done"},
      {"kind":"script","cmd":"","expect_exit":3},
      {"kind":"tool_result","tool":"bash","status":"ok","invalidated_by":["edit"]}]}]})");
  EXPECT_TRUE(validate_gate_provenance(ir, "notes.md must say Done; bash ok unless edit"));
  // Only the case of one letter differs from the passing text, so the search is case-sensitive.
  auto r = validate_gate_provenance(ir, "notes.md must say done; bash ok unless edit");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "schema: stage \"a\" gate needle \"Done\" is not grounded in workflow.md");
  r = validate_gate_provenance(ir, "notes.md must say Done; bash ok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "schema: stage \"a\" gate invalidated_by \"edit\" is not grounded in workflow.md");
  // In schema version 2 each stage's literals must be in its own body.
  ir.schema_version = 2;
  // All the literals occur in this source, but under stage b. The body of stage a is just
  // "nothing", so its first gate fails, and the path is reported before the needle.
  r = validate_gate_provenance(ir, "### a\nnothing\n### b\nnotes.md Done bash ok edit\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "schema: stage \"a\" gate path \"notes.md\" is not grounded in workflow.md");
  EXPECT_EQ(quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

TEST(Canonical, DigestCoversContentNotLayoutOrStoredDigests) {
  const std::string text = R"({"schema_version":1,"workflow_id":"w/é","compiled_from":"workflow.md",
    "source_sha256":"abc","ir_sha256":"def","stages":[{"id":"a","prompt":"say \"hi\"\n\u0001\u007f","retryable":true,
    "gates":[{"kind":"script","cmd":"true","expect_exit":-1}]}]})";
  auto ir = ir_of(text);
  // The canonical form has its keys sorted at each level, no whitespace and both digests blanked.
  // Defaults such as preconditions and tool_policy are written out although the input omits them,
  // while unset options such as max_turns do not appear. The byte 0x01 is escaped; 0x7f and the
  // letter é stay raw. A change to any of this would change the digest of existing IRs and so
  // break their locks.
  const std::string expected =
      "{\"compiled_from\":\"workflow.md\",\"ir_sha256\":\"\",\"schema_version\":1,\"source_sha256\":\"\","
      "\"stages\":[{\"gates\":[{\"cmd\":\"true\",\"expect_exit\":-1,\"kind\":\"script\"}],\"id\":\"a\","
      "\"preconditions\":[],\"prompt\":\"say \\\"hi\\\"\\n\\u0001\x7f\",\"retryable\":true,\"tool_policy\":\"full\"}],"
      "\"workflow_id\":\"w/é\"}";
  EXPECT_EQ(canonical_bytes(ir), expected);
  EXPECT_EQ(ir_sha256(ir), sha256_hex(expected));
  // Printing and parsing again changes the layout, and the next line changes the stored digest;
  // neither may move the result. Blanking the digests is what lets an IR carry its own digest
  // inside the content it covers.
  auto relaid = ir_of(*pretty_ir(ir));
  relaid.ir_sha256 = "other";
  EXPECT_EQ(ir_sha256(relaid), ir_sha256(ir));
  relaid.stages[0].prompt = "say \"ho\"";
  EXPECT_NE(ir_sha256(relaid), ir_sha256(ir));
  // This is the well-known SHA-256 of empty input. It ties the hash to the standard, since the
  // comparison with the expected bytes above uses sha256_hex on both sides.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace mirvak::workflow_compiler
