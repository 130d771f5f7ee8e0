// Effect evidence of a workspace-artifact tool, on real files.
#include "kernel/engine/events/effect_evidence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "kernel/util/sha256.hpp"
#include "kernel/engine/tool_runtime/fakes.hpp"

namespace mirvak::kernel::engine {
namespace {

namespace fs = std::filesystem;

// Runs the prepare and collect steps of effect evidence around real file changes in a temporary
// workspace. A baseline is taken from the tool and its arguments before the change, and collecting
// afterwards turns it into an attestation, a rejected-claim digest or nothing. The workspace is a
// subdirectory of the test's own root, so a test can also place things outside it that teardown
// still removes.
class EffectEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mirvak-evidence-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A root left by an earlier process with the same id would make a file look changed instead of
    // created.
    fs::remove_all(root_);
    fs::create_directories(root_ / "ws");
    context_.workspace_root = (root_ / "ws").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on the file
    // before evidence is collected. Parent directories are not created.
    std::ofstream(root_ / "ws" / rel, std::ios::binary | std::ios::trunc) << bytes;
  }
  EffectEvidence around(const nlohmann::json& args, const std::function<void()>& run) {
    // The baseline must come before run(), since the old content can't be read once the file is
    // overwritten. The null argument means there is no prepared action to compare with.
    const auto baseline = prepare_effect_evidence(tool_, args, context_, nullptr);
    run();
    return collect_effect_evidence(baseline, context_);
  }
  // The prefix is hashed with the text, so these tests pin the exact wording of each failure.
  static std::string claim(std::string_view text) {
    return rejected_claim_digest(std::string("tool ") + std::string(text));
  }

  fs::path root_;
  model::ToolContext context_;
  tool_fakes::ArtifactWriterTool tool_;
};

TEST_F(EffectEvidenceTest, CreatedFileIsVerifiedWithOneAttestation) {
  const auto evidence = around({{"path", "new.txt"}}, [&] { write("new.txt", "hello"); });
  ASSERT_EQ(evidence.attestations.size(), 1u);
  EXPECT_TRUE(evidence.rejected_claim_digests.empty());
  const auto& data = evidence.attestations[0].data();
  EXPECT_EQ(data.relative_path, "new.txt");
  EXPECT_EQ(data.before_digest, std::nullopt);
  EXPECT_EQ(data.after_digest, util::sha256_hex("hello"));
  EXPECT_EQ(data.bytes, 5u);
  EXPECT_TRUE(model::verify_tool_effect_attestation(evidence.attestations[0]).has_value());
}

TEST_F(EffectEvidenceTest, ChangedFileCarriesItsBeforeDigest) {
  write("a.txt", "one");
  const auto evidence = around({{"path", "a.txt"}}, [&] { write("a.txt", "two"); });
  ASSERT_EQ(evidence.attestations.size(), 1u);
  EXPECT_EQ(evidence.attestations[0].data().before_digest, util::sha256_hex("one"));
}

// The file is truncated and written again, yet equal content before and after counts as no effect:
// neither an attestation nor a rejected claim.
TEST_F(EffectEvidenceTest, IdenticalBytesRewrittenLeaveNoEvidence) {
  write("same.txt", "unchanged");
  const auto evidence = around({{"path", "same.txt"}}, [&] { write("same.txt", "unchanged"); });
  EXPECT_EQ(evidence, EffectEvidence{});
}

