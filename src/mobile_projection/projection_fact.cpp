// The projection fact constructors and the reasoning rule of assistant bodies.
#include "mobile_projection/projection_fact.hpp"

namespace mirvak::frontends::mobile_projection {

namespace {

// Builds facts, one constructor for each kind of event, through the shared `make`. Each adds just
// the optional fields its event has, and what it leaves unset stays absent in the item the
// projector makes. Assistant text is first reduced to its visible part, which may be empty, and
// the projector then drops the fact.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  // Blank or empty text has no first character to keep, and `substr` would throw on `npos`. For "
  // ab " the ends are 1 and 2, so the length is 2 - 1 + 1 = 2.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

ProjectionFact make(ProjectionFact::Id txn, FactKind kind, std::uint64_t ordinal, std::string body) {
  ProjectionFact f;
  f.fact_txn_id = std::move(txn);
  f.kind = kind;
  f.ordinal = ordinal;
  f.body = std::move(body);
  return f;
}

}  // namespace

std::string assistant_body(std::string_view raw_text) {
  constexpr std::string_view kClose = "</think>";
  // Searching from the end skips every earlier closed block: "a</think>b</think> c" gives "c". An
  // opening tag is not required, so text that starts in the middle of the reasoning is handled
  // too.
  if (auto at = raw_text.rfind(kClose); at != std::string_view::npos) {
    return std::string(trim(raw_text.substr(at + kClose.size())));
  }
  // Reached only without a closing tag. The whole text is withheld, even what precedes the opening
  // tag: "Hi <think>x" gives an empty body.
  if (raw_text.find("<think>") != std::string_view::npos) return {};
  return std::string(trim(raw_text));
}

ProjectionFact ProjectionFact::committed_approval(Id txn, std::string correlation_id, bool approved) {
  // The decision travels in the kind, and the projector turns it back into the `approved` flag.
  // The ordinal is fixed at 1, as in `committed_user`.
  auto f = make(std::move(txn), approved ? FactKind::ApprovalApproved : FactKind::ApprovalDenied, 1,
                approved ? "Approved" : "Denied");
  f.correlation_id = std::move(correlation_id);
  return f;
}

ProjectionFact ProjectionFact::session_header(Id txn, std::uint64_t ordinal, std::string body) {
  return make(std::move(txn), FactKind::SessionHeader, ordinal, std::move(body));
}

ProjectionFact ProjectionFact::approval_card(Id txn, std::uint64_t ordinal, std::string correlation_id,
                                             std::string body, bool mobile_actionable) {
  auto f = make(std::move(txn), FactKind::ApprovalCard, ordinal, std::move(body));
  f.correlation_id = std::move(correlation_id);
  // No other constructor sets this flag, so items from other facts carry no `mobile_actionable` at
  // all, rather than false.
  f.mobile_actionable = mobile_actionable;
  return f;
}

ProjectionFact ProjectionFact::closed_approval(Id txn, std::uint64_t ordinal, std::string correlation_id) {
  auto f = make(std::move(txn), FactKind::ApprovalResult, ordinal, "Cancelled");
  f.correlation_id = std::move(correlation_id);
  return f;
}

ProjectionFact ProjectionFact::committed_user(Id txn, std::string command_id, std::string body) {
  auto f = make(std::move(txn), FactKind::CommittedUser, 1, std::move(body));
  // The command id links the message to the command that sent it; `committed_local_user` makes the
  // same kind without one.
  f.command_id = std::move(command_id);
  return f;
}

ProjectionFact ProjectionFact::committed_local_user(Id txn, std::uint64_t ordinal, std::string body) {
  return make(std::move(txn), FactKind::CommittedUser, ordinal, std::move(body));
}

ProjectionFact ProjectionFact::assistant(Id txn, std::uint64_t ordinal, std::string_view raw_text) {
  return make(std::move(txn), FactKind::Assistant, ordinal, assistant_body(raw_text));
}

ProjectionFact ProjectionFact::tool_activity(Id txn, std::uint64_t ordinal, std::string correlation_id,
                                             std::string body) {
  auto f = make(std::move(txn), FactKind::ToolActivity, ordinal, std::move(body));
  f.correlation_id = std::move(correlation_id);
  return f;
}

ProjectionFact ProjectionFact::audit_notice(Id txn, std::uint64_t ordinal, std::string body) {
  return make(std::move(txn), FactKind::AuditNotice, ordinal, std::move(body));
}

ProjectionFact ProjectionFact::command_error(Id txn, std::uint64_t ordinal, std::string command_id,
                                             std::string payload_digest, std::string body) {
  // Same kind as `audit_notice`, so the phone gets an error notice either way. The command id and
  // digest are what tie this one to a command, the digest leaving as `payload_sha256`.
  auto f = make(std::move(txn), FactKind::AuditNotice, ordinal, std::move(body));
  f.command_id = std::move(command_id);
  f.payload_digest = std::move(payload_digest);
  return f;
}

ProjectionFact ProjectionFact::status(Id txn, std::uint64_t ordinal, std::string body) {
  return make(std::move(txn), FactKind::Status, ordinal, std::move(body));
}

ProjectionFact ProjectionFact::command_status(Id txn, std::uint64_t ordinal, std::string command_id, std::string body) {
  auto f = make(std::move(txn), FactKind::Status, ordinal, std::move(body));
  // Differs from `status` only in this id, which the projector copies to the item.
  f.command_id = std::move(command_id);
  return f;
}

}  // namespace mirvak::frontends::mobile_projection
