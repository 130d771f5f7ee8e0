// Effect evidence of workspace-artifact tools.
#include "kernel/engine/events/effect_evidence.hpp"

#include <cerrno>
#include <cstring>
#include <expected>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "kernel/error/error.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine {

namespace fs = std::filesystem;
using error::Error;

namespace {

// Finds out whether a tool changed a workspace file by hashing the file before the tool runs and
// again afterwards. prepare_effect_evidence resolves the path argument and takes the baseline; the
// caller keeps it and hands it to collect_effect_evidence once the tool is done. A changed or
// newly created file becomes an attestation. A returned error in either step becomes a digest of
// its text in the evidence, so the caller sees no separate error. The baseline is all that links
// the two calls.
constexpr std::string_view kRejectedClaimTag = "mirvak/rejected-tool-effect-claim/v2";
constexpr std::size_t kChunk = 65'536;

template <class T>
using Result = std::expected<T, Error>;

// `target` is the path under the canonical root, used for file access. `relative` is its text with
// forward slashes, used for the comparison with the prepared action and for the attestation.
struct ResolvedTarget {
  fs::path target;
  std::string relative;
};

// Component-wise prefix test: "/a/bc" does not start with "/a/b".
bool starts_with_path(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // A prefix written as "/a/b/" iterates as "/", "a", "b" and an empty last component. Without
    // this case the empty one would be compared with "c" of "/a/b/c" and the match would fail.
    if (q->empty() && std::next(q) == prefix.end()) return true;  // trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Stripping "/w" from "/w/src/a.c" gives "src/a.c"; a path that does not lie under the prefix
// gives none.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& prefix) {
  if (!starts_with_path(path, prefix)) return std::nullopt;
  fs::path rest;
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end() && p != path.end(); ++q, ++p) {
  }
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// Checks the path twice: first by its components alone, then on disk, where links could lead out
// of the workspace. The target itself need not exist, since a tool may be about to create it.
Result<ResolvedTarget> resolve_target(const std::string& workspace_root, const std::string& path_text) {
  std::error_code ec;
  // Links in the root are resolved here because the later prefix tests compare against canonical
  // paths.
  const fs::path root = fs::canonical(workspace_root, ec);
  if (ec) return std::unexpected(Error::tool("resolve workspace evidence root: " + ec.message()));

  fs::path relative(path_text);
  if (relative.is_absolute()) {
    auto stripped = strip_prefix(relative, root);
    // An absolute path may use the root as it was configured. If "/w" is a link to "/data/w",
    // "/w/a.txt" does not start with the canonical root but still strips to "a.txt".
    if (!stripped) stripped = strip_prefix(relative, fs::path(workspace_root));
    if (!stripped) return std::unexpected(Error::tool("artifact evidence target is outside the workspace"));
    relative = std::move(*stripped);
  }
  // Any ".." is refused, even in "a/../b", which would stay inside the workspace.
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == ".." || part.has_root_name() || part.has_root_directory() ||
        name == "/") {
      return std::unexpected(Error::tool("artifact evidence target is not a safe workspace path"));
    }
  }

  const fs::path target = root / relative;
  // Climbs to the nearest entry that exists: for "/w/new/a.txt" with only "/w" on disk, that is
  // "/w". Links are not followed, so a dangling link ends the climb and then fails to resolve,
  // rather than being skipped as absent.
  fs::path ancestor = target;
  while (true) {
    const auto st = fs::symlink_status(ancestor, ec);
    if (!ec && st.type() != fs::file_type::not_found) break;
    // The parent of "/" is "/" itself, so without this stop the climb could loop forever.
    if (!ancestor.has_relative_path() || ancestor == ancestor.parent_path()) {
      return std::unexpected(Error::tool("artifact evidence target has no existing ancestor"));
    }
    ancestor = ancestor.parent_path();
  }
  const fs::path canonical_ancestor = fs::canonical(ancestor, ec);
  if (ec) return std::unexpected(Error::tool("resolve artifact evidence ancestor: " + ec.message()));
  if (!starts_with_path(canonical_ancestor, root)) {
    return std::unexpected(Error::tool("artifact evidence target escapes the workspace"));
  }
  if (fs::exists(fs::symlink_status(target, ec))) {
    const fs::path canonical_target = fs::canonical(target, ec);
    if (ec) return std::unexpected(Error::tool("resolve artifact evidence target: " + ec.message()));
    if (!starts_with_path(canonical_target, root)) {
      return std::unexpected(Error::tool("artifact evidence target escapes the workspace"));
    }
  }
  return ResolvedTarget{target, text::utf8_lossy(relative.generic_string())};
}

