// Resolving the scaffold contract on real folders: path refusals, digests, the rendered context,
// revalidation and the policies built from it.
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"

#include "scaffold_workspace.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace mirvak::app::scaffold_contract {
namespace {

namespace fs = std::filesystem;
using testing::ScaffoldWorkspace;
using testing::sha256sum_of;

// Puts a zero byte before each field, not only between them: {"a", "b"} gives \0a\0b, which can be
// appended straight to what came before.
std::string with_zero_separators(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (auto f : fields) {
    // Appended as a character, since "\0" given as a C string would add nothing.
    out.push_back('\0');
    out += f;
  }
  return out;
}

// Loads from the one place where a contract may lie; load refuses any other path.
std::expected<ResolvedScaffoldContract, Error> load_in(const ScaffoldWorkspace& ws) {
  return ResolvedScaffoldContract::load(ws.root(), ws.root() / ".mirvak/scaffold.toml");
}

// Gives "<loaded>" on success, so a test can expect either outcome with the same comparison.
std::string load_error(const ScaffoldWorkspace& ws) {
  auto loaded = load_in(ws);
  return loaded ? std::string("<loaded>") : loaded.error().message();
}

TEST(ResolvedScaffoldContract, LoadsWithDigestsAndContextText) {
  ScaffoldWorkspace ws;
  const std::string text = ScaffoldWorkspace::contract_text();
  ws.write_contract(text);
  auto loaded = load_in(ws);
  ASSERT_TRUE(loaded) << loaded.error().message();

  const std::string contract_sha = sha256sum_of(text);
  const std::string agents_sha = sha256sum_of(ScaffoldWorkspace::kAgents);
  const std::string lock_sha = sha256sum_of(ScaffoldWorkspace::kLock);
  // The hashed text starts with a version tag and the contract's digest, then takes instructions,
  // assets and operations in turn. An immutable asset adds its digest, a mutable one the word
  // "mutable", so editing CMakeLists.txt does not change the result. An operation adds its id,
  // purpose, arguments and folder, in that order. Worksets add nothing of their own, but the
  // contract's digest already covers their text. A change to this order or to the separators
  // changes every resolved digest.
  std::string preimage = std::string("mirvak-resolved-scaffold-v1") + '\0' + contract_sha +
                         with_zero_separators({"AGENTS.md", agents_sha}) +
                         with_zero_separators({".mirvak/starter-knowledge.lock.json", lock_sha}) +
                         with_zero_separators({"CMakeLists.txt", "mutable"}) +
                         with_zero_separators({"unit", "check", "ctest", "--output-on-failure", "tools"});
  const std::string resolved_sha = sha256sum_of(preimage);

  EXPECT_EQ(loaded->contract_sha256(), contract_sha);
  EXPECT_EQ(loaded->resolved_sha256(), resolved_sha);
  // The contract holds resolved paths, so the expected ones are built from the canonical root, in
  // case the temporary folder lies behind a link.
  const fs::path root = fs::canonical(ws.root());
  EXPECT_EQ(loaded->workspace_root(), root);
  EXPECT_EQ(loaded->contract_path(), root / ".mirvak/scaffold.toml");
  ASSERT_EQ(loaded->instructions().size(), 1u);
  EXPECT_EQ(loaded->instructions()[0].text, "Build with care.");
  EXPECT_EQ(loaded->instructions()[0].sha256, agents_sha);
  EXPECT_EQ(loaded->operations()[0].working_directory, root / "tools");
  ASSERT_EQ(loaded->assets().size(), 2u);
  EXPECT_EQ(loaded->assets()[0].sha256, lock_sha);
  // A mutable asset keeps no digest when the contract declares none, as its content is free to
  // change.
  EXPECT_EQ(loaded->assets()[1].sha256, std::nullopt);
  EXPECT_EQ(loaded->operation_ids(), (std::vector<std::string>{"unit"}));
  EXPECT_EQ(loaded->asset_paths(), (std::vector<std::string>{".mirvak/starter-knowledge.lock.json", "CMakeLists.txt"}));

  // The text is compared whole, so blank lines count too. Its sections do not follow the hashed
  // order: operations and worksets come before assets.
  const std::string expected_context =
      "# Validated project scaffold contract\n\nContract ID: demo/app\nContract path: .mirvak/scaffold.toml\n"
      "Contract SHA-256: " +
      contract_sha + "\nResolved scaffold SHA-256: " + resolved_sha +
      "\n\n"
      "## Project instructions\n\n### AGENTS.md (sha256=" +
      agents_sha +
      ")\n\nBuild with care.\n\n"
      "## Declared operations\n\n- id=unit purpose=check cwd=tools argv=[\"ctest\",\"--output-on-failure\"]\n"
      "\n## Declared worksets\n\n- id=code read=[\"src/**\",\"docs/guide.md\"] "
      "write=[\"src/**\",\"notes/{req_id}/plan.md\"]\n"
      "\n## Declared assets\n\n- path=.mirvak/starter-knowledge.lock.json role=configuration mutability=immutable\n"
      "- path=CMakeLists.txt role=source mutability=mutable\n"
      "\nImmutable contract inputs must remain unchanged. A declared check proves only its own result; it does not "
      "replace user-required acceptance or whole-task judgment.";
  EXPECT_EQ(loaded->rendered_context(), expected_context);
}

// The three lists are given empty and worksets are left out altogether; both ways render as "(none
// declared)".
TEST(ResolvedScaffoldContract, EmptyListsRenderNoneDeclared) {
  ScaffoldWorkspace ws;
  const std::string text =
      "schema_version = 1\ncontract_id = \"bare\"\ninstruction_paths = []\noperations = []\nassets = []\n";
  ws.write_contract(text);
  auto loaded = load_in(ws);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const std::string contract_sha = sha256sum_of(text);
  // With no entries to add, the hashed text ends right after the contract's digest.
  const std::string resolved_sha = sha256sum_of(std::string("mirvak-resolved-scaffold-v1") + '\0' + contract_sha);
  EXPECT_EQ(loaded->resolved_sha256(), resolved_sha);
  EXPECT_EQ(
      loaded->rendered_context(),
      "# Validated project scaffold contract\n\nContract ID: bare\nContract path: .mirvak/scaffold.toml\n"
      "Contract SHA-256: " +
          contract_sha + "\nResolved scaffold SHA-256: " + resolved_sha +
          "\n\n"
          "## Project instructions\n\n(none declared)\n\n## Declared operations\n\n(none declared)\n\n"
          "\n## Declared worksets\n\n(none declared)\n\n## Declared assets\n\n(none declared)\n"
          "\nImmutable contract inputs must remain unchanged. A declared check proves only its own result; it does "
          "not replace user-required acceptance or whole-task judgment.");
}

// The smallest contract with a single instruction, so only the declared path can make it fail. The
// path goes into the quoted TOML string as it is, so it must hold no quote or backslash.
std::string with_instruction(std::string_view path) {
  return "schema_version = 1\ncontract_id = \"c\"\ninstruction_paths = [\"" + std::string(path) +
         "\"]\noperations = []\nassets = []\n";
}

// Each declared path is tried in a workspace of its own, so a link made for one row cannot affect
// the next.
TEST(ResolvedScaffoldContract, DeclaredPathRefusals) {
  struct Case {
    std::string declared;
    // Prepares the workspace before the contract is written. Rows that need nothing leave it
    // empty, and it is tested before use because calling an empty std::function throws.
    std::function<void(ScaffoldWorkspace&)> arrange;
    std::string error;
  };
  // Lies outside every workspace; the rows' functions capture it by reference and run while it is
  // still alive.
  const auto outside = std::make_shared<test_support::TempDir>();
  outside->write("secret.md", "outside\n");
  // Any ".." is refused, even in docs/../AGENTS.md, which would end inside the workspace, and so
  // is a leading "./". A bare "." has an accepted form and fails only because it is no file. The
  // path is checked step by step and the error names the step that failed: missing/file.md reports
  // 'missing', and ext/secret.md reports the link 'ext'. A link is refused wherever it leads, as
  // link.md shows, whose target is in the workspace.
  const std::vector<Case> cases = {
      {"/etc/hostname", {}, "scaffold path must be contained and relative: '/etc/hostname'"},
      {"../x.md", {}, "scaffold path must be contained and relative: '../x.md'"},
      {"docs/../AGENTS.md", {}, "scaffold path must be contained and relative: 'docs/../AGENTS.md'"},
      {"./AGENTS.md", {}, "scaffold path must be contained and relative: './AGENTS.md'"},
      {".", {}, "scaffold path is not a regular file: '.'"},
      {"tools", {}, "scaffold path is not a regular file: 'tools'"},
      {"missing/file.md", {}, "inspect scaffold path 'missing': No such file or directory"},
      {"ext/secret.md",
       [&](ScaffoldWorkspace& ws) { fs::create_directory_symlink(outside->path(), ws.root() / "ext"); },
       "scaffold path may not traverse a symlink: 'ext'"},
      {"link.md", [](ScaffoldWorkspace& ws) { fs::create_symlink(ws.root() / "AGENTS.md", ws.root() / "link.md"); },
       "scaffold path may not traverse a symlink: 'link.md'"},
      {"docs/out.md",
       [&](ScaffoldWorkspace& ws) {
         // The folder must be a real one, so that the link met is the last step and the error
         // names the whole path.
         fs::create_directories(ws.root() / "docs");
         fs::create_symlink(outside->path() / "secret.md", ws.root() / "docs/out.md");
       },
       "scaffold path may not traverse a symlink: 'docs/out.md'"},
  };
  for (const auto& c : cases) {
    ScaffoldWorkspace ws;
    if (c.arrange) c.arrange(ws);
    ws.write_contract(with_instruction(c.declared));
    EXPECT_EQ(load_error(ws), c.error) << c.declared;
  }
}

TEST(ResolvedScaffoldContract, DoubledAndTrailingSeparatorsReadAsOne) {
  ScaffoldWorkspace ws;
  ws.dir.write("docs/guide.md", "guide");
  auto root = fs::canonical(ws.root());
  // The caller says whether a file or a folder is wanted, and the same path may pass as one and
  // fail as the other. "docs//guide.md" and "docs/" lose their extra separators, and "." is
  // accepted as a folder, where it means the root itself.
  auto file = resolve_scaffold_path("docs//guide.md", root, ScaffoldPathKind::File);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*file, root / "docs/guide.md");
  auto folder = resolve_scaffold_path("docs/", root, ScaffoldPathKind::Folder);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, root / "docs");
  EXPECT_EQ(resolve_scaffold_path(".", root, ScaffoldPathKind::Folder), root);
  // An empty path is refused for being empty, before it could be taken for the root.
  EXPECT_EQ(resolve_scaffold_path("", root, ScaffoldPathKind::File).error().message(),
            "scaffold path must be non-empty");
  EXPECT_EQ(resolve_scaffold_path("AGENTS.md", root, ScaffoldPathKind::Folder).error().message(),
            "scaffold working_directory is not a directory: 'AGENTS.md'");
}

