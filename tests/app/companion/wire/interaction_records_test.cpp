// The interaction log records and the response digest.
#include "app/companion/wire/interaction_records.hpp"

#include "app/companion/wire/wire_test_util.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"
#include "support/value_of.hpp"

#include <gtest/gtest.h>

namespace mirvak::app::companion::wire {
namespace {

using test_support::value_of;

using test::without_position;

// Exercises the records that log a question put to the user and the answer that closed it,
// together with the digest stored beside the answer. Facts are written to a line, compared as text
// and read back to an equal value. Two thin readers parse a response or a request on its own and
// reduce a failure to its message, which lets one table cover both. The digest tests show that it
// is taken from the re-written response, so the spelling of the incoming text has no effect.
std::expected<InteractionResponse, std::string> read_response(std::string_view text) {
  auto r = kernel::json::from_json<InteractionResponse>(text);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

// Same shape as the response reader, so both give the table a plain string on failure. The JSON
// layer exposes its message as a data member, unlike the fact reader, whose error has a message()
// call.
std::expected<InteractionRequest, std::string> read_request(std::string_view text) {
  auto r = kernel::json::from_json<InteractionRequest>(text);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

TEST(CompanionInteractionRecords, FactsRoundTrip) {
  kernel::ports::StructuredUserInputRequest form;
  // The question's second member is left unset, and so is the title of the form. Neither appears
  // in the expected line: unset optionals are omitted here, not written as null.
  form.questions.push_back({"q1", std::nullopt, "Which one?", {{"A", "first"}, {"B", "second"}}});
  const InteractionFact opened = RequestOpened{"s1", "interaction-1", StructuredUserInputInteraction{form}};
  auto line = write_interaction_fact(opened);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(
      *line,
      R"({"kind":"requestOpened","sessionId":"s1","requestId":"interaction-1","request":{"kind":"structuredUserInput","request":{"questions":[{"id":"q1","question":"Which one?","options":[{"label":"A","description":"first"},{"label":"B","description":"second"}]}]}}})");
  // Comparing the variants checks both the kind of fact and all that equality covers inside it,
  // including the nested request.
  EXPECT_EQ(value_of(read_interaction_fact(*line)), opened);

  kernel::ports::McpElicitationRequest elicitation{"srv", "form", "Your name?",
                                                   nlohmann::json::parse(R"({"type":"object","properties":{}})")};
  const InteractionFact mcp = RequestOpened{"s1", "interaction-2", McpElicitationInteraction{elicitation}};
  // Only the round trip is checked for this kind; its exact line text is not pinned.
  EXPECT_EQ(value_of(read_interaction_fact(value_of(write_interaction_fact(mcp)))), mcp);

  // Declared as the variant type because the digest covers the written variant, including its
  // "kind" member.
  const InteractionResponse response = Abandoned{"agentRestarted"};
  const InteractionFact resolved =
      RequestResolved{"s1", "interaction-1", "agent-restart", value_of(response_digest(response)), response};
  line = write_interaction_fact(resolved);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  // The expected digest is the SHA-256 of the very text that stands under "response" in the same
  // line. If the writer changed its key order or spacing, the digest would change with it.
  EXPECT_EQ(
      *line,
      R"({"kind":"requestResolved","sessionId":"s1","requestId":"interaction-1","responseId":"agent-restart","payloadSha256":")" +
          kernel::util::sha256_hex(R"({"kind":"abandoned","reason":"agentRestarted"})") +
          R"(","response":{"kind":"abandoned","reason":"agentRestarted"}})");
  EXPECT_EQ(value_of(read_interaction_fact(*line)), resolved);
}

TEST(CompanionInteractionRecords, DeclineWithExtraKeyDigestsAsKindAlone) {
  // The digest here is just "x" and the fact still reads, so reading does not compare the digest
  // with the response. A caller that needs them to agree has to compute response_digest and
  // compare.
  auto fact = read_interaction_fact(
      R"({"kind":"requestResolved","sessionId":"s","requestId":"r","responseId":"p","payloadSha256":"x","response":{"note":"x","kind":"mcpDecline"}})");
  ASSERT_TRUE(fact.has_value()) << fact.error().message();
  // A reference into the fact, so the fact must stay alive while it is used.
  const auto& response = std::get<RequestResolved>(*fact).response;
  EXPECT_TRUE(std::holds_alternative<McpDecline>(response));
  // The "note" key is not kept by the reader, so it is gone from the written form and has no part
  // in the digest.
  EXPECT_EQ(value_of(kernel::json::to_json(response)), R"({"kind":"mcpDecline"})");
  EXPECT_EQ(value_of(response_digest(response)), kernel::util::sha256_hex(R"({"kind":"mcpDecline"})"));
}

TEST(CompanionInteractionRecords, DigestIgnoresKeyOrderAndSpacing) {
  auto a = read_response(R"({"kind":"structuredUserInput","answers":{"q1":["A"],"q2":["B","C"]}})");
  // Holds the same answers with the kind last, the questions swapped and extra white space. The
  // order inside each answer list is left the same.
  auto b =
      read_response("{ \"answers\" : { \"q2\":[\"B\",\"C\"], \"q1\":[\"A\"] },\n \"kind\":\"structuredUserInput\" }");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(value_of(response_digest(*a)), value_of(response_digest(*b)));
  // Pins the form that is hashed: compact, with the kind first and the questions sorted by id.
  EXPECT_EQ(value_of(response_digest(*a)),
            kernel::util::sha256_hex(R"({"kind":"structuredUserInput","answers":{"q1":["A"],"q2":["B","C"]}})"));
  EXPECT_NE(value_of(response_digest(*a)), value_of(response_digest(McpCancel{})));
}

TEST(CompanionInteractionRecords, ReaderTable) {
  struct Case {
    bool request;  // read as an InteractionRequest, else as an InteractionResponse
    const char* input;
    const char* error;  // nullptr: reads
  };
  // A missing member and a null one are treated differently: answers may be null but not absent,
  // while a null reason is refused as a wrong type. A record may also be an array with the kind
  // name first, as in ["mcpCancel"]. Numbers are refused as kinds whether or not they would be a
  // valid position: 4 would name the last of five responses and 5 none, yet both give the same
  // type error.
  const Case cases[] = {
      {false, R"({"kind":"structuredUserInput"})", "missing field `answers`"},
      {false, R"({"kind":"structuredUserInput","answers":null})", nullptr},
      {false, R"({"kind":"mcpAccept","content":null})", nullptr},
      {false, R"({"kind":"abandoned","reason":null})", "invalid type: null, expected a string"},
      // Only the names: a position in place of the name is refused.
      {false, R"({"kind":"abandoned"})", "missing field `reason`"},
      {false, R"({"kind":"abandoned","reason":"r"})", nullptr},
      {false, R"({"kind":4,"reason":"r"})", "invalid type: integer `4`, expected variant identifier"},
      {false, R"({"kind":5,"reason":"r"})", "invalid type: integer `5`, expected variant identifier"},
      {false, R"({"kind":"mcpAccepted"})",
       "unknown variant `mcpAccepted`, expected one of `structuredUserInput`, `mcpAccept`, `mcpDecline`, "
       "`mcpCancel`, `abandoned`"},
      {false, R"(["mcpCancel"])", nullptr},
      {true, R"({"kind":"mcpAccept","request":{}})",
       "unknown variant `mcpAccept`, expected `structuredUserInput` or `mcpElicitation`"},
      {true, R"({"kind":2,"request":{}})", "invalid type: integer `2`, expected variant identifier"},
      {true, R"({"kind":1,"request":{"serverName":"s","mode":"form","message":"m","requestedSchema":{}}})",
       "invalid type: integer `1`, expected variant identifier"},
      {true,
       R"({"kind":"mcpElicitation","request":{"serverName":"s","mode":"form","message":"m","requestedSchema":{}}})",
       nullptr},
      {true, R"(["mcpElicitation",{"serverName":"s","mode":"form","message":"m","requestedSchema":{}}])", nullptr},
      {true, R"([0,{"questions":[]}])", "invalid type: integer `0`, expected variant identifier"},
      // The nested kernel records refuse keys they do not know.
      {true, R"({"kind":"structuredUserInput","request":{"questions":[],"extra":1}})",
       "unknown field `extra`, expected `title` or `questions`"},
      {true, R"({"kind":"structuredUserInput","extra":1,"request":{"questions":[]}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The two readers return different types, so each result is reduced to an optional message and
    // the checks below are shared.
    std::optional<std::string> error;
    if (c.request) {
      auto r = read_request(c.input);
      if (!r) error = r.error();
    } else {
      auto r = read_response(c.input);
      if (!r) error = r.error();
    }
    if (c.error == nullptr) {
      // The message is dereferenced only if the expectation fails, which is exactly when it holds
      // a value.
      EXPECT_FALSE(error.has_value()) << *error;
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(without_position(*error), c.error);
    }
  }
  // The table proves only that such a response reads; this also checks that the reason's value
  // arrives.
  auto abandoned = read_response(R"({"kind":"abandoned","reason":"r"})");
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_EQ(std::get<Abandoned>(*abandoned).reason, "r");

  // The response is complete, so the absent digest is the only cause of the refusal. A resolved
  // fact cannot be read without one.
  auto fact = read_interaction_fact(
      R"({"kind":"requestResolved","sessionId":"s","requestId":"r","responseId":"p","response":{"kind":"mcpCancel"}})");
  ASSERT_FALSE(fact.has_value());
  EXPECT_EQ(without_position(fact.error().message()), "missing field `payloadSha256`");
}

}  // namespace
}  // namespace mirvak::app::companion::wire
