// The journal line: statistics delta, the untagged payload's try order and the audit events.
#include "kernel/model/journal_entry.hpp"

#include "kernel/json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mirvak::kernel::model {
namespace {

// The length of this id matters as well as its form: the column numbers expected in
// MalformedLinesKeepTheirErrors count its 36 characters.
const std::string kTxn = "0b6f1c2e-8d3a-4f5b-9c7d-1e2f3a4b5c6d";

// Builds the line in the order the writer uses, so one string serves both as input and as expected
// output. Both arguments are raw JSON and are pasted in unchecked, which lets the tests pass
// broken text. The stats value starts at column 64; with the default "null" the payload starts at
// column 79.
std::string line(const std::string& payload, const std::string& stats = "null") {
  return R"({"txn_id":")" + kTxn + R"(","stats_delta":)" + stats + R"(,"payload":)" + payload + "}";
}

TEST(JournalEntryTest, EntryWithoutDeltaWritesNull) {
  JournalEntryFull entry{kTxn, std::nullopt, Message::user("hi")};
  EXPECT_EQ(*json::to_json(entry), line(R"({"role":"user","content":"hi"})"));

  // Here the payload comes before the id and stats_delta is absent. The result must equal an entry
  // built with nullopt, so a missing key and an explicit null mean the same thing on reading.
  auto without_key =
      json::from_json<JournalEntryFull>(R"({"payload":{"role":"user","content":"hi"},"txn_id":")" + kTxn + "\"}");
  ASSERT_TRUE(without_key.has_value()) << without_key.error().message;
  EXPECT_EQ(*without_key, entry);
  EXPECT_EQ(*json::to_json(*without_key), line(R"({"role":"user","content":"hi"})")) << "keys in field order";
}