TEST(ResolvedScaffoldContract, ContractFileLocationAndLinks) {
  {
    ScaffoldWorkspace ws;
    // load_optional keeps two outcomes apart: no contract is a success holding nothing, and a
    // contract that may not be used is an error. Here value() would throw on an error and fail the
    // test.
    EXPECT_FALSE(ResolvedScaffoldContract::load_optional(ws.root()).value().has_value());
    fs::create_directories(ws.root() / ".mirvak");
    // The target does not exist, so this link counts as no contract, unlike the link to an
    // existing file in the next block.
    fs::create_symlink(ws.root() / "nowhere.toml", ws.root() / ".mirvak/scaffold.toml");
    EXPECT_FALSE(ResolvedScaffoldContract::load_optional(ws.root()).value().has_value());
  }
  {
    // A contract reached through a link is refused even when the link stays inside the workspace.
    ScaffoldWorkspace ws;
    ws.dir.write("real.toml", ScaffoldWorkspace::contract_text());
    fs::create_symlink(ws.root() / "real.toml", ws.root() / ".mirvak/scaffold.toml");
    auto loaded = ResolvedScaffoldContract::load_optional(ws.root());
    ASSERT_FALSE(loaded);
    // Named with the step that lets a contract be read there again.
    const std::string at = (fs::canonical(ws.root()) / ".mirvak/scaffold.toml").string();
    EXPECT_EQ(loaded.error().message(), "scaffold path may not traverse a symlink: '.mirvak/scaffold.toml'; move " +
                                            at + " aside (`mv " + at + " " + at +
                                            ".aside`) and restore the contract there as a regular file");
  }
  {
    ScaffoldWorkspace ws;
    ws.write_contract(ScaffoldWorkspace::contract_text());
    ws.dir.write("other.toml", ScaffoldWorkspace::contract_text());
    auto loaded = ResolvedScaffoldContract::load(ws.root(), ws.root() / "other.toml");
    // The content of other.toml is valid, so it is refused for its location alone; the contract at
    // the proper place still loads afterwards.
    EXPECT_EQ(loaded.error().message(), "scaffold contract must be located at .mirvak/scaffold.toml");
    auto optional = ResolvedScaffoldContract::load_optional(ws.root());
    ASSERT_TRUE(optional && optional->has_value());
  }
  {
    ScaffoldWorkspace ws;
    ws.write_contract("schema_version = 1\ncontract_id = \"\xff\"\n");
    // rfind with position 0 matches only at the very start, so 0 means "starts with". The text
    // also lacks its lists, yet the encoding is what gets reported.
    EXPECT_EQ(load_error(ws).rfind("scaffold contract must be UTF-8: ", 0), 0u) << load_error(ws);
    ws.write_contract(
        "schema_version = 2\ncontract_id = \"c\"\ninstruction_paths = []\noperations = []\nassets = []\n");
    // The reader's words, then the file and the step that gets out.
    EXPECT_EQ(load_error(ws), "config: scaffold contract schema_version must be 1 in " +
                                  std::filesystem::canonical(ws.root() / ".mirvak" / "scaffold.toml").string() +
                                  "; correct it or restore it");
  }
}

