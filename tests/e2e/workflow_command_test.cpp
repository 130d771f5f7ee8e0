// The `workflow` commands end to end: the built program against the scripted model server, with a
// private home and workspace.
#include "e2e/configured_run.hpp"

#include "kernel/util/sha256.hpp"
#include "support/build_paths.hpp"
#include "support/expected/compiler_texts.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::Completion;
using test_support::Reply;

// The two stages use both ways of writing a stage: Build has plain text with a "Gate:" line, Check
// has a "#### Prompt" section and no gate. Tests below search this text for "### Check" and "Check
// the build output." and replace by fixed lengths, so both must stay in it as they are.
const std::string kSource =
    "# Demo workflow\n"
    "### Build\n"
    "Build the app for {user_task}.\n"
    "Gate: file_exists path build/out.txt\n"
    "### Check\n"
    "#### Prompt\n"
    "Check the build output.\n";

// What a model might answer for kSource: wrong identity fields and digests, no prompt for "check".
const std::string kModelIr =
    R"({"schema_version":1,"workflow_id":"other","compiled_from":"x.md","source_sha256":"zz","ir_sha256":"zz",)"
    R"("stages":[{"id":"build","prompt":"Build the app for {user_task}.","retryable":true,)"
    R"("gates":[{"kind":"file_exists","path":"build/out.txt"}]},{"id":"check","retryable":false,"gates":[]}]})";

// Both stages of kAuthoredSource carry this same contract. Its tool_policy and workset are read
// back from the compiled IR, where they can only come from the source, because the model's reply
// leaves them out.
const std::string kContract =
    R"({"tool_policy":"file_only","max_turns":6,"gate_first":false,"retryable":true,"preconditions":[],)"
    R"("contract":{"task_input":"inline","workset":"docs","outputs":["notes.md"],"attempt_max_turns":3,)"
    R"("git_snapshot":true}})";

// Every stage declares Contract, Prompt and Gates: the exact-skeleton request.
const std::string kAuthoredSource = "### Write Notes\n#### Contract\n" + kContract +
                                    "\n#### Prompt\nWrite notes.md about {user_task}.\n#### Gates\n"
                                    R"([{"kind":"file_contains","path":"notes.md","needle":"Summary"}])"
                                    "\n### Review\n#### Contract\n" +
                                    kContract + "\n#### Prompt\nReview notes.md.\n#### Gates\n" +
                                    R"([{"kind":"file_exists","path":"notes.md"}])" + "\n";

// Binary mode keeps the bytes as they are, which the digest and exact-text checks rely on. A file
// that cannot be opened gives an empty string, so a comparison or JSON parse fails at the caller.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is flushed before the next
// program run reads the file. Parent folders are not created.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The IR digest computed without the product's code: nlohmann sorts keys and escapes as the
// canonical form asks.
std::string independent_ir_digest(const fs::path& ir_path) {
  auto tree = nlohmann::json::parse(read_file(ir_path));
  // A digest cannot be part of its own input, so both digest fields are blanked before hashing
  // while their keys stay. The compact dump makes the result independent of the file's indentation
  // and key order.
  tree["source_sha256"] = "";
  tree["ir_sha256"] = "";
  return kernel::util::sha256_hex(tree.dump());
}

// Fixture for these tests: the base gives the private root, home, workspace and scripted server,
// and this class runs the program inside them. A test queues a model reply with server.push before
// the run that asks for it.
class WorkflowCommand : public ConfiguredRun {
 protected:
  ProgramResult mirvak(const std::vector<std::string>& args, ProgramOptions opts = {}) {
    // Running in the workspace is what lets tests pass relative paths such as "workflow.md" and
    // find them quoted the same way in the output. A cwd set by the caller is overwritten.
    opts.cwd = workspace.string();
    opts.env_overrides["MIRVAK_HOME"] = home.string();
    opts.env_overrides["HOME"] = root.path().string();
    // USER gets a default only when the caller set none, because approval records it as the
    // approver; MIRVAK_HOME and HOME are always replaced, so a run cannot touch the real home.
    if (!opts.env_overrides.contains("USER")) opts.env_overrides["USER"] = "tester";
    return run_program(args, opts);
  }

