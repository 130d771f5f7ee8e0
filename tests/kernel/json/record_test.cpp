// Declared records: written order, absent-value policies, strict reading and error texts.
#include "sample_records.hpp"
#include "write_ok.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::json::samples {
namespace {

// Pins down how declared records are written, read and refused, working through the sample
// schemas. Successful cases go through from_json and then check members or the text that write_ok
// gives back, so reading and writing are checked against each other. Failing cases go through
// read_error, which expects a failure and returns its message for an exact comparison; an
// unexpected success is recorded as a test failure and gives an empty string, because there is no
// error to read then. Text input adds a line and column to the messages, while value trees and
// nodes do not.
template <class T>
std::string read_error(std::string_view text) {
  auto r = from_json<T>(text);
  EXPECT_FALSE(r) << "read unexpectedly: " << text;
  return r ? std::string() : r.error().message;
}

TEST(JsonRecord, MessageWritesDeclaredOrderAndLeavesOutAbsentKeys) {
  // The four optional members left unset produce no key at all rather than null, because their
  // fields carry no null_when_absent flag.
  EXPECT_EQ(write_ok(Message{.role = "user", .content = "hi"}), R"({"role":"user","content":"hi"})");
  // A present but empty list is written.
  EXPECT_EQ(write_ok(Message{.role = "assistant", .content = "", .tool_calls = std::vector<Call>{}}),
            R"({"role":"assistant","content":"","tool_calls":[]})");
  // Read from another key order, written back in declared order.
  auto m = from_json<Message>(R"({"name":"read","tool_call_id":"c1","content":"x","role":"tool","extra":[1]})");
  ASSERT_TRUE(m) << m.error().message;
  // The key `extra` has no field in Message, so it is skipped on reading and gone from the
  // rewritten text.
  EXPECT_EQ(write_ok(*m), R"({"role":"tool","content":"x","tool_call_id":"c1","name":"read"})");
}

TEST(JsonRecord, NullReadsAsAbsentForOptionalFields) {
  auto m = from_json<Message>(R"({"role":"user","content":null})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->content.has_value());
  // null and a missing key end as the same empty optional, so a round trip drops the key instead
  // of restoring the null.
  EXPECT_EQ(write_ok(*m), R"({"role":"user"})");
}

TEST(JsonRecord, NestedRecordsAndTheirErrors) {
  auto m = from_json<Message>(
      R"({"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"name":"ls","arguments":"{}"}}]})");
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->tool_calls->size(), 1u);
  EXPECT_EQ((*m->tool_calls)[0].function.name, "ls");
  // A missing field is known only once its object ends, so column 91 is the closing brace of the
  // inner `function` object, not of the message.
  EXPECT_EQ(read_error<Message>(
                R"({"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"arguments":"{}"}}]})"),
            "missing field `name` at line 1 column 91");
  // A map of the wrong type is refused before it is entered: column 33 is the colon, the last byte
  // before the brace.
  EXPECT_EQ(read_error<Message>(R"({"role":"assistant","tool_calls":{}})"),
            "invalid type: map, expected a sequence at line 1 column 33");
}

TEST(JsonRecord, ErrorTextsAndPositionsFromText) {
  EXPECT_EQ(read_error<Message>(R"({"content":"x"})"), "missing field `role` at line 1 column 15");
  // The duplicate is reported at the end of the second key, column 21, before its value is looked
  // at.
  EXPECT_EQ(read_error<Message>(R"({"role":"user","role":"tool"})"), "duplicate field `role` at line 1 column 21");
  EXPECT_EQ(read_error<Message>(R"({"role":5})"), "invalid type: integer `5`, expected a string at line 1 column 9");
  // Columns restart on each line: two spaces, six bytes of key, the colon, a space and the digit
  // make 11.
  EXPECT_EQ(read_error<Message>("{\n  \"role\": 5\n}"),
            "invalid type: integer `5`, expected a string at line 2 column 11");
  EXPECT_EQ(read_error<Message>(R"("x")"), "invalid type: string \"x\", expected struct Message at line 1 column 3");
  // An array is an accepted form for Message, so the complaint is about its first element, which
  // belongs to `role`.
  EXPECT_EQ(read_error<Message>("[true]"), "invalid type: boolean `true`, expected a string at line 1 column 5");
  EXPECT_EQ(read_error<Message>(R"({"role":"user",})"), "trailing comma at line 1 column 16");
}