TEST(ResolvedScaffoldContract, InstructionSizeLimits) {
  // Joins the names as quoted TOML strings, with a comma before each but the first: a.md and b.md
  // give ["a.md", "b.md"].
  auto contract_for = [](std::initializer_list<std::string_view> paths) {
    std::string list;
    for (auto p : paths) list += (list.empty() ? "\"" : ", \"") + std::string(p) + "\"";
    return "schema_version = 1\ncontract_id = \"c\"\ninstruction_paths = [" + list +
           "]\noperations = []\nassets = []\n";
  };
  ScaffoldWorkspace ws;
  // Sizes sit on the limits: a.md and b.md each hold exactly the 65536 bytes allowed for one file
  // and together the 131072 allowed in all, so the single byte of c.md goes over. big.md is one
  // byte over the limit for one file.
  ws.dir.write("a.md", std::string(65536, 'a'));
  ws.dir.write("b.md", std::string(65536, 'b'));
  ws.dir.write("c.md", "c");
  ws.dir.write("big.md", std::string(65537, 'x'));
  const std::string shown = fs::canonical(ws.root()).string();

  ws.write_contract(contract_for({"a.md"}));
  EXPECT_EQ(load_error(ws), "<loaded>");
  ws.write_contract(contract_for({"big.md"}));
  // This refusal names the file by its full resolved path, unlike the UTF-8 one below, which
  // quotes the path as declared.
  EXPECT_EQ(load_error(ws), "scaffold instruction '" + shown + "/big.md' exceeds 65536 bytes");
  ws.write_contract(contract_for({"a.md", "b.md"}));
  EXPECT_EQ(load_error(ws), "<loaded>");
  ws.write_contract(contract_for({"a.md", "b.md", "c.md"}));
  EXPECT_EQ(load_error(ws), "scaffold instructions exceed 131072 total bytes");

  // The byte 0xc3 opens a two-byte UTF-8 character, and "(" cannot be its second byte.
  ws.dir.write("bad.md", "\xc3(");
  ws.write_contract(contract_for({"bad.md"}));
  EXPECT_EQ(load_error(ws).rfind("scaffold instruction 'bad.md' must be UTF-8: ", 0), 0u) << load_error(ws);
}

