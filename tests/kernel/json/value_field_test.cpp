// Records holding free-form value trees: keys sorted on write, null optional tree reads as absent.
#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace mirvak::kernel::json::samples {

// Reads, writes and converts one sample record that mixes plain fields with a required tree, an
// optional tree and an optional float. The record's description supplies the field names and their
// order; from_json, to_json and to_value then work from it. Expected output is compared as exact
// text, so a change in field order, key sorting or number layout breaks these tests. Errors are
// compared with their full message, position included.
struct ToolCallEvent {
  std::uint32_t turn = 0;
  std::string name;
  nlohmann::json args;
  std::optional<nlohmann::json> schema;
  std::optional<float> temperature;
};
MIRVAK_JSON_DECLARE(ToolCallEvent);

MIRVAK_JSON_DECLARE(ToolCallEvent) {
  // The order of this list is the order to_json writes, whatever order the input had. The static
  // is built once, on the first call.
  static const auto s = record<ToolCallEvent>("ToolCallEvent", {
                                                                   field<&ToolCallEvent::turn>("turn"),
                                                                   field<&ToolCallEvent::name>("name"),
                                                                   field<&ToolCallEvent::args>("args"),
                                                                   field<&ToolCallEvent::schema>("schema"),
                                                                   field<&ToolCallEvent::temperature>("temperature"),
                                                               });
  return s;
}

namespace {

TEST(JsonValueField, TreeKeysSortedInsideDeclaredRecordOrder) {
  auto e = from_json<ToolCallEvent>(
      R"({"name":"read","args":{"path":"a","limit":10,"opts":{"z":1,"a":[1.0,1e20]}},"turn":3,"temperature":0.7})");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(
      to_json(*e).value(),
      R"({"turn":3,"name":"read","args":{"limit":10,"opts":{"a":[1.0,1e20],"z":1},"path":"a"},"temperature":0.7})");
}

TEST(JsonValueField, RequiredTreeMayBeNullOptionalTreeNullIsAbsent) {
  auto e = from_json<ToolCallEvent>(R"({"turn":1,"name":"x","args":null,"schema":null})");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(e->args.is_null());
  EXPECT_FALSE(e->schema.has_value());
  EXPECT_EQ(to_json(*e).value(), R"({"turn":1,"name":"x","args":null})");
  // The input is 21 characters long, so the column points at the closing brace, where the reader
  // first knows that the field is absent.
  EXPECT_EQ(from_json<ToolCallEvent>(R"({"turn":1,"name":"x"})").error().message,
            "missing field `args` at line 1 column 21");
}

TEST(JsonValueField, DuplicateKeysInsideATreeKeepTheLastButNotInTheRecord) {
  auto e = from_json<ToolCallEvent>(R"({"turn":1,"name":"x","args":{"a":1,"a":2}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->args["a"], 2);
  // Column 37 is the closing quote of the second "args" key, so the repeat is refused before its
  // value is read.
  EXPECT_EQ(from_json<ToolCallEvent>(R"({"turn":1,"name":"x","args":{},"args":{}})").error().message,
            "duplicate field `args` at line 1 column 37");
}

TEST(JsonValueField, F32BeyondItsRangeReadsAsInfinityAndWritesNull) {
  auto e = from_json<ToolCallEvent>(R"({"turn":1,"name":"x","args":1,"temperature":1e300})");
  ASSERT_TRUE(e);
  // The optional stays engaged with infinity in it, which is why the key is written with null and
  // not left out like the absent schema.
  EXPECT_TRUE(std::isinf(*e->temperature));
  EXPECT_EQ(to_json(*e).value(), R"({"turn":1,"name":"x","args":1,"temperature":null})");
}

TEST(JsonValueField, ToValueSortsTheRecordsKeysAsEveryValueTreeDoes) {
  // The schema is left unset, so the tree has no such key. Turn is declared first but comes out
  // last, because a tree sorts by key.
  ToolCallEvent e{.turn = 2, .name = "n", .args = {{"b", 1}, {"a", 2}}, .temperature = 0.0f};
  auto tree = to_value(e);
  ASSERT_TRUE(tree);
  EXPECT_EQ(value_text(*tree).value(), R"({"args":{"a":2,"b":1},"name":"n","temperature":0.0,"turn":2})");
}

}  // namespace
}  // namespace mirvak::kernel::json::samples
