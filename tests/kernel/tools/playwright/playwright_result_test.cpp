// playwright_test's arguments, identity values and the bounding of its result documents.
#include "kernel/tools/playwright/result.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../tool_test_util.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/playwright/playwright_test_tool.hpp"
#include "kernel/tools/workspace_tools.hpp"
#include "support/expected/tool_texts.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using nlohmann::json;
using testing::dispatch;
using testing::text_of;
using testing::Workspace;

std::string pw_call(const Workspace& ws, const json& args) {
  return text_of(dispatch(PlaywrightTestTool{}, args, ws.context()));
}

/// A result whose compact text is exactly `bytes` long, padded through a summary string.
json result_of_size(std::size_t bytes, std::size_t tests) {
  // The size is measured with an empty pad and the rest is filled with x, which takes one byte
  // each. With 12 tests the base is 136 bytes, so a 6000 byte result gets a pad of 5864. bytes
  // must not be smaller than the base, or the unsigned subtraction wraps round.
  json result{{"schema_version", 2}, {"status", "test_failed"}, {"summary", {{"pad", ""}}}};
  result["tests"] = json::array();
  for (std::size_t i = 0; i < tests; ++i) result["tests"].push_back("t" + std::to_string(i));
  const std::size_t base = result.dump().size();
  result["summary"]["pad"] = std::string(bytes - base, 'x');
  return result;
}

