// One line of the retention receipt log, its digest and the verification of the chain.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/detail/jsonl_file.hpp"

#include "adapters/vault/model_exchange_vault.hpp"

namespace mirvak::adapters::vault {

/// One line of "retention-receipts.jsonl" (members in this order). Reading refuses members not
/// listed, here and in the receipt.
struct DurableVaultRetentionReceipt {
  std::uint8_t schemaVersion = 1;
  std::string operationId;
  std::uint64_t recordedAtUnixMs = 0;
  std::uint64_t retentionTtlSecs = 0;
  /// Written as null when absent; a missing member reads as absent.
  std::optional<std::string> previousReceiptDigest;
  VaultRetentionReceipt receipt;
  std::string receiptDigest;
};

/// SHA-256 over the domain tag, a zero byte and the compact sorted-key JSON of every member but
/// "receiptDigest"; lower-case hex.
[[nodiscard]] std::string retention_receipt_digest(std::string_view canonical_text);
/// The digest of a line from its members.
[[nodiscard]] std::expected<std::string, std::string> compute_receipt_digest(const DurableVaultRetentionReceipt& line);
/// The line's compact JSON followed by a line feed.
[[nodiscard]] std::expected<std::string, std::string> write_retention_line(const DurableVaultRetentionReceipt& line);
/// Reads one log line.
[[nodiscard]] std::expected<DurableVaultRetentionReceipt, std::string> read_retention_line(std::string_view text);
/// Whether `line` reads as a receipt line.
[[nodiscard]] bool reads_as_retention_line(std::string_view line);
/// What the log holds: the last receipt digest (none for an empty chain), and the whole lines that
/// do not read as a receipt (junk a hand or a damaged disk left), which are no part of the chain.
struct RetentionLog {
  std::optional<std::string> last_digest;
  std::vector<detail::NumberedLine> junk;  ///< views into the text checked
};
/// Checks every receipt of the log in order. A last line without its line end that does not read (a
/// write a crash cut short) is not part of it, nor is a whole line that does not read: the whole lines,
/// and a last line that no receipt's write begins like (`detail::may_be_torn_write`), are handed back
/// to be set aside. A receipt that breaks the chain fails.
[[nodiscard]] std::expected<RetentionLog, std::string> verify_retention_log(std::string_view text);

}  // namespace mirvak::adapters::vault
