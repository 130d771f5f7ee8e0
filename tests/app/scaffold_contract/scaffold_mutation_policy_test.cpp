// The stage action policy: immutable scaffold files and workset boundaries on a real workspace.
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"

#include "kernel/json/json.hpp"
#include "scaffold_workspace.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mirvak::app::scaffold_contract {
namespace {

namespace fs = std::filesystem;
namespace policy = kernel::engine::tool_runtime::policy;
using kernel::engine::tool_runtime::PolicyDecision;
using nlohmann::json;
using testing::ScaffoldWorkspace;

// Checks how policies built from a loaded contract answer tool calls: allow, deny with a reason,
// or reject with a boundary record. SetUp loads a contract with a narrow workset, code, and a
// broad one, wide; the tests use policies bound to one of these and a plain policy that has none.
// A write_file or edit call on a protected file or outside the workspace is denied under both wide
// and plain, while an action that misses the stage's workset is rejected.
constexpr std::string_view kImmutable =
    "immutable scaffold contract path; inspect the validated project context and edit a mutable project path";

class ScaffoldMutationPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workset also lets writes reach the scaffold's own files, to show that the guard wins.
    ws.write_contract(ScaffoldWorkspace::contract_text() +
                      "\n[[worksets]]\nid = \"wide\"\nread = [\"src/**\"]\nwrite = [\"src/**\", \"AGENTS.md\", "
                      "\".mirvak/**\", \"CMakeLists.txt\"]\n");
    ws.dir.write("src/main.cpp", "int main() {}\n");
    auto loaded = ResolvedScaffoldContract::load(ws.root(), ws.root() / ".mirvak/scaffold.toml");
    ASSERT_TRUE(loaded) << loaded.error().message();
    contract.emplace(std::move(*loaded));
  }

  // "r1" takes the place of {req_id}, so notes/{req_id}/plan.md becomes notes/r1/plan.md. value()
  // throws if the workset cannot be resolved.
  [[nodiscard]] ScaffoldMutationPolicy stage(std::string_view workset) const {
    return contract->stage_policy_with_resolved_workset(ws.root(), workset, "r1", "wf").value().policy;
  }

  ScaffoldWorkspace ws;
  std::optional<ResolvedScaffoldContract> contract;
};

// Gives an empty string for anything but a Deny, so a match with an expected reason also proves
// that the decision was a Deny and not a Reject.
std::string denial_of(const PolicyDecision& d) {
  if (const auto* deny = std::get_if<policy::Deny>(&d)) return deny->reason;
  return "";
}

TEST_F(ScaffoldMutationPolicyTest, ImmutableFilesAreProtectedEvenInsideTheWorkset) {
  const auto wide = stage("wide");
  const auto plain = contract->mutation_policy(ws.root()).value();
  const fs::path root = fs::canonical(ws.root());
  fs::create_symlink(root / "AGENTS.md", root / "src/alias.md");
  // The targets are the contract itself, AGENTS.md from instruction_paths and the lock asset
  // marked immutable, reached by relative, absolute, dot-dot and symlinked paths.
  const std::vector<std::pair<std::string, json>> denied = {
      {"write_file", {{"path", ".mirvak/scaffold.toml"}}},
      {"edit", {{"path", "AGENTS.md"}}},
      {"write_file", {{"path", (root / ".mirvak/starter-knowledge.lock.json").string()}}},
      {"edit", {{"path", "src/../AGENTS.md"}}},
      {"write_file", {{"path", "src/alias.md"}}},
  };
  for (const auto& [tool, args] : denied) {
    EXPECT_EQ(denial_of(wide.decide_action(tool, args)), kImmutable) << tool << " " << args.dump();
    EXPECT_EQ(denial_of(plain.decide_action(tool, args)), kImmutable) << tool << " " << args.dump();
  }
  // Reading them is not a write, and a mutable asset may be edited.
  EXPECT_EQ(plain.decide_action("read_file", {{"path", "AGENTS.md"}}), PolicyDecision{policy::Allow{}});
  EXPECT_EQ(wide.decide_action("edit", {{"path", "CMakeLists.txt"}}), PolicyDecision{policy::Allow{}});
  EXPECT_EQ(plain.decide_action("write_file", {{"path", "src/new.cpp"}}), PolicyDecision{policy::Allow{}});
  EXPECT_EQ(plain.decide_action("bash", {{"command", "rm AGENTS.md"}}), PolicyDecision{policy::Allow{}});
}

