/*
 * Converts a committed-history item into a durable projection of the multi-session protocol. Two
 * kinds are dropped first; for the others the kind becomes its text name, and the remaining fields
 * are copied into a payload whose optional values turn into explicit nulls. The source item is
 * only read.
 */
#include "app/companion/projection/history_projection.hpp"

#include "mobile_projection/mobile_projection.hpp"

namespace mirvak::app::companion::projection {

namespace mp = frontends::mobile_projection;
using nlohmann::json;

namespace {

// These strings go out as the projection kind, so renaming one changes what the receiver sees. A
// value outside the listed cases is reported as "sessionStatus".
const char* history_kind_name(mp::MobileProjectionKind kind) {
  switch (kind) {
    case mp::MobileProjectionKind::sessionHeader:
      return "sessionHeader";
    case mp::MobileProjectionKind::sessionStatus:
      return "sessionStatus";
    case mp::MobileProjectionKind::committedUserMessage:
      return "committedUserMessage";
    case mp::MobileProjectionKind::finalAssistantMessage:
      return "finalAssistantMessage";
    case mp::MobileProjectionKind::toolActivitySummary:
      return "toolActivitySummary";
    case mp::MobileProjectionKind::approvalCard:
      return "approvalCard";
    case mp::MobileProjectionKind::approvalResult:
      return "approvalResult";
    case mp::MobileProjectionKind::errorRecoveryNotice:
      return "errorRecoveryNotice";
    case mp::MobileProjectionKind::projectionCheckpoint:
      return "projectionCheckpoint";
    case mp::MobileProjectionKind::projectionReset:
      return "projectionReset";
  }
  return "sessionStatus";
}

template <class T>
json or_null(const std::optional<T>& value) {
  // Tests presence, not value, so an approval of false is sent as false and only a missing one
  // becomes null. Both branches must be json for the conditional to have one type.
  return value ? json(*value) : json(nullptr);
}

}  // namespace

std::optional<PlannedProjection> rewrap_history_item(const mp::MobileProjection& item) {
  if (item.kind == mp::MobileProjectionKind::finalAssistantMessage ||
      item.kind == mp::MobileProjectionKind::toolActivitySummary) {
    return std::nullopt;
  }
  // With both ids present the fact transaction id wins; with neither, the projection has no item
  // id. This is a copy, so the payload below can still report both originals.
  std::optional<std::string> item_id = item.fact_txn_id ? item.fact_txn_id : item.command_id;
  return PlannedProjection{history_kind_name(item.kind),
                           std::nullopt,
                           std::move(item_id),
                           {{"body", item.body},
                            {"factTxnId", or_null(item.fact_txn_id)},
                            {"commandId", or_null(item.command_id)},
                            {"correlationId", or_null(item.correlation_id)},
                            {"payloadSha256", or_null(item.payload_sha256)},
                            {"approved", or_null(item.approved)},
                            {"mobileActionable", or_null(item.mobile_actionable)},
                            {"leaseVersion", item.lease_version},
                            {"redaction", or_null(item.redaction)},
                            {"truncation", or_null(item.truncation)}},
                           true};
}

}  // namespace mirvak::app::companion::projection