// Hashes the file in chunks, so its whole content is never held in memory. Links are followed, and
// anything but a regular file is refused before it is opened.
Result<ArtifactState> digest_artifact(const fs::path& target) {
  std::error_code ec;
  const auto st = fs::status(target, ec);
  if (ec) return std::unexpected(Error::tool("inspect artifact evidence: " + ec.message()));
  if (st.type() != fs::file_type::regular) {
    return std::unexpected(Error::tool("artifact evidence target is not a regular file"));
  }
  const auto size = fs::file_size(target, ec);
  if (ec) return std::unexpected(Error::tool("inspect artifact evidence: " + ec.message()));
  if (size > kHostObservationLimit) {
    return std::unexpected(Error::tool("artifact evidence target exceeds the host observation limit"));
  }
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::tool(std::string("open artifact evidence: ") + std::strerror(errno)));
  util::Sha256 hasher;
  std::string buffer(kChunk, '\0');
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::tool(std::string("read artifact evidence: ") + std::strerror(err)));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The file may have grown since its size was read.
    if (total > kHostObservationLimit) {
      ::close(fd);
      return std::unexpected(Error::tool("artifact evidence target exceeds the host observation limit"));
    }
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  // The size reported is the count of bytes hashed, not the size read earlier, so digest and size
  // describe the same data.
  return ArtifactState{hasher.finish_hex(), total};
}

Result<effect_baseline::Artifact> take_baseline(const nlohmann::json& arguments, const model::ToolContext& context,
                                                const model::PreparedToolAction* prepared) {
  const auto path = arguments.is_object() ? arguments.find("path") : arguments.end();
  if (!arguments.is_object() || path == arguments.end() || !path->is_string()) {
    return std::unexpected(Error::tool("workspace artifact evidence requires a path argument"));
  }
  auto resolved = resolve_target(context.workspace_root, path->get<std::string>());
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // With a prepared action the two texts must match exactly: one prepared for "src/a.c" yields no
  // baseline for "src/b.c". A null `prepared` skips the check.
  if (prepared != nullptr && prepared->normalized_target != resolved->relative) {
    return std::unexpected(Error::tool("workspace artifact evidence target differs from the prepared action scope"));
  }
  // `before` stays empty when the file does not exist yet; compare then treats any regular file
  // found later as new.
  effect_baseline::Artifact artifact{resolved->target, resolved->relative, std::nullopt};
  std::error_code ec;
  const bool exists = fs::exists(resolved->target, ec);
  if (ec) return std::unexpected(Error::tool("inspect artifact evidence baseline: " + ec.message()));
  if (exists) {
    auto before = digest_artifact(resolved->target);
    if (!before) return std::unexpected(std::move(before.error()));
    artifact.before = std::move(*before);
  }
  return artifact;
}

// Has three outcomes: an error, none when the content is the same, or an attestation. A file
// deleted by the tool cannot be digested and so ends as an error.
Result<std::optional<model::ToolEffectAttestation>> compare(const effect_baseline::Artifact& baseline,
                                                            const model::ToolContext& context) {
  // The path is resolved afresh because the tool may have changed directories or links since the
  // baseline was taken.
  auto resolved = resolve_target(context.workspace_root, baseline.relative_path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto after = digest_artifact(resolved->target);
  if (!after) return std::unexpected(std::move(after.error()));
  // Only content counts: a file rewritten with identical bytes gives no attestation, while a new
  // file gets one even if it is empty.
  if (baseline.before && baseline.before->sha256 == after->sha256) return std::nullopt;
  std::optional<std::string> before_digest;
  if (baseline.before) before_digest = baseline.before->sha256;
  auto attestation = model::ToolEffectAttestation::from_artifact(baseline.relative_path, std::move(before_digest),
                                                                 after->sha256, after->bytes);
  if (!attestation) return std::unexpected(std::move(attestation.error()));
  return std::optional<model::ToolEffectAttestation>(std::move(*attestation));
}

}  // namespace

std::string rejected_claim_digest(std::string_view failure_text) {
  return util::tagged_digest(kRejectedClaimTag, failure_text);
}

// Must run before the tool acts, or the baseline would already hold the tool's own changes.
EffectBaseline prepare_effect_evidence(const model::Tool& tool, const nlohmann::json& arguments,
                                       const model::ToolContext& context, const model::PreparedToolAction* prepared) {
  if (tool.effect_evidence_contract() != model::kWorkspaceArtifactEvidence) return effect_baseline::None{};
  auto baseline = take_baseline(arguments, context, prepared);
  if (!baseline) return effect_baseline::RejectedClaim{rejected_claim_digest(baseline.error().to_string())};
  return std::move(*baseline);
}

// Returns at most one entry, either a rejected claim or an attestation. Both lists stay empty for
// a baseline of None and for unchanged content.
EffectEvidence collect_effect_evidence(const EffectBaseline& baseline, const model::ToolContext& context) {
  EffectEvidence evidence;
  if (const auto* claim = std::get_if<effect_baseline::RejectedClaim>(&baseline)) {
    evidence.rejected_claim_digests.push_back(claim->digest);
    return evidence;
  }
  const auto* artifact = std::get_if<effect_baseline::Artifact>(&baseline);
  if (artifact == nullptr) return evidence;
  auto result = compare(*artifact, context);
  if (!result) {
    evidence.rejected_claim_digests.push_back(rejected_claim_digest(result.error().to_string()));
  } else if (*result) {
    evidence.attestations.push_back(std::move(**result));
  }
  return evidence;
}

}  // namespace mirvak::kernel::engine
