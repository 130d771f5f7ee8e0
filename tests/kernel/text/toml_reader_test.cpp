// The depth scan ahead of the TOML library: what it counts, what it must not count, and that a
// text too deep for the library never reaches it.
#include "kernel/text/toml_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::kernel::text {
namespace {

// Part n begins at column 2n - 1, so expected columns can be worked out by hand: part 129 begins
// at column 257. The first part is there before the loop, so a count of 0 still gives one part.
std::string dotted(std::size_t parts) {
  std::string key = "k";
  for (std::size_t i = 1; i < parts; ++i) key += ".k";
  return key;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The limit here is 3, and the place expected is that of the first thing to reach level 4. A
// header sets the base for the keys after it: under `[a.b]`, which is 2 levels, `c` is level 3 and
// `d`, at column 3, is level 4.
TEST(TomlDepth, CountsKeysHeadersAndNestedValuesAlongOnePath) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<std::size_t, std::size_t>> at;  // line, column; none: within the limit of 3
  };
  // An opening bracket or brace has the level of what it holds and is itself the place reported.
  // In `a = [[[1]]]` the key is level 1 and the brackets at columns 5, 6 and 7 are levels 2, 3 and
  // 4. The first key part inside a brace shares the brace's level, so in `a = { b.c.d = 1 }` the
  // `d` is level 4. The element of an array of tables is a level too: under `[[a.b]]` it is level
  // 3, which puts `c` at 4.
  const Case cases[] = {
      {"three key parts", "a.b.c = 1\n", std::nullopt},
      {"four key parts", "a.b.c.d = 1\n", std::pair{1u, 7u}},
      {"spaces around dots", "a . b . c . d = 1\n", std::pair{1u, 13u}},
      {"quoted parts with dots count once", "\"a.b.c.d\".'e.f' = 1\n", std::nullopt},
      {"header then key", "[a.b]\nc.d = 1\n", std::pair{2u, 3u}},
      {"array of tables adds its array", "[[a]]\nb = 1\n", std::nullopt},
      {"a key below an array of tables", "[[a.b]]\nc = 1\n", std::pair{2u, 1u}},
      {"array of tables at the limit", "[[a.b.c]]\n", std::pair{1u, 7u}},
      {"header alone", "[a.b.c.d]\n", std::pair{1u, 8u}},
      {"a later header resets the base", "[a.b.c]\n[x]\ny.z = 1\n", std::nullopt},
      {"nested arrays", "a = [[[1]]]\n", std::pair{1u, 7u}},
      {"arrays side by side", "a = [[1], [2], [3], [4]]\n", std::nullopt},
      {"inline tables", "a = { b = { c = 1 } }\n", std::nullopt},
      {"deeper inline tables", "a = { b = { c = { d = 1 } } }\n", std::pair{1u, 17u}},
      {"dotted key inside an inline table", "a = { b.c.d = 1 }\n", std::pair{1u, 11u}},
      {"multi-line array with comments", "a = [ # [[[[\n  [1], # {{{{\n  [2],\n]\n", std::nullopt},
      {"brackets and dots inside strings", "a = \"[[[[{{{{....\"\nb = '[[[['\n", std::nullopt},
      {"multi-line strings", "a = \"\"\"\n[x.y.z.w]\n\\\"\"\" [[[[\"\"\"\nb = '''\n{{{{\n'''\n", std::nullopt},
      {"closing quotes that belong to the content", "a = \"\"\"x\"\"\"\"\"\nb.c.d.e = 1\n", std::pair{2u, 7u}},
      {"comments", "# a.b.c.d.e = [[[[\na = 1 # [[[[\n", std::nullopt},
      {"dates and floats", "a = 1979-05-27 07:32:00Z\nb = [1.5, 2.5e3, 3.25, 4.5]\n", std::nullopt},
      {"line ends with carriage returns", "[a]\r\nb.c = 1\r\nd.e.f = 2\r\n", std::pair{3u, 5u}},
      {"a byte order mark", "\xEF\xBB\xBF[a.b.c.d]\n", std::pair{1u, 8u}},
      {"a line the scan cannot follow counts every dot", "= a.b.c.d\n", std::pair{1u, 8u}},
      {"a key without a value", "a.b.c.d\n", std::pair{1u, 7u}},
  };
  for (const auto& c : cases) {
    auto found = find_excess_toml_depth(c.text, 3);
    if (!c.at) {
      // The streamed part is evaluated only when the expectation fails, and `found` then holds a
      // place to read.
      EXPECT_FALSE(found) << c.name << ": line " << found->line << " column " << found->column;
      continue;
    }
    // A fatal check, since the lines below read through `found`; a missing place ends the whole
    // table here.
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->line, c.at->first) << c.name;
    EXPECT_EQ(found->column, c.at->second) << c.name;
  }
}

