// Reading the built-in tools' argument records from JSON values.
#include "kernel/model/tool_args.hpp"

#include <gtest/gtest.h>

#include "kernel/json/value_tree.hpp"

namespace mirvak::kernel::model {
namespace {

// Turns JSON text into a value tree and passes it to a record's static read, so the tests cover
// the step from tree to typed fields. Refusals go through error_of, which reduces a result to its
// message for whole-string comparison in one table. Accepted forms call read directly and inspect
// the fields. Text that does not parse marks the test as failed here and carries on as a JSON
// null, so a read error reported after that is only a consequence.
nlohmann::json value(std::string_view text) {
  auto parsed = json::parse_value(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(nullptr);
}

// Reads with `Record::read` and returns the error text, or "" on success.
template <class Record>
std::string error_of(std::string_view text) {
  auto result = Record::read(value(text));
  // The empty string cannot match an entry in the refusal table, since the expected texts there
  // are non-empty; an unexpected success therefore shows up as a mismatch.
  return result ? std::string() : result.error().message;
}

TEST(ToolArgs, RefusalsUseTheReaderWording) {
  struct Case {
    std::string label;
    std::string actual;
    std::string expected;
  };
  // A record may also arrive as an array in field order, so BashArgs with its two fields refuses
  // lengths 3 and 0. The number 4294967296 is 2 to the power 32, one more than a u32 holds. Null
  // is refused for replace_all, authority and test_files even though those keys may be left out:
  // their defaults apply to an absent key only.
  const std::vector<Case> cases = {
      {"missing required", error_of<BashArgs>("{}"), "missing field `command`"},
      {"array too long", error_of<BashArgs>(R"(["ls",5,6])"), "invalid length 3, expected fewer elements in array"},
      {"array too short", error_of<BashArgs>("[]"), "invalid length 0, expected struct BashArgs with 2 elements"},
      {"not an object", error_of<BashArgs>("true"), "invalid type: boolean `true`, expected struct BashArgs"},
      {"value tree where text is expected", error_of<BashArgs>(R"({"command":{"a":1}})"),
       "invalid type: map, expected a string"},
      {"array where text is expected", error_of<ReadArgs>(R"({"path":["a"]})"),
       "invalid type: sequence, expected a string"},
      {"unknown field refused", error_of<ListArgs>(R"({"server":"s","x":1})"), "unknown field `x`, expected `server`"},
      {"unknown field refused by edit", error_of<EditArgs>(R"({"path":"p","old_text":"a","new_text":"b","mode":1})"),
       "unknown field `mode`, expected one of `path`, `old_text`, `new_text`, `replace_all`, "
       "`append`"},
      {"width overflow",
       error_of<AgentRunArgs>(R"({"subSkill":"s","reqId":"r","prompt":"p","maxConcurrency":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative", error_of<ReadArgs>(R"({"path":"p","offset":-1})"), "invalid value: integer `-1`, expected u64"},
      {"fraction", error_of<ReadArgs>(R"({"path":"p","offset":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {"null boolean", error_of<EditArgs>(R"({"path":"p","old_text":"a","new_text":"b","replace_all":null})"),
       "invalid type: null, expected a boolean"},
      {"null authority", error_of<AgentRunArgs>(R"({"subSkill":"s","reqId":"r","prompt":"p","authority":null})"),
       "invalid type: null, expected struct SubAgentAuthorityRequest"},
      {"unknown authority key",
       error_of<AgentRunArgs>(R"({"subSkill":"s","reqId":"r","prompt":"p","authority":{"tools":[]}})"),
       "unknown field `tools`, expected `capabilities` or `toolNames`"},
      {"test files number", error_of<PlaywrightTestArgs>(R"({"working_directory":"w","test_files":5})"),
       "data did not match any variant of untagged enum OneOrManyStrings"},
      {"test files null", error_of<PlaywrightTestArgs>(R"({"working_directory":"w","test_files":null})"),
       "data did not match any variant of untagged enum OneOrManyStrings"},
      {"goal status unknown", error_of<UpdateGoalArgs>(R"({"status":"done"})"),
       "unknown variant `done`, expected `complete` or `blocked`"},
      {"call arguments missing", error_of<CallArgs>(R"({"server":"s","tool":"t"})"), "missing field `arguments`"},
  };
  // EXPECT keeps the loop going, so one run reports every mismatch in the table.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.label;
}

TEST(ToolArgs, AcceptedForms) {
  // BashArgs ignores an unknown key, unlike ListArgs and EditArgs in the refusal table.
  auto bash = BashArgs::read(value(R"({"command":"ls","extra":true})"));
  ASSERT_TRUE(bash.has_value());
  EXPECT_FALSE(bash->timeout_secs.has_value());
  // Positions follow the field order: "ls" is the command and 30 the timeout.
  auto positional = BashArgs::read(value(R"(["ls",30])"));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->timeout_secs, 30u);

  // For an optional number, null means the same as leaving the key out.
  auto read = ReadArgs::read(value(R"({"path":"a","offset":null})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->offset.has_value());

  auto edit = EditArgs::read(value(R"({"path":"p","old_text":"a","new_text":"b"})"));
  ASSERT_TRUE(edit.has_value());
  EXPECT_FALSE(edit->replace_all);
  EXPECT_FALSE(edit->append);

  // ListDirArgs has no required key, so an empty object equals a default record.
  auto list = ListDirArgs::read(value("{}"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, ListDirArgs{});

  // The JSON key is in camel case while the member is context_lines.
  auto grep = GrepArgs::read(value(R"({"pattern":"x","contextLines":2})"));
  ASSERT_TRUE(grep.has_value());
  EXPECT_EQ(grep->context_lines, 2u);
}

TEST(ToolArgs, TextOrJsonContent) {
  struct Case {
    std::string content;
    std::string expected;
  };
  // A JSON string is taken as its own text and null becomes empty text. Other values are written
  // back as compact JSON with sorted keys, so {"b":1,"a":[true,null]} comes out with "a" first.
  const std::vector<Case> cases = {
      {R"("plain")", "plain"}, {"null", ""}, {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"}, {"12", "12"},
      {"1.5", "1.5"},
  };
  for (const Case& c : cases) {
    // The content is spliced in as raw JSON, which is why the plain text entry carries its own
    // quotes.
    auto write = WriteArgs::read(value(R"({"path":"f","content":)" + c.content + "}"));
    ASSERT_TRUE(write.has_value()) << c.content;
    EXPECT_EQ(write->content, c.expected);
  }
  // Null content is accepted as empty text, but a missing key is still refused.
  EXPECT_EQ(error_of<WriteArgs>(R"({"path":"f"})"), "missing field `content`");
}

TEST(ToolArgs, TestFilesOneOrMany) {
  // A single string is stored as a list of one, so later code handles one shape.
  auto one = PlaywrightTestArgs::read(value(R"({"working_directory":"w","test_files":"a.spec"})"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->test_files, (std::vector<std::string>{"a.spec"}));
  auto many = PlaywrightTestArgs::read(value(R"({"working_directory":"w","test_files":["a","b"]})"));
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->test_files, (std::vector<std::string>{"a", "b"}));
  // An absent key gives an empty list, whereas an explicit null is refused in the table above.
  auto none = PlaywrightTestArgs::read(value(R"({"working_directory":"w"})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->test_files.empty());
}

TEST(ToolArgs, GoalStatusAndAgentRunDefaults) {
  auto complete = UpdateGoalArgs::read(value(R"({"status":"complete"})"));
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(complete->status, ModelGoalStatus::complete);
  // A status may also be written as an object whose only key is the variant name, with null as its
  // payload.
  auto blocked = UpdateGoalArgs::read(value(R"({"status":{"blocked":null}})"));
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->status, ModelGoalStatus::blocked);

  // With the optional keys absent, a run gets a concurrency of 1 and a default authority request.
  auto run = AgentRunArgs::read(value(R"({"subSkill":"s","reqId":"r","prompt":"p"})"));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->max_concurrency, 1u);
  EXPECT_EQ(run->authority, ports::SubAgentAuthorityRequest{});

  // A null still counts as present and is kept as null; only leaving the key out is refused.
  auto call = CallArgs::read(value(R"({"server":"s","tool":"t","arguments":null})"));
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(call->arguments.is_null());
}

}  // namespace
}  // namespace mirvak::kernel::model
