// The encrypted, append-only record of every model exchange: one file per session under the home folder.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/model/model_exchange.hpp"
#include "kernel/ports/model_exchange_recorder.hpp"

namespace mirvak::adapters::vault {

/// One run of retention (written with these members, in this order).
struct VaultRetentionReceipt {
  std::uint32_t scannedFiles = 0;
  std::uint32_t removedFiles = 0;
  std::uint32_t retainedFiles = 0;
  /// Session digests of the removed files, sorted by bytes.
  std::vector<std::string> removedFileDigests;
  friend bool operator==(const VaultRetentionReceipt&, const VaultRetentionReceipt&) = default;
};

/// What stops the vault from opening: the file or folder, and the vault's own text.
struct VaultCheckFailure {
  std::filesystem::path path;
  std::string text;
};

/// Frames are compressed, sealed with XChaCha20-Poly1305 under the key in
/// "secrets/model-exchange-v1.key" and appended as one hex JSON line to
/// "private/model-exchanges/{sha256(session id)}.vault". Every open first deletes session files
/// older than the retention period and appends one chained receipt to "retention-receipts.jsonl".
///
/// Thread safety: the recorder operations may be called from any thread at once; appends are
/// serialised by the exchange lock. `read_session` takes no lock.
class EncryptedModelExchangeVault final : public kernel::ports::ModelExchangeRecorder {
 public:
  static constexpr std::chrono::seconds kDefaultRetention{604800};

  /// `open_with_retention(root, seven days)`.
  [[nodiscard]] static std::expected<std::shared_ptr<EncryptedModelExchangeVault>, std::string> open(
      const std::filesystem::path& root);
  /// Makes the private folders, creates the key once (never replacing one), reads it back and runs
  /// retention. A zero period fails before anything is touched. Where the home shows that a key was
  /// there, a new one is never made in silence: a missing key beside session files sealed with it fails
  /// ("model exchange key {} is missing, and {} holds session files sealed with it"), and so does a key
  /// that opens none of them ("... opens none of the session files in {}: it is not the key they were
  /// sealed with"); a missing key beside a receipt log, and a receipt log missing or empty beside a key
  /// made before it, are told in a notice before the new one is made.
  [[nodiscard]] static std::expected<std::shared_ptr<EncryptedModelExchangeVault>, std::string> open_with_retention(
      const std::filesystem::path& root, std::chrono::nanoseconds retention);
  ~EncryptedModelExchangeVault() override;

  // ModelExchangeRecorder
  std::expected<std::string, std::string> begin_request(kernel::model::ExchangeContext context,
                                                        kernel::model::ExchangeRequest request) override;
  std::expected<void, std::string> record_response_chunk(std::string_view exchange_id, std::uint64_t sequence,
                                                         std::string_view bytes) override;
  std::expected<void, std::string> complete(std::string_view exchange_id, std::optional<std::uint16_t> status,
                                            kernel::model::ExchangeOutcome outcome) override;
  std::expected<void, std::string> fail(std::string_view exchange_id, std::string_view failure_class,
                                        kernel::model::ExchangeOutcome outcome) override;

  /// The session's frames in file order after checking every line and the frame order; empty when
  /// the session has no file.
  [[nodiscard]] std::expected<std::vector<kernel::model::ModelExchangeFrame>, std::string> read_session(
      std::string_view session_id) const;

  /// Deletes session files (without an open exchange here) whose age reaches the retention period
  /// and appends a receipt chained to the verified log. Whole lines of the log that are no receipt
  /// are set aside first, with a notice, which rewrites the log: call it under the vault's lock, as
  /// `open` does.
  [[nodiscard]] std::expected<VaultRetentionReceipt, std::string> prune_expired_at(
      std::chrono::system_clock::time_point now);

  /// "private/model-exchanges/retention-receipts.jsonl" under the home folder `root`.
  [[nodiscard]] static std::filesystem::path retention_log_path(const std::filesystem::path& root);
  /// Reads the receipt log under `root` as an open would, without writing anything: the error an open
  /// would meet at the log (it is no private file, it does not read, a receipt breaks the chain),
  /// for a caller that must not start work whose end needs the vault. No log is no error.
  [[nodiscard]] static std::expected<void, std::string> check_retention_log(const std::filesystem::path& root);
  /// What an open under `root` would meet before it changes anything, found without writing: a folder
  /// of the vault that is no real folder, a key that does not read as one (not a private regular file,
  /// unreadable, not 32 bytes of hexadecimal digits), a receipt log that does not verify
  /// (`check_retention_log`), a key missing beside session files sealed with it or one that opens none
  /// of them (both named by the vault's folder, which moved aside lets the vault begin again). A
  /// missing key or folder is no failure otherwise: the open makes it.
  [[nodiscard]] static std::expected<void, VaultCheckFailure> check_openable(const std::filesystem::path& root);

  [[nodiscard]] std::filesystem::path session_vault_path(std::string_view session_id) const;
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }

 private:
  EncryptedModelExchangeVault(std::filesystem::path directory, std::chrono::nanoseconds retention,
                              const std::array<std::uint8_t, 32>& key);

  // Called with the exchange lock held.
  [[nodiscard]] std::expected<void, std::string> append_frame(std::string_view session_id,
                                                              const kernel::model::ModelExchangeFrame& frame);
  [[nodiscard]] std::expected<void, std::string> finish(std::string_view exchange_id,
                                                        const kernel::model::ModelExchangeFrame& frame);

  std::filesystem::path directory_;
  std::chrono::nanoseconds retention_;
  std::array<std::uint8_t, 32> key_;
  std::mutex exchange_mutex_;
  std::map<std::string, std::string, std::less<>> open_exchanges_;  // exchange id -> session id
  std::mutex retention_mutex_;
};

}  // namespace mirvak::adapters::vault
