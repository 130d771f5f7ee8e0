// Checks of question forms, answers, MCP elicitation requests and content, and the null approver.
#include "kernel/ports/human_interaction.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kernel/json/value_tree.hpp"
#include "kernel/ports/approval.hpp"
#include "support/bounded_run.hpp"

namespace mirvak::kernel::ports {
namespace {

// EXPECT is used because ASSERT cannot stand in a function that returns a value. Text that fails
// to parse is reported and becomes JSON null, so the calling test goes on.
nlohmann::json value(std::string_view text) {
  auto parsed = json::parse_value(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(nullptr);
}

// Builds a question without options, which the form checks accept. Tests that need options assign
// them afterwards.
UserInputQuestion question(std::string id, std::string text = "Which one?") {
  return UserInputQuestion{std::move(id), std::nullopt, std::move(text), {}};
}

// Success becomes the empty string, so one table can hold both outcomes: a row that expects ""
// says the input must be accepted.
std::string refusal(const std::expected<void, error::Error>& result) {
  return result ? std::string() : result.error().to_string();
}

// Every row but the accepted ones is built to break one rule, so the text tells which check
// refused it.
TEST(StructuredUserInput, FormChecks) {
  using R = StructuredUserInputRequest;
  auto with = [](std::vector<UserInputQuestion> qs) { return R{std::nullopt, std::move(qs)}; };
  UserInputQuestion two_same_options = question("q");
  // The two descriptions differ, so the refusal can come only from the repeated label.
  two_same_options.options = {{"A", "first"}, {"A", "second"}};
  UserInputQuestion four_options = question("q");
  four_options.options = {{"a", "x"}, {"b", "x"}, {"c", "x"}, {"d", "x"}};
  UserInputQuestion same_label_1 = question("q1");
  same_label_1.options = {{"A", "x"}};
  UserInputQuestion same_label_2 = question("q2");
  same_label_2.options = {{"A", "x"}};
  struct Case {
    std::string label;
    R request;
    std::string expected;
  };
  // The id limit is tested from both sides: "A-z_0.9" is 7 characters and 121 more make 128, which
  // passes, while 129 is refused. The bytes C2 85 are the UTF-8 form of the control character
  // U+0085, and E3 80 80 is the ideographic space U+3000, so that text counts as blank. A line
  // feed is allowed where a tab or carriage return is not. Option labels must differ within one
  // question, not across the form.
  const std::vector<Case> cases = {
      {"none", with({}), "tool structured user input requires one to three questions"},
      {"four", with({question("a"), question("b"), question("c"), question("d")}),
       "tool structured user input requires one to three questions"},
      {"space in id", with({question("a b")}), "tool structured user input question identity is invalid"},
      {"long id", with({question(std::string(129, 'a'))}), "tool structured user input question identity is invalid"},
      {"good id", with({question("A-z_0.9" + std::string(121, 'x'))}), ""},
      {"duplicate id", with({question("a"), question("a")}), "tool structured user input question IDs must be unique"},
      {"tab", with({question("a", "x\ty")}), "tool structured user input question is invalid"},
      {"carriage return", with({question("a", "x\ry")}), "tool structured user input question is invalid"},
      {"C1 control", with({question("a", "x\xC2\x85y")}), "tool structured user input question is invalid"},
      {"blank", with({question("a", "\xE3\x80\x80 ")}), "tool structured user input question is invalid"},
      {"line feed", with({question("a", "x\ny")}), ""},
      {"four options", with({four_options}), "tool structured user input accepts at most three options"},
      {"same option label", with({two_same_options}), "tool structured user input option labels must be unique"},
      {"same label in two questions", with({same_label_1, same_label_2}), ""},
      {"blank title", R{" ", {question("a")}}, "tool structured user input title is invalid"},
      {"two long questions", with({question("a", std::string(4000, 'x')), question("b", std::string(4000, 'x'))}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(R::validate(c.request)), c.expected) << c.label;

  // Each text is within its own limit, but the whole form is not.
  UserInputQuestion big = question("a", std::string(4096, 'x'));
  // The labels end differently but stay 4096 bytes long, so neither the label check nor a single
  // text limit can refuse the form. One question holds 4096 + 3 * 8192 = 28672 bytes of text, and
  // two hold 57344.
  big.options = {{std::string(4096, 'l'), std::string(4096, 'd')},
                 {std::string(4095, 'l') + "2", std::string(4096, 'd')},
                 {std::string(4095, 'l') + "3", std::string(4096, 'd')}};
  // The same form breaks two rules here, and the repeated id is reported before the size. The size
  // refusal shows up once the second question has its own id.
  EXPECT_EQ(refusal(R::validate(with({big, big}))), "tool structured user input question IDs must be unique");
  UserInputQuestion big2 = big;
  big2.id = "b";
  EXPECT_EQ(refusal(R::validate(with({big, big2}))), "tool structured user input request is too large");
}

// The title and the options may be left out when reading, but an unknown key is an error that
// names the accepted ones. Reading and validate are separate steps, so a caller needs both.
TEST(StructuredUserInput, ReadingRefusesUnknownKeysAndDefaultsOptions) {
  auto form = json::from_value<StructuredUserInputRequest>(value(R"({"questions":[{"id":"a","question":"Why?"}]})"));
  ASSERT_TRUE(form.has_value());
  EXPECT_TRUE(form->questions[0].options.empty());
  EXPECT_TRUE(StructuredUserInputRequest::validate(*form).has_value());
  auto extra = json::from_value<StructuredUserInputRequest>(value(R"({"questions":[],"x":1})"));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().message, "unknown field `x`, expected `title` or `questions`");
}

// The number of keys is compared before the keys themselves. With "a" and "c" the count of two is
// right, so the refusal is that the answer for "b" is missing. A plain string in place of an array
// is also reported as missing. One question takes one to three answers, each of them text.
TEST(StructuredUserInput, AnswerChecks) {
  const StructuredUserInputRequest form{std::nullopt, {question("a"), question("b")}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "tool structured user input answers must be an object"},
      {R"({"a":["x"]})", "tool structured user input answers do not match the request"},
      {R"({"a":["x"],"b":["y"],"c":["z"]})", "tool structured user input answers do not match the request"},
      {R"({"a":"x","b":["y"]})", "tool structured user input answer is missing"},
      {R"({"a":["x"],"c":["y"]})", "tool structured user input answer is missing"},
      {R"({"a":[],"b":["y"]})", "tool structured user input answer count is invalid"},
      {R"({"a":["1","2","3","4"],"b":["y"]})", "tool structured user input answer count is invalid"},
      {R"({"a":[1],"b":["y"]})", "tool structured user input answer must be text"},
      {R"({"a":["\t"],"b":["y"]})", "tool structured user input answer is invalid"},
      {R"({"a":["x","own text"],"b":["y"]})", ""},
  };
  for (const auto& [answers, expected] : cases) {
    EXPECT_EQ(refusal(StructuredUserInputRequest::validate_answers(form, value(answers))), expected) << answers;
  }
}

// The defaults make a request whose server name and mode are valid, so a test row varies the
// schema or the mode alone.
McpElicitationRequest elicitation(std::string schema, std::string mode = "form") {
  return McpElicitationRequest{"server-1", std::move(mode), "Please fill in", value(schema)};
}

TEST(McpElicitation, RequestChecks) {
  // Builds properties p0 to p16, one above the sixteen-property boundary this row is meant to
  // cross; the empty property set is refused with the same text.
  std::string seventeen = R"({"type":"object","properties":{)";
  for (int i = 0; i < 17; ++i) {
    // The comma goes before every property except the first, which keeps the text valid JSON.
    seventeen += (i ? "," : "") + std::string("\"p") + std::to_string(i) + R"(":{"type":"string"})";
  }
  seventeen += "}}";
  // A title of the number 5 is accepted, while a blank text title is refused. In the row with
  // required ["a","a"] the schema has two properties, so the list is no longer than the property
  // set and the repeat itself is what gets refused. A required key that names no property gives
  // the same text.
  const std::vector<std::pair<McpElicitationRequest, std::string>> cases = {
      {elicitation(R"({"type":"object","properties":{"a":{"type":"string"}}})"), ""},
      {elicitation(R"({"type":"object","properties":{"a":{"type":"string"}}})", "url"),
       "tool only MCP form elicitation is mobile actionable"},
      {McpElicitationRequest{"bad server", "form", "m", value("{}")}, "tool MCP server identity is invalid"},
      {elicitation("[]"), "tool MCP elicitation schema must be an object"},
      {elicitation(R"({"type":"array"})"), "tool MCP elicitation schema must describe an object"},
      {elicitation(R"({"type":"object"})"), "tool MCP elicitation schema properties are missing"},
      {elicitation(R"({"type":"object","properties":{}})"), "tool MCP elicitation schema property count is invalid"},
      {elicitation(seventeen), "tool MCP elicitation schema property count is invalid"},
      {elicitation(R"({"type":"object","properties":{"a b":{"type":"string"}}})"),
       "tool MCP elicitation property identity is invalid"},
      {elicitation(R"({"type":"object","properties":{"a":1}})"), "tool MCP elicitation property must be an object"},
      {elicitation(R"({"type":"object","properties":{"a":{"type":"number"}}})"),
       "tool mobile MCP elicitation properties must be strings"},
      {elicitation(R"({"type":"object","properties":{"a":{"type":"string","title":" "}}})"),
       "tool MCP elicitation property title is invalid"},
      {elicitation(R"({"type":"object","properties":{"a":{"type":"string","title":5}}})"), ""},
      {elicitation(R"({"type":"object","properties":{"a":{"type":"string"}},"required":"a"})"),
       "tool MCP elicitation required keys must be an array"},
      {elicitation(R"({"type":"object","properties":{"a":{"type":"string"}},"required":[1]})"),
       "tool MCP elicitation required key must be text"},
      {elicitation(R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},)"
                   R"("required":["a","a"]})"),
       "tool MCP elicitation required keys are invalid"},
      {elicitation(R"({"type":"object","properties":{"a":{"type":"string"}},"required":["b"]})"),
       "tool MCP elicitation required keys are invalid"},
  };
  for (const auto& [request, expected] : cases) {
    // The rows have no label, so the schema is printed to show which one failed.
    EXPECT_EQ(refusal(McpElicitationRequest::validate(request)), expected) << request.requested_schema.dump();
  }
}

