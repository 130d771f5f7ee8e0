// UTF-8 validity, lossy decoding (one U+FFFD per maximal ill-formed subsequence), lengths, truncation.
#include "kernel/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvak::kernel::text {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

std::string rep(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R;
  return out;
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  const struct {
    std::string in;
    std::string out;
    const char* what;
  } cases[] = {
      {"\x80", rep(1), "lone continuation byte"},
      {"\x80\xBF", rep(2), "two lone continuation bytes"},
      {"\xC0\xAF", rep(2), "overlong two-byte form of /"},
      {"\xC1\xBF", rep(2), "overlong two-byte lead C1"},
      {"\xE0\x80\xAF", rep(3), "overlong three-byte form"},
      {"\xF0\x80\x80\xAF", rep(4), "overlong four-byte form"},
      {"\xED\xA0\x80", rep(3), "encoded high surrogate"},
      {"\xED\xBF\xBF", rep(3), "encoded low surrogate"},
      {"\xF4\x90\x80\x80", rep(4), "above U+10FFFF"},
      {"\xF5\x80\x80\x80", rep(4), "lead byte F5"},
      {"\xF8\x88\x80\x80\x80", rep(5), "five-byte form"},
      {"\xFF", rep(1), "byte FF"},
      {"\xF0\x9F\x98", rep(1), "truncated four-byte sequence at the end"},
      {"\xF0\x9F\x98"
       "A",
       rep(1) + "A", "truncated four-byte sequence before ASCII"},
      {"\xE2\x82"
       "x",
       rep(1) + "x", "truncated three-byte sequence"},
      {"a\xC3", "a" + rep(1), "truncated two-byte sequence at the end"},
      {"\xC3\xC3\xA9", rep(1) + "\xC3\xA9", "truncated sequence before a valid one"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + rep(3) + "b" + rep(1) + "c" + rep(2) + "d",
       "mixed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.what;
    EXPECT_FALSE(is_valid_utf8(c.in)) << c.what;
  }
}

TEST(Utf8Lossy, ValidTextIsUnchanged) {
  for (const std::string& s : std::vector<std::string>{"", "plain", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\x7F",
                                                       "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD", std::string("a\0b", 3)}) {
    EXPECT_TRUE(is_valid_utf8(s));
    EXPECT_EQ(utf8_lossy(s), s);
  }
  EXPECT_EQ(first_invalid_utf8("ab\xC3\xA9\xFF"), 4u);
}

TEST(Utf8, ScalarCountAndTruncation) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(scalar_count(s), 4u);
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("\xE0\x80"), 2u);  // counted as after lossy conversion
  EXPECT_EQ(truncate_scalars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(truncate_scalars(s, 10), s);
  EXPECT_EQ(truncate_scalars(s, 0), "");
  EXPECT_EQ(truncate_bytes(s, 2), "a");  // é would be cut
  EXPECT_EQ(truncate_bytes(s, 3), "a\xC3\xA9");
  EXPECT_EQ(truncate_bytes(s, 9), "a\xC3\xA9\xE2\x82\xAC");  // 😀 would be cut
  EXPECT_EQ(truncate_bytes(s, 100), s);
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
}

// A shell's `\U` escape gives any 32-bit value: no scalar value is encoded by the same rule, from the
// value's low 21 bits once it needs four bytes.
TEST(Utf8, AppendEncodesAValueThatIsNoScalarByTheSameRule) {
  std::string out;
  for (char32_t cp : {U'\xD800', U'\x110000', U'\x200041', U'\xFFFFFFFF'}) append_utf8(out, cp);
  EXPECT_EQ(out,
            "\xED\xA0\x80"
            "\xF4\x90\x80\x80"
            "\xF0\x80\x81\x81"
            "\xF7\xBF\xBF\xBF");
}

}  // namespace
}  // namespace mirvak::kernel::text