TEST(JournalEntryTest, StatsDeltaForm) {
  // The nine values follow the struct's field order. The last two are zero, and the expected text
  // leaves out just those two keys; set to 8 and 9 below, they appear at the end.
  StatsDelta zero_extras{1, 2, 3, 4, 5, 6, 7, 0, 0};
  EXPECT_EQ(
      *json::to_json(zero_extras),
      R"({"turns":1,"tool_calls":2,"tool_errors":3,"llm_errors":4,"total_tokens":5,"cached_tokens":6,"dropped_messages":7})");
  StatsDelta extras{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::string extras_text = *json::to_json(extras);
  EXPECT_EQ(
      extras_text,
      R"({"turns":1,"tool_calls":2,"tool_errors":3,"llm_errors":4,"total_tokens":5,"cached_tokens":6,"dropped_messages":7,"action_rejections":8,"action_boundary_episodes":9})");
  EXPECT_EQ(*json::from_json<StatsDelta>(extras_text), extras);
  // The zero extras were not written, so this round trip holds only if absent extras read back as
  // 0.
  EXPECT_EQ(*json::from_json<StatsDelta>(*json::to_json(zero_extras)), zero_extras);

  // A missing dropped_messages reads as 0, while cached_tokens, dropped in the next step, is
  // required.
  auto no_dropped = json::from_json<StatsDelta>(
      R"({"turns":1,"tool_calls":0,"tool_errors":0,"llm_errors":0,"total_tokens":0,"cached_tokens":0})");
  ASSERT_TRUE(no_dropped.has_value());
  EXPECT_EQ(no_dropped->dropped_messages, 0u);
  auto no_cached =
      json::from_json<StatsDelta>(R"({"turns":1,"tool_calls":0,"tool_errors":0,"llm_errors":0,"total_tokens":0})");
  ASSERT_FALSE(no_cached.has_value());
  // Only the start of the message is compared, because reading from text appends a line and column
  // to it.
  EXPECT_EQ(no_cached.error().message.rfind("missing field `cached_tokens`", 0), 0u);

  // The transaction id is parsed as a UUID while reading, so "x" fails the whole entry.
  auto bad_txn = json::from_json<JournalEntryFull>(R"({"txn_id":"x","stats_delta":null,"payload":{"role":"user"}})");
  ASSERT_FALSE(bad_txn.has_value());
}

TEST(JournalEntryTest, PayloadAlternativesInTryOrder) {
  struct Case {
    const char* name;
    std::string payload;
    std::size_t alternative;  // index in EntryPayload
    std::string written;      // the payload written back
  };
  // Order decides where shapes overlap. The first payload has the keys of a turn_start record, yet
  // its role makes it a message, and type, turn and ts are lost on writing. The last one has a tag
  // no record kind knows, so it falls through to the audit events, which match on keys alone and
  // drop the tag.
  const std::vector<Case> cases = {
      {"role and type is a message", R"({"type":"turn_start","turn":1,"ts":2,"role":"assistant"})", 0,
       R"({"role":"assistant"})"},
      {"tool call record", R"({"call_id":"c","name":"bash","args":{"b":1,"a":2},"ts":3})", 1,
       R"({"call_id":"c","name":"bash","args":{"a":2,"b":1},"ts":3})"},
      {"meta record", R"({"ts":2,"turn":1,"type":"turn_start"})", 2, R"({"type":"turn_start","turn":1,"ts":2})"},
      {"interaction fact", R"({"type":"goal_cleared","goal_id":"g","ts":2})", 3,
       R"({"type":"goal_cleared","goal_id":"g","ts":2})"},
      {"retry attempted",
       R"({"turn":1,"attempt":2,"classification":"RateLimit","backoff_ms":500,"outcome":"RetryAfter"})", 4,
       R"({"turn":1,"attempt":2,"classification":"RateLimit","backoff_ms":500,"outcome":"RetryAfter"})"},
      {"transient failure", R"({"turn":1,"total_attempts":3,"last_kind":"Transient"})", 4,
       R"({"turn":1,"total_attempts":3,"last_kind":"Transient","last_status":null})"},
      {"partial stream", R"({"turn":1,"byte_count":77})", 4, R"({"turn":1,"byte_count":77})"},
      {"workflow fact", R"({"instance_id":"i","workflow_id":"w","req_id":"r","kind":"stage_started"})", 4,
       R"({"instance_id":"i","workflow_id":"w","req_id":"r","kind":"stage_started"})"},
      {"unknown meta kind carrying audit keys", R"({"type":"future_kind","turn":1,"byte_count":5})", 4,
       R"({"turn":1,"byte_count":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = json::from_json<JournalEntryFull>(line(c.payload));
    ASSERT_TRUE(entry.has_value()) << entry.error().message;
    EXPECT_EQ(entry->payload.index(), c.alternative);
    // Written text may differ from the input: keys go back to field order, the keys inside args
    // come out sorted, and an absent last_status becomes null.
    EXPECT_EQ(*json::to_json(*entry), line(c.written));
  }
  auto partial = json::from_json<JournalEntryFull>(line(R"({"turn":1,"byte_count":77})"));
  ASSERT_TRUE(partial.has_value());
  // Index 4 only says that some audit event matched. This looks inside the nested variant, since
  // turn and byte_count must select the partial stream event.
  EXPECT_TRUE(std::holds_alternative<StreamPartialEmitted>(std::get<AuditEvent>(partial->payload)));
}

TEST(JournalEntryTest, UnmatchedPayloadFailsWithTheUntaggedText) {
  for (const std::string& payload : {
           // An unknown tag alone is not fatal, as the same tag with turn and byte_count reads as
           // an audit event. Here those keys are absent. The next payloads fail on an unknown
           // outcome name, a tool call without ts, and a bare string.
           std::string(R"({"type":"future_kind","ts":1})"),
           std::string(R"({"turn":1,"attempt":2,"classification":"x","backoff_ms":5,"outcome":"Later"})"),
           std::string(R"({"call_id":"c","name":"n","args":{}})"),
           std::string(R"("text")"),
       }) {
    SCOPED_TRACE(payload);
    // Reading from a node adds no position to the error, so the full message can be compared for
    // equality.
    auto entry = json::from_node<JournalEntryFull>(json::parse(line(payload))->root);
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().message, "data did not match any variant of untagged enum EntryPayload");
  }
  // The nested union reports its own name when read directly; inside an entry the outer union's
  // text replaces it. A turn alone is too little for any audit event.
  auto audit = json::from_json<AuditEvent>(R"({"turn":1})");
  ASSERT_FALSE(audit.has_value());
  EXPECT_EQ(audit.error().message.rfind("data did not match any variant of untagged enum AuditEvent", 0), 0u);
}

// The payload alone, read as each alternative in turn: the first that reads is what the union reads.
std::optional<EntryPayload> first_alternative_alone(const json::Node& payload) {
  // These attempts must stay in the order of the EntryPayload alternatives, because the test below
  // compares variant indexes. An error from a failed attempt is dropped and the next type is
  // tried.
  if (auto m = json::from_node<Message>(payload)) return EntryPayload(std::move(*m));
  if (auto t = json::from_node<AssistantToolCalls>(payload)) return EntryPayload(std::move(*t));
  if (auto r = json::from_node<JournalMetaFull>(payload)) return EntryPayload(std::move(*r));
  if (auto f = json::from_node<InteractionFact>(payload)) return EntryPayload(std::move(*f));
  if (auto a = json::from_node<AuditEvent>(payload)) return EntryPayload(std::move(*a));
  // An empty result means that no alternative reads, so the union must fail on the same payload.
  return std::nullopt;
}

TEST(JournalEntryTest, UnionReadsAsItsFirstAlternativeThatReadsAlone) {
  // No expected result is listed, since first_alternative_alone works it out for each payload. A
  // new case therefore needs only its text. The list covers escapes, raw UTF-8, integers at and
  // just past their limits, arrays in place of objects, and empty values.
  const std::vector<std::string> payloads = {
      R"({"role":"user","content":"caf\u00e9 \"quoted\" \\ back\nslash \ud83d\ude00 tab\t"})",
      "{\"role\":\"user\",\"content\":\"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 ok\"}",
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"bash","arguments":"{\"command\":\"ls\"}"}}]})",
      R"({"role":"tool","tool_call_id":"c1","name":"bash","content":"out"})",
      R"({"role":5,"type":"turn_start","turn":1,"ts":2})",
      R"({"call_id":"c","name":"bash","args":{"z":[1,{"y":null}],"a":"b"},"ts":3,"result":"r","projects_tool_message":true})",
      R"({"call_id":"c","name":"bash","args":{},"ts":"late"})",
      R"({"type":"turn_start","turn":4294967295,"ts":18446744073709551615})",
      R"({"type":"turn_start","turn":4294967296,"ts":1})",
      R"({"type":"token_usage","turn":1,"prompt_tokens":4000,"completion_tokens":300,"cached_tokens":100,"ts":9})",
      R"({"type":"tool_execution_prepared","execution_id":"e","turn":1,"call_id":"c","tool":"bash","normalized_args_sha256":"aa","tool_contract_digest":"bb","ts":1})",
      R"({"type":"turn_end","turn":1,"duration_ms":900,"ts":1})",
      R"(["turn_start",1,2])",
      R"({"type":"goal_cleared","goal_id":"g","ts":2})",
      R"({"type":"future_kind","turn":1,"byte_count":5})",
      R"({"turn":1,"attempt":2,"classification":"RateLimit","backoff_ms":500,"outcome":"RetryAfter"})",
      R"({"turn":1,"total_attempts":3,"last_kind":"Transient","last_status":503})",
      R"({"turn":-1,"byte_count":1e400})",
      R"({"turn":1,"byte_count":1.5})",
      R"({"instance_id":"i","workflow_id":"w","req_id":"r","kind":"stage_started"})",
      R"({"type":"future_kind","ts":1})",
      R"({})",
      R"([])",
      R"("text")",
      R"(null)",
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    const std::string text = line(payload);
    auto doc = json::parse(text);
    // The payload with 1e400 takes this branch: the number is beyond a double's range, so parsing
    // stops before any alternative is tried.
    if (!doc) {
      // Out-of-range numbers never reach the union.
      EXPECT_EQ(doc.error().message.rfind("number out of range", 0), 0u) << doc.error().message;
      EXPECT_EQ(json::from_json<JournalEntryFull>(text).error().message, doc.error().message);
      continue;
    }
    const auto alone = first_alternative_alone(*doc->root.find("payload"));
    auto entry = json::from_json<JournalEntryFull>(text);
    if (!alone) {
      ASSERT_FALSE(entry.has_value());
      // The column is that of the payload's last character, one before the closing brace of the
      // line. For the payload {} the text has 81 characters and the error names column 80.
      EXPECT_EQ(entry.error().message,
                "data did not match any variant of untagged enum EntryPayload at line 1 column " +
                    std::to_string(text.size() - 1));
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << entry.error().message;
    EXPECT_EQ(entry->payload.index(), alone->index());
    EXPECT_EQ(entry->payload, *alone);
    EXPECT_EQ(*json::to_json(*entry), line(*json::to_json(*alone)));
  }
}