// An error quotes at most the first 200 bytes of what it names, cut at a character, with the whole
// size: a junk line of a store is named in a notice, and a long one must not flood it.
TEST(JsonRecord, ErrorsQuoteAtMostTheFirst200BytesOfALongValue) {
  const std::string check = "\xE2\x9C\x93";  // ✓, three bytes: the cut falls inside one at 200
  // One byte plus five a round passes the limit after 20000 rounds, at 100001 bytes.
  std::string long_text = "x";
  while (long_text.size() < 100000) long_text += "ab" + check;
  // After 39 rounds 196 bytes are used and the next `ab` ends at 198; the three-byte character
  // that follows would cross byte 200, so it is left out whole.
  const std::string prefix = long_text.substr(0, 198);  // the whole characters among the first 200 bytes
  const std::string size = std::to_string(long_text.size());
  struct Case {
    const char* what;
    std::string error;  // what the message starts with
    std::string expected;
  };
  // The same text is tried as a value and as a key because the size is placed differently: outside
  // the quotes for a string, inside the backticks for a field name.
  const std::vector<Case> cases = {
      {"a string of another type", read_error<Message>("\"" + long_text + "\""),
       "invalid type: string \"" + prefix + "\"… (" + size + " bytes), expected struct Message at line 1 column "},
      {"an unknown field", read_error<EditArgs>(R"({"path":"a","old_text":"b",")" + long_text + R"(":1})"),
       "unknown field `" + prefix + "… (" + size + " bytes)`, expected one of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& error = c.error;
    // Only the start is compared, which leaves the final column and the list of fields open; the
    // substr keeps a failing run from printing the whole text.
    EXPECT_TRUE(error.starts_with(c.expected)) << error.substr(0, 400);
    EXPECT_LT(error.size(), 400u);
  }
}

TEST(JsonRecord, ValueTreeAndNodeInputCarryNoPosition) {
  auto r = from_value<Message>(nlohmann::json{{"content", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `role`");
  EXPECT_EQ(r.error().line, 0u);
  auto doc = parse(R"({"role":1})");
  ASSERT_TRUE(doc);
  // The node was parsed from text, but from_node receives only the node, so no position can be
  // added.
  EXPECT_EQ(from_node<Message>(doc->root).error().message, "invalid type: integer `1`, expected a string");
}

TEST(JsonRecord, PositionalArrayForm) {
  // Elements fill the fields in declared order, and trailing optional fields may be left off.
  auto m = from_json<Message>(R"(["user","hi"])");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role, "user");
  EXPECT_EQ(m->content, "hi");
  EXPECT_EQ(read_error<Message>("[]"), "invalid length 0, expected struct Message with 6 elements at line 1 column 2");
  // Seven elements meet six fields; the error is placed at the closing bracket, column 32.
  EXPECT_EQ(read_error<Message>(R"(["a",null,null,null,null,null,1])"),
            "invalid length 7, expected fewer elements in array at line 1 column 32");
  EXPECT_EQ(read_error<CallFunction>(R"(["ls"])"),
            "invalid length 1, expected struct CallFunction with 2 elements at line 1 column 6");

  // A field written as null when absent must be present in the positional form; defaulted ones need not.
  EXPECT_EQ(read_error<Counters>("[1]"),
            "invalid length 3, expected struct Counters with 4 elements at line 1 column 3");
  // The null fills the place of last_status. Without it, as above, the reported length is 3
  // although the array holds one element: indexes 1 and 2 fall back to defaults and the read stops
  // at index 3.
  auto c = from_json<Counters>("[1,2,3,null]");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dropped, 2u);
  EXPECT_EQ(c->rejections, 3u);
}

TEST(JsonRecord, NullWrittenOptionalAndOnlyWhenNonZeroFields) {
  // A zero `dropped` is written and a zero `rejections` is not: defaulted matters for reading,
  // while omit_empty also drops the key on writing.
  EXPECT_EQ(write_ok(Counters{.turns = 1}), R"({"turns":1,"dropped":0,"last_status":null})");
  EXPECT_EQ(write_ok(Counters{.turns = 1, .dropped = 4, .rejections = 2, .last_status = 503}),
            R"({"turns":1,"dropped":4,"rejections":2,"last_status":503})");
  auto c = from_json<Counters>(R"({"turns":7})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dropped, 0u);
  EXPECT_EQ(c->rejections, 0u);
  // null_when_absent does not make the key required in an object; a missing one still reads as
  // absent.
  EXPECT_FALSE(c->last_status);
  EXPECT_EQ(read_error<Counters>(R"({"turns":1,"dropped":null})"),
            "invalid type: null, expected u64 at line 1 column 25");
}

TEST(JsonRecord, CheckedIntegerWidths) {
  // A whole number outside the range is an invalid value, but a number written with a fraction or
  // exponent is a wrong type, even 1.0 or 1e2. One above the u64 maximum no longer fits an
  // integer, is held as floating point and so gets the type error, unlike 4294967296 for a u32.
  const struct {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"turns":4294967295})", nullptr},
      {R"({"turns":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
      {R"({"turns":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 12"},
      {R"({"turns":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"turns":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"turns":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 12"},
      {R"({"turns":0,"last_status":65535})", nullptr},
      {R"({"turns":0,"last_status":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 30"},
      {R"({"turns":0,"dropped":18446744073709551615})", nullptr},
      {R"({"turns":0,"dropped":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 41"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Counters>(c.text);
    if (c.error == nullptr) {
      // The streamed operands are evaluated only when the check fails, so error() is not called on
      // a successful result.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(JsonRecord, UnknownKeysRefusedWhereTheRecordSaysSo) {
  // Column 34 is the end of the key, so the value is not needed for the refusal. The list shows
  // JSON names in declared order, hence `maxConcurrency` and not the member's name.
  EXPECT_EQ(read_error<EditArgs>(R"({"path":"a","old_text":"b","extra":1})"),
            "unknown field `extra`, expected one of `path`, `old_text`, `append`, `offset`, `maxConcurrency` at line 1 "
            "column 34");
  auto e = from_json<EditArgs>(R"({"path":"a","old_text":"b","offset":null})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->append);
  EXPECT_FALSE(e->offset);
  EXPECT_EQ(e->max_concurrency, 1u);  // the member's initializer is the default
  // null is a type error for a defaulted non-optional field.
  EXPECT_EQ(read_error<EditArgs>(R"({"path":"a","old_text":"b","append":null})"),
            "invalid type: null, expected a boolean at line 1 column 40");
  // Being optional lets `offset` be null or missing but does not loosen its number type.
  EXPECT_EQ(read_error<EditArgs>(R"({"path":"a","old_text":"b","offset":0.5})"),
            "invalid type: floating point `0.5`, expected u64 at line 1 column 39");
}

TEST(JsonRecord, FieldWithAlternativeReader) {
  // Values that are neither string nor null are stored as regenerated JSON, not as a copy of the
  // input: keys come out sorted, 2.50 becomes 2.5 and the escape becomes the character itself.
  const struct {
    const char* text;
    const char* content;
  } cases[] = {
      {R"({"path":"p","content":"x\ny"})", "x\ny"},
      {R"({"path":"p","content":null})", ""},
      {R"({"path":"p","content":{"b":[1,2.50],"a":"\u00e9"}})", "{\"a\":\"\u00e9\",\"b\":[1,2.5]}"},
      {R"({"path":"p","content":12})", "12"},
      {R"({"path":"p","content":1e20})", "1e20"},
  };
  for (const auto& c : cases) {
    auto w = from_json<WriteArgs>(c.text);
    ASSERT_TRUE(w) << c.text << ": " << w.error().message;
    EXPECT_EQ(w->content, c.content) << c.text;
  }
  // Accepting null does not make the key optional; leaving it out is still an error.
  EXPECT_EQ(read_error<WriteArgs>(R"({"path":"p"})"), "missing field `content` at line 1 column 12");
}

using JsonRecordDeathTest = ::testing::Test;
TEST(JsonRecordDeathTest, FlagsThatDoNotFitTheMemberStopAtFirstUse) {
  struct Bad {
    std::string text;
    std::optional<int> number;
  };
  // Each statement runs in a child process that must die with matching text on stderr, so the test
  // goes on to the next case afterwards.
  EXPECT_DEATH((void)field<&Bad::text>("text", null_when_absent), "field `text`: null_when_absent");
  EXPECT_DEATH((void)field<&Bad::number>("number", omit_empty), "field `number`: defaulted and omit_empty");
  // Each field is valid alone; the clash of names can be seen only when record puts them together.
  EXPECT_DEATH((void)record<Bad>("Bad", {field<&Bad::text>("x"), field<&Bad::number>("x")}),
               "struct Bad declares `x` twice");
}

TEST(JsonRecord, FirstErrorInInputOrderWins) {
  // The duplicate comes after a bad value: the bad value is reported, as a streaming reader would.
  EXPECT_EQ(read_error<Message>(R"({"role":1,"role":"x"})"),
            "invalid type: integer `1`, expected a string at line 1 column 9");
  // Missing fields are checked after the object, in declared order.
  EXPECT_EQ(read_error<CallFunction>("{}"), "missing field `name` at line 1 column 2");
}

}  // namespace
}  // namespace mirvak::kernel::json::samples