// Each é is two bytes but one column, so `d` is at column 10; counted in bytes it would be at 12.
TEST(TomlDepth, ColumnsCountCharactersNotBytes) {
  auto found = find_excess_toml_depth("\"\xC3\xA9\xC3\xA9\".b.c.d = 1\n", 3);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->column, 10u);
}

TEST(TomlDepth, TextsThatCrashedTheLibraryAreRefusedWithTheirPlace) {
  const std::string deep_key = dotted(40000) + " = 1\n";
  auto r = parse_toml("title = \"x\"\n" + deep_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "key path or nesting deeper than 128 at line 2 column 257");

  // The opening bracket moves part 129 one column on, from 257 to 258.
  r = parse_toml("[" + dotted(40000) + "]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "key path or nesting deeper than 128 at line 1 column 258");

  // The key is level 1 and the first bracket, at column 5, level 2, so level n is at column n + 3
  // and level 129 at 132.
  r = parse_toml("a = " + repeated("[", 40000) + repeated("]", 40000) + "\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "key path or nesting deeper than 128 at line 1 column 132");

  r = parse_toml("a = " + repeated("{b=", 40000) + "1" + repeated("}", 40000) + "\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("key path or nesting deeper than 128 at line 1 column ")) << r.error();
}

TEST(TomlDepth, TheLimitItselfIsAccepted) {
  auto r = parse_toml(dotted(128) + " = 1\n");
  ASSERT_TRUE(r) << r.error();
  r = parse_toml(dotted(129) + " = 1\n");
  ASSERT_FALSE(r);
  // The header's 100 parts and the key's 28 reach 128 exactly; the bracket adds the level that is
  // refused. One key part fewer, as below, and the same array fits.
  r = parse_toml("[" + dotted(100) + "]\n" + dotted(28) + " = [1]\n");
  ASSERT_FALSE(r) << "the array's element lies at 129";
  r = parse_toml("[" + dotted(100) + "]\n" + dotted(27) + " = [1]\n");
  ASSERT_TRUE(r) << r.error();
}

TEST(TomlDepth, AnOrdinaryDocumentParsesAsBefore) {
  const std::string text =
      "provider = \"local\"\n"
      "[providers.local]\n"
      "model = \"qwen\" # trailing comment\n"
      "base_url = 'http://127.0.0.1:8000/v1'\n"
      "[context]\n"
      "budget_tier = \"Custom(40960)\"\n"
      "[[companion.mcp_servers]]\n"
      "id = \"fs\"\n"
      "args = [\"--root\", \"/tmp\", \"\"\"multi\nline\"\"\"]\n"
      "env = { a.b = 1, c = [1, 2] }\n";
  auto r = parse_toml(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at_path("providers.local.model").value_or(std::string()), "qwen");
  EXPECT_EQ(r->at_path("companion.mcp_servers[0].env.a.b").value_or(int64_t{0}), 1);
}

TEST(TomlDepth, SyntaxErrorsKeepTheLibrarysMessageAndPlace) {
  auto r = parse_toml("a = \n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  // The text is well within the depth limit, so its error must not be the scan's own, which says
  // "deeper".
  EXPECT_EQ(r.error().find("deeper"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace mirvak::kernel::text
