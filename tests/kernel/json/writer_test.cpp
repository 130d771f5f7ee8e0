// Canonical compact writing: escapes, number layouts, value-tree key order, invalid UTF-8.
#include "kernel/json/value_tree.hpp"
#include "kernel/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirvak::kernel::json {
namespace {

// Checks the JSON text writer from single strings and floats up to the streaming Writer and whole
// value trees. The low-level append functions add to a caller's string, and the string one also
// returns whether the input was valid UTF-8. Invalid bytes can still be written in a lossy form
// there and in Writer, while value_text turns them into an error. Expected texts are exact,
// because the canonical form allows one spelling per value.
std::string str(std::string_view s) {
  std::string out;
  EXPECT_TRUE(append_string(out, s));
  return out;
}

TEST(JsonWriter, EscapesOnlyWhatTheCanonicalFormEscapes) {
  EXPECT_EQ(str("\"\\\b\f\n\r\t"), R"("\"\\\b\f\n\r\t")");
  // The length is given explicitly because the literal starts with a zero byte; built from the
  // pointer alone, the string would be empty.
  EXPECT_EQ(str(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")");
  EXPECT_EQ(str("\x0b\x1b"), R"("\u000b\u001b")");  // lower-case hex
  // U+007F, "/" and non-ASCII stay raw.
  EXPECT_EQ(str("\x7f/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "\"\x7f/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"");
  EXPECT_EQ(str(""), "\"\"");
}

TEST(JsonWriter, F64UsesShortestRoundTripInCanonicalLayout) {
  // The rows sit on both sides of the layout limits: 1e15 is written out in full and 1e16 gets an
  // exponent, while 1e-5 is written out and 1e-6 is not. Values with no fraction still get ".0",
  // so they read back as floats.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1e20, "1e20"},
      {1e-7, "1e-7"},
      {1e-6, "1e-6"},
      {1e-5, "0.00001"},
      {2.5e-5, "0.000025"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-3.25e-10, "-3.25e-10"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_f64(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(JsonWriter, F32IsPrintedFromItsOwnShortestForm) {
  // Widening to double first would print 0.7f as 0.699999988079071. The switch to an exponent also
  // comes earlier than for doubles: 1e12f is written out, 1e13f is not.
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.7f, "0.7"},
      {0.0f, "0.0"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {1e20f, "1e20"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_f32(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(JsonWriter, StreamingWriterPlacesCommasAndColons) {
  Writer w;
  w.begin_object();
  w.key("a");
  w.uint(std::numeric_limits<std::uint64_t>::max());
  w.key("b");
  w.begin_array();
  w.sint(std::numeric_limits<std::int64_t>::min());
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.end_array();
  w.key("c");
  w.f32(0.7f);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":18446744073709551615,"b":[-9223372036854775808,{},[],null],"c":0.7})");
}

TEST(JsonValueTree, KeysAreWrittenInByteOrderWhateverTheInputOrder) {
  // Keys compare as unsigned bytes. With signed bytes the lead byte C3 would count as negative and
  // put "ä" before "Z".
  auto tree = parse_value(R"({"b":1,"a":{"z":[],"é":2,"Z":3,"ä":4},"A":null,"_":true})");
  ASSERT_TRUE(tree) << tree.error().message;
  auto text = value_text(*tree);
  ASSERT_TRUE(text);
  // "A" < "_" < "a" < "b"; inside: "Z" < "z" < "ä" (C3 A4) < "é" (C3 A9).
  EXPECT_EQ(*text, R"({"A":null,"_":true,"a":{"Z":3,"z":[],"ä":4,"é":2},"b":1})");
}

TEST(JsonValueTree, NumbersKeepTheirClassAndCanonicalForm) {
  // An integer that fits 64 bits keeps all its digits, and one step beyond either end it becomes a
  // float. "-0" becomes a float too, since an integer cannot hold the sign, and 1e-400 underflows
  // to zero without an error.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},  // above u64: a float
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1e20", "1e20"},
      {"1E+2", "100.0"},
      {"1.0", "1.0"},
      {"0.0000001", "1e-7"},
      {"-0", "-0.0"},
      {"1e-400", "0.0"},
  };
  for (const auto& c : cases) {
    auto tree = parse_value(c.in);
    ASSERT_TRUE(tree) << c.in << ": " << tree.error().message;
    EXPECT_EQ(value_text(*tree).value(), c.out) << c.in;
  }
}

TEST(JsonValueTree, RepeatedKeyKeepsTheLastValue) {
  auto tree = parse_value(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(value_text(*tree).value(), R"({"a":{"x":3},"b":2})");
}

TEST(JsonWriter, InvalidUtf8IsAnErrorOrAnExplicitLossyWrite) {
  Writer w;
  w.string("ok");
  EXPECT_FALSE(w.saw_invalid_utf8());
  // The literal is split because a hex escape takes as many hex digits as follow, so "\xFFb" would
  // be read as one oversized character.
  w.string(
      "a\xFF"
      "b");
  EXPECT_TRUE(w.saw_invalid_utf8());
  EXPECT_EQ(w.text(),
            "\"ok\",\"a\xEF\xBF\xBD"
            "b\"");

  // The bad byte is in a key here and in a value further down; both must be refused.
  nlohmann::json tree = {{"k\xC0", "v"}};
  auto text = value_text(tree);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "string is not valid UTF-8");
  tree = {{"k", std::string("\xED\xA0\x80")}};  // an encoded surrogate
  EXPECT_FALSE(value_text(tree));
}

// Strings are scanned eight bytes at a time: every byte that needs care must be found wherever it
// falls in a word, and a bad sequence late in a long string still turns the whole string lossy.
TEST(JsonWriter, LongStringsEscapeAndCheckEveryPosition) {
  // A plain byte-by-byte model of the escaping, used as the reference for the word-at-a-time code.
  // It does not check UTF-8.
  const auto escaped_by_byte = [](std::string_view text) {
    std::string out = "\"";
    // The loop variable must be unsigned: where char is signed, bytes from 0x80 up would be
    // negative, pass the "below 0x20" test and index the hex table out of range.
    for (const unsigned char c : text) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  const std::string careful[] = {"\"",       "\\",           std::string(1, '\0'), "\x01", "\x1f", "\n", "\x7f", " ",
                                 "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const auto& piece : careful) {
    // Twenty start positions cover all eight offsets within a word and move the piece over word
    // boundaries.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(24, 'a');
      text.insert(at, piece);
      std::string out;
      EXPECT_TRUE(append_string(out, text)) << at;
      EXPECT_EQ(out, escaped_by_byte(text)) << at;
    }
  }
  for (const std::string bad : {"\xFF", "\xC3", "\xED\xA0\x80", "\xF0\x9F\x98"}) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(24, 'b');
      text.insert(at, bad);
      // The quotes come before the bad bytes, so the switch to lossy output must keep the escapes
      // that belong to the earlier part.
      text.insert(0, "\"q\"");
      std::string out;
      EXPECT_FALSE(append_string(out, text)) << at;
      std::string expected = text;
      const std::size_t cut = expected.find(bad);
      // ED cannot be followed by A0, so the three bytes of the surrogate are replaced one by one.
      // The other sequences are a lone bad byte or a cut-off character, and those become a single
      // U+FFFD.
      expected.replace(cut, bad.size(),
                       bad.size() == 3 && bad[0] == '\xED' ? "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" : "\xEF\xBF\xBD");
      EXPECT_EQ(out, escaped_by_byte(expected)) << at;
    }
  }
}

}  // namespace
}  // namespace mirvak::kernel::json