// Pins the values a caller sees from outside: names, description, schema and time limits. The
// expected texts come from the shared test support, so a changed description has to be changed
// there too.
TEST(PlaywrightTestTool, IdentityValuesAsPublished) {
  register_workspace_tools();
  const auto registry = model::default_registry();
  // The registry gives its names in byte order, whereas kDefaultToolNames, compared at the end,
  // has an order of its own. The two lists therefore need separate expectations.
  EXPECT_EQ(registry.names(), test_support::expected::default_tool_names_in_byte_order());
  const auto tool = registry.get("playwright_test");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->description(), test_support::expected::kPlaywrightTestDescription);
  EXPECT_EQ(tool->effect_class(), model::EffectClass::non_observation);
  EXPECT_EQ(tool->default_tool_timeout(), std::chrono::seconds(120));
  EXPECT_EQ(tool->runtime_timeout_headroom(), std::chrono::seconds(70));
  EXPECT_EQ(tool->selection_priority(), 0);
  EXPECT_EQ(tool->effect_evidence_contract(), "opaque");
  const json schema = tool->parameters_schema();
  EXPECT_EQ(schema["required"], json::array({"working_directory"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  // The largest time-out of 530 s and the headroom of 70 s above add up to 600 s. The same upper
  // bound is enforced when the arguments are checked, so schema and check must change together.
  EXPECT_EQ(schema["properties"]["timeout_secs"]["maximum"], 530);
  EXPECT_EQ(schema["properties"]["test_files"]["items"], json({{"type", "string"}}));
  // The default set's order puts it second.
  EXPECT_TRUE(std::ranges::equal(model::kDefaultToolNames, test_support::expected::kDefaultToolNames));
}

TEST(PlaywrightTestTool, ArgumentChecksComeFirst) {
  Workspace ws;
  struct PwArgCase {
    json args;
    std::string expected;
  };
  const std::string range = "tool playwright_test timeout_secs must be between 1 and 530";
  // 0 and 531 lie just outside the range on either side. The other two cases fail while the
  // arguments are decoded: a number is neither a string nor a list of strings, and
  // working_directory has no default.
  const std::vector<PwArgCase> cases = {
      {{{"working_directory", "."}, {"timeout_secs", 0}}, range},
      {{{"working_directory", "."}, {"timeout_secs", 531}}, range},
      {{{"working_directory", "."}, {"test_files", 5}},
       "tool invalid playwright_test arguments: data did not match any variant of untagged enum OneOrManyStrings"},
      {{{"test_files", "a.spec.ts"}}, "tool invalid playwright_test arguments: missing field `working_directory`"},
  };
  for (const auto& c : cases) {
    auto result = dispatch(PlaywrightTestTool{}, c.args, ws.context());
    ASSERT_FALSE(result) << c.args.dump();
    EXPECT_EQ(result.error().to_string(), c.expected) << c.args.dump();
    EXPECT_EQ(result.error().kind(), error::ErrorKind::ToolNotExecuted) << "nothing ran, the session goes on";
  }
  // In range, the call goes on to the project (which has no Playwright here).
  for (int secs : {1, 530}) {
    const std::string got = pw_call(ws, {{"working_directory", "."}, {"timeout_secs", secs}, {"extra", true}});
    EXPECT_NE(got.find("\"status\":\"not_configured\""), std::string::npos) << got;
  }
}

TEST(PlaywrightTestArgsDecoding, OneStringBecomesAList) {
  // A single string is decoded into a list of one, so later steps handle lists only. A time-out
  // that was not given stays empty and does not become a number here.
  auto one = model::PlaywrightTestArgs::read(json{{"working_directory", "w"}, {"test_files", "a.spec.ts"}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->test_files, std::vector<std::string>{"a.spec.ts"});
  EXPECT_FALSE(one->timeout_secs);
}

TEST(PlaywrightTruncate, CountsScalarValues) {
  // The literal is split because a hex escape takes every hex digit that follows, and c, d and e
  // are such digits. The limit counts characters and not bytes: a and é make two, though they take
  // three bytes, and the cut never falls inside é.
  EXPECT_EQ(truncate("a\xC3\xA9"
                     "cde",
                     2),
            "a\xC3\xA9…[truncated]");
  // A text exactly as long as the limit is returned without the marker.
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("", 0), "");
  // Each euro sign takes three bytes, so a limit of 1 keeps three bytes and then adds the marker.
  EXPECT_EQ(truncate("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC…[truncated]");
}

TEST(PlaywrightExecutorNextAction, TrimsAndAppendsThePolicy) {
  // Blanks and line ends around the action are removed first, so exactly one space separates it
  // from the instruction that follows.
  const std::string got = executor_next_action("  Fix the page.\n");
  EXPECT_EQ(got, "Fix the page. " + std::string(test_support::expected::kExecutorInstruction) +
                     " Rerun playwright_test after the project change.");
  const json policy = executor_policy();
  EXPECT_EQ(policy["instruction"], std::string(test_support::expected::kExecutorInstruction));
  EXPECT_EQ(policy["call_first"], false);
  EXPECT_EQ(policy.size(), 7u);
}

TEST(PlaywrightBuildPrimaryDiagnostic, CutsTheMessageAndNamesTheRerun) {
  const json d = build_primary_diagnostic("playwright_assertion_failed", "assertion", std::string(1300, 'm'),
                                          "tests/a.spec.ts:3:5", {{"k", 1}}, "project_scope", "Look here.");
  // The marker comes on top of the limit: 1300 characters become 1200 plus the marker's own
  // length.
  EXPECT_EQ(text::scalar_count(d["message"].get<std::string>()), 1200u + text::scalar_count(kTruncatedMarker));
  EXPECT_EQ(d["rerun"], "playwright_test");
  EXPECT_EQ(d["location"], "tests/a.spec.ts:3:5");
  EXPECT_TRUE(d["next_action"].get<std::string>().starts_with("Look here. Use playwright_test"));
}

TEST(PlaywrightBoundedJson, SmallResultsStayWhole) {
  // 6000 bytes is still allowed. At or below that limit the text is the plain dump, with no field
  // added, and all 12 tests stay although a larger result would be cut to 8.
  for (std::size_t size : {5999u, 6000u}) {
    const json result = result_of_size(size, 12);
    auto text = bounded_json(result);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, result.dump()) << size;
    EXPECT_EQ(text->find("result_truncated"), std::string::npos);
  }
}

TEST(PlaywrightBoundedJson, StageOneCutsListsAndBulkyFacts) {
  // The requested size does not matter here, since the pad is replaced below; only the 12 tests
  // are used.
  json result = result_of_size(6001, 12);
  result["evidence"] = {{"artifacts", json::array({1, 2, 3, 4, 5, 6})}, {"report", "r.json"}};
  // Room is left for the boundary and cause that every primary diagnostic is completed with.
  result["summary"]["pad"] = std::string(4000, 'x');
  // The pad, the message and the fact alone come to 4000 + 900 + 2100 = 7000 bytes. After stage
  // one the pad is untouched, the message has 800 characters plus the marker and a short note
  // replaces the fact, which leaves the result within 6000.
  result["primary_diagnostic"] = {
      {"code", "c"}, {"message", std::string(900, 'm')}, {"observed_facts", {{"big", std::string(2100, 'f')}}}};
  // Over 6000 before the cut, within after it (the facts move out).
  auto text = bounded_json(result);
  ASSERT_TRUE(text);
  const json got = json::parse(*text);
  EXPECT_LE(text->size(), 6000u);
  EXPECT_EQ(got["result_truncated"], true);
  EXPECT_EQ(got["tests"].size(), 8u);
  EXPECT_EQ(got["evidence"]["artifacts"].size(), 4u);
  const json details = {{"details", std::string(kDetailsRetained)}};
  EXPECT_EQ(got["primary_diagnostic"]["observed_facts"], details);
  // confirmed_facts was not in the input. It must carry the shortened value as well, or the bulky
  // fact would come back under a second name.
  EXPECT_EQ(got["primary_diagnostic"]["confirmed_facts"], details);
  EXPECT_EQ(text::scalar_count(got["primary_diagnostic"]["message"].get<std::string>()),
            800u + text::scalar_count(kTruncatedMarker));

  // Just over the limit: truncated and at most 8 tests, the rest kept.
  auto small = bounded_json(result_of_size(6001, 20));
  ASSERT_TRUE(small);
  const json cut = json::parse(*small);
  EXPECT_EQ(cut["result_truncated"], true);
  EXPECT_EQ(cut["tests"].size(), 8u);
}

TEST(PlaywrightBoundedJson, LaterStagesKeepTheSkeleton) {
  // A "tests" list that cannot shrink enough: stage 2 drops it.
  json result{{"status", "test_failed"}, {"category", "assertion_failed"}, {"working_directory", "app"}};
  // Stage one limits the number of entries and not their length. One entry of 7000 characters
  // passes it unchanged.
  result["tests"] = json::array({std::string(7000, 't')});
  auto stage2 = bounded_json(result);
  ASSERT_TRUE(stage2);
  const json two = json::parse(*stage2);
  // schema_version, config and preflight were not in the input. The reduced document is built with
  // a fixed set of keys, and those without a value are null.
  EXPECT_EQ(two["schema_version"], 2);
  EXPECT_FALSE(two.contains("tests"));
  EXPECT_EQ(two["config"], nullptr);
  EXPECT_EQ(two["preflight"], nullptr);
  EXPECT_EQ(two["result_truncated"], true);

  // A summary too large for stage 2 leaves only the skeleton.
  result["summary"] = {{"pad", std::string(7000, 's')}};
  // 700 characters is below the 800 that stage one allows, so the cut to 600 checked below belongs
  // to a later stage.
  result["primary_diagnostic"] = {{"code", "c"}, {"message", std::string(700, 'm')}, {"cause", "x"}};
  result["evidence"] = {{"report", "r.json"}, {"trace", "t.zip"}};
  auto stage3 = bounded_json(result);
  ASSERT_TRUE(stage3);
  const json three = json::parse(*stage3);
  EXPECT_FALSE(three.contains("summary"));
  // Evidence is reduced to three fixed names. The report is kept, the two that were not given
  // become null and trace is dropped.
  EXPECT_EQ(three["evidence"], json({{"diagnostics", nullptr}, {"process_log", nullptr}, {"report", "r.json"}}));
  EXPECT_EQ(three["primary_diagnostic"]["cause"], "x");
  // A diagnostic's own cause is kept; the missing boundary is completed.
  EXPECT_EQ(three["primary_diagnostic"]["boundary"]["status"], "confirmed");
  EXPECT_EQ(three["primary_diagnostic"]["rerun"], "playwright_test");
  EXPECT_EQ(text::scalar_count(three["primary_diagnostic"]["message"].get<std::string>()),
            600u + text::scalar_count(kTruncatedMarker));
  EXPECT_LE(stage3->size(), 6000u);
}

TEST(PlaywrightBoundedJson, InvalidTextIsASerializationError) {
  // The byte 0xFF cannot occur in UTF-8, and the JSON library throws when asked to dump it. The
  // caller must get an error value with this prefix instead of the exception.
  auto text = bounded_json(json{{"status", std::string("\xFF")}});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().to_string().starts_with("tool serialize playwright_test result: "))
      << text.error().to_string();
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright
