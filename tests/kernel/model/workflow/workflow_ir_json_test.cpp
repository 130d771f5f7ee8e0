// JSON form of the workflow IR: exact written bytes, omissions, reading defaults and reading errors.
#include "kernel/model/workflow/workflow_ir.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/pretty.hpp"
#include "kernel/json/value_tree.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace mirvak::kernel::model::workflow {
namespace {

namespace json = kernel::json;

// Serialises one value to JSON text. A failed write is recorded without stopping the test, and the
// empty string returned in its place then also fails the caller's comparison, since the expected
// texts are non-empty.
std::string write(const auto& value) {
  auto text = json::to_json(value);
  // The streamed message is evaluated only when the expectation fails, so error() is not touched
  // on a successful write.
  EXPECT_TRUE(text) << text.error().message;
  return text.value_or("");
}

// The reader's message without its " at line L column C" suffix.
template <class T>
std::string read_error(std::string_view text) {
  // T appears in no parameter, so each caller has to name the record type, as in
  // read_error<StageContract>(...).
  auto r = json::from_json<T>(text);
  EXPECT_FALSE(r) << "read unexpectedly: " << text;
  // An unexpected success has no error to look at. The empty string matches none of the expected
  // messages, so the caller's comparison fails too.
  if (r) return "";
  auto m = r.error().message;
  // rfind picks the last match, so the same words inside a quoted value earlier in the message are
  // kept and only the trailing position is cut. A message with no position is returned whole.
  auto at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

// Builds a stage that already has both required keys, so a case can add only the part under test.
// A non-empty extra has to bring its own leading comma: ,"max_turns":4294967296 gives
// {"id":"s","retryable":true,"max_turns":4294967296}.
std::string stage_json(std::string_view extra) {
  return std::string(R"({"id":"s","retryable":true)") + std::string(extra) + "}";
}

// Gives every key a value that the writer does not leave out, then compares whole strings, so a
// renamed, missing or reordered key fails the test. The same text is then read back to check the
// other direction.
TEST(WorkflowIrJson, FullStageWritesEveryKeyInDeclaredOrder) {
  WorkflowStage s;
  s.id = "build";
  s.skill = "rust";
  s.prompt = "Build {user_task}";
  s.tool_policy = StageToolPolicy::FileOnly;
  // Designated initialisers must follow the declaration order of the members, and the expected
  // JSON lists the contract's keys in that same order.
  s.contract = StageContract{.task_input = StageTaskInput::Handoff,
                             .workset = "core",
                             .inputs = {"docs/in.md"},
                             .outputs = {"out/a.txt", "out/b.txt"},
                             .attempt_max_turns = 4,
                             .retry_session = StageRetrySession::Fresh,
                             .git_snapshot = true};
  s.max_turns = 8;
  s.gate_first = true;
  s.retryable = true;
  s.max_retries = 2;
  s.restart_after_unchanged_gate_failures = 3;
  s.preconditions = {"plan"};
  // One gate of each of the six kinds, so each alternative passes through both writer and reader.
  // The script gate expects exit code -1, which shows that the number is kept as signed.
  s.gates = {FileExistsGate{"out/a.txt"},
             FileContainsGate{"out/b.txt", "ok"},
             ScriptGate{"make test", -1},
             ScaffoldOperationsGate{ScaffoldOperationPurpose::Check},
             ScaffoldOperationGate{"lint", ScaffoldOperationStatus::Failed},
             ToolResultGate{"bash", "passed", {"edit", "write_file"}}};
  // Adjacent raw literals are joined by the compiler into one unbroken line, with no whitespace
  // between keys. In each gate object the kind key comes first, ahead of that gate's own fields.
  const std::string expected =
      R"({"id":"build","skill":"rust","prompt":"Build {user_task}","tool_policy":"file_only",)"
      R"("contract":{"task_input":"handoff","workset":"core","inputs":["docs/in.md"],"outputs":["out/a.txt","out/b.txt"],)"
      R"("attempt_max_turns":4,"retry_session":"fresh","git_snapshot":true},)"
      R"("max_turns":8,"gate_first":true,"retryable":true,"max_retries":2,"restart_after_unchanged_gate_failures":3,)"
      R"("preconditions":["plan"],"gates":[{"kind":"file_exists","path":"out/a.txt"},)"
      R"({"kind":"file_contains","path":"out/b.txt","needle":"ok"},{"kind":"script","cmd":"make test","expect_exit":-1},)"
      R"({"kind":"scaffold_operations","purpose":"check"},{"kind":"scaffold_operation","operation":"lint","status":"failed"},)"
      R"({"kind":"tool_result","tool":"bash","status":"passed","invalidated_by":["edit","write_file"]}]})";
  EXPECT_EQ(write(s), expected);
  // Reads the hand-written text and not the output of write(s), so the reader is checked even if
  // the writer goes wrong.
  auto back = json::from_json<WorkflowStage>(expected);
  // Has to be the fatal form, because the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
}

// Pins which values the writer drops and what the reader fills in for missing keys. The two have
// to agree, or a record would change on a round trip.
TEST(WorkflowIrJson, AbsentAndEmptyValuesAreLeftOutOrDefaulted) {
  // Minimal stage: the always-written keys only; gate_first false is left out.
  WorkflowStage s;
  s.id = "a";
  // The stage's empty preconditions and gates are written as [], while the empty lists of a
  // contract and of a tool_result gate, checked further down, are dropped. Changing one convention
  // to match the other would alter the written bytes.
  EXPECT_EQ(write(s), R"({"id":"a","tool_policy":"full","retryable":false,"preconditions":[],"gates":[]})");

  auto read = json::from_json<WorkflowStage>(R"({"id":"a","retryable":false})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, s);
  // These two lines pin the defaults themselves. The comparison with s would still hold if a
  // default in the struct changed, because both sides would change together.
  EXPECT_FALSE(read->gate_first);
  EXPECT_EQ(read->tool_policy, StageToolPolicy::Full);

  // Null reads as absent for optional keys.
  auto nulls = json::from_json<WorkflowStage>(R"({"id":"a","retryable":false,"prompt":null,"max_turns":null})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_FALSE(nulls->prompt);
  EXPECT_FALSE(nulls->max_turns);

  // Contract: empty lists and an absent attempt limit are left out, retry_session is always written.
  StageContract c{.task_input = StageTaskInput::None, .workset = "w", .git_snapshot = false};
  // retry_session was not set on c, so "continue" is the member's own default showing up in the
  // output.
  EXPECT_EQ(write(c), R"({"task_input":"none","workset":"w","retry_session":"continue","git_snapshot":false})");
  // The keys come in another order than the writer uses and retry_session is missing, so this
  // checks both order independence and the default.
  auto rc = json::from_json<StageContract>(R"({"git_snapshot":false,"workset":"w","task_input":"none"})");
  ASSERT_TRUE(rc) << rc.error().message;
  EXPECT_EQ(*rc, c);

  // A tool_result gate with no invalidating tools has no invalidated_by key.
  Gate g = ToolResultGate{"bash", "ok", {}};
  EXPECT_EQ(write(g), R"({"kind":"tool_result","tool":"bash","status":"ok"})");
  // The kind key stands last here, so the reader has to find it before it can choose the gate
  // type, wherever it is placed.
  auto rg = json::from_json<Gate>(R"({"status":"ok","tool":"bash","kind":"tool_result"})");
  ASSERT_TRUE(rg) << rg.error().message;
  EXPECT_EQ(*rg, g);
  EXPECT_EQ(rg->kind_name(), "tool_result");
}

// Puts one undeclared key at each level that tolerates them: note in the document, extra in the
// stage and why in the gate.
TEST(WorkflowIrJson, UndeclaredKeysAreSkippedExceptInsideAContract) {
  auto ir = json::from_json<WorkflowIR>(
      R"({"schema_version":1,"workflow_id":"w","compiled_from":"workflow.md","source_sha256":"s","ir_sha256":"i",)"
      R"("note":1,"stages":[{"id":"a","retryable":false,"extra":{},"gates":[{"kind":"file_exists","path":"x","why":"y"}]}]})");
  ASSERT_TRUE(ir) << ir.error().message;
  // Writing the record again shows that the undeclared keys were dropped and not carried along,
  // and that the defaults now appear in the text.
  EXPECT_EQ(
      write(*ir),
      R"({"schema_version":1,"workflow_id":"w","compiled_from":"workflow.md","source_sha256":"s","ir_sha256":"i",)"
      R"("stages":[{"id":"a","tool_policy":"full","retryable":false,"preconditions":[],"gates":[{"kind":"file_exists","path":"x"}]}]})");

  // All required contract keys are there, so mode is the only possible cause of the error. The
  // message lists the accepted fields in declared order, so adding a contract field changes this
  // text.
  EXPECT_EQ(read_error<StageContract>(R"({"task_input":"inline","workset":"w","git_snapshot":true,"mode":"x"})"),
            "unknown field `mode`, expected one of `task_input`, `workset`, `inputs`, `outputs`, "
            "`attempt_max_turns`, `retry_session`, `git_snapshot`");
}

// Compares whole messages after read_error has removed the position, so the cases do not depend on
// where in the text the reader stopped.
TEST(WorkflowIrJson, ReadingErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Leaves the object open and ends with a comma, so a case appends its schema_version and the
  // closing brace. The cases with a missing key cannot use it and spell out the whole document.
  const std::string head = R"({"workflow_id":"w","compiled_from":"c","source_sha256":"","ir_sha256":"","stages":[],)";
  const std::vector<Case> ir_cases = {
      {"schema_version above u8", head + R"("schema_version":256})", "invalid value: integer `256`, expected u8"},
      {"schema_version negative", head + R"("schema_version":-1})", "invalid value: integer `-1`, expected u8"},
      {"missing ir_sha256",
       R"({"schema_version":1,"workflow_id":"w","compiled_from":"c","source_sha256":"","stages":[]})",
       "missing field `ir_sha256`"},
      {"missing stages",
       R"({"schema_version":1,"workflow_id":"w","compiled_from":"c","source_sha256":"","ir_sha256":""})",
       "missing field `stages`"},
  };
  for (const auto& c : ir_cases) EXPECT_EQ(read_error<WorkflowIR>(c.text), c.expected) << c.name;

  // The numeric cases lie one step past the type's limit: 4294967296 is 2^32 for u32 and
  // 2147483648 is 2^31 for i32. The variant messages differ in wording by count: two choices read
  // "expected `passed` or `failed`", longer lists read "expected one of".
  const std::vector<Case> stage_cases = {
      {"missing id", R"({"retryable":true})", "missing field `id`"},
      {"missing retryable", R"({"id":"a"})", "missing field `retryable`"},
      {"max_turns above u32", stage_json(R"(,"max_turns":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"unlisted tool policy", stage_json(R"(,"tool_policy":"admin")"),
       "unknown variant `admin`, expected one of `full`, `read_only`, `file_only`, `workspace`, `browser`"},
      {"gate not an object", stage_json(R"(,"gates":["file_exists"])"),
       "invalid type: string \"file_exists\", expected internally tagged enum Gate"},
      {"gate without kind", stage_json(R"(,"gates":[{"path":"x"}])"), "missing field `kind`"},
      {"unlisted gate kind", stage_json(R"(,"gates":[{"kind":"http_ok","url":"x"}])"),
       "unknown variant `http_ok`, expected one of `file_exists`, `file_contains`, `script`, "
       "`scaffold_operations`, `scaffold_operation`, `tool_result`"},
      {"file_contains without needle", stage_json(R"(,"gates":[{"kind":"file_contains","path":"x"}])"),
       "missing field `needle`"},
      {"expect_exit beyond i32", stage_json(R"(,"gates":[{"kind":"script","cmd":"true","expect_exit":2147483648}])"),
       "invalid value: integer `2147483648`, expected i32"},
      {"unlisted operation status",
       stage_json(R"(,"gates":[{"kind":"scaffold_operation","operation":"x","status":"ok"}])"),
       "unknown variant `ok`, expected `passed` or `failed`"},
      {"unlisted purpose", stage_json(R"(,"gates":[{"kind":"scaffold_operations","purpose":"deploy"}])"),
       "unknown variant `deploy`, expected one of `prepare`, `check`, `serve`"},
      {"contract missing git_snapshot", stage_json(R"(,"contract":{"task_input":"inline","workset":"w"})"),
       "missing field `git_snapshot`"},
      {"contract unlisted task input",
       stage_json(R"(,"contract":{"task_input":"stdin","workset":"w","git_snapshot":true})"),
       "unknown variant `stdin`, expected one of `inline`, `handoff`, `none`"},
      {"contract unlisted retry session",
       stage_json(R"(,"contract":{"task_input":"inline","workset":"w","git_snapshot":true,"retry_session":"new"})"),
       "unknown variant `new`, expected `continue` or `fresh`"},
  };
  for (const auto& c : stage_cases) EXPECT_EQ(read_error<WorkflowStage>(c.text), c.expected) << c.name;
}

// Covers the second entry point, which takes an already parsed nlohmann tree instead of text. It
// has to fill the same records as from_json does.
TEST(WorkflowIrJson, ReadsFromAParsedValueToo) {
  auto value = nlohmann::json::parse(
      R"({"schema_version":2,"workflow_id":"w","compiled_from":"workflow.md","source_sha256":"","ir_sha256":"",)"
      R"("stages":[{"id":"a","retryable":false,"gates":[{"kind":"file_exists","path":"x"}]}]})");
  auto ir = json::from_value<WorkflowIR>(value);
  ASSERT_TRUE(ir) << ir.error().message;
  EXPECT_EQ(ir->schema_version, 2);
  // The size is asserted fatally because the next line indexes into stages.
  ASSERT_EQ(ir->stages.size(), 1u);
  // The expected side is wrapped in Gate so that the comparison is between two gates and not
  // between a gate and one of its alternatives.
  EXPECT_EQ(ir->stages[0].gates[0], Gate(FileExistsGate{"x"}));
}

TEST(WorkflowIrJson, FixtureReadsValidatesAndWritesBackByteForByte) {
  // Binary mode stops the platform from translating line ends, which would spoil the byte
  // comparison at the end of the test.
  std::ifstream in(std::string(MIRVAK_TEST_DATA_DIR) + "/workflow/workflow.ir.json", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  auto ir = json::from_json<WorkflowIR>(text);
  ASSERT_TRUE(ir) << ir.error().message;
  // Checks the schema rules on a full document as well, so the fixture has to stay valid and not
  // merely readable.
  EXPECT_TRUE(ir->validate_schema());
  // Guards the index 2 used on the next line. Adding or removing a fixture stage means changing
  // this count too.
  ASSERT_EQ(ir->stages.size(), 3u);
  EXPECT_EQ(ir->stages[2].gates.size(), 3u);
  // The file is the pretty form of the canonical bytes, with one line end.
  EXPECT_EQ(kernel::json::pretty_json(write(*ir)) + "\n", text);
}

}  // namespace
}  // namespace mirvak::kernel::model::workflow
