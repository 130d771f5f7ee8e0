// The strict parser: syntax errors with positions, limits, and what it keeps for the readers.
#include "kernel/json/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace mirvak::kernel::json {
namespace {

TEST(JsonParse, SyntaxErrorsNameThePosition) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message, c.error) << c.text;
  }
}

// A view of nothing carries no pointer (an empty report file read as a view): the same error, and no
// null pointer handed to the byte search.
TEST(JsonParse, AViewOfNothingIsAnEmptyDocumentError) {
  auto doc = parse(std::string_view());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "EOF while parsing a value at line 1 column 0");
}

TEST(JsonParse, EscapesDecodeToUtf8) {
  auto doc = parse(R"(["\u00e9\ud83d\ude00\/\n", "\u0000"])");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->root.items[0].text, "\xC3\xA9\xF0\x9F\x98\x80/\n");
  EXPECT_EQ(doc->root.items[1].text, std::string(1, '\0'));
}

TEST(JsonParse, KeepsDuplicateMembersInInputOrder) {
  auto doc = parse(R"( {"b":1, "a":2, "b":3} )");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->root.members.size(), 3u);
  EXPECT_EQ(doc->root.members[2].key, "b");
  EXPECT_EQ(doc->root.members[2].value.u, 3u);
  EXPECT_EQ(node_text(doc->root), R"({"b":1,"a":2,"b":3})");
}

TEST(JsonParse, NestingIsBounded) {
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
  auto deep = parse(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')));
}

// Strings are scanned eight bytes at a time: escapes, controls and bad bytes anywhere in a word
// must read as they did byte by byte; nested objects keep their members in order.
TEST(JsonParse, LongStringsAndNestedObjectsReadWhereverTheyStop) {
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string pad(at, 'x');
    auto doc = parse("{\"k" + pad + "\":\"" + pad + "\\n\\u00e9\xC3\xA9" + pad + "\\\"end\"}");
    ASSERT_TRUE(doc) << at << ": " << doc.error().message;
    EXPECT_EQ(doc->root.members[0].key, "k" + pad);
    EXPECT_EQ(doc->root.members[0].value.text, pad + "\n\xC3\xA9\xC3\xA9" + pad + "\"end");

    auto control = parse("\"" + pad + "\x01\"");
    ASSERT_FALSE(control);
    EXPECT_EQ(
        control.error().message,
        "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + std::to_string(at + 2));
    auto bad = parse("\"" + pad + "\xFF\"");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid unicode code point at line 1 column " + std::to_string(at + 2));
  }

  EXPECT_FALSE(parse(R"({"a":{"b":{"c":1,"d":[{"e":2}]},"f":)"));
  auto doc = parse(R"({"a":{"b":{"c":1,"d":[{"e":2},{}]},"g":3},"h":{"i":4,"j":5},"k":{}})");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(node_text(doc->root), R"({"a":{"b":{"c":1,"d":[{"e":2},{}]},"g":3},"h":{"i":4,"j":5},"k":{}})");
  ASSERT_EQ(doc->root.members.size(), 3u);
  EXPECT_EQ(doc->root.members[0].value.members[1].key, "g");
  EXPECT_EQ(doc->root.members[1].value.members.size(), 2u);
}

// Each array and object is gathered at its depth and then built whole: what a failed parse left
// half-built, a very long container, or a parse on another thread must not show up in the next tree.
TEST(JsonParse, ContainersAreWholeWhateverWasParsedBefore) {
  std::string wide = "[";
  for (int i = 0; i < 3000; ++i) wide += (i ? ",{\"k" : "{\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "]}";
  wide += "]";
  const std::string nested = R"({"a":[1,{"b":[[],{"c":"d"}]},[2,3]],"e":{"f":{"g":[{"h":null}]}},"i":[]})";
  const std::string broken = R"({"a":[1,{"b":[[],{"c":"d"}]},[2,3)";

  auto check = [&] {
    EXPECT_FALSE(parse(broken));
    auto doc = parse(nested);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(node_text(doc->root), nested);
    ASSERT_EQ(doc->root.members.size(), 3u);
    const Node& inner = doc->root.members[0].value.items[1].members[0].value;
    ASSERT_EQ(inner.items.size(), 2u);
    EXPECT_EQ(nested.substr(inner.begin, inner.end - inner.begin), R"([[],{"c":"d"}])");
    auto big = parse(wide);
    ASSERT_TRUE(big) << big.error().message;
    ASSERT_EQ(big->root.items.size(), 3000u);
    EXPECT_EQ(big->root.items[2999].members[0].key, "k2999");
    EXPECT_EQ(node_text(big->root), wide);
    EXPECT_EQ(node_text(parse(nested)->root), nested);
  };
  check();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) check();
    });
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace mirvak::kernel::json