TEST_F(EffectEvidenceTest, UnsafeOrMissingTargetsAreRejectedClaims) {
  fs::create_directories(root_ / "outside");
  // Makes link/x.txt look inside the workspace by its text while it resolves to the sibling
  // directory.
  fs::create_symlink(root_ / "outside", root_ / "ws" / "link");
  struct Case {
    nlohmann::json args;
    std::string failure;
  };
  const Case cases[] = {
      {{{"path", "../escape.txt"}}, "artifact evidence target is not a safe workspace path"},
      {{{"path", "./a.txt"}}, "artifact evidence target is not a safe workspace path"},
      {{{"path", (root_ / "elsewhere.txt").string()}}, "artifact evidence target is outside the workspace"},
      {{{"path", "link/x.txt"}}, "artifact evidence target escapes the workspace"},
      {{{"content", "x"}}, "workspace artifact evidence requires a path argument"},
  };
  for (const auto& c : cases) {
    // The run does nothing, so the rejection comes from the target alone.
    const auto evidence = around(c.args, [] {});
    EXPECT_TRUE(evidence.attestations.empty()) << c.args.dump();
    EXPECT_EQ(evidence.rejected_claim_digests, std::vector<std::string>{claim(c.failure)}) << c.args.dump();
  }
}

TEST_F(EffectEvidenceTest, AbsolutePathInsideTheWorkspaceIsAccepted) {
  const auto evidence = around({{"path", (root_ / "ws" / "abs.txt").string()}}, [&] { write("abs.txt", "x"); });
  ASSERT_EQ(evidence.attestations.size(), 1u);
  EXPECT_EQ(evidence.attestations[0].data().relative_path, "abs.txt");
}

// The file exists at the baseline but not at collection, and a deletion is not attested.
TEST_F(EffectEvidenceTest, FileRemovedByTheRunIsARejectedClaim) {
  write("gone.txt", "x");
  const auto evidence = around({{"path", "gone.txt"}}, [&] { fs::remove(root_ / "ws" / "gone.txt"); });
  ASSERT_EQ(evidence.rejected_claim_digests.size(), 1u);
  EXPECT_TRUE(evidence.attestations.empty());
}

TEST_F(EffectEvidenceTest, HostObservationLimitIsInclusive) {
  const auto evidence_at =
      around({{"path", "big.bin"}}, [&] { write("big.bin", std::string(kHostObservationLimit, 'z')); });
  EXPECT_EQ(evidence_at.attestations.size(), 1u);
  // One byte over the limit turns the attestation into a rejected claim. A fresh name keeps this a
  // creation, like the case before.
  const auto evidence_over =
      around({{"path", "big2.bin"}}, [&] { write("big2.bin", std::string(kHostObservationLimit + 1, 'z')); });
  EXPECT_EQ(evidence_over.rejected_claim_digests,
            std::vector<std::string>{claim("artifact evidence target exceeds the host observation limit")});
}

TEST_F(EffectEvidenceTest, PreparedScopeMustMatchTheTarget) {
  // Names other.txt while the arguments below name a.txt.
  model::PreparedToolAction prepared{"scope", "write", "ref", "other.txt", nlohmann::json::object()};
  const auto baseline = prepare_effect_evidence(tool_, {{"path", "a.txt"}}, context_, &prepared);
  // No file is touched in between: the mismatch found while preparing surfaces only here, as a
  // rejected claim.
  const auto evidence = collect_effect_evidence(baseline, context_);
  EXPECT_EQ(
      evidence.rejected_claim_digests,
      std::vector<std::string>{claim("workspace artifact evidence target differs from the prepared action scope")});
}

TEST_F(EffectEvidenceTest, OpaqueToolsProduceNothing) {
  tool_fakes::ScriptedTool plain("plain");
  // An artifact tool would have this escaping path rejected, but for a plain tool it is not judged
  // at all.
  const auto baseline = prepare_effect_evidence(plain, {{"path", "../x"}}, context_, nullptr);
  EXPECT_TRUE(std::holds_alternative<effect_baseline::None>(baseline));
  EXPECT_EQ(collect_effect_evidence(baseline, context_), EffectEvidence{});
}

TEST(RejectedClaimDigest, IsTheTaggedDigestOfTheFailureText) {
  util::Sha256 h;
  // Rebuilds the digest by hand as tag, zero byte, text. Changing the tag or the separator changes
  // every claim digest.
  h.update("mirvak/rejected-tool-effect-claim/v2").update_zero().update("tool x");
  EXPECT_EQ(rejected_claim_digest("tool x"), h.finish_hex());
}

}  // namespace
}  // namespace mirvak::kernel::engine