TEST(ResolvedScaffoldContract, AssetDigestsAndRevalidation) {
  ScaffoldWorkspace ws;
  std::string text = ScaffoldWorkspace::contract_text();
  {
    // A mutable asset with a declared digest is still checked when loading.
    std::string with_wrong = text;
    // The 22 characters replaced are exactly mutability = "mutable"; the opening quote keeps the
    // search from matching "immutable". The same words are put back with a digest line after them.
    with_wrong.replace(with_wrong.find("mutability = \"mutable\""), 22,
                       "mutability = \"mutable\"\nsha256 = \"" + std::string(64, '0') + "\"");
    ws.write_contract(with_wrong);
    EXPECT_EQ(load_error(ws), "scaffold asset 'CMakeLists.txt' sha256 mismatch: expected " + std::string(64, '0') +
                                  ", got " + sha256sum_of("project(x)\n"));
  }
  // The contract loaded here is kept to the end of the test; each later step changes the disk and
  // asks the same object again.
  ws.write_contract(text);
  auto loaded = load_in(ws);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->revalidate(ws.root()));

  ws.dir.write("CMakeLists.txt", "project(y)\n");
  EXPECT_TRUE(loaded->revalidate(ws.root())) << "mutable assets are not re-hashed";

  // The files are read anew on each call and compared with the digests taken at loading, so
  // putting the old bytes back makes revalidation pass again.
  ws.dir.write(".mirvak/starter-knowledge.lock.json", "{}");
  EXPECT_EQ(loaded->revalidate(ws.root()).error().message(),
            "immutable scaffold path '.mirvak/starter-knowledge.lock.json' changed during Workflow execution");
  ws.dir.write(".mirvak/starter-knowledge.lock.json", ScaffoldWorkspace::kLock);
  EXPECT_TRUE(loaded->revalidate(ws.root()));

  ws.dir.write("AGENTS.md", "Build with care.\n");
  EXPECT_EQ(loaded->revalidate(ws.root()).error().message(),
            "immutable scaffold path 'AGENTS.md' changed during Workflow execution");
  // Each change is undone before the next one, or the next call could report the earlier change.
  ws.dir.write("AGENTS.md", ScaffoldWorkspace::kAgents);

  // Swapping a file for a link to an identical copy is still refused.
  ws.dir.write("copy.md", ScaffoldWorkspace::kAgents);
  fs::remove(ws.root() / "AGENTS.md");
  fs::create_symlink(ws.root() / "copy.md", ws.root() / "AGENTS.md");
  EXPECT_EQ(loaded->revalidate(ws.root()).error().message(), "scaffold path may not traverse a symlink: 'AGENTS.md'");
  // The link has to go first, since writing through it would change copy.md and leave the link in
  // place.
  fs::remove(ws.root() / "AGENTS.md");
  ws.dir.write("AGENTS.md", ScaffoldWorkspace::kAgents);

  // A line break at the end changes nothing in what the contract says, but its digest is taken
  // over the bytes, so it counts as a change.
  ws.write_contract(text + "\n");
  EXPECT_EQ(loaded->revalidate(ws.root()).error().message(), "scaffold contract changed during Workflow execution");
}

