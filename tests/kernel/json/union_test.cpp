// Tagged unions, untagged unions and enumerations: forms, try order and exact error texts.
#include "sample_records.hpp"
#include "write_ok.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::json::samples {
namespace {

// Errors without the position suffix (nodes read without their text), so the texts read as the
// reader's own wording; duplicates are still visible, unlike in a value tree.
template <class T>
std::string tree_error(std::string_view text) {
  // parse keeps the document as nodes, where a repeated key is still present and can be reported.
  auto doc = parse(text);
  EXPECT_TRUE(doc) << text;
  auto r = from_node<T>(doc->root);
  EXPECT_FALSE(r) << "read unexpectedly: " << text;
  return r ? std::string() : r.error().message;
}

TEST(JsonTaggedUnion, WritesTagFirstThenTheVariantsDeclaredOrder) {
  EXPECT_EQ(write_ok(Meta{SessionStart{.ts = 5, .workspace = "/w"}}),
            R"({"type":"session_start","ts":5,"workspace":"/w"})");
  // external_id is unset and still written as null, in its declared place between turn and ts.
  EXPECT_EQ(write_ok(Meta{TurnEnd{.turn = 2, .ts = 9}}), R"({"type":"turn_end","turn":2,"external_id":null,"ts":9})");
  EXPECT_EQ(write_ok(Meta{Stopped{}}), R"({"type":"stopped"})");
}

TEST(JsonTaggedUnion, ReadsTagAnywhereAndAliases) {
  // The tag comes last here, so the variant is chosen only after keys that belong to it have gone
  // by. The key that TurnEnd does not know is ignored.
  auto m = from_json<Meta>(R"({"ts":9,"turn":2,"other_kinds_key":1,"type":"turn_end"})");
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_TRUE(std::holds_alternative<TurnEnd>(*m));
  EXPECT_EQ(std::get<TurnEnd>(*m).turn, 2u);

  auto e = from_json<Meta>(R"({"type":"context_epoch_checkpoint","epoch":3,"ts":1})");
  ASSERT_TRUE(e) << e.error().message;
  // The alias is not remembered: the value is an ordinary EpochCommitted and is written under its
  // main name.
  EXPECT_EQ(write_ok(*e), R"({"type":"epoch_committed","epoch":3,"ts":1})");
}

TEST(JsonTaggedUnion, ErrorTexts) {
  // In the positional cases the length leaves out the tag: `["turn_end",2]` counts as 1, and it
  // stops at external_id, which must be present there because it is written as null when absent.
  // An alias selects the same fields as the main name, so a `turn` key does not replace the
  // missing `epoch`. Aliases are also listed among the expected names.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"type":"nope"})",
       "unknown variant `nope`, expected one of `session_start`, `turn_end`, `context_epoch_checkpoint`, "
       "`epoch_committed`, `stopped`"},
      {R"({"ts":1})", "missing field `type`"},
      {R"({"type":"stopped","type":"stopped"})", "duplicate field `type`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"turn_end","turn":1})", "missing field `ts`"},
      {R"({"type":"turn_end","turn":"x","ts":1})", "invalid type: string \"x\", expected u32"},
      {R"({"type":"turn_end","turn":1,"ts":1,"ts":2})", "duplicate field `ts`"},
      {R"({"type":"context_epoch_checkpoint","turn":1,"ts":1})", "missing field `epoch`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Meta"},
      {R"(["turn_end",2])", "invalid length 1, expected struct variant Meta::TurnEnd with 3 elements"},
      {R"(["turn_end",2,null,9,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["stopped",1])", "invalid length 1, expected 0 elements in sequence"},
      {"[]", "missing field `type`"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_error<Meta>(c.text), c.error) << c.text;
}

TEST(JsonTaggedUnion, PositionalForm) {
  // The tag takes the first place and the fields follow in declared order; the null holds the
  // place of external_id so that 9 lands in ts.
  auto m = from_json<Meta>(R"(["turn_end",2,null,9])");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(std::get<TurnEnd>(*m).ts, 9u);
  auto s = from_json<Meta>(R"(["session_start",1,"/w"])");
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<SessionStart>(*s).workspace, "/w");
}