TEST(JournalEntryTest, MalformedLinesKeepTheirErrors) {
  // Columns count from 1 and follow from the layout made by line(). In the first case 78
  // characters precede the payload, its unterminated text adds 39, and the string swallows the
  // line's own brace, so input ends at column 118. A missing stats field is reported at the end of
  // the stats object: 63 + 11 = 74. UUID errors point at the closing quote of the id.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {line(R"({"role":"user","content":"unterminated})"), "EOF while parsing a string at line 1 column 118"},
      {line(R"({"role":"user",})"), "trailing comma at line 1 column 94"},
      {line(R"({"role":"user"})") + "x", "trailing characters at line 1 column 95"},
      {line(R"({"role":"user","content":"a\qb"})"), "invalid escape at line 1 column 107"},
      {"{\"txn_id\":\"" + kTxn + "\",\"stats_delta\":null,\"payload\":{\"role\":\"user\",\n\"content\":\"\x01\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 12"},
      {line(R"({"role":"user"})", R"({"turns":1})"), "missing field `tool_calls` at line 1 column 74"},
      {R"({"txn_id":"not-a-uuid","stats_delta":null,"payload":{"role":"user"}})",
       "UUID parsing failed: invalid length 10 at line 1 column 22"},
      {R"({"txn_id":"0B6F1C2E-8D3A-4F5B-9C7D-1E2F3A4B5C6G","stats_delta":null,"payload":{"role":"user"}})",
       "UUID parsing failed: invalid character `G` at 35 at line 1 column 48"},
      {line(R"({"type":"turn_start","turn":4294967296,"ts":1})"),
       "data did not match any variant of untagged enum EntryPayload at line 1 column 124"},
      {line(R"({"type":"turn_start","turn":1,"ts":1e400})"), "number out of range at line 1 column 118"},
      {line(R"({"role":"user"})", "[1,2,3,4,5]"),
       "invalid length 5, expected struct StatsDelta with 9 elements at line 1 column 74"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Through the node tree, and straight from the text (which leaves errors to the tree reader).
    for (const auto& entry :
         {json::from_json<JournalEntryFull>(c.text), json::from_json_direct<JournalEntryFull>(c.text)}) {
      // Both readers must give the same message and the same position, so a change to the direct
      // reader cannot alter what callers see.
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error().message, c.error);
    }
  }
}

TEST(JournalEntryTest, AuditEventBuilders) {
  // The error kind is passed as an enum and stored under its name. Wrapping the struct in
  // AuditEvent adds no tag to the output.
  auto retry = RetryAttempted::make(2, 1, ports::LlmError::Kind::RateLimit, 250, RetryOutcome::Exhausted);
  EXPECT_EQ(*json::to_json(AuditEvent{retry}),
            R"({"turn":2,"attempt":1,"classification":"RateLimit","backoff_ms":250,"outcome":"Exhausted"})");
  auto failure = ProviderTransientFailure::make(2, 3, ports::LlmError::Kind::Transient, 503);
  EXPECT_EQ(*json::to_json(AuditEvent{failure}),
            R"({"turn":2,"total_attempts":3,"last_kind":"Transient","last_status":503})");
  // The empty last field leaves no key behind, unlike a transient failure's last_status, which is
  // written as null when empty.
  WorkflowFact fact{"i", "w", "r", "k", "s1", std::nullopt};
  EXPECT_EQ(*json::to_json(AuditEvent{fact}),
            R"({"instance_id":"i","workflow_id":"w","req_id":"r","kind":"k","stage_id":"s1"})");
}

}  // namespace
}  // namespace mirvak::kernel::model
