// The guarded contract changes: a rotated starter-knowledge lock digest and appended operations,
// proven against the digests a previous load recorded.
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"

#include "scaffold_workspace.hpp"

#include <gtest/gtest.h>

namespace mirvak::app::scaffold_contract {
namespace {

using testing::ScaffoldWorkspace;
using testing::sha256sum_of;

// Checks which edits to a scaffold contract count as a starter lock rotation or as an operation
// upgrade. SetUp loads the unedited contract and keeps its two digests and operation ids; the
// tests then edit the text, reload it from disk and ask the new contract to judge itself against
// those saved values. The lock file and the digest in the text belong together, so a test that
// swaps the digest rewrites the file first.
constexpr std::string_view kNewLock = "{\"lock\":2}\n";
constexpr std::string_view kLintTable =
    "[[operations]]\nid = \"lint\"\npurpose = \"check\"\nargv = [\"lint\"]\nworking_directory = \".\"\n";

// Changes the first match only. `from` must occur in the text, since otherwise find gives npos and
// replace throws std::out_of_range.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

class ScaffoldChangeChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ws.write_contract(previous_text);
    auto previous = load();
    ASSERT_TRUE(previous) << previous.error().message();
    previous_contract = previous->contract_sha256();
    previous_resolved = previous->resolved_sha256();
    previous_ids = previous->operation_ids();
  }

  [[nodiscard]] std::expected<ResolvedScaffoldContract, Error> load() const {
    return ResolvedScaffoldContract::load(ws.root(), ws.root() / ".mirvak/scaffold.toml");
  }

  // Writes the current state and loads it; the test fails when it does not load.
  [[nodiscard]] ResolvedScaffoldContract current(const std::string& text) const {
    ws.write_contract(text);
    auto loaded = load();
    // ASSERT_TRUE needs a void function, so a failed load is only recorded here; value() below
    // then throws, which ends the test.
    EXPECT_TRUE(loaded) << loaded.error().message();
    return std::move(loaded).value();
  }

  [[nodiscard]] bool rotation(const ResolvedScaffoldContract& c, std::string_view lock) const {
    return c.is_starter_knowledge_lock_rotation_from(previous_contract, previous_resolved, previous_ids, lock);
  }
  // `lock` is the digest held before the change; nullopt stands for an upgrade that leaves the
  // lock alone.
  [[nodiscard]] bool additive(const ResolvedScaffoldContract& c, std::optional<std::string_view> lock) const {
    return c.is_additive_operation_upgrade_from_with_starter_lock(previous_contract, previous_resolved, previous_ids,
                                                                  lock);
  }

  void rotate_lock_file() const { ws.dir.write(".mirvak/starter-knowledge.lock.json", kNewLock); }

  ScaffoldWorkspace ws;
  // Holds old_lock once, as contract_text hashes the same kLock, so replaced can find it.
  const std::string previous_text = ScaffoldWorkspace::contract_text();
  const std::string old_lock = sha256sum_of(ScaffoldWorkspace::kLock);
  const std::string new_lock = sha256sum_of(kNewLock);
  std::string previous_contract;
  std::string previous_resolved;
  std::vector<std::string> previous_ids;
};

TEST_F(ScaffoldChangeChecks, LockRotation) {
  rotate_lock_file();
  const std::string rotated = replaced(previous_text, old_lock, new_lock);
  {
    auto c = current(rotated);
    EXPECT_TRUE(rotation(c, old_lock));
    EXPECT_FALSE(rotation(c, new_lock)) << "the digest did not change";
    // The same digest in upper-case hex is refused, so the earlier value must be passed in the
    // lower case that sha256sum prints.
    std::string upper = old_lock;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(rotation(c, upper));
    EXPECT_FALSE(additive(c, old_lock)) << "no operation was added";
  }
  // A trailing comment alters no TOML value, yet it is enough to refuse the rotation.
  EXPECT_FALSE(rotation(current(rotated + "# note\n"), old_lock));
  EXPECT_FALSE(rotation(current(replaced(rotated, "demo/app", "demo/app2")), old_lock));
  EXPECT_FALSE(rotation(current("# " + new_lock + "\n" + rotated), old_lock)) << "digest written twice";
  EXPECT_FALSE(rotation(current(rotated + kLintTable.data()), old_lock)) << "operations changed";
}

TEST_F(ScaffoldChangeChecks, AppendedOperations) {
  EXPECT_TRUE(additive(current(previous_text + kLintTable.data()), std::nullopt));
  EXPECT_FALSE(additive(current(previous_text + "\n" + kLintTable.data()), std::nullopt)) << "blank line added";
  EXPECT_FALSE(additive(current(previous_text), std::nullopt)) << "nothing added";
  // A new operation placed before the old one is removed up to the next header.
  const std::string first = "[[operations]]\nid = \"unit\"";
  EXPECT_TRUE(additive(current(replaced(previous_text, first, std::string(kLintTable) + first)), std::nullopt));
  // Both ids, unit and lint, are present here, so comparing ids alone would accept this text; the
  // changed argv is what refuses it.
  EXPECT_FALSE(
      additive(current(replaced(previous_text + kLintTable.data(), "--output-on-failure", "-V")), std::nullopt))
      << "old operation changed";
  EXPECT_FALSE(
      additive(current(replaced(previous_text, "id = \"unit\"", "id = \"unit2\"") + kLintTable.data()), std::nullopt))
      << "old operation removed";
}

TEST_F(ScaffoldChangeChecks, AppendedOperationsWithRotatedLock) {
  rotate_lock_file();
  auto c = current(replaced(previous_text, old_lock, new_lock) + kLintTable.data());
  EXPECT_TRUE(additive(c, old_lock));
  // Without the old digest the changed lock line counts as a further edit, and rotation refuses
  // because lint was added.
  EXPECT_FALSE(additive(c, std::nullopt));
  EXPECT_FALSE(rotation(c, old_lock));
}

}  // namespace
}  // namespace mirvak::app::scaffold_contract