TEST(JsonTaggedUnion, VariantIndexAsTagAndSharedRecordVariant) {
  // Index 1 is the second variant of Fact. Reading accepts the number, but writing gives the name
  // back.
  auto f = from_json<Fact>(R"({"type":1,"goal_id":"g","status":"paused","ts":3})");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(std::get<GoalStatusChanged>(*f).status, GoalStatus::kPaused);
  EXPECT_EQ(write_ok(*f), R"({"type":"goal_status_changed","goal_id":"g","status":"paused","ts":3})");
  // Two variants allow indexes 0 and 1, so 2 is the right kind of value out of range.
  EXPECT_EQ(tree_error<Fact>(R"({"type":2})"), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // A negative number cannot be an index at all, so it gets the type error rather than the range
  // error.
  EXPECT_EQ(tree_error<Fact>(R"({"type":-1})"), "invalid type: integer `-1`, expected variant identifier");

  auto g = from_json<Fact>(R"({"goal_id":"g","ts":1,"type":"goal_cleared"})");
  ASSERT_TRUE(g);
  EXPECT_EQ(write_ok(*g), R"({"type":"goal_cleared","goal_id":"g","ts":1})");
  // A variant that reuses a declared record keeps that record's name in its errors.
  EXPECT_EQ(tree_error<Fact>(R"(["goal_cleared"])"), "invalid length 0, expected struct GoalCleared with 2 elements");
}

TEST(JsonTaggedUnion, SingleKindRecordRefusingUnknownKeys) {
  EXPECT_EQ(write_ok(ArtifactSelector{.path = "a.txt"}), R"({"kind":"artifact","path":"a.txt"})");
  auto a = from_json<ArtifactSelector>(R"({"path":"b","kind":"artifact"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, "b");
  // With a single variant the wording drops `one of`; the same holds for the single field named
  // below.
  EXPECT_EQ(tree_error<ArtifactSelector>(R"({"kind":"file","path":"b"})"),
            "unknown variant `file`, expected `artifact`");
  // The tag is not one of the variant's own keys.
  EXPECT_EQ(tree_error<ArtifactSelector>(R"({"kind":"artifact","path":"b","x":1})"),
            "unknown field `x`, expected `path`");
}

TEST(JsonEnum, NamesIndexAndSingleKeyMap) {
  EXPECT_EQ(write_ok(GoalStatus::kBudgetLimited), R"("budget_limited")");
  EXPECT_EQ(enum_name(GoalStatus::kPaused), "paused");
  // The index counts from 0, so 4 is the last of the five names and 5, in the table below, is the
  // first one refused.
  EXPECT_EQ(from_json<GoalStatus>("4").value(), GoalStatus::kBudgetLimited);
  // A map with one key names the enumerator by that key, and its value must be null, since an
  // enumerator carries no data.
  EXPECT_EQ(from_json<GoalStatus>(R"({"blocked":null})").value(), GoalStatus::kBlocked);
  // Names are matched exactly, capitals included, so `Paused` is unknown.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"5", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"("Paused")",
       "unknown variant `Paused`, expected one of `active`, `paused`, `blocked`, `complete`, `budget_limited`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"active":1})", "invalid type: integer `1`, expected unit"},
      {"true", "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_error<GoalStatus>(c.text), c.error) << c.text;
  // Outcome was declared without accept_index, so an integer is a wrong type here even though 1
  // would be a position in its list.
  EXPECT_EQ(tree_error<Outcome>("1"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(tree_error<Outcome>(R"("Nope")"),
            "unknown variant `Nope`, expected one of `Ok`, `RetryAfter`, `Exhausted`");
}

// The canonical form, lower case with hyphens, which the writer must produce whatever form was
// read.
constexpr const char* kTxn = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Keys stand in Entry's declared order, with parent_txn left out and stats_delta null, exactly as
// the writer gives them. That lets the same helper build both the input and the expected output.
std::string entry_with(std::string_view payload) {
  return std::string(R"({"txn_id":")") + kTxn + R"(","stats_delta":null,"payload":)" + std::string(payload) + "}";
}

TEST(JsonUntaggedUnion, TriesAlternativesInOrder) {
  // A valid "role" makes a message whatever else the object holds.
  auto e = from_json<Entry>(entry_with(R"({"type":"turn_end","role":"user","content":"hi","turn":1,"ts":2})"));
  ASSERT_TRUE(e) << e.error().message;
  ASSERT_TRUE(std::holds_alternative<Message>(e->payload));
  // Only what Message holds survives: type, turn and ts were ignored on reading and do not come
  // back.
  EXPECT_EQ(write_ok(*e), entry_with(R"({"role":"user","content":"hi"})"));

  e = from_json<Entry>(entry_with(R"({"type":"turn_end","turn":1,"ts":2})"));
  ASSERT_TRUE(e);
  // Without `role` the message attempt fails, and Meta is the next alternative tried.
  EXPECT_TRUE(std::holds_alternative<Meta>(e->payload));

  e = from_json<Entry>(entry_with(R"({"type":"goal_cleared","goal_id":"g","ts":1})"));
  ASSERT_TRUE(e);
  // Meta is tried first and refuses this tag as unknown, which lets Fact have it.
  EXPECT_TRUE(std::holds_alternative<Fact>(e->payload));

  // Not a RetryAttempted (no "attempt"), so the second audit record.
  e = from_json<Entry>(entry_with(R"({"turn":1,"byte_count":5})"));
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::holds_alternative<Audit>(e->payload));
  EXPECT_TRUE(std::holds_alternative<StreamPartial>(std::get<Audit>(e->payload)));
  EXPECT_EQ(write_ok(*e), entry_with(R"({"turn":1,"byte_count":5})"));
}

TEST(JsonUntaggedUnion, NoMatchGivesTheFixedText) {
  // An unknown enumerated string fails RetryAttempted; the inner errors are not reported.
  const std::string payload = R"({"turn":1,"attempt":2,"outcome":"Nope"})";
  // Reading from a tree first shows the bare text without a position. The payload has no `role`,
  // no `type` and no `byte_count`, so every alternative fails.
  auto tree = parse_value(entry_with(payload));
  ASSERT_TRUE(tree);
  auto r = from_value<Entry>(*tree);
  ASSERT_FALSE(r);
  // Audit fails inside Payload with a text of its own, but only the outermost union is named.
  EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum Payload");
  auto a = from_value<Audit>(nlohmann::json::object());
  EXPECT_EQ(a.error().message, "data did not match any variant of untagged enum Audit");

  // From text the suffix points at the end of the union's value.
  const std::string line = entry_with(payload);
  auto t = from_json<Entry>(line);
  ASSERT_FALSE(t);
  // entry_with adds a single brace after the payload, so the payload's last byte is at column size
  // - 1.
  EXPECT_EQ(t.error().message, "data did not match any variant of untagged enum Payload at line 1 column " +
                                   std::to_string(line.size() - 1));
}

TEST(JsonUuidField, ReadsEveryFormWritesCanonical) {
  for (const char* form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    // The same form goes into two members that hold it differently, txn_id as a Uuid and
    // parent_txn as text, so each way of reading is checked.
    const std::string text =
        std::string(R"({"txn_id":")") + form + R"(","parent_txn":")" + form + R"(","payload":{"role":"user"}})";
    auto e = from_json<Entry>(text);
    ASSERT_TRUE(e) << form << ": " << e.error().message;
    EXPECT_EQ(e->txn_id.to_string(), kTxn);
    // This member is a plain string, so equality shows that the text was rewritten on reading and
    // not only on output.
    EXPECT_EQ(e->parent_txn, kTxn);
    EXPECT_FALSE(e->stats_delta);
    EXPECT_EQ(write_ok(*e), std::string(R"({"txn_id":")") + kTxn + R"(","parent_txn":")" + kTxn +
                                R"(","stats_delta":null,"payload":{"role":"user"}})");
  }
  for (const char* bad : {"67e55044-10b1", "g7e55044-10b1-426f-9247-bb680e5fe0c8", ""}) {
    // The payload is valid, so the failure can come only from the UUID.
    auto r = from_value<Entry>(nlohmann::json{{"txn_id", bad}, {"payload", {{"role", "user"}}}});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("UUID parsing failed: ")) << r.error().message;
    // txn_id is good this time, which isolates the check made by uuid_field. Only the start of the
    // message is compared, as the rest depends on the bad form.
    r = from_value<Entry>(nlohmann::json{{"txn_id", kTxn}, {"parent_txn", bad}, {"payload", {{"role", "user"}}}});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("UUID parsing failed: ")) << r.error().message;
  }
  auto r = from_value<Entry>(nlohmann::json{{"txn_id", 5}, {"payload", {{"role", "user"}}}});
  // A value that is not a string is a type error and never reaches UUID parsing, so the message
  // differs from those above.
  EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a UUID string");
}

}  // namespace
}  // namespace mirvak::kernel::json::samples
