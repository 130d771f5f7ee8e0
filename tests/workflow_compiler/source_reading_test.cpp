// Reading a workflow source: stage ids, bodies, authored sections, runtime tokens, fences and the
// compile prompt's two forms.
#include "workflow_compiler/compile_prompt.hpp"
#include "workflow_compiler/json_fences.hpp"
#include "workflow_compiler/stage_candidates.hpp"

#include <gtest/gtest.h>

#include "support/expected/compiler_texts.hpp"

#include <string>

namespace mirvak::workflow_compiler {
namespace {

TEST(StageCandidates, HeadingsBodiesAndPreamble) {
  // The text mixes line endings, a tab and doubled spaces. A heading needs a space or tab after
  // its three marks, so "###not a heading" stays in the body, as does the deeper "#### Prompt".
  // The last line has no newline, yet its body ends with one.
  const std::string source =
      "# Title\r\nIntro text\n\n### Write  Notes\r\nline one\n###not a heading\n#### Prompt\n"
      "### \tBuild\t Release \nlast\r";
  auto parsed = extract_stage_candidates(source);
  // Carriage returns before a newline are dropped, and so is the blank line before the first
  // stage.
  EXPECT_EQ(parsed.preamble, "# Title\nIntro text");
  ASSERT_EQ(parsed.candidates.size(), 2u);
  // Runs of spaces or tabs inside a heading become a single dash, and the letters become lower
  // case.
  EXPECT_EQ(parsed.candidates[0].id, "write-notes");
  EXPECT_EQ(parsed.candidates[0].body, "line one\n###not a heading\n#### Prompt\n");
  EXPECT_EQ(parsed.candidates[1].id, "build-release");
  // A lone "\r" at the end of the last line stays.
  EXPECT_EQ(parsed.candidates[1].body, "last\r\n");
  // Outer spaces are dropped, and lower-casing reaches beyond ASCII: É becomes é instead of being
  // left alone or removed.
  EXPECT_EQ(stage_id_of_heading("  ÉTAPE Un "), "étape-un");
}

TEST(StageCandidates, SectionsTakeTheFirstOccurrenceAndRunToTheNextSubheading) {
  // The heading with a colon does not count as a Prompt section. The indented one with trailing
  // spaces does, and the later "#### Prompt" is ignored because the first match wins.
  StageCandidate c{"s",
                   "intro\n#### Prompt:\nnot this\n  #### Prompt  \n\n  Do the work.\n\n#### Notes\nx\n"
                   "#### Prompt\nsecond\n#### Gates\n"};
  // Blank lines and indentation around the text are trimmed, and "#### Notes" ends the section.
  EXPECT_EQ(explicit_prompt(c), "Do the work.");
  // A heading with nothing under it is present and empty.
  EXPECT_EQ(explicit_gates(c), "");
  // A missing heading gives no value, which lets callers tell a section that was never written
  // from one that was left empty.
  EXPECT_EQ(explicit_contract(c), std::nullopt);
}

TEST(StageCandidates, RuntimeBoundaryTokens) {
  struct Case {
    std::string body;
    std::string boundary;
    bool gate_first;
    std::optional<std::uint32_t> restart;
  };
  // A boundary line that ends in a comma goes on with the next line, and the pieces are joined
  // with one space. Values that cannot be read are skipped: after "x" the later "+3" still gives
  // 3. The number 4294967296 is one more than 32 bits can hold, so no limit is set, yet gate_first
  // in the same text still counts.
  const Case cases[] = {
      {"text\n  Runtime boundary: gate_first=true.\n", "Runtime boundary: gate_first=true.", true, std::nullopt},
      {"Runtime boundary: `gate_first=false`\n", "Runtime boundary: `gate_first=false`", false, std::nullopt},
      {"Runtime boundary: restart_after_unchanged_gate_failures=x,\n restart_after_unchanged_gate_failures=+3\n",
       "Runtime boundary: restart_after_unchanged_gate_failures=x, restart_after_unchanged_gate_failures=+3", false,
       3u},
      // Continuation stops at an empty line or a heading.
      {"Runtime boundary: a,\n\ngate_first=true\n", "Runtime boundary: a,", false, std::nullopt},
      {"Runtime boundary: a,\n# gate_first=true\n", "Runtime boundary: a,", false, std::nullopt},
      {"Runtime boundary: a,\n  gate_first=true,\n restart_after_unchanged_gate_failures=4294967296\n",
       "Runtime boundary: a, gate_first=true, restart_after_unchanged_gate_failures=4294967296", true, std::nullopt},
      {"no boundary here gate_first=true\n", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    StageCandidate candidate{"s", c.body};
    // The joined text and the two values read from it are checked together, so a wrong value can
    // be told from a wrong joining of lines. Outside a boundary the tokens have no effect, as the
    // last row shows.
    EXPECT_EQ(runtime_boundary(candidate), c.boundary) << c.body;
    EXPECT_EQ(gate_first(candidate), c.gate_first) << c.body;
    EXPECT_EQ(restart_after_unchanged_gate_failures(candidate), c.restart) << c.body;
  }
}

TEST(JsonFences, ThinkTextAndFencesAreRemoved) {
  // Everything up to the last closing think tag goes, even when no opening tag came before it.
  // Fences are removed only when the remaining text starts with one: the reply with words before
  // its fence comes back unchanged, so it is not quietly taken for JSON.
  const std::pair<std::string, std::string> cases[] = {
      {"<think>plan</think>\n```json\n{\"a\":1}\n```\n", "{\"a\":1}"},
      {"x</think>y</think> ```\n{}\n``````", "{}"},
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"Here it is: ```json {} ```", "Here it is: ```json {} ```"},
      {"", ""},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(strip_json_fences(reply), expected) << reply;
}

TEST(CompilePrompt, FixedTextsAreSentAsWritten) {
  namespace expected = test_support::expected;
  EXPECT_EQ(compiler_system_prompt(), expected::kCompilerSystemPrompt);
  // The full form around an empty source and no candidates: fixed parts only.
  const std::string full = build_compile_prompt("wf", "", {});
  // The whole prompt is compared at once, so a change to the wording, the order of the parts or
  // the blank lines between them fails here. Even without candidates or source text, their
  // headings remain.
  EXPECT_EQ(full,
            "# Task\nTranslate the natural-language workflow below into a frozen WorkflowIR JSON object.\n"
            "Use workflow_id = \"wf\".\n\n# IR Schema\n" +
                std::string(expected::kCompilerIrSchema) + "\n# Few-shot example\n" +
                std::string(expected::kCompilerExample) +
                "\n# Parsed stage candidates (advisory)\n\n# Source (workflow.md verbatim)\n\n"
                "\n# Output\nReturn JSON only. Do not wrap in fences. Do not add prose before or after.");
}

TEST(CompilePrompt, ExactSkeletonOnlyWhenEveryStageHasAllThreeSections) {
  const std::string full_stage = "#### Contract\n{}\n#### Prompt\np\n#### Gates\n[]\n";
  // The quote in the first id and the backslash in the workflow id below are there to test
  // escaping: a"b must become a\"b in the JSON, and w\f must become w\\f.
  std::vector<StageCandidate> candidates = {{"a\"b", full_stage}, {"c", full_stage}};
  const std::string skeleton = build_compile_prompt("w\\f", "src", candidates);
  EXPECT_TRUE(skeleton.starts_with("# Task\nReturn the exact JSON object below"));
  // The skeleton holds no authored prompts or contracts, and its gate lists are empty;
  // bind_stage_source_contracts puts the authored values in afterwards, so the model has nothing
  // to retype.
  EXPECT_TRUE(skeleton.ends_with(
      "# Exact output\n{\"schema_version\":2,\"workflow_id\":\"w\\\\f\",\"compiled_from\":\"workflow.md\","
      "\"source_sha256\":\"\",\"ir_sha256\":\"\",\"stages\":[{\"id\":\"a\\\"b\",\"preconditions\":[],"
      "\"retryable\":false,\"gates\":[]},{\"id\":\"c\",\"preconditions\":[],\"retryable\":false,\"gates\":[]}]}"))
      << skeleton;
  // Taking the Gates section from one of the two stages is enough to fall back to the full form
  // for the whole workflow.
  candidates[1].body = "#### Contract\n{}\n#### Prompt\np\n";
  const std::string full = build_compile_prompt("wf", "src", candidates);
  EXPECT_TRUE(full.starts_with("# Task\nTranslate")) << full;
  // The list of candidates is plain text and not JSON, so here the quote in a"b stays unescaped.
  EXPECT_NE(full.find("- a\"b\n- c\n\n# Source (workflow.md verbatim)\nsrc\n"), std::string::npos);
  // With no stages at all, "every stage has its sections" would hold trivially; this case must
  // still get the full form, or the model would be told to return a workflow without stages.
  EXPECT_TRUE(build_compile_prompt("wf", "", {}).starts_with("# Task\nTranslate"));
}

}  // namespace
}  // namespace mirvak::workflow_compiler
