// Projecting facts: dedup, sequence, body cut and checkpoints.
#include "mobile_projection/mobile_session_projector.hpp"

#include <string>
#include <limits>
#include <optional>

namespace mirvak::frontends::mobile_projection {

namespace {

// Turns facts into items for the phone. A fact passes the filters, then under the lock its id is
// recorded and a sequence number taken, and the rest of the item is filled from the fact outside
// the lock. The epoch and sequence are shared with the checkpoint and snapshot calls, so a changed
// checkpoint affects the numbering of later items.
std::optional<MobileProjectionKind> item_kind(FactKind kind) {
  using K = MobileProjectionKind;
  switch (kind) {
    case FactKind::ApprovalDenied:
    case FactKind::ApprovalApproved:
    case FactKind::ApprovalResult:
      return K::approvalResult;
    case FactKind::SessionHeader:
      return K::sessionHeader;
    case FactKind::Reserved3:
    case FactKind::Reserved4:
      return std::nullopt;
    case FactKind::ApprovalCard:
      return K::approvalCard;
    case FactKind::CommittedUser:
      return K::committedUserMessage;
    case FactKind::Assistant:
      return K::finalAssistantMessage;
    case FactKind::ToolActivity:
      return K::toolActivitySummary;
    case FactKind::AuditNotice:
    case FactKind::RecoveryNotice11:
    case FactKind::RecoveryNotice13:
      return K::errorRecoveryNotice;
    case FactKind::Status:
      return K::sessionStatus;
  }
  return std::nullopt;
}

}  // namespace

std::size_t cut_at_char_boundary(std::string_view text, std::size_t limit) {
  // Past this return `text[limit]` exists, so the loop may read it. With limit 4 and "abc"
  // followed by a two-byte character, byte 4 is a continuation byte and the cut moves back to 3.
  if (text.size() <= limit) return text.size();
  std::size_t at = limit;
  // A continuation byte at the cut means a character straddles it: keep that character out.
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::vector<MobileProjection> MobileSessionProjector::project(const ProjectionFact& fact) {
  if (!fact.fact_txn_id) return {};
  const auto kind = item_kind(fact.kind);
  if (!kind) return {};
  // The filters run before the id is recorded, so a fact dropped here uses up neither a number nor
  // its id, and may come again later with a body.
  if (fact.kind == FactKind::Assistant && fact.body.empty()) return {};

  MobileProjection item;
  {
    std::lock_guard lock(mu_);
    // The insert is both test and record. Sharing one lock with the numbering lets just one of two
    // simultaneous calls with the same id through, and a duplicate leaves no gap in the sequence.
    if (!seen_.insert(*fact.fact_txn_id).second) return {};
    // Stops at the largest value instead of wrapping to 0, which would make later items look
    // older.
    if (seq_ != std::numeric_limits<std::uint64_t>::max()) ++seq_;
    item.seq = seq_;
    // Items 100, 200 and so on carry a checkpoint naming their own number. After `set_checkpoint`
    // with 99, the very next item does.
    if (seq_ % kCheckpointEvery == 0) item.checkpoint = ProjectionCheckpoint{epoch_, seq_};
  }
  item.kind = *kind;
  const auto kept = cut_at_char_boundary(fact.body, kBodyLimitBytes);
  item.body = fact.body.substr(0, kept);
  if (kept < fact.body.size()) item.truncation = "originalBytes=" + std::to_string(fact.body.size());
  item.fact_txn_id = fact.fact_txn_id;
  item.command_id = fact.command_id;
  item.correlation_id = fact.correlation_id;
  item.payload_sha256 = fact.payload_digest;
  // `ApprovalResult` shares the item kind of these two but leaves `approved` unset, which tells a
  // cancelled card from a decided one.
  if (fact.kind == FactKind::ApprovalApproved) item.approved = true;
  if (fact.kind == FactKind::ApprovalDenied) item.approved = false;
  item.mobile_actionable = fact.mobile_actionable;
  item.lease_version = 0;
  item.redaction = kRedactionLabel;
  return {std::move(item)};
}

ProjectionCheckpoint MobileSessionProjector::checkpoint() const {
  std::lock_guard lock(mu_);
  return {epoch_, seq_};
}

void MobileSessionProjector::set_checkpoint(std::string epoch, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  epoch_ = std::move(epoch);
  seq_ = seq;
}

MobileProjection MobileSessionProjector::snapshot_reset(std::string epoch, std::string session_id) {
  {
    std::lock_guard lock(mu_);
    // Copied, not moved: the text is needed again below for the id and the checkpoint.
    epoch_ = epoch;
  }
  MobileProjection item;
  item.kind = MobileProjectionKind::projectionReset;
  item.session_id = std::move(session_id);
  item.fact_txn_id = "snapshot-reset-" + epoch;
  item.body = "Authoritative history snapshot";
  item.checkpoint = ProjectionCheckpoint{std::move(epoch), 0};
  item.redaction = kRedactionLabel;
  return item;
}

MobileProjection MobileSessionProjector::snapshot_checkpoint(std::string epoch, std::string session_id,
                                                             std::uint64_t seq) {
  MobileProjection item;
  item.kind = MobileProjectionKind::projectionCheckpoint;
  item.session_id = std::move(session_id);
  item.fact_txn_id = "snapshot-checkpoint-" + epoch + "-" + std::to_string(seq);
  item.body = "Authoritative history complete";
  // The move comes after the id is built from `epoch`; the other way round the id would lose its
  // epoch.
  item.checkpoint = ProjectionCheckpoint{std::move(epoch), seq};
  item.seq = seq;
  item.redaction = kRedactionLabel;
  return item;
}

}  // namespace mirvak::frontends::mobile_projection