// A target that does not exist cannot be canonicalized; its written form is folded before it is
// compared, so climbing out of a missing folder reaches neither the contract nor outside the workspace.
TEST_F(ScaffoldMutationPolicyTest, FoldedPathsCannotReachProtectedFilesOrLeaveTheWorkspace) {
  const auto wide = stage("wide");
  const auto plain = contract->mutation_policy(ws.root()).value();
  const fs::path root = fs::canonical(ws.root());
  constexpr std::string_view kOutside = "path outside the workspace; write to a project path inside the workspace";
  // The rows that start with zz exercise folding only while that folder is absent.
  ASSERT_FALSE(fs::exists(root / "zz"));
  // zz/yy/../../AGENTS.md folds to AGENTS.md, a protected file. In zz/../../x the first .. cancels
  // zz and the second climbs above the root, so the outside reason is expected.
  const std::vector<std::tuple<std::string, std::string, std::string_view>> denied = {
      {"write_file", "zz/../.mirvak/scaffold.toml", kImmutable},
      {"edit", "zz/../.mirvak/scaffold.toml", kImmutable},
      {"write_file", "./.mirvak/../.mirvak/scaffold.toml", kImmutable},
      {"edit", "./.mirvak/../.mirvak/scaffold.toml", kImmutable},
      {"write_file", "zz/yy/../../AGENTS.md", kImmutable},
      {"write_file", (root / "zz/../.mirvak/scaffold.toml").string(), kImmutable},
      {"write_file", "zz/../../x", kOutside},
      {"edit", "zz/../../x", kOutside},
      {"write_file", "../outside.txt", kOutside},
      {"write_file", (root.parent_path() / "elsewhere.txt").string(), kOutside},
  };
  for (const auto& [tool, path, text] : denied) {
    EXPECT_EQ(denial_of(plain.decide_action(tool, {{"path", path}})), text) << tool << " " << path;
    // wide lists none of the outside paths, yet the answer is still a Deny and not a workset
    // Reject, so the guard's reason comes first.
    EXPECT_EQ(denial_of(wide.decide_action(tool, {{"path", path}})), text) << tool << " " << path;
  }
  // Folding that stays inside and misses the protected files is still allowed without a workset.
  EXPECT_EQ(plain.decide_action("write_file", {{"path", "zz/../src/new.cpp"}}), PolicyDecision{policy::Allow{}});
  EXPECT_EQ(plain.decide_action("write_file", {{"path", (root / "src/new.cpp").string()}}),
            PolicyDecision{policy::Allow{}});
  // Reads are not writes: this guard does not judge them.
  EXPECT_EQ(plain.decide_action("read_file", {{"path", "zz/../../x"}}), PolicyDecision{policy::Allow{}});
}