  // Where compiling with the id "demo" and no --out puts the IR and its copy of the source.
  fs::path folder() const { return workspace / ".mirvak" / "workflows" / "demo"; }

  /// Compiles kSource as "demo" with the model answering kModelIr.
  void compile_demo() {
    // "ws" under the root is the workspace. A failed ASSERT below returns from this helper alone;
    // the calling test records the failure and runs on.
    root.write("ws/workflow.md", kSource);
    server.push(Reply::completion(Completion{.content = kModelIr}));
    auto r = mirvak({"workflow", "compile", "--file", "workflow.md", "--workflow-id", "demo"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

// Every `workflow` subcommand the README names ("mirvak workflow NAME", or `workflow NAME` in code) is one the
// program has, as its help lists them.
TEST_F(WorkflowCommand, TheReadmeNamesOnlySubcommandsTheProgramHas) {
  const auto help = mirvak({"workflow", "--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  std::set<std::string> listed;
  std::istringstream lines(help.out);
  bool in_list = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Subcommands:")) {
      in_list = true;
    } else if (in_list && line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      // Names stand after exactly two spaces; deeper indents are continued descriptions and are
      // skipped. For "  compile  Text" the next space is at 9, so 9 - 2 = 7 characters give
      // "compile". A name that ends its line has no such space, and the huge count then takes the
      // rest.
      listed.insert(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  // Checks that the parsing above still fits the layout of the help before its result is used to
  // judge the README.
  ASSERT_TRUE(listed.contains("compile")) << help.out;

  // The tests' data folder is tests/data of the source tree.
  const auto readme = std::filesystem::path(MIRVAK_TEST_DATA_DIR).parent_path().parent_path() / "README.md";
  std::ifstream in(readme);
  ASSERT_TRUE(in) << readme;
  std::stringstream text;
  text << in.rdbuf();
  // Group 1 is the subcommand. Requiring "mirvak " or a backquote in front keeps ordinary prose
  // such as "the workflow runs" from counting as a command.
  const std::regex named(R"((?:mirvak |`)workflow ([a-z][a-z-]*))");
  // The regex iterators point into this string, so it has to be a named object that outlives the
  // loop; iterating over a temporary text.str() would leave them dangling.
  const std::string all = text.str();
  std::size_t found = 0;
  for (std::sregex_iterator it(all.begin(), all.end(), named), end; it != end; ++it, ++found) {
    EXPECT_TRUE(listed.contains((*it)[1].str())) << "the README names `workflow " << (*it)[1] << "`";
  }
  // Without matches the loop checks nothing and would pass, so a minimum is asked for. It counts
  // mentions, not distinct names.
  EXPECT_GE(found, 5u);
}

TEST_F(WorkflowCommand, CompileSendsOneRequestAndWritesTheCheckedIr) {
  root.write("ws/workflow.md", kSource);
  // The IR comes wrapped in a think block and a JSON fence. The run must still succeed, so both
  // wrappers have to be removed before parsing; CompileFailuresWriteNothing shows that plain prose
  // around the JSON is not.
  server.push(
      Reply::completion(Completion{.content = "<think>plan the stages</think>\n```json\n" + kModelIr + "\n```"}));
  auto r = mirvak({"workflow", "compile", "--file", "workflow.md", "--workflow-id", "demo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The progress notice goes to stderr, which leaves stdout with the result line alone.
  EXPECT_EQ(r.err, "compiling workflow with the configured local model; this may take a minute...\n");

  // Exactly one request: the wrong identity fields and the missing prompt in the reply must be put
  // right locally, without asking the model again. The ASSERT also guards the index below.
  auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& body = *sent[0].json;
  EXPECT_EQ(body.at("model"), "test-model");
  EXPECT_EQ(body.at("stream"), false);
  EXPECT_EQ(body.at("temperature"), 0.0);
  EXPECT_EQ(body.at("max_tokens"), 6144);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  ASSERT_EQ(body.at("messages").size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], test_support::expected::kCompilerSystemPrompt);
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // The whole message is compared byte for byte. The candidates "build" and "check" derive from
  // the "###" headings, and as kSource ends with a line feed, two blank lines stand before "#
  // Output".
  EXPECT_EQ(body["messages"][1]["content"],
            "# Task\nTranslate the natural-language workflow below into a frozen WorkflowIR JSON object.\n"
            "Use workflow_id = \"demo\".\n\n# IR Schema\n" +
                std::string(test_support::expected::kCompilerIrSchema) + "\n# Few-shot example\n" +
                std::string(test_support::expected::kCompilerExample) +
                "\n# Parsed stage candidates (advisory)\n- build\n- check\n\n# Source (workflow.md verbatim)\n" +
                kSource + "\n\n# Output\nReturn JSON only. Do not wrap in fences. Do not add prose before or after.");

  const fs::path ir_path = folder() / "workflow.ir.json";
  EXPECT_EQ(read_file(folder() / "workflow.md"), kSource);
  // The temporary name beside the IR must be gone once the compile has succeeded.
  EXPECT_FALSE(fs::exists(folder() / "workflow.ir.json.tmp"));
  const std::string ir_text = read_file(ir_path);
  // Checked as text, because parsing would lose the key order, the two-space indentation and the
  // missing final line feed.
  EXPECT_TRUE(ir_text.starts_with("{\n  \"schema_version\": 1,\n  \"workflow_id\": \"demo\",\n")) << ir_text;
  EXPECT_FALSE(ir_text.ends_with("\n"));
  auto ir = nlohmann::json::parse(ir_text);
  // kModelIr says "x.md" here and has no prompt for "check", so these values show that the program
  // sets the identity itself and fills the prompt from the source section.
  EXPECT_EQ(ir["compiled_from"], "workflow.md");
  EXPECT_EQ(ir["stages"][1]["prompt"], "Check the build output.");
  const std::string source_digest = kernel::util::sha256_hex(kSource);
  const std::string ir_digest = independent_ir_digest(ir_path);
  EXPECT_EQ(ir["source_sha256"], source_digest);
  EXPECT_EQ(ir["ir_sha256"], ir_digest);
  // Stdout shows the first 12 hex digits of each digest; the full 64 are in the IR.
  EXPECT_EQ(r.out, "compiled 2 stages → .mirvak/workflows/demo/workflow.ir.json (source=" +
                       source_digest.substr(0, 12) + " ir=" + ir_digest.substr(0, 12) + ")\n");
}

TEST_F(WorkflowCommand, AuthoredSourceSendsTheExactSkeletonAndBindsItsSections) {
  root.write("ws/notes.md", kAuthoredSource);
  // Serves twice: as the text the request must end with and as the model's reply. The ids come
  // from the headings, "Write Notes" becoming "write-notes". The request is compared as text, so
  // the field order matters here.
  const std::string skeleton =
      R"({"schema_version":2,"workflow_id":"demo","compiled_from":"workflow.md","source_sha256":"","ir_sha256":"",)"
      R"("stages":[{"id":"write-notes","preconditions":[],"retryable":false,"gates":[]},)"
      R"({"id":"review","preconditions":[],"retryable":false,"gates":[]}]})";
  server.push(Reply::completion(Completion{.content = skeleton}));
  auto r = mirvak({"workflow", "compile", "--file", "notes.md", "--workflow-id", "demo", "--out", "out/demo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0].json)["messages"][1]["content"],
            "# Task\nReturn the exact JSON object below without analysis, prose, fences, or any additional fields. "
            "Every source stage already declares complete `#### Contract`, `#### Prompt`, and `#### Gates` sections. "
            "The host replaces every omitted prompt, contract, runtime field, and gate from those exact source "
            "sections before schema validation. Do not repeat or paraphrase their bodies.\n\n# Exact output\n" +
                skeleton);
  const fs::path ir_path = workspace / "out" / "demo" / "workflow.ir.json";
  auto ir = nlohmann::json::parse(read_file(ir_path));
  EXPECT_EQ(ir["schema_version"], 2);
  // The input was notes.md, yet the IR names "workflow.md": that is the name of the source copy
  // written beside it, which the last check of this test reads.
  EXPECT_EQ(ir["compiled_from"], "workflow.md");
  // The reply held no prompt, tool policy, contract or gate, so all of these must have been bound
  // from the authored sections.
  EXPECT_EQ(ir["stages"][0]["prompt"], "Write notes.md about {user_task}.");
  EXPECT_EQ(ir["stages"][0]["tool_policy"], "file_only");
  EXPECT_EQ(ir["stages"][0]["contract"]["workset"], "docs");
  EXPECT_EQ(ir["stages"][0]["gates"][0]["needle"], "Summary");
  EXPECT_EQ(ir["ir_sha256"], independent_ir_digest(ir_path));
  EXPECT_EQ(read_file(workspace / "out" / "demo" / "workflow.md"), kAuthoredSource);
}

TEST_F(WorkflowCommand, TheReadmeContractStageCompilesAndItsApprovalShowsWhatItRuns) {
  // As the README shows them.
  const std::string source = R"(### Implement
#### Contract
{"tool_policy": "workspace", "max_turns": 8, "gate_first": false, "retryable": true, "preconditions": [],
 "contract": {"task_input": "inline", "workset": "code", "inputs": [], "outputs": ["src/parser.c"],
              "attempt_max_turns": 4, "retry_session": "continue", "git_snapshot": true}}
#### Prompt
Implement {user_task} in src/parser.c.
#### Gates
[{"kind": "file_exists", "path": "src/parser.c"},
 {"kind": "scaffold_operation", "operation": "unit", "status": "passed"}]
)";
  // The stage refers to the workset "code" and its second gate to the operation "unit"; both are
  // declared here. The approval text below takes the argv and working directory it shows from this
  // operation.
  root.write("ws/.mirvak/scaffold.toml", R"(schema_version = 1
contract_id = "acme-parser"
instruction_paths = ["AGENTS.md"]

[[operations]]
id = "unit"
purpose = "check"
argv = ["make", "test"]
working_directory = "."

[[assets]]
path = "Makefile"
role = "configuration"
mutability = "mutable"

[[worksets]]
id = "code"
read = ["src/**", "tests/**"]
write = ["src/**"]
)");
  root.write("ws/AGENTS.md", "Keep it small.\n");
  root.write("ws/Makefile", "test:\n\ttrue\n");
  root.write("ws/workflow.md", source);
  // The reply says nothing of max_turns or the workset and has an empty gate list; the values
  // checked after compiling therefore come from the source's own sections.
  server.push(Reply::completion(Completion{
      .content = R"({"schema_version":2,"workflow_id":"parser","compiled_from":"workflow.md","source_sha256":"",)"
                 R"("ir_sha256":"","stages":[{"id":"implement","preconditions":[],"retryable":false,"gates":[]}]})"}));
  auto compiled = mirvak({"workflow", "compile", "--file", "workflow.md", "--workflow-id", "parser"});
  ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
  const std::string ir = ".mirvak/workflows/parser/workflow.ir.json";
  auto stage = nlohmann::json::parse(read_file(workspace / ir))["stages"][0];
  EXPECT_EQ(stage["contract"]["workset"], "code");
  EXPECT_EQ(stage["max_turns"], 8);
  EXPECT_EQ(stage["gates"].size(), 2u);

  auto approved = mirvak({"workflow", "approve", "--ir", ir}, ProgramOptions{.stdin_text = "YES\n"});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  // Only the start is compared, since a digest this test does not recompute follows. The scaffold
  // gate is spelled out as the command it runs, so the approver sees more than the operation's id.
  EXPECT_TRUE(
      approved.out.starts_with("About to lock IR " + ir +
                               "\nStages:\n"
                               "  implement\n"
                               "    gate file_exists \"src/parser.c\"\n"
                               "    gate scaffold_operation unit runs [\"make\",\"test\"] in \".\", expected passed\n"
                               "Scaffold contract .mirvak/scaffold.toml, resolved sha256 "))
      << approved.out;
  // The record's file name is not predicted: the folder is listed and must hold exactly one entry.
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(home / "workflow-approvals")) records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);
  // 64 is the length of a SHA-256 in hex. get<std::string> throws on null, so an approval that
  // bound no scaffold contract fails here.
  EXPECT_EQ(nlohmann::json::parse(read_file(records[0]))["scaffold_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(mirvak({"workflow", "verify", "--ir", ir}).exit_code, 0);
}

TEST_F(WorkflowCommand, CompileFailuresWriteNothing) {
  root.write("ws/workflow.md", kSource);
  std::string ungrounded = kModelIr;
  // 13 is the length of "build/out.txt". The new path occurs nowhere in kSource, which is what
  // makes the gate ungrounded although the JSON itself is valid.
  ungrounded.replace(ungrounded.find("build/out.txt"), 13, "dist/app.bin");
  const std::string prose = "Here is the IR: " + kModelIr + " Hope it helps.";
  // The colon in "step-1:-build" is not allowed in a Git ref name, so the reply parses but fails
  // the id check.
  const std::string colon_id = R"({"schema_version":1,"workflow_id":"x","compiled_from":"x","source_sha256":"",)"
                               R"("ir_sha256":"","stages":[{"id":"step-1:-build","prompt":"p","retryable":true},)"
                               R"({"id":"check","retryable":false}]})";
  // With `prefix_only` just the start of the error is compared: the parse errors go on with
  // details that the table does not pin down.
  struct Case {
    Reply reply;
    std::string error;
    bool prefix_only;
  };
  // A reply with no content and one with empty content are separate cases: the first is reported
  // as an "llm" error, the second reaches the parser and fails there.
  const Case cases[] = {
      {Reply::completion(Completion{.content = ungrounded}),
       "error: compile: schema: stage \"build\" gate path \"dist/app.bin\" is not grounded in workflow.md\n", false},
      {Reply::completion(Completion{.content = prose}), "error: compile: parse: LLM JSON: ", true},
      {Reply::completion(Completion{.content = std::nullopt}), "error: compile: llm: empty LLM response\n", false},
      {Reply::completion(Completion{.content = ""}), "error: compile: parse: LLM JSON: ", true},
      {Reply::completion(Completion{.content = colon_id}),
       "error: compile: schema: config: workflow IR: stage 'step-1:-build' id must be a valid Git ref component\n",
       false},
  };
  for (const auto& c : cases) {
    server.push(c.reply);
    auto r = mirvak({"workflow", "compile", "--file", "workflow.md", "--workflow-id", "demo"});
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.out, "");
    // Drops the first line. If there is no line feed, find gives npos and adding 1 wraps to 0, so
    // the whole text is kept and shows up in the comparison.
    const std::string err = r.err.substr(r.err.find('\n') + 1);  // after the start notice
    if (c.prefix_only) {
      EXPECT_TRUE(err.starts_with(c.error)) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
    // Even the parent folder must be absent, so a failed compile may not create its output folder
    // ahead of the checks.
    EXPECT_FALSE(fs::exists(workspace / ".mirvak" / "workflows")) << c.error;
  }
  // The prose reply is quoted whole after "content=".
  server.push(Reply::completion(Completion{.content = prose}));
  auto r = mirvak({"workflow", "compile", "--file", "workflow.md", "--workflow-id", "demo"});
  EXPECT_TRUE(r.err.ends_with("; content=" + prose + "\n")) << r.err;
  // No reply is queued for this run: reading the source has to fail before a model answer is
  // needed. The notice is still printed first.
  auto missing = mirvak({"workflow", "compile", "--file", "absent.md", "--workflow-id", "demo"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "compiling workflow with the configured local model; this may take a minute...\n"
            "error: compile: io: read absent.md: No such file or directory\n");
}

TEST_F(WorkflowCommand, ApproveAsksForYesAndRecordsTheApprovalInTheHome) {
  compile_demo();
  const std::string ir = ".mirvak/workflows/demo/workflow.ir.json";
  const fs::path lock = folder() / "workflow.ir.json.lock";
  // Computed once for the whole test, as approving writes the lock and the record but leaves the
  // IR alone.
  const std::string digest = independent_ir_digest(folder() / "workflow.ir.json");

  // What is approved is shown before the question.
  const std::string shown = "About to lock IR " + ir +
                            "\nStages:\n"
                            "  build\n"
                            "    gate file_exists \"build/out.txt\"\n"
                            "  check\n"
                            "    no gates\n"
                            "No scaffold contract (.mirvak/scaffold.toml) in this workspace.\n"
                            "type YES to approve: ";
  // The answer is case-sensitive: "yes" is a refusal. The question is still shown in full, the
  // status is 1, and neither the lock nor the home folder for approvals may appear.
  auto declined = mirvak({"workflow", "approve", "--ir", ir}, ProgramOptions{.stdin_text = "yes\n"});
  EXPECT_EQ(declined.exit_code, 1);
  EXPECT_EQ(declined.out, shown);
  EXPECT_EQ(declined.err, "error: approve: declined\n");
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(home / "workflow-approvals"));

  // Blanks around the answer are ignored. USER is set here so that mirvak() keeps it instead of
  // its default "tester".
  ProgramOptions as_alice{.stdin_text = " YES \n"};
  as_alice.env_overrides["USER"] = "alice";
  auto approved = mirvak({"workflow", "approve", "--ir", ir}, as_alice);
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  // The question ends without a line feed and piped input is not echoed, so the confirmation
  // follows on the same line.
  EXPECT_EQ(approved.out, shown + "approved → " + ir + ".lock (ir_sha256=" + digest.substr(0, 12) + ")\n");
  auto locked = nlohmann::json::parse(read_file(lock));
  EXPECT_EQ(locked["approver"], "alice");
  EXPECT_EQ(locked["ir_sha256"], digest);
  EXPECT_EQ(locked["schema_version"], 1);

  // The user's own record: one private file in a private folder, naming this workspace and IR.
  struct stat st {};
  ASSERT_EQ(::stat((home / "workflow-approvals").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(home / "workflow-approvals")) records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(::stat(records[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto record = nlohmann::json::parse(read_file(records[0]));
  // The record holds the resolved path, so the expected one is made canonical too; the private
  // root may lie behind a symbolic link.
  EXPECT_EQ(record["workspace"], fs::canonical(workspace).string());
  EXPECT_EQ(record["workflow_id"], "demo");
  EXPECT_EQ(record["ir_sha256"], digest);
  EXPECT_EQ(record["scaffold_sha256"], nullptr);

  // With --yes neither the stage list nor the question is printed and no input is given. The
  // existing lock is rewritten, with "--yes" as approver in place of "alice".
  auto flagged = mirvak({"workflow", "approve", "--ir", ir, "--yes"});
  ASSERT_EQ(flagged.exit_code, 0) << flagged.err;
  EXPECT_EQ(flagged.out, "approved → " + ir + ".lock (ir_sha256=" + digest.substr(0, 12) + ")\n");
  EXPECT_EQ(nlohmann::json::parse(read_file(lock))["approver"], "--yes");
}

// Approving another workspace's IR shows and binds that workspace's scaffold contract (here: none),
// never the one of the folder the command runs in, and records the approval for that workspace.
TEST_F(WorkflowCommand, ApprovingAnotherWorkspacesIrBindsThatWorkspace) {
  compile_demo();
  const std::string bare = "instruction_paths = []\noperations = []\nassets = []\n";
  // A decoy in the folder the command runs in. If the program took this contract, the output would
  // have a "Scaffold contract" line instead of "No scaffold contract" and the record would hold a
  // digest.
  root.write("ws/.mirvak/scaffold.toml", "schema_version = 1\ncontract_id = \"here\"\n" + bare);
  const fs::path other = root.path() / "other";
  fs::create_directories(other / ".mirvak" / "workflows");
  // The whole folder is copied, so the IR keeps its source copy beside it and its digest stays
  // valid in the new place.
  fs::copy(folder(), other / ".mirvak" / "workflows" / "demo", fs::copy_options::recursive);
  const std::string ir = "../other/.mirvak/workflows/demo/workflow.ir.json";
  const std::string digest = independent_ir_digest(other / ".mirvak/workflows/demo/workflow.ir.json");

  auto approved = mirvak({"workflow", "approve", "--ir", ir}, ProgramOptions{.stdin_text = "YES\n"});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(approved.out, "About to lock IR " + ir +
                              "\nStages:\n"
                              "  build\n"
                              "    gate file_exists \"build/out.txt\"\n"
                              "  check\n"
                              "    no gates\n"
                              "No scaffold contract (.mirvak/scaffold.toml) in this workspace.\n"
                              "type YES to approve: approved → " +
                              ir + ".lock (ir_sha256=" + digest.substr(0, 12) + ")\n");
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(home / "workflow-approvals")) records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);
  auto record = nlohmann::json::parse(read_file(records[0]));
  EXPECT_EQ(record["workspace"], fs::canonical(other).string());
  EXPECT_EQ(record["scaffold_sha256"], nullptr);

  // The other way round: that workspace's own contract is the one shown and bound.
  write_file(other / ".mirvak" / "scaffold.toml", "schema_version = 1\ncontract_id = \"there\"\n" + bare);
  // Now the contract exists only in the other workspace, so a lookup in the current folder would
  // find none and the check below would fail.
  fs::remove(workspace / ".mirvak" / "scaffold.toml");
  auto bound = mirvak({"workflow", "approve", "--ir", ir}, ProgramOptions{.stdin_text = "YES\n"});
  ASSERT_EQ(bound.exit_code, 0) << bound.err;
  EXPECT_NE(bound.out.find("\nScaffold contract .mirvak/scaffold.toml, resolved sha256 "), std::string::npos)
      << bound.out;
  // The same workspace, workflow and IR: the record is replaced, now covering that contract.
  record = nlohmann::json::parse(read_file(records[0]));
  // records[0] is the path listed after the first approval. Reading the new state through it works
  // because the second approval writes to the same file name.
  EXPECT_EQ(record["workspace"], fs::canonical(other).string());
  // The type is asserted first, because get<std::string> would throw on the null that the first
  // approval left here.
  ASSERT_TRUE(record["scaffold_sha256"].is_string()) << record.dump();
  EXPECT_EQ(record["scaffold_sha256"].get<std::string>().size(), 64u);
}

/// True when `text` holds a control character a terminal acts on: C0 but line feed and tab, DEL, C1.
bool drives_the_terminal(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
    // In UTF-8 the C1 characters U+0080 to U+009F are 0xc2 followed by 0x80 to 0x9f, so U+009B is
    // c2 9b. A byte of that range after another lead byte is part of an ordinary character: the
    // arrow in the program's messages is e2 86 92 and passes.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

// What a model wrote reaches the terminal in an error or a diff with its control characters escaped.
TEST_F(WorkflowCommand, ControlCharactersInRepliesAndDiffsAreShownEscaped) {
  root.write("ws/workflow.md", kSource);
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows:
  // "\x9b31m" would be read as one oversized escape. The same holds for the id in the diff part
  // below.
  const std::string reply = "Here is \x1b]0;owned\x07 the IR \xc2\x9b" "31m" + kModelIr;
  server.push(Reply::completion(Completion{.content = reply}));
  auto failed = mirvak({"workflow", "compile", "--file", "workflow.md", "--workflow-id", "demo"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_FALSE(drives_the_terminal(failed.err)) << failed.err;
  EXPECT_NE(failed.err.find("Here is \\u{1b}]0;owned\\u{7} the IR \\u{9b}31m"), std::string::npos) << failed.err;

  // The failed run used up its reply, so this compile queues its own and supplies a valid IR to
  // alter.
  compile_demo();
  const std::string ir = ".mirvak/workflows/demo/workflow.ir.json";
  auto tree = nlohmann::json::parse(read_file(workspace / ir));
  tree["stages"][1]["id"] = "in\xc2\x9b" "2Jspect\x1b[31m";
  // The digest in the altered tree is now stale and the id is no valid stage id; diff is still
  // expected to compare it and end with status 0.
  write_file(workspace / "changed.json", tree.dump(4));
  auto diff = mirvak({"workflow", "diff", "--old", ir, "--new", "changed.json"});
  EXPECT_EQ(diff.exit_code, 0) << diff.err;
  EXPECT_FALSE(drives_the_terminal(diff.out)) << diff.out;
  EXPECT_NE(diff.out.find("+ in\\u{9b}2Jspect\\u{1b}[31m\n"), std::string::npos) << diff.out;
}

TEST_F(WorkflowCommand, VerifyDiffAndRebindPrintTheirTexts) {
  compile_demo();
  const std::string ir = ".mirvak/workflows/demo/workflow.ir.json";
  auto ok = mirvak({"workflow", "verify", "--ir", ir});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "verify OK: source_matches=true ir_matches=true schema_ok=true\n");

  auto same = mirvak({"workflow", "diff", "--old", ir, "--new", ir});
  EXPECT_EQ(same.out, "IRs are structurally equal\n");
  // A renamed stage: one "-" and one "+" line, no "~" block.
  auto tree = nlohmann::json::parse(read_file(workspace / ir));
  tree["stages"][1]["id"] = "inspect";
  // This file has sorted keys and four-space indentation, unlike the one the program wrote. That
  // the diff reports just the stage shows it compares content, not text.
  write_file(workspace / "renamed.json", tree.dump(4));
  auto renamed = mirvak({"workflow", "diff", "--old", ir, "--new", "renamed.json"});
  EXPECT_EQ(renamed.exit_code, 0);
  EXPECT_EQ(renamed.out, "- check\n+ inspect\n\n");

  // Rebinding refuses a renamed heading and leaves the IR alone.
  const std::string before = read_file(workspace / ir);
  std::string edited = kSource;
  // 9 is the length of "### Check". The stage id follows the heading, so the source now gives
  // "inspect" where the IR has "check".
  edited.replace(edited.find("### Check"), 9, "### Inspect");
  root.write("ws/workflow.md", edited);
  auto refused = mirvak({"workflow", "rebind", "--file", "workflow.md", "--ir", ir});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "error: rebind: schema: deterministic rebind requires unchanged ordered stage IDs: "
            "source=[\"build\", \"inspect\"] ir=[\"build\", \"check\"]\n");
  EXPECT_EQ(read_file(workspace / ir), before);

  // The README's loop: an edit of the workspace's workflow.md does not verify until it is rebound.
  edited = kSource;
  // Starts again from kSource, so the renamed heading is gone. 23 is the length of the replaced
  // sentence; the stage ids stay the same, which is what rebinding requires.
  edited.replace(edited.find("Check the build output."), 23, "Check the build output twice.");
  root.write("ws/workflow.md", edited);
  const std::string source_digest = kernel::util::sha256_hex(edited);
  auto unbound = mirvak({"workflow", "verify", "--ir", ir});
  EXPECT_EQ(unbound.exit_code, 1);
  // The mismatch is found in the workspace's own workflow.md, named by its full path. The copy
  // beside the IR still matches at this point.
  EXPECT_EQ(unbound.err, "error: verify: tampered: source_sha256 mismatch: ir=" + kernel::util::sha256_hex(kSource) +
                             ", recomputed=" + source_digest + " in " +
                             (fs::canonical(workspace) / "workflow.md").string() + "\n");
  // An edited prompt is rebound without a model request; both digests and the copy are rewritten.
  auto rebound = mirvak({"workflow", "rebind", "--file", "workflow.md", "--ir", ir});
  ASSERT_EQ(rebound.exit_code, 0) << rebound.err;
  // Computed after the rebind, because the new prompt changes the IR and with it the digest.
  const std::string ir_digest = independent_ir_digest(workspace / ir);
  EXPECT_EQ(rebound.out, "rebound 2 stages → " + ir + " (source=" + source_digest.substr(0, 12) +
                             " ir=" + ir_digest.substr(0, 12) + ")\n");
  EXPECT_EQ(nlohmann::json::parse(read_file(workspace / ir))["stages"][1]["prompt"], "Check the build output twice.");
  EXPECT_EQ(read_file(folder() / "workflow.md"), edited);
  // The one request is the compile's; diff, verify and rebind sent none.
  EXPECT_EQ(server.chat_requests().size(), 1u);
  EXPECT_EQ(mirvak({"workflow", "verify", "--ir", ir}).out,
            "verify OK: source_matches=true ir_matches=true schema_ok=true\n");

  // The copy beside the IR edited after rebinding: the tampered text names it, status 1.
  write_file(folder() / "workflow.md", edited + "more\n");
  auto tampered = mirvak({"workflow", "verify", "--ir", ir});
  EXPECT_EQ(tampered.exit_code, 1);
  EXPECT_EQ(tampered.out, "");
  EXPECT_EQ(tampered.err, "error: verify: tampered: source_sha256 mismatch: ir=" + source_digest +
                              ", recomputed=" + kernel::util::sha256_hex(edited + "more\n") + " in " +
                              ".mirvak/workflows/demo/workflow.md\n");
}

}  // namespace
}  // namespace mirvak::e2e