TEST(ResolvedScaffoldContract, WriteRootsAndImmutablePaths) {
  ScaffoldWorkspace ws;
  std::string text = ScaffoldWorkspace::contract_text() +
                     "\n[[worksets]]\nid = \"plans\"\nread = []\nwrite = [\"plans/{workflow_id}-{req_id}/**\", "
                     "\"src/**\", \"AGENTS.md\"]\n";
  ws.write_contract(text);
  auto loaded = load_in(ws);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->declared_write_roots("r1", "wf"),
            (std::vector<std::string>{"AGENTS.md", "notes/r1/plan.md", "plans/wf-r1", "src"}));
  // The contract file is listed although it does not declare itself, and so are the instructions;
  // the mutable CMakeLists.txt is not.
  EXPECT_EQ(loaded->immutable_relative_paths(),
            (std::vector<std::string>{".mirvak/scaffold.toml", ".mirvak/starter-knowledge.lock.json", "AGENTS.md"}));
}

TEST(ResolvedScaffoldContract, StagePolicies) {
  ScaffoldWorkspace ws;
  ws.write_contract(ScaffoldWorkspace::contract_text());
  auto loaded = load_in(ws);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const fs::path root = fs::canonical(ws.root());

  // Without a workset the policy still protects the immutable files, now as absolute paths under
  // the resolved root.
  auto plain = loaded->mutation_policy(ws.root());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->workset());
  EXPECT_EQ(plain->immutable_paths(),
            (std::set<fs::path>{root / ".mirvak/scaffold.toml", root / ".mirvak/starter-knowledge.lock.json",
                                root / "AGENTS.md"}));
  // The folder does not exist, so it cannot be resolved; only the start is compared, as a path
  // follows it.
  EXPECT_EQ(loaded->mutation_policy(ws.root() / "gone").error().message().rfind("resolve scaffold workspace '", 0), 0u);

  auto stage = loaded->stage_policy_with_resolved_workset(ws.root(), "code", "r7", "wf");
  ASSERT_TRUE(stage) << stage.error().message();
  EXPECT_EQ(stage->workset.write, (std::vector<std::string>{"src/**", "notes/r7/plan.md"}));
  // The workset is handed out twice, by itself and inside the policy, and the two must agree.
  EXPECT_EQ(stage->policy.workset(), stage->workset);
  EXPECT_EQ(loaded->stage_policy_with_resolved_workset(ws.root(), "nope", "r", "w").error().message(),
            "scaffold workset 'nope' is not declared");

  auto named = loaded->stage_policy_with_source_named_file_workset(
      ws.root(), "code", "r7", "wf", "Fix `src/b.cpp`, then src/a.cpp. Also src/b.cpp and ../src/x and /src/y.");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->workset.read, (std::vector<std::string>{"src/a.cpp", "src/b.cpp", "docs/guide.md"}));
  EXPECT_EQ(named->workset.write, stage->workset.write);
  // The exact docs/guide.md in the read list is not enough: with no file named under a declared
  // subtree, the request is refused instead of falling back to all of src.
  EXPECT_EQ(loaded->stage_policy_with_source_named_file_workset(ws.root(), "code", "r", "w", "nothing named")
                .error()
                .message(),
            "scaffold workset 'code' requires at least one exact project-relative file path from its declared read "
            "subtrees to appear in the source task");
}

}  // namespace
}  // namespace mirvak::app::scaffold_contract