TEST_F(ScaffoldMutationPolicyTest, WorksetBoundary) {
  const auto code = stage("code");
  const fs::path root = fs::canonical(ws.root());
  // One tool call and its expected outcome. rejected_target is the text the boundary reports: the
  // path or pattern, "." when a search names no folder, or <unresolved> when the arguments give no
  // usable workspace path.
  struct Case {
    std::string tool;
    json args;
    std::optional<std::string> rejected_target;  // none: allowed
    std::string access = "read";
  };
  const std::vector<Case> cases = {
      {"read_file", {{"path", "src/main.cpp"}}, std::nullopt},
      {"read_file", {{"path", "docs/guide.md"}}, std::nullopt},
      {"read_file", {{"path", ".\\src\\main.cpp"}}, std::nullopt},
      {"read_file", {{"path", "./src/main.cpp"}}, "<unresolved>"},
      {"read_file", {{"path", (root / "src/main.cpp").string()}}, std::nullopt},
      {"read_file", {{"path", "src\\main.cpp"}}, std::nullopt},
      {"write_file", {{"path", "notes/r1/plan.md"}}, std::nullopt},
      {"glob", {{"pattern", "*.cpp"}, {"path", "src/"}}, std::nullopt},
      {"glob", {{"pattern", "src/**/*.cpp"}}, std::nullopt},
      {"bash", json::object(), std::nullopt},
      {"read_file", json::object(), "<unresolved>"},
      {"read_file", {{"path", 7}}, "<unresolved>"},
      {"read_file", {{"path", "/etc/passwd"}}, "<unresolved>"},
      {"read_file", {{"path", "src/../AGENTS.md"}}, "<unresolved>"},
      {"write_file", {{"path", "src\\..\\AGENTS2.md"}}, "<unresolved>", "write"},
      {"write_file", {{"path", "\\src\\x.cpp"}}, "<unresolved>", "write"},
      {"read_file", {{"path", "docs/other.md"}}, "docs/other.md"},
      {"write_file", {{"path", "docs/guide.md"}}, "docs/guide.md", "write"},
      {"edit", {{"path", "srcx/a.cpp"}}, "srcx/a.cpp", "write"},
      {"glob", {{"pattern", "**/*.cpp"}}, "**/*.cpp"},
      {"glob", {{"path", "src"}}, "<unresolved>"},
      {"grep", {{"pattern", "x"}}, "."},
      {"list_dir", json::object(), "."},
  };
  for (const auto& c : cases) {
    auto decision = code.decide_action(c.tool, c.args);
    if (!c.rejected_target) {
      EXPECT_EQ(decision, PolicyDecision{policy::Allow{}}) << c.tool << " " << c.args.dump();
      continue;
    }
    const auto* reject = std::get_if<policy::Reject>(&decision);
    ASSERT_NE(reject, nullptr) << c.tool << " " << c.args.dump();
    // The patterns appear as the stage resolved them, with r1 filled in, and the record is
    // compared as a whole, not just its target.
    kernel::model::ToolActionBoundary expected{
        "workflow_stage_workset",
        "out_of_workset",
        "code",
        c.access,
        c.tool,
        c.rejected_target,
        {{"read", {"src/**", "docs/guide.md"}}, {"write", {"src/**", "notes/r1/plan.md"}}}};
    EXPECT_EQ(reject->boundary, expected) << c.tool << " " << c.args.dump();
  }
}

TEST_F(ScaffoldMutationPolicyTest, LongTargetsAreCutInTheDenial) {
  const auto code = stage("code");
  // The paths passed in must miss code's read list, as std::get throws unless the decision is a
  // Reject.
  auto target_of = [&](const std::string& path) {
    auto decision = code.decide_action("read_file", {{"path", path}});
    return std::get<policy::Reject>(decision).boundary.target.value();
  };
  const std::string exact(256, 'a');
  EXPECT_EQ(target_of(exact), exact);
  const std::string long_path = std::string(300, 'b');
  // Of the 300 bytes the first 208 stay and a 33-byte marker follows, 241 in all; the 256-byte
  // path above came back untouched.
  EXPECT_EQ(target_of(long_path), std::string(208, 'b') + "...[truncated original_bytes=300]");
  // The cut never splits a character: "é" is two bytes, straddling byte 208.
  const std::string accented = std::string(207, 'c') + "\xc3\xa9" + std::string(100, 'c');
  // The é takes offsets 207 and 208, so keeping 208 bytes would leave half of it; the cut moves
  // back to 207. The marker counts the whole path in bytes: 207 + 2 + 100 = 309.
  EXPECT_EQ(target_of(accented), std::string(207, 'c') + "...[truncated original_bytes=309]");
}

}  // namespace
}  // namespace mirvak::app::scaffold_contract
