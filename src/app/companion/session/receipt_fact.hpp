// What happened to a phone's commands and approval decisions, one fact per receipts line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kernel/json/fwd.hpp"

namespace mirvak::app::companion::session {

namespace receipt {
/// A phone input was accepted and waits to be dispatched.
struct Pending {
  std::string device_id;
  std::string command_id;
  std::string payload_sha256;
  std::string prompt;
  std::uint64_t lease_version = 0;
  /// Always written (null when none); may be absent on reading.
  std::optional<std::string> preempted_local_command_id;
  friend bool operator==(const Pending&, const Pending&) = default;
};
/// The input is being handed to the runtime. Its message, if it reaches the journal, comes after
/// the entry named here: the journal's last entry the host had seen then, none when it had seen
/// none, and is the entry of `message_txn_id`. A host started after a kill looks for that entry
/// when the kill left the message without its receipt.
struct Dispatched {
  std::string device_id;
  std::string command_id;
  /// Always written (null when none).
  std::optional<std::string> after_txn_id;
  /// The transaction id the input's message takes in the journal; absent on a line written before
  /// inputs named it, whose message is then the first one with its words after `after_txn_id`.
  std::optional<std::string> message_txn_id;
  friend bool operator==(const Dispatched&, const Dispatched&) = default;
};
/// The input's user message reached the session's journal.
struct Committed {
  std::string command_id;
  std::string txn_id;
  std::uint64_t seq = 0;
  friend bool operator==(const Committed&, const Committed&) = default;
};
struct Failed {
  std::string command_id;
  std::string error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct ApprovalDecided {
  std::string correlation_id;
  std::string decision_id;
  bool allow = false;
  /// "desktop" or "mobile:{client}"; reads as "unknown" when absent.
  std::string origin = "unknown";
  std::uint64_t controller_version = 0;
  friend bool operator==(const ApprovalDecided&, const ApprovalDecided&) = default;
};
}  // namespace receipt

/// Origin of an "approvalDecided" line written before origins were recorded.
inline constexpr const char* kDefaultApprovalOrigin = "unknown";

using CompanionReceiptFactVariant =
    std::variant<receipt::Pending, receipt::Dispatched, receipt::Committed, receipt::Failed, receipt::ApprovalDecided>;

/// Tagged by "kind": "pending", "dispatched", "committed", "failed", "approvalDecided".
struct CompanionReceiptFact : CompanionReceiptFactVariant {
  using CompanionReceiptFactVariant::CompanionReceiptFactVariant;
  using CompanionReceiptFactVariant::operator=;
  CompanionReceiptFact() = default;
  friend bool operator==(const CompanionReceiptFact&, const CompanionReceiptFact&) = default;
};

MIRVAK_JSON_DECLARE(CompanionReceiptFact);

}  // namespace mirvak::app::companion::session
