// Retention receipt records, their canonical digest and the chain check.
#include "adapters/vault/retention_receipt.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::adapters::vault {

namespace json = kernel::json;

MIRVAK_JSON_DECLARE(VaultRetentionReceipt);
MIRVAK_JSON_DECLARE(DurableVaultRetentionReceipt);

MIRVAK_JSON_DECLARE(VaultRetentionReceipt) {
  using T = VaultRetentionReceipt;
  static const auto s = json::record<T>(
      "VaultRetentionReceipt",
      {json::field<&T::scannedFiles>("scannedFiles"), json::field<&T::removedFiles>("removedFiles"),
       json::field<&T::retainedFiles>("retainedFiles"), json::field<&T::removedFileDigests>("removedFileDigests")},
      json::deny_unknown_fields);
  return s;
}

// An extra member makes the line unreadable, so verify_retention_log treats it as no receipt and
// not as a broken chain.
MIRVAK_JSON_DECLARE(DurableVaultRetentionReceipt) {
  using T = DurableVaultRetentionReceipt;
  static const auto s = json::record<T>(
      "DurableVaultRetentionReceipt",
      {json::field<&T::schemaVersion>("schemaVersion"), json::field<&T::operationId>("operationId"),
       json::field<&T::recordedAtUnixMs>("recordedAtUnixMs"), json::field<&T::retentionTtlSecs>("retentionTtlSecs"),
       json::field<&T::previousReceiptDigest>("previousReceiptDigest", json::null_when_absent),
       json::field<&T::receipt>("receipt"), json::field<&T::receiptDigest>("receiptDigest")},
      json::deny_unknown_fields);
  return s;
}

namespace {

// The members the digest covers: everything but "receiptDigest".
struct ReceiptCore {
  // compute_receipt_digest fills these by position. Keep the order in step with that list: the two
  // 64-bit members would swap without a compile error.
  std::uint8_t schemaVersion = 1;
  std::string operationId;
  std::uint64_t recordedAtUnixMs = 0;
  std::uint64_t retentionTtlSecs = 0;
  std::optional<std::string> previousReceiptDigest;
  VaultRetentionReceipt receipt;
};

MIRVAK_JSON_DECLARE(ReceiptCore) {
  using T = ReceiptCore;
  // These names and the null written for an absent previous digest go into the digested text, so
  // changing one breaks the digest of each receipt already logged.
  static const auto s = json::record<T>(
      "ReceiptCore",
      {json::field<&T::schemaVersion>("schemaVersion"), json::field<&T::operationId>("operationId"),
       json::field<&T::recordedAtUnixMs>("recordedAtUnixMs"), json::field<&T::retentionTtlSecs>("retentionTtlSecs"),
       json::field<&T::previousReceiptDigest>("previousReceiptDigest", json::null_when_absent),
       json::field<&T::receipt>("receipt")});
  return s;
}

}  // namespace

// The tag keeps this digest apart from one made over the same text for another purpose. Changing
// it invalidates the stored digests.
std::string retention_receipt_digest(std::string_view canonical_text) {
  return kernel::util::tagged_digest("mirvak/model-exchange-retention-receipt/v1", canonical_text);
}

// Leaves out receiptDigest, so it serves both the writer, which has none yet, and the check, which
// compares the result with the stored one. The order of members in the log line does not matter,
// as the text is built anew from the values.
std::expected<std::string, std::string> compute_receipt_digest(const DurableVaultRetentionReceipt& line) {
  const ReceiptCore core{line.schemaVersion,    line.operationId,           line.recordedAtUnixMs,
                         line.retentionTtlSecs, line.previousReceiptDigest, line.receipt};
  // A value tree holds its keys sorted by bytes at every depth: the canonical order.
  auto tree = json::to_value(core);
  if (!tree) return std::unexpected("serialize model exchange retention receipt: " + tree.error().message);
  auto text = json::value_text(*tree);
  if (!text) return std::unexpected("serialize model exchange retention receipt: " + text.error().message);
  return retention_receipt_digest(*text);
}

std::expected<std::string, std::string> write_retention_line(const DurableVaultRetentionReceipt& line) {
  auto text = json::to_json(line);
  if (!text) return std::unexpected("serialize model exchange retention record: " + text.error().message);
  // Compact JSON holds no raw line feed, so this one is the record's only boundary.
  text->push_back('\n');
  return std::move(*text);
}

// Checks the shape only; the digest and the link are verify_retention_log's work.
std::expected<DurableVaultRetentionReceipt, std::string> read_retention_line(std::string_view text) {
  auto line = json::from_json<DurableVaultRetentionReceipt>(text);
  if (!line) return std::unexpected(line.error().message);
  return std::move(*line);
}

bool reads_as_retention_line(std::string_view line) { return read_retention_line(line).has_value(); }

std::expected<RetentionLog, std::string> verify_retention_log(std::string_view text) {
  RetentionLog out;
  // A last line without its line end that does not read is a write a crash cut short: not a receipt.
  // One that no receipt's write begins like is junk, as a whole line that does not read is.
  for (const auto& line : detail::split_store_lines_keeping_junk(text, reads_as_retention_line).lines) {
    auto receipt = read_retention_line(line.text);
    if (!receipt) {
      // last_digest stays as it is, so the receipt after the junk must link to the one before it.
      out.junk.push_back(line);
      continue;
    }
    auto digest = compute_receipt_digest(*receipt);
    if (!digest) return std::unexpected(digest.error());
    // last_digest starts empty, so the first receipt must have no previous digest.
    if (receipt->schemaVersion != 1 || receipt->previousReceiptDigest != out.last_digest ||
        receipt->receiptDigest != *digest) {
      return std::unexpected("model exchange retention receipt chain is invalid at line " + std::to_string(line.number));
    }
    out.last_digest = std::move(receipt->receiptDigest);
  }
  return out;
}

}  // namespace mirvak::adapters::vault
