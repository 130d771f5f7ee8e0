// The gateway's log facts and the projection record with its encoding rule.
#include "app/companion/wire/gateway_fact.hpp"

#include "app/companion/wire/wire_test_util.hpp"
#include "kernel/json/json.hpp"
#include "support/value_of.hpp"

#include <gtest/gtest.h>

namespace mirvak::app::companion::wire {
namespace {

using test_support::value_of;

using test::without_position;

// Checks the text form of the gateway's log facts in both directions, and the rule that decides
// whether a projection may be encoded. Facts are written and compared as whole lines, or read from
// a line and written again to compare with a canonical form. Projections are built by two helpers,
// one taking a chosen payload and one padding it to an exact size. Encoding then either yields the
// plain JSON form or refuses, with size judged before payload keys.
MirvakAgentProjection projection_with(nlohmann::json payload) {
  // The schema version and the session, turn and item ids keep their defaults. The written form
  // shows these as 2 and three nulls.
  MirvakAgentProjection p;
  p.projection_id = "projection-7";
  p.kind = "sessionList";
  p.sequence = 7;
  p.durable = true;
  p.payload = std::move(payload);
  return p;
}

TEST(CompanionGatewayFact, WritesEveryKeyInOrder) {
  EXPECT_EQ(
      value_of(write_gateway_fact(CommandAccepted{"d1", "c1", std::string(64, 'a')})),
      R"({"kind":"commandAccepted","deviceId":"d1","commandId":"c1","payloadSha256":")" + std::string(64, 'a') + "\"}");
  // An unset optional is written as an explicit null and not dropped, so the key set of a fact
  // does not vary with its values.
  EXPECT_EQ(
      value_of(write_gateway_fact(CommandFinished{"d1", "c1", "failed", std::nullopt, "3", 2, "conflict"})),
      R"({"kind":"commandFinished","deviceId":"d1","commandId":"c1","state":"failed","sessionId":null,"turnId":"3","epoch":2,"errorClass":"conflict"})");
  // The payload is given as b then a but comes out as a then b, because nlohmann::json keeps
  // object keys sorted by default. The record's own keys follow a fixed order that is not
  // alphabetical.
  auto p = projection_with(nlohmann::json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(
      value_of(write_gateway_fact(ProjectionQueued{p})),
      R"({"kind":"projectionQueued","projection":{"schemaVersion":2,"projectionId":"projection-7","kind":"sessionList","sessionId":null,"turnId":null,"itemId":null,"sequence":7,"durable":true,"payload":{"a":2,"b":1}}})");
  EXPECT_EQ(value_of(write_gateway_fact(ProjectionAcknowledged{"projection-7"})),
            R"({"kind":"projectionAcknowledged","projectionId":"projection-7"})");
}

TEST(CompanionGatewayFact, ReaderTable) {
  struct Case {
    const char* line;
    const char* error;  // nullptr: reads and writes back as `canonical`
    // Null in the rows that expect a refusal, where it is not used.
    const char* canonical;
  };
  // An accepted row may differ from its canonical text: absent optional ids read the same as null
  // and are written as null. The epoch has no such default and must be present. 65535 and 65536
  // sit on either side of the schema version's 16-bit range. A repeated key is refused even if its
  // first value was null.
  const Case cases[] = {
      // Extra keys of a fact are skipped.
      {R"({"extra":[1],"kind":"commandAccepted","deviceId":"d","commandId":"c","payloadSha256":"x"})", nullptr,
       R"({"kind":"commandAccepted","deviceId":"d","commandId":"c","payloadSha256":"x"})"},
      {R"({"kind":"commandFinished","deviceId":"d","commandId":"c","state":"done","epoch":0})", nullptr,
       R"({"kind":"commandFinished","deviceId":"d","commandId":"c","state":"done","sessionId":null,"turnId":null,"epoch":0,"errorClass":null})"},
      {R"({"kind":"commandFinished","deviceId":"d","commandId":"c","state":"done","sessionId":"s","errorClass":null})",
       "missing field `epoch`", nullptr},
      {R"({"kind":"commandFinished","deviceId":"d","commandId":"c","state":null,"epoch":0})",
       "invalid type: null, expected a string", nullptr},
      {R"({"kind":"commandQueued","projectionId":"p"})",
       "unknown variant `commandQueued`, expected one of `commandAccepted`, `commandFinished`, `projectionQueued`, "
       "`projectionAcknowledged`",
       nullptr},
      {R"({"kind":"projectionAcknowledged","projectionId":"p","projectionId":"q"})", "duplicate field `projectionId`",
       nullptr},
      // The nested projection refuses keys it does not know.
      {R"({"kind":"projectionQueued","projection":{"schemaVersion":2,"projectionId":"p","kind":"k","sequence":1,"durable":false,"payload":null,"extra":1}})",
       "unknown field `extra`, expected one of `schemaVersion`, `projectionId`, `kind`, `sessionId`, `turnId`, "
       "`itemId`, `sequence`, `durable`, `payload`",
       nullptr},
      {R"({"kind":"projectionQueued","projection":{"schemaVersion":65535,"projectionId":"p","kind":"k","sequence":1,"durable":false,"payload":{"x":[]}}})",
       nullptr,
       R"({"kind":"projectionQueued","projection":{"schemaVersion":65535,"projectionId":"p","kind":"k","sessionId":null,"turnId":null,"itemId":null,"sequence":1,"durable":false,"payload":{"x":[]}}})"},
      {R"({"kind":"projectionQueued","projection":{"schemaVersion":65536,"projectionId":"p","kind":"k","sequence":1,"durable":false,"payload":null}})",
       "invalid value: integer `65536`, expected u16", nullptr},
      {R"({"kind":"projectionQueued","projection":{"schemaVersion":2,"projectionId":"p","kind":"k","sequence":1,"durable":false}})",
       "missing field `payload`", nullptr},
      {R"({"kind":"projectionQueued","projection":{"schemaVersion":2,"projectionId":"p","kind":"k","itemId":null,"itemId":"i","sequence":1,"durable":false,"payload":0}})",
       "duplicate field `itemId`", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto fact = read_gateway_fact(c.line);
    if (c.error == nullptr) {
      // Must be fatal, since the next line dereferences the fact.
      ASSERT_TRUE(fact.has_value()) << fact.error().message();
      // The fields are checked only through the writer, so a row fails if either the reader or the
      // writer changes.
      EXPECT_EQ(value_of(write_gateway_fact(*fact)), c.canonical);
    } else {
      ASSERT_FALSE(fact.has_value());
      EXPECT_EQ(without_position(fact.error().message()), c.error);
    }
  }
}

// A projection whose compact form is exactly `size` bytes, padded in a payload string.
MirvakAgentProjection projection_of_size(std::size_t size, bool with_forbidden_key = false) {
  // The text key is present but empty before measuring, so its name, quotes and colon are already
  // part of the base size.
  auto p = projection_with(nlohmann::json{{"text", ""}});
  // Has to be added before the base is measured, or its bytes would push the result past the
  // requested size.
  if (with_forbidden_key) p.payload["reasoning"] = "y";
  const std::size_t base = kernel::json::to_json(p)->size();
  // Each "x" takes one byte in JSON with no escaping, so the padding is a plain difference: a base
  // of 200 would need 65336 characters to reach 65536. The size asked for must not be below the
  // base, because the unsigned subtraction would wrap to a huge count.
  p.payload["text"] = std::string(size - base, 'x');
  return p;
}

// The limit is inclusive: 65536 bytes pass and 65537 do not. The measured size covers the whole
// compact projection and not just its payload.
TEST(CompanionProjection, EncodeSizeLimit) {
  auto exact = projection_of_size(65536);
  auto bytes = exact.encode();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(bytes->size(), 65536u);
  EXPECT_EQ(projection_of_size(65537).encode().error().message(),
            "Mirvak Agent mobile projection exceeds its size limit");
  // The size is judged before the payload's keys.
  EXPECT_EQ(projection_of_size(65537, /*with_forbidden_key=*/true).encode().error().message(),
            "Mirvak Agent mobile projection exceeds its size limit");
}

TEST(CompanionProjection, EncodeRefusesForbiddenPayloadKeys) {
  struct Case {
    const char* payload;
    bool refused;
  };
  // The search goes through objects and arrays at any depth shown and looks at keys only. The
  // value does not matter, as null, an empty object and a string are all refused. Names must match
  // in full and in case, so "Reasoning" and "reasoningEffort" pass, as does "reasoning" as a plain
  // value.
  const Case cases[] = {
      {R"({"items":[{"text":"x","reasoning":"y"}]})", true},
      {R"({"a":{"b":[[{"c":{"rawToolResult":null}}]]}})", true},
      {R"([{"llmRequest":1}])", true},
      {R"({"llmContext":{}})", true},
      {R"({"deep":{"rawCoreEvent":"e"}})", true},
      {R"({"toolArguments":"{}"})", true},
      {R"({"text":"reasoning"})", false},
      {R"({"Reasoning":"y"})", false},
      {R"(["reasoning",{"reasoningEffort":1}])", false},
      {R"("reasoning")", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // The parse throws on malformed text, so each payload row must be valid JSON.
    auto p = projection_with(nlohmann::json::parse(c.payload));
    auto bytes = p.encode();
    if (c.refused) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().message(), "projection contains a forbidden field");
    } else {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      // A successful encode adds or removes nothing: the bytes equal the ordinary JSON form.
      EXPECT_EQ(*bytes, value_of(kernel::json::to_json(p)));
    }
  }
  // The projection's own keys are not walked: its "kind" field is an ordinary value.
  auto p = projection_with(nlohmann::json::object());
  // Uses a forbidden name as the value of a top-level field, with an empty payload so nothing else
  // can cause a refusal.
  p.kind = "reasoning";
  EXPECT_TRUE(p.encode().has_value());
}

}  // namespace
}  // namespace mirvak::app::companion::wire
