// Schema rules of the workflow IR: each rule's exact message, its order and its boundaries.
#include "kernel/model/workflow/workflow_ir.hpp"

#include "kernel/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvak::kernel::model::workflow {
namespace {

namespace json = kernel::json;

// Wraps stage objects in a complete document. The stages text is pasted between the brackets
// unchanged, so it may be empty for a document without stages, or hold several objects that the
// caller has joined with commas.
std::string doc(int version, std::string_view stages) {
  return R"({"schema_version":)" + std::to_string(version) +
         R"(,"workflow_id":"wf","compiled_from":"workflow.md","source_sha256":"","ir_sha256":"","stages":[)" +
         std::string(stages) + "]}";
}

// Message of the first broken rule, or "" when the document is valid.
std::string verdict(int version, std::string_view stages) {
  // Goes through the JSON reader first, so the rules are judged on a record with the reader's
  // defaults filled in, for example an empty gates list when the key is absent.
  auto ir = json::from_json<WorkflowIR>(doc(version, stages));
  // The prefix keeps a reading error apart from a broken rule. Without it, a typing mistake in a
  // test document could be taken for a schema message. It can never look like a valid document
  // either, because that result is the empty string.
  if (!ir) return "READ: " + ir.error().message;
  auto r = ir->validate_schema();
  if (r) return "";
  // Checked here once for each refused document that passes through this helper, so the table rows
  // need to state only the message. The check is non-fatal, so the message is still returned and
  // compared.
  EXPECT_EQ(r.error().kind(), kernel::error::ErrorKind::Config);
  return r.error().message();
}

// The default gate of v2_stage, needed because a prompted schema-2 stage without a gate is
// refused. The view points at a string literal, which lives for the whole program, so it can serve
// as a default argument.
constexpr std::string_view kGate = R"({"kind":"file_exists","path":"out.txt"})";

// A valid prompted schema-2 stage whose parts can be replaced.
std::string v2_stage(std::string_view id = "a", std::string_view contract_extra = "", std::string_view stage_extra = "",
                     std::string_view gates = kGate) {
  // contract_extra lands inside the contract after git_snapshot and stage_extra lands after the
  // contract, so each needs a leading comma when it is not empty. gates replaces the whole list:
  // passing "" gives "gates":[]. Both turn limits are 5, the highest attempt limit that max_turns
  // allows. Keys already present here should not be passed again as extras, which is why cases
  // with another prompt or turn limit write out the full stage.
  return std::string(R"({"id":")") + std::string(id) +
         R"(","prompt":"do {user_task}","max_turns":5,"retryable":true,"contract":{"task_input":"inline","workset":"ws","attempt_max_turns":5,"git_snapshot":true)" +
         std::string(contract_extra) + "}" + std::string(stage_extra) + R"(,"gates":[)" + std::string(gates) + "]}";
}

// Builds a stage with a gate and no prompt, where fields is the entire contract body. Without a
// prompt the demand for max_turns and attempt_max_turns does not apply, so a workset case can give
// just task_input, workset and git_snapshot and still be valid otherwise.
std::string contract_with(std::string_view fields) {
  return std::string(R"({"id":"a","retryable":true,"gates":[{"kind":"file_exists","path":"x"}],"contract":{)") +
         std::string(fields) + "}}";
}

// One row of the table: a document and the verdict it must get. The row is passed to verdict() as
// it stands.
struct Case {
  // Shown when the row fails, since many rows share the same expected message and could not be
  // told apart by it.
  std::string name;
  int version;
  // The content of the stages array without its brackets, as doc() expects it.
  std::string stages;
  // The exact message, or the empty string for a document that must be accepted. No row expects
  // the "READ: " prefix, so a row whose JSON cannot be read fails whatever rule it was meant for.
  std::string expected;
};

// Ties each rule to its full message and to the place where it starts to apply. Where a rule has a
// limit, rows stand on both sides of it: an attempt limit of 5 passes with max_turns 5, while 6 is
// refused. Messages are compared whole, so rewording one in the validator means changing the rows
// that quote it.
TEST(WorkflowIrSchema, EveryRuleAndItsMessage) {
  // The identifier limit is counted in bytes: 128 is accepted and 129 refused. The same pair is
  // used for the workset and for the scaffold_operation name, so both limits have to move together
  // if these constants change.
  const std::string long128(128, 'w');
  const std::string long129(129, 'w');
  // The artifact path limit, again as a pair of last accepted and first refused length. Each path
  // is a single component with no slash, so length alone decides and none of the component rules
  // can interfere.
  const std::string path4096(4096, 'p');
  const std::string path4097(4097, 'p');
  // Rows follow the order in which a stage is judged, and a few break two rules on purpose to fix
  // that order. With inputs ["/a"] and outputs ["/b"] both lists are wrong, yet only inputs is
  // reported. With an empty operation in the first gate and purpose serve in the second, the
  // purpose wins, so purposes are checked across all gates before other gate values. For
  // preconditions only stages listed earlier count: b may name a, but neither itself nor a later
  // stage.
  const std::vector<Case> cases = {
      // Whole document.
      {"valid v1 gate-only", 1, R"({"id":"a","retryable":false,"gates":[{"kind":"file_exists","path":"x"}]})", ""},
      {"valid v1 prompted without gates", 1, R"({"id":"a","prompt":"p","retryable":true})", ""},
      {"valid v2 prompted", 2, v2_stage(), ""},
      {"schema 0", 0, v2_stage(), "workflow IR: schema_version must be 1 or 2"},
      {"schema 3", 3, v2_stage(), "workflow IR: schema_version must be 1 or 2"},
      {"no stages", 2, "", "workflow IR: stages must be non-empty"},
      // 3.1 - 3.3
      {"empty id", 1, R"({"id":"","prompt":"p","retryable":true})", "workflow IR: stage id must be non-empty"},
      // A blank id passes the emptiness rule and is refused only by the later Git ref rule.
      {"blank id is not empty", 1, R"({"id":" ","prompt":"p","retryable":true})",
       "workflow IR: stage ' ' id must be a valid Git ref component"},
      {"duplicate id", 1, R"({"id":"a","prompt":"p","retryable":true},{"id":"a","prompt":"p","retryable":true})",
       "workflow IR: duplicate stage id 'a'"},
      {"blank prompt", 1, R"({"id":"a","prompt":" \n\t","retryable":true})",
       "workflow IR: stage 'a' prompt must be non-empty when present"},
      {"unicode-blank prompt", 1, R"({"id":"a","prompt":"\u3000\u00a0","retryable":true})",
       "workflow IR: stage 'a' prompt must be non-empty when present"},
      // 3.4
      {"v1 with contract", 1,
       R"({"id":"a","prompt":"p","retryable":true,"contract":{"task_input":"inline","workset":"w","git_snapshot":false}})",
       "workflow IR: stage 'a' v2 contract requires schema_version 2"},
      {"v1 read_only profile", 1, R"({"id":"a","prompt":"p","tool_policy":"read_only","retryable":true})", ""},
      {"v1 file_only profile", 1, R"({"id":"a","prompt":"p","tool_policy":"file_only","retryable":true})",
       "workflow IR: stage 'a' v2 Tool profile requires schema_version 2"},
      {"v1 browser profile", 1, R"({"id":"a","prompt":"p","tool_policy":"browser","retryable":true})",
       "workflow IR: stage 'a' v2 Tool profile requires schema_version 2"},
      {"v2 browser profile", 2, v2_stage("a", "", R"(,"tool_policy":"browser")"), ""},
      // 3.5
      {"v2 prompt without contract", 2,
       R"({"id":"a","prompt":"p","max_turns":3,"retryable":true,"gates":[{"kind":"file_exists","path":"x"}]})",
       "workflow IR: stage 'a' requires a v2 contract"},
      {"v2 prompt without gate", 2, v2_stage("a", "", "", ""),
       "workflow IR: stage 'a' v2 prompted stage requires at least one deterministic gate"},
      {"v2 gate-only needs no contract", 2,
       R"({"id":"a","retryable":false,"gates":[{"kind":"file_exists","path":"x"}]})", ""},
      // 3.6.1 workset
      {"workset with slash", 2, contract_with(R"("task_input":"none","workset":"a/b","git_snapshot":true)"),
       "workflow IR: stage 'a' workset must be a non-empty bounded identifier"},
      {"workset empty", 2, contract_with(R"("task_input":"none","workset":"","git_snapshot":true)"),
       "workflow IR: stage 'a' workset must be a non-empty bounded identifier"},
      {"workset with space", 2, contract_with(R"("task_input":"none","workset":"a b","git_snapshot":true)"),
       "workflow IR: stage 'a' workset must be a non-empty bounded identifier"},
      {"workset 128 bytes", 2,
       contract_with(R"("task_input":"none","workset":")" + long128 + R"(","git_snapshot":true)"), ""},
      {"workset 129 bytes", 2,
       contract_with(R"("task_input":"none","workset":")" + long129 + R"(","git_snapshot":true)"),
       "workflow IR: stage 'a' workset must be a non-empty bounded identifier"},
      {"workset punctuation", 2, contract_with(R"("task_input":"none","workset":"A-z_0.9","git_snapshot":true)"), ""},
      // 3.6.2 - 3.6.4 turn limits
      {"attempt_max_turns zero", 2,
       contract_with(R"("task_input":"none","workset":"w","attempt_max_turns":0,"git_snapshot":true)"),
       "workflow IR: stage 'a' attempt_max_turns must be greater than zero"},
      {"prompted contract without max_turns", 2,
       R"({"id":"a","prompt":"p","retryable":true,"contract":{"task_input":"inline","workset":"w","attempt_max_turns":2,"git_snapshot":true},"gates":[{"kind":"file_exists","path":"x"}]})",
       "workflow IR: stage 'a' prompted v2 contract requires max_turns and attempt_max_turns"},
      {"prompted contract without attempt_max_turns", 2,
       R"({"id":"a","prompt":"p","max_turns":2,"retryable":true,"contract":{"task_input":"inline","workset":"w","git_snapshot":true},"gates":[{"kind":"file_exists","path":"x"}]})",
       "workflow IR: stage 'a' prompted v2 contract requires max_turns and attempt_max_turns"},
      {"attempt equal to max", 2, v2_stage(), ""},
      {"attempt above max", 2,
       R"({"id":"a","prompt":"p","max_turns":5,"retryable":true,"contract":{"task_input":"inline","workset":"w","attempt_max_turns":6,"git_snapshot":true},"gates":[{"kind":"file_exists","path":"x"}]})",
       "workflow IR: stage 'a' attempt_max_turns may not exceed max_turns"},
      {"attempt above max on a gate-only stage", 2,
       R"({"id":"a","max_turns":1,"retryable":true,"contract":{"task_input":"none","workset":"w","attempt_max_turns":2,"git_snapshot":true},"gates":[{"kind":"file_exists","path":"x"}]})",
       "workflow IR: stage 'a' attempt_max_turns may not exceed max_turns"},
      // 3.6.5
      {"fresh retry on non-retryable", 2,
       R"({"id":"a","retryable":false,"contract":{"task_input":"none","workset":"w","retry_session":"fresh","git_snapshot":true},"gates":[{"kind":"file_exists","path":"x"}]})",
       "workflow IR: stage 'a' fresh retry_session requires a retryable stage"},
      {"fresh retry on retryable", 2, v2_stage("a", R"(,"retry_session":"fresh")"), ""},
      // 3.6.6 artifact paths
      {"inputs ok", 2, v2_stage("a", R"(,"inputs":["docs/spec.md","a/b.c/d"],"outputs":["out/x.txt"])"), ""},
      {"inputs 4096 bytes", 2, v2_stage("a", R"(,"inputs":[")" + path4096 + R"("])"), ""},
      {"inputs 4097 bytes", 2, v2_stage("a", R"(,"inputs":[")" + path4097 + R"("])"),
       "workflow IR: stage 'a' inputs must contain unique bounded relative artifact paths"},
      {"inputs trailing slash", 2, v2_stage("a", R"(,"inputs":["a/"])"),
       "workflow IR: stage 'a' inputs must contain unique bounded relative artifact paths"},
      {"inputs doubled slash", 2, v2_stage("a", R"(,"inputs":["a//b"])"),
       "workflow IR: stage 'a' inputs must contain unique bounded relative artifact paths"},
      {"inputs dot component", 2, v2_stage("a", R"(,"inputs":["a/./b"])"),
       "workflow IR: stage 'a' inputs must contain unique bounded relative artifact paths"},
      {"inputs leading dot", 2, v2_stage("a", R"(,"inputs":["./b"])"),
       "workflow IR: stage 'a' inputs must contain unique bounded relative artifact paths"},
      {"inputs dot-dot", 2, v2_stage("a", R"(,"inputs":["a/../../b"])"),
       "workflow IR: stage 'a' inputs must contain unique bounded relative artifact paths"},
      {"inputs absolute", 2, v2_stage("a", R"(,"inputs":["/etc/passwd"])"),
       "workflow IR: stage 'a' inputs must contain unique bounded relative artifact paths"},
      {"inputs blank", 2, v2_stage("a", R"(,"inputs":[" "])"),
       "workflow IR: stage 'a' inputs must contain unique bounded relative artifact paths"},
      {"inputs control character", 2, v2_stage("a", R"(,"inputs":["a\u0085b"])"),
       "workflow IR: stage 'a' inputs must contain unique bounded relative artifact paths"},
      {"inputs repeated", 2, v2_stage("a", R"(,"inputs":["a","b","a"])"),
       "workflow IR: stage 'a' inputs must contain unique bounded relative artifact paths"},
      {"same path in inputs and outputs", 2, v2_stage("a", R"(,"inputs":["a"],"outputs":["a"])"), ""},
      {"outputs repeated", 2, v2_stage("a", R"(,"inputs":["a"],"outputs":["b","b"])"),
       "workflow IR: stage 'a' outputs must contain unique bounded relative artifact paths"},
      {"inputs judged before outputs", 2, v2_stage("a", R"(,"inputs":["/a"],"outputs":["/b"])"),
       "workflow IR: stage 'a' inputs must contain unique bounded relative artifact paths"},
      // 3.6.7 - 3.6.8 task input
      {"prompt with task_input none", 2,
       R"({"id":"a","prompt":"p","max_turns":2,"retryable":true,"contract":{"task_input":"none","workset":"w","attempt_max_turns":2,"git_snapshot":true},"gates":[{"kind":"file_exists","path":"x"}]})",
       "workflow IR: stage 'a' task_input none is only valid for a gate-only stage"},
      {"handoff referencing user_task", 2,
       R"({"id":"a","prompt":"fix {user_task} now","max_turns":2,"retryable":true,"contract":{"task_input":"handoff","workset":"w","attempt_max_turns":2,"git_snapshot":true},"gates":[{"kind":"file_exists","path":"x"}]})",
       "workflow IR: stage 'a' non-inline task_input may not reference user_task"},
      {"handoff without user_task", 2,
       R"({"id":"a","prompt":"fix {req_id}","max_turns":2,"retryable":true,"contract":{"task_input":"handoff","workset":"w","attempt_max_turns":2,"git_snapshot":true},"gates":[{"kind":"file_exists","path":"x"}]})",
       ""},
      // 3.7 gate-only stages
      {"skill without prompt", 1,
       R"({"id":"a","skill":"s","retryable":false,"gates":[{"kind":"file_exists","path":"x"}]})",
       "workflow IR: stage 'a' skill requires a prompt"},
      {"neither prompt nor gate v1", 1, R"({"id":"a","retryable":false})",
       "workflow IR: stage 'a' must define a prompt or at least one gate"},
      {"neither prompt nor gate v2", 2, R"({"id":"a","retryable":false})",
       "workflow IR: stage 'a' must define a prompt or at least one gate"},
      {"tool_result gate without prompt", 1,
       R"({"id":"a","retryable":false,"gates":[{"kind":"file_exists","path":"x"},{"kind":"tool_result","tool":"bash","status":"ok"}]})",
       "workflow IR: stage 'a' tool_result gate requires a prompt so the Tool result belongs to the current stage"},
      // 3.8 - 3.10
      {"max_turns zero", 1, R"({"id":"a","prompt":"p","max_turns":0,"retryable":true})",
       "workflow IR: stage 'a' max_turns must be greater than zero"},
      {"gate_first without gate", 1, R"({"id":"a","prompt":"p","gate_first":true,"retryable":true})",
       "workflow IR: stage 'a' gate_first requires a prompt and at least one gate"},
      {"gate_first without prompt", 1,
       R"({"id":"a","gate_first":true,"retryable":true,"gates":[{"kind":"file_exists","path":"x"}]})",
       "workflow IR: stage 'a' gate_first requires a prompt and at least one gate"},
      {"gate_first with prompt and gate", 2, v2_stage("a", "", R"(,"gate_first":true)"), ""},
      {"restart zero", 2, v2_stage("a", "", R"(,"restart_after_unchanged_gate_failures":0)"),
       "workflow IR: stage 'a' restart_after_unchanged_gate_failures must be greater than zero"},
      {"restart on non-retryable", 1,
       R"({"id":"a","prompt":"p","retryable":false,"restart_after_unchanged_gate_failures":2,"gates":[{"kind":"file_exists","path":"x"}]})",
       "workflow IR: stage 'a' restart_after_unchanged_gate_failures requires a retryable stage with at least one "
       "gate"},
      {"restart without gate", 1,
       R"({"id":"a","prompt":"p","retryable":true,"restart_after_unchanged_gate_failures":2})",
       "workflow IR: stage 'a' restart_after_unchanged_gate_failures requires a retryable stage with at least one "
       "gate"},
      {"restart ok", 2, v2_stage("a", "", R"(,"restart_after_unchanged_gate_failures":2)"), ""},
      // 3.11 - 3.12 gate values
      {"scaffold_operations check", 2, v2_stage("a", "", "", R"({"kind":"scaffold_operations","purpose":"check"})"),
       ""},
      {"scaffold_operations prepare", 2, v2_stage("a", "", "", R"({"kind":"scaffold_operations","purpose":"prepare"})"),
       "workflow IR: stage 'a' scaffold_operations gate may only use purpose 'check'"},
      {"purpose judged before later gate values", 2,
       v2_stage(
           "a", "", "",
           R"({"kind":"scaffold_operation","operation":"","status":"passed"},{"kind":"scaffold_operations","purpose":"serve"})"),
       "workflow IR: stage 'a' scaffold_operations gate may only use purpose 'check'"},
      {"scaffold_operation blank", 2,
       v2_stage("a", "", "", R"({"kind":"scaffold_operation","operation":"  ","status":"failed"})"),
       "workflow IR: stage 'a' scaffold_operation operation must be a non-empty bounded value"},
      {"scaffold_operation 128 bytes", 2,
       v2_stage("a", "", "", R"({"kind":"scaffold_operation","operation":")" + long128 + R"(","status":"failed"})"),
       ""},
      {"scaffold_operation 129 bytes", 2,
       v2_stage("a", "", "", R"({"kind":"scaffold_operation","operation":")" + long129 + R"(","status":"failed"})"),
       "workflow IR: stage 'a' scaffold_operation operation must be a non-empty bounded value"},
      {"scaffold_operation DEL", 2,
       v2_stage("a", "", "", R"({"kind":"scaffold_operation","operation":"a\u007fb","status":"passed"})"),
       "workflow IR: stage 'a' scaffold_operation operation must be a non-empty bounded value"},
      {"tool_result empty tool", 2, v2_stage("a", "", "", R"({"kind":"tool_result","tool":"","status":"ok"})"),
       "workflow IR: stage 'a' tool_result tool and status must be non-empty bounded values"},
      {"tool_result C1 control in status", 2,
       v2_stage("a", "", "", R"({"kind":"tool_result","tool":"bash","status":"o\u009fk"})"),
       "workflow IR: stage 'a' tool_result tool and status must be non-empty bounded values"},
      {"tool_result U+00A0 is no control", 2,
       v2_stage("a", "", "", R"({"kind":"tool_result","tool":"bash","status":"o\u00a0k"})"), ""},
      {"tool_result invalidated_by repeated", 2,
       v2_stage("a", "", "", R"({"kind":"tool_result","tool":"bash","status":"ok","invalidated_by":["edit","edit"]})"),
       "workflow IR: stage 'a' tool_result invalidated_by values must be unique non-empty bounded values"},
      {"tool_result invalidated_by blank", 2,
       v2_stage("a", "", "", R"({"kind":"tool_result","tool":"bash","status":"ok","invalidated_by":["edit","\t"]})"),
       "workflow IR: stage 'a' tool_result invalidated_by values must be unique non-empty bounded values"},
      // 3.13 preconditions
      {"precondition on earlier stage", 2, v2_stage("a") + "," + v2_stage("b", "", R"(,"preconditions":["a"])"), ""},
      {"precondition on itself", 2, v2_stage("a") + "," + v2_stage("b", "", R"(,"preconditions":["b"])"),
       "workflow IR: stage 'b' precondition 'b' does not reference a prior stage"},
      {"precondition on later stage", 2, v2_stage("a", "", R"(,"preconditions":["b"])") + "," + v2_stage("b"),
       "workflow IR: stage 'a' precondition 'b' does not reference a prior stage"},
      {"precondition unknown", 2, v2_stage("a", "", R"(,"preconditions":["zz"])"),
       "workflow IR: stage 'a' precondition 'zz' does not reference a prior stage"},
      // Order: the first broken rule decides.
      {"blank prompt before v1 contract", 1,
       R"({"id":"a","prompt":" ","retryable":true,"contract":{"task_input":"inline","workset":"w","git_snapshot":false}})",
       "workflow IR: stage 'a' prompt must be non-empty when present"},
      {"later stage is reported after a valid one", 2, v2_stage("a") + R"(,{"id":"b","retryable":false})",
       "workflow IR: stage 'b' must define a prompt or at least one gate"},
  };
  // All rows run even after a failure, because the check inside is non-fatal. One run therefore
  // shows every message that a change to the validator has affected.
  for (const auto& c : cases) {
    // An accepted document compares "" with "", so a valid row fails as soon as some rule starts
    // to refuse it, and the text of that rule appears in the output.
    EXPECT_EQ(verdict(c.version, c.stages), c.expected) << c.name;
  }
}

// The other tests look at message(), which has no category in front. This one pins the text of
// to_string(), where "config: " precedes the same message.
TEST(WorkflowIrSchema, ErrorDisplaysAsConfigurationError) {
  // An empty stages text still reads well, because the key is present with an empty list. The
  // refusal therefore comes from validate_schema() and not from the reader.
  auto ir = json::from_json<WorkflowIR>(doc(2, ""));
  ASSERT_TRUE(ir);
  auto r = ir->validate_schema();
  // Fatal, because the next line takes the error out of the result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "config: workflow IR: stages must be non-empty");
}

// Fills the structs directly instead of going through doc() and the reader, so the validator sees
// exactly the bytes given here.
TEST(WorkflowIrSchema, BuiltInCodeWithInvalidUtf8IsJudgedWithoutControlFalsePositives) {
  // Records built in code may hold any bytes; an ill-formed byte is not a control character.
  WorkflowIR ir;
  // Only the version and the stages are set. The remaining document fields keep their defaults,
  // and the record is still accepted below, so the rules do not depend on them being filled in.
  ir.schema_version = 1;
  // The stage has no prompt and is kept valid by its single gate. Schema 1 asks for no contract,
  // so the operation name is the only thing that differs between the two checks.
  WorkflowStage s;
  s.id = "a";
  // 0xC2 opens a two-byte UTF-8 sequence, but the string ends right after it. The byte cannot be
  // decoded to a character and must not be counted as one of the control characters that the
  // operation rule refuses.
  s.gates.push_back(ScaffoldOperationGate{"op\xC2", ScaffoldOperationStatus::Passed});
  // push_back stores a copy of s, so the second half of the test changes the gate through
  // ir.stages and not through s.
  ir.stages.push_back(s);
  EXPECT_TRUE(ir.validate_schema());
  // The pair 0xC2 0x85 is U+0085, a control character, which is refused.
  ir.stages[0].gates[0] = ScaffoldOperationGate{"op\xC2\x85", ScaffoldOperationStatus::Passed};
  // The same lead byte now has its second byte, and the verdict flips. This shows that the rule
  // works on decoded characters: U+0085 lies in the control range U+0080 to U+009F. The table has
  // the upper edge of that range, where U+009F is refused and U+00A0 accepted.
  EXPECT_EQ(ir.validate_schema().error().message(),
            "workflow IR: stage 'a' scaffold_operation operation must be a non-empty bounded value");
}

// Stage ids become components of Git refs; ids that would break a ref are refused, after every other
// rule so that those keep their messages.
TEST(WorkflowIrSchema, StageIdMustBeOneGitRefComponent) {
  // The smallest valid schema-1 stage around a given id, so the id alone decides the verdict. The
  // id is pasted into JSON source as it is, which means that backslashes and control characters
  // have to arrive already escaped for JSON.
  auto gate_only = [](std::string_view id) {
    return std::string(R"({"id":")") + std::string(id) +
           R"(","retryable":false,"gates":[{"kind":"file_exists","path":"x"}]})";
  };
  const std::vector<std::string> refused = {
      "step-1:-build", "a b",   "a~1",   "a^",    "a?",   "a*",     "a[0]",    "a\\\\b",     "a/b",
      "a..b",          "a@{1}", ".hide", "-flag", "end.", "x.lock", "tab\\tx", "del\\u007f",
  };
  for (const auto& id : refused) {
    // Does not use verdict(), because the expected message has to be built from the id as the
    // reader decoded it, and verdict() returns only text.
    auto ir = json::from_json<WorkflowIR>(doc(1, gate_only(id)));
    // A wrongly escaped id stops the test here with the reader's message, so it cannot pass for an
    // id that the rule refused.
    ASSERT_TRUE(ir) << id << ": " << ir.error().message;
    auto r = ir->validate_schema();
    ASSERT_FALSE(r) << id;
    // Uses the decoded id and not the loop variable. For a\\b in the JSON source the message holds
    // a\b, so comparing with the loop variable would fail for each escaped entry.
    EXPECT_EQ(r.error().message(), "workflow IR: stage '" + ir->stages[0].id + "' id must be a valid Git ref component")
        << id;
  }
  for (std::string_view id : {"build", "step-1-build", "v1.2", "a.b_c", "lock.x", "\u00e9t\u00e9", "a@b"}) {
    // The empty verdict means that the id was read and passed all the rules, since a reading error
    // would come back with its prefix.
    EXPECT_EQ(verdict(1, gate_only(id)), "") << id;
  }
  // An earlier rule still decides first: a later stage without prompt or gate is reported, not the bad id.
  EXPECT_EQ(verdict(1, gate_only("a:b") + R"(,{"id":"c","retryable":false})"),
            "workflow IR: stage 'c' must define a prompt or at least one gate");
}

}  // namespace
}  // namespace mirvak::kernel::model::workflow