// A required field with a value that is not text counts as missing, as with {"name":7}, but an
// optional field may hold a number, as with "note":5. An empty text in "name" is present yet
// invalid. A field outside the schema is refused even when the required one is there.
TEST(McpElicitation, ContentChecks) {
  const McpElicitationRequest request =
      elicitation(R"({"type":"object","properties":{"name":{"type":"string"},"note":{"type":"string"}},)"
                  R"("required":["name"]})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"Ada"})", ""},
      {R"({"name":"Ada","note":5})", ""},
      {R"("x")", "tool accepted MCP elicitation content must be an object"},
      {R"({"name":"Ada","age":"3"})", "tool MCP elicitation content contains an unknown field"},
      {R"({"note":"x"})", "tool MCP elicitation content is missing a required field"},
      {R"({"name":7})", "tool MCP elicitation content is missing a required field"},
      {R"({"name":""})", "tool MCP elicitation content is invalid"},
  };
  for (const auto& [content, expected] : cases) {
    EXPECT_EQ(refusal(McpElicitationRequest::validate_content(request, value(content))), expected) << content;
  }
}

// The schema goes in with "b" before "a" and comes out sorted, because nlohmann::json keeps object
// keys in order. Reading does not check the schema: this one has neither a type nor properties,
// and RequestChecks shows such schemas refused by validate.
TEST(McpElicitation, JsonKeys) {
  auto request = json::from_value<McpElicitationRequest>(
      value(R"({"serverName":"s","mode":"form","message":"m","requestedSchema":{"b":1,"a":2}})"));
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(*json::to_json(*request),
            R"({"serverName":"s","mode":"form","message":"m","requestedSchema":{"a":2,"b":1}})");
}

TEST(NullApprovalPort, ApprovesAtOnce) {
  NullApprovalPort port;
  boost::asio::io_context io;
  // A negative time is clamped to zero, so -5 becomes "epoch:0" instead of a negative stamp.
  ApprovalRequest request{"bash", approval_requested_at(-5), std::nullopt, {}, {}};
  EXPECT_EQ(request.requested_at, "epoch:0");
  // request_approval returns an awaitable, so nothing can be checked until the helper has driven
  // it on the io_context. The result has two layers: the call succeeded, and the decision inside
  // it is a grant.
  auto result = test_support::run_bounded(io, port.request_approval(request));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<ApprovalGranted>(*result));
}

}  // namespace
}  // namespace mirvak::kernel::ports
