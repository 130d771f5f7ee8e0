// The scaffold contract file: strict TOML reading and every shape rule with its message and limits.
#include "kernel/model/workflow/scaffold/scaffold_contract.hpp"

#include "kernel/json/json.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace mirvak::kernel::model::scaffold {
namespace {

// Binary mode hands the file's bytes to the parser unchanged. If the file can't be opened the
// result is an empty string, and the fixture test then stops at its first ASSERT, because a
// contract needs fields such as contract_id.
std::string fixture() {
  std::ifstream in(std::string(MIRVAK_TEST_DATA_DIR) + "/workflow/scaffold.toml", std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The display text of a failed read, or "" when it read.
std::string from_toml_error(std::string_view text) {
  // from_toml both reads the text and checks its shape, so this helper serves both sorts of
  // failure. Each must be a Config error, and to_string adds the config: prefix that message()
  // leaves out in the shape test further down.
  auto c = ScaffoldContract::from_toml(text);
  if (c) return "";
  EXPECT_EQ(c.error().kind(), kernel::error::ErrorKind::Config);
  return c.error().to_string();
}

constexpr std::string_view kMinimal = R"(
schema_version = 1
contract_id = "c"
instruction_paths = []
operations = []
assets = []
)";

TEST(ScaffoldContractToml, FixtureReadsEveryTable) {
  auto c = ScaffoldContract::from_toml(fixture());
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->contract_id, "demo/cpp-service");
  EXPECT_EQ(c->instruction_paths, (std::vector<std::string>{"AGENTS.md", "docs/STYLE.md"}));
  ASSERT_EQ(c->operations.size(), 3u);
  EXPECT_EQ(
      c->operations[0],
      (ScaffoldOperation{"build", ScaffoldOperationPurpose::Prepare, {"cmake", "--build", "build", "-j", "2"}, "."}));
  EXPECT_EQ(c->operations[1].purpose, ScaffoldOperationPurpose::Check);
  EXPECT_EQ(c->operations[2].purpose, ScaffoldOperationPurpose::Serve);
  EXPECT_EQ(c->operations[2].working_directory, "build");
  ASSERT_EQ(c->assets.size(), 2u);
  EXPECT_EQ(c->assets[0].role, ScaffoldAssetRole::Acceptance);
  EXPECT_EQ(c->assets[0].mutability, ScaffoldAssetMutability::Immutable);
  // This asset is immutable, so it must carry a digest of 64 lower-case hexadecimal characters.
  // The next one is mutable and may read as nullopt.
  EXPECT_EQ(c->assets[0].sha256, "5f2b8c9a1d3e4f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8");
  EXPECT_EQ(c->assets[1], (ScaffoldAsset{"CMakeLists.txt", ScaffoldAssetRole::Configuration,
                                         ScaffoldAssetMutability::Mutable, std::nullopt}));
  ASSERT_EQ(c->worksets.size(), 2u);
  // An empty read list is accepted because the workset has a write pattern. The placeholders
  // {workflow_id} and {req_id} stay as written; from_toml doesn't fill them in.
  EXPECT_EQ(c->worksets[1], (ScaffoldWorkset{"planning/only", {}, {"plans/{workflow_id}-{req_id}/**"}}));
  // The JSON form of a workset keeps id, read, write in that order.
  EXPECT_EQ(kernel::json::to_json(c->worksets[0]).value(),
            R"({"id":"source","read":["src/**","docs/**"],"write":["src/**","notes/{req_id}/plan.md"]})");
}

TEST(ScaffoldContractToml, MissingWorksetsReadsAsNone) {
  // worksets may be left out and then reads as an empty list. operations may not: kMinimal has to
  // spell it as [], and leaving it out is a reading error in the next test.
  auto c = ScaffoldContract::from_toml(kMinimal);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_TRUE(c->worksets.empty());
  EXPECT_TRUE(c->operations.empty());
}

TEST(ScaffoldContractToml, ReadingErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string head = "schema_version = 1\ncontract_id = \"c\"\ninstruction_paths = []\n";
  const std::vector<Case> cases = {
      {"missing operations", head + "assets = []\n",
       "config: scaffold contract parse: missing field `operations` at line 1 column 1"},
      {"missing contract_id", "schema_version = 1\ninstruction_paths = []\noperations = []\nassets = []\n",
       "config: scaffold contract parse: missing field `contract_id` at line 1 column 1"},
      {"undeclared top-level key", std::string(kMinimal) + "extra = true\n",
       "config: scaffold contract parse: unknown field `extra`, expected one of `schema_version`, `contract_id`, "
       "`instruction_paths`, `operations`, `assets`, `worksets` for key `extra` at line 7 column 9"},
      {"undeclared operation key",
       head + "assets = []\n[[operations]]\nid = \"a\"\npurpose = \"check\"\nargv = [\"x\"]\nworking_directory = "
              "\".\"\nshell = true\n",
       "config: scaffold contract parse: unknown field `shell`, expected one of `id`, `purpose`, `argv`, "
       "`working_directory` for key `operations[0].shell` at line 10 column 9"},
      {"unlisted purpose",
       head +
           "assets = []\n[[operations]]\nid = \"a\"\npurpose = \"deploy\"\nargv = [\"x\"]\nworking_directory = \".\"\n",
       "config: scaffold contract parse: unknown variant `deploy`, expected one of `prepare`, `check`, `serve` "
       "for key `operations[0].purpose` at line 7 column 11"},
      {"unlisted mutability",
       head + "operations = []\n[[assets]]\npath = \"a\"\nrole = \"source\"\nmutability = \"frozen\"\n",
       "config: scaffold contract parse: unknown variant `frozen`, expected `mutable` or `immutable` "
       "for key `assets[0].mutability` at line 8 column 14"},
      {"missing asset role", head + "operations = []\n[[assets]]\npath = \"a\"\nmutability = \"mutable\"\n",
       "config: scaffold contract parse: missing field `role` for key `assets[0]` at line 5 column 1"},
      {"schema_version beyond u8",
       "schema_version = 256\ncontract_id = \"c\"\ninstruction_paths = []\noperations = []\nassets = []\n",
       "config: scaffold contract parse: invalid value: integer `256`, expected u8 for key `schema_version` at line 1 "
       "column 18"},
      {"argv not strings",
       head + "assets = []\n[[operations]]\nid = \"a\"\npurpose = \"check\"\nargv = [\"x\", 2]\nworking_directory = "
              "\".\"\n",
       "config: scaffold contract parse: invalid type: integer `2`, expected a string for key `operations[0].argv[1]` "
       "at line 8 column 14"},
      {"workset without write", std::string(kMinimal) + "[[worksets]]\nid = \"w\"\nread = [\"a\"]\n",
       "config: scaffold contract parse: missing field `write` for key `worksets[0]` at line 7 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_toml_error(c.text), c.expected) << c.name;

  // Malformed TOML carries the TOML reader's own text.
  auto bad = from_toml_error("schema_version = = 1\n");
  // The wording after the prefix belongs to the TOML parser, so the check stops at the prefix and
  // the line number; an exact match would tie the test to that parser's text.
  EXPECT_TRUE(bad.starts_with("config: scaffold contract parse: ")) << bad;
  EXPECT_NE(bad.find("at line 1"), std::string::npos) << bad;
}

// A valid contract to break one rule at a time.
ScaffoldContract base() {
  // schema_version isn't set, and the valid case below expects no error, so its default has to be
  // 1. The names test, ws and spec.md recur in the messages expected by the shape cases and must
  // be changed together with them.
  ScaffoldContract c;
  c.contract_id = "demo";
  c.instruction_paths = {"AGENTS.md"};
  c.operations = {{"test", ScaffoldOperationPurpose::Check, {"ctest"}, "."}};
  c.assets = {{"spec.md", ScaffoldAssetRole::Acceptance, ScaffoldAssetMutability::Immutable, std::string(64, 'a')}};
  c.worksets = {{"ws", {"src/**"}, {"src/**"}}};
  return c;
}

TEST(ScaffoldContractShape, EveryRuleAndItsMessage) {
  using Edit = std::function<void(ScaffoldContract&)>;
  // An empty expected text means the edited contract must pass.
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  const std::string bad_pattern =
      "scaffold workset path must be an exact relative path or relative subtree ending in '/**': ";
  // Replaces the worksets with a single one named ws. The returned lambda runs after this call has
  // ended, so it copies read and write; captured by reference, they would be dead parameters by
  // then.
  auto ws = [](std::vector<std::string> read, std::vector<std::string> write) {
    return [=](ScaffoldContract& c) { c.worksets = {{"ws", read, write}}; };
  };
  // Distinct ids op0, op1 and so on, with a non-empty argv, keep the other operation rules
  // satisfied, so 64 operations pass and 65 fail on the count alone.
  auto ops = [](std::size_t n) {
    return [n](ScaffoldContract& c) {
      c.operations.clear();
      for (std::size_t i = 0; i < n; ++i) c.operations.push_back({"op" + std::to_string(i), {}, {"x"}, "."});
    };
  };
  // The names i0, i1 and so on differ from one another and from the asset spec.md, because
  // instruction paths and assets share one uniqueness rule.
  auto instructions = [](int n) {
    return [n](ScaffoldContract& c) {
      c.instruction_paths.clear();
      for (int i = 0; i < n; ++i) c.instruction_paths.push_back("i" + std::to_string(i));
    };
  };
  // Cases that break two rules at once fix which failure is reported, so moving a check in
  // validate_shape can break them even if each rule still holds. In the control character case the
  // literal is split before b because a hex escape would take b as another digit.
  const std::vector<Case> cases = {
      {"valid", [](ScaffoldContract&) {}, ""},
      {"schema 2", [](ScaffoldContract& c) { c.schema_version = 2; }, "scaffold contract schema_version must be 1"},
      {"schema 0", [](ScaffoldContract& c) { c.schema_version = 0; }, "scaffold contract schema_version must be 1"},
      // 2. identifiers
      {"empty contract_id", [](ScaffoldContract& c) { c.contract_id = ""; },
       "scaffold contract_id must be a non-empty bounded identifier"},
      {"contract_id 128", [](ScaffoldContract& c) { c.contract_id = std::string(128, 'c'); }, ""},
      {"contract_id 129", [](ScaffoldContract& c) { c.contract_id = std::string(129, 'c'); },
       "scaffold contract_id must be a non-empty bounded identifier"},
      {"operation id with slash", [](ScaffoldContract& c) { c.operations[0].id = "tests/unit"; }, ""},
      {"operation id with space", [](ScaffoldContract& c) { c.operations[0].id = "unit tests"; },
       "scaffold operation id must be a non-empty bounded identifier"},
      {"workset id with slash", [](ScaffoldContract& c) { c.worksets[0].id = "a/b.c-d_e"; }, ""},
      {"workset id with colon", [](ScaffoldContract& c) { c.worksets[0].id = "a:b"; },
       "scaffold workset id must be a non-empty bounded identifier"},
      // 3. counts, in order
      {"32 instruction paths", instructions(32), ""},
      {"33 instruction paths", instructions(33), "scaffold contract has too many instruction_paths (max 32)"},
      {"64 operations", ops(64), ""},
      {"65 operations", ops(65), "scaffold contract has too many operations (max 64)"},
      {"129 assets",
       [](ScaffoldContract& c) {
         c.assets.clear();
         for (int i = 0; i < 129; ++i) c.assets.push_back({"a" + std::to_string(i), {}, {}, {}});
       },
       "scaffold contract has too many assets (max 128)"},
      {"32 worksets",
       [](ScaffoldContract& c) {
         c.worksets.clear();
         // Each workset gets a read pattern because one without patterns is refused. All 32 name
         // the same path a and the case passes, so repeated patterns are judged within a workset
         // and not across them.
         for (int i = 0; i < 32; ++i) c.worksets.push_back({"w" + std::to_string(i), {"a"}, {}});
       },
       ""},
      {"33 worksets",
       [](ScaffoldContract& c) {
         c.worksets.clear();
         for (int i = 0; i < 33; ++i) c.worksets.push_back({"w" + std::to_string(i), {"a"}, {}});
       },
       "scaffold contract has too many worksets (max 32)"},
      {"counts before identifiers of operations",
       [ops](ScaffoldContract& c) {
         // ops(65) returns an editor that is applied at once. The contract then has too many
         // operations and also an id with a space, and the count must be the one reported.
         ops(65)(c);
         c.operations[0].id = "bad id";
       },
       "scaffold contract has too many operations (max 64)"},
      // 4. uniqueness
      {"duplicate operation id", [](ScaffoldContract& c) { c.operations.push_back(c.operations[0]); },
       "duplicate scaffold operation id: 'test'"},
      {"duplicate workset id", [](ScaffoldContract& c) { c.worksets.push_back(c.worksets[0]); },
       "duplicate scaffold workset id: 'ws'"},
      {"instruction also an asset", [](ScaffoldContract& c) { c.instruction_paths.push_back("spec.md"); },
       "duplicate scaffold path: 'spec.md'"},
      {"instruction twice", [](ScaffoldContract& c) { c.instruction_paths.push_back("AGENTS.md"); },
       "duplicate scaffold path: 'AGENTS.md'"},
      {"paths compare as exact text", [](ScaffoldContract& c) { c.instruction_paths.push_back("./AGENTS.md"); }, ""},
      {"uniqueness before operation shape",
       [](ScaffoldContract& c) {
         // Two rules are broken: an empty argv and a second workset named ws. The duplicate has to
         // win, so workset ids are compared before an operation's argv is examined.
         c.operations[0].argv.clear();
         c.worksets.push_back(c.worksets[0]);
       },
       "duplicate scaffold workset id: 'ws'"},
      // 5. operations
      {"empty argv", [](ScaffoldContract& c) { c.operations[0].argv.clear(); },
       "scaffold operation 'test' argv must be non-empty"},
      {"64 argv values", [](ScaffoldContract& c) { c.operations[0].argv.assign(64, "x"); }, ""},
      {"65 argv values", [](ScaffoldContract& c) { c.operations[0].argv.assign(65, "x"); },
       "scaffold operation 'test' has too many argv values (max 64)"},
      {"argv value 4096", [](ScaffoldContract& c) { c.operations[0].argv.push_back(std::string(4096, 'v')); }, ""},
      {"argv value 4097", [](ScaffoldContract& c) { c.operations[0].argv.push_back(std::string(4097, 'v')); },
       "scaffold operation 'test' contains an empty or oversized argv value"},
      {"empty argv value", [](ScaffoldContract& c) { c.operations[0].argv.push_back(""); },
       "scaffold operation 'test' contains an empty or oversized argv value"},
      {"working_directory 4096",
       [](ScaffoldContract& c) { c.operations[0].working_directory = std::string(4096, 'd'); }, ""},
      {"working_directory 4097",
       [](ScaffoldContract& c) { c.operations[0].working_directory = std::string(4097, 'd'); },
       "scaffold operation 'test' working_directory is oversized"},
      // 6. assets
      {"immutable without digest", [](ScaffoldContract& c) { c.assets[0].sha256.reset(); },
       "immutable scaffold asset 'spec.md' requires sha256"},
      {"upper-case digest", [](ScaffoldContract& c) { c.assets[0].sha256 = std::string(64, 'A'); },
       "scaffold asset sha256 must be 64 lowercase hexadecimal characters"},
      {"short digest", [](ScaffoldContract& c) { c.assets[0].sha256 = std::string(63, 'a'); },
       "scaffold asset sha256 must be 64 lowercase hexadecimal characters"},
      {"mutable with bad digest",
       [](ScaffoldContract& c) {
         // A mutable asset needs no digest, but one that is given still has to have the right
         // form, so xyz fails.
         c.assets[0].mutability = ScaffoldAssetMutability::Mutable;
         c.assets[0].sha256 = "xyz";
       },
       "scaffold asset sha256 must be 64 lowercase hexadecimal characters"},
      {"mutable without digest",
       [](ScaffoldContract& c) {
         c.assets[0].mutability = ScaffoldAssetMutability::Mutable;
         c.assets[0].sha256.reset();
       },
       ""},
      // 7. worksets
      {"129 read patterns",
       [](ScaffoldContract& c) {
         c.worksets[0].read.clear();
         for (int i = 0; i < 129; ++i) c.worksets[0].read.push_back("r" + std::to_string(i));
       },
       "scaffold workset 'ws' has too many paths (max 128 per access mode)"},
      {"128 write patterns",
       [](ScaffoldContract& c) {
         // The limit applies to each access mode separately: base() leaves one read pattern beside
         // these 128 write patterns, 129 in total, and the contract passes.
         c.worksets[0].write.clear();
         for (int i = 0; i < 128; ++i) c.worksets[0].write.push_back("w" + std::to_string(i));
       },
       ""},
      {"no patterns", ws({}, {}), "scaffold workset 'ws' must declare at least one read or write path"},
      {"only write patterns", ws({}, {"out/**"}), ""},
      {"repeated read", ws({"a", "b", "a"}, {}), "duplicate scaffold workset read path: 'a'"},
      {"repeated write", ws({"a"}, {"b", "b"}), "duplicate scaffold workset write path: 'b'"},
      {"repeats before pattern form", ws({"/abs", "/abs"}, {}), "duplicate scaffold workset read path: '/abs'"},
      {"placeholder in folder name", ws({"runs/{req_id}-{workflow_id}/**"}, {"x/{req_id}.md"}), ""},
      {"wildcard inside", ws({"src/*.cpp"}, {}), bad_pattern + "'src/*.cpp'"},
      {"absolute", ws({"/etc/**"}, {}), bad_pattern + "'/etc/**'"},
      {"doubled slash", ws({"a//b"}, {}), bad_pattern + "'a//b'"},
      {"trailing slash", ws({"a/"}, {}), bad_pattern + "'a/'"},
      {"bare subtree", ws({"**"}, {}), bad_pattern + "'**'"},
      {"root subtree", ws({"/**"}, {}), bad_pattern + "'/**'"},
      {"two subtree suffixes", ws({"a/**/**"}, {}), bad_pattern + "'a/**/**'"},
      {"dot-dot", ws({"a/../b"}, {}), bad_pattern + "'a/../b'"},
      {"dot", ws({"./a"}, {}), bad_pattern + "'./a'"},
      {"unknown placeholder", ws({"a/{user_task}"}, {}), bad_pattern + "'a/{user_task}'"},
      {"brackets", ws({"a[1]"}, {}), bad_pattern + "'a[1]'"},
      {"control character",
       ws({"a\x7f"
           "b"},
          {}),
       bad_pattern + "'a\x7f"
                     "b'"},
      {"C1 control character", ws({"a\xc2\x90"}, {}), bad_pattern + "'a\xc2\x90'"},
      {"read judged before write", ws({"r?"}, {"w?"}), bad_pattern + "'r?'"},
  };
  for (const auto& c : cases) {
    ScaffoldContract contract = base();
    c.edit(contract);
    auto r = contract.validate_shape();
    // A passing contract becomes an empty string, so a single comparison covers both outcomes.
    // message() has no kind prefix, which is why the kind is checked separately below.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.expected) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), kernel::error::ErrorKind::Config) << c.name;
    }
  }
}

TEST(ScaffoldContractShape, FromTomlReportsShapeFailuresWithoutParsePrefix) {
  // Version 2 fits a u8 and the TOML is well formed, so reading succeeds and the shape check is
  // what rejects it.
  EXPECT_EQ(from_toml_error(
                "schema_version = 2\ncontract_id = \"c\"\ninstruction_paths = []\noperations = []\nassets = []\n"),
            "config: scaffold contract schema_version must be 1");
  // Here read and write are present but empty. Leaving write out altogether is a reading error
  // instead, as in the workset without write case.
  EXPECT_EQ(from_toml_error(std::string(kMinimal) + "[[worksets]]\nid = \"w\"\nread = []\nwrite = []\n"),
            "config: scaffold workset 'w' must declare at least one read or write path");
}

}  // namespace
}  // namespace mirvak::kernel::model::scaffold
