// FsEventStore: the session's tamper-evident event log "log.jsonl", every event sealed into the
// audit hash chain, the chain verified on open, and a live feed of appended events.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/model/envelope.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "kernel/async/broadcast.hpp"
#include "kernel/model/event.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/port_errors.hpp"

namespace mirvak::adapters {

/// The verified end of a log: the last envelope's hash (or the genesis value) and the next offset.
struct ChainTip {
  std::string tip;
  std::uint64_t next_offset = 1;
  friend bool operator==(const ChainTip&, const ChainTip&) = default;
};

/// Verifies the whole chain of the log at `path`. An absent log is the genesis tip and offset 1.
/// A last line without its line end that does not read (a write cut short by a crash) is set aside
/// with a notice; every other line must verify: "chain broken at line {ordinal}: ...".
[[nodiscard]] std::expected<ChainTip, kernel::ports::EventStoreError> read_tip(const std::filesystem::path& path);

/// Thread safety: shared by the session's tasks. The chain's mutex is held from sealing to the end
/// of the file write, so lines reach the file in offset order and the chain moves on only after a
/// line is durable. With a blocking pool, appends do their file work (the write and its sync) there
/// and the caller's thread goes on meanwhile, so a writer that queues what comes during a sync
/// appends it with the next one; without, inline on the polling thread.
class FsEventStore final : public kernel::ports::EventStore {
 public:
  /// Creates the folder (0700), sets an existing log to 0600 and verifies its chain.
  [[nodiscard]] static std::expected<std::unique_ptr<FsEventStore>, kernel::ports::EventStoreError> open(
      const std::filesystem::path& folder, std::optional<kernel::async::BlockingHandle> pool = std::nullopt);

  /// Every envelope of the log in file order, read without verification.
  [[nodiscard]] std::expected<std::vector<kernel::model::Envelope>, kernel::ports::EventStoreError> read_all() const;

  /// Seals the event at the chain's tip and appends it as one forced line; the chain moves on
  /// only once the line is durable. The envelope then goes to the live feed.
  [[nodiscard]] boost::asio::awaitable<kernel::ports::EventStoreResult<kernel::model::Envelope>> append(
      kernel::model::CoreEvent event) override;
  /// Seals the events in order and appends their lines with one write and one sync; when that
  /// fails, the events are appended one by one, so each result is what its own `append` would give.
  /// The envelopes then go to the live feed in order.
  [[nodiscard]] boost::asio::awaitable<std::vector<kernel::ports::EventStoreResult<kernel::model::Envelope>>>
  append_batch(std::vector<kernel::model::CoreEvent> events) override;
  /// `read_all`.
  [[nodiscard]] boost::asio::awaitable<kernel::ports::EventStoreResult<std::vector<kernel::model::Envelope>>> scan()
      override;
  /// The envelopes whose offset is at least `offset`.
  [[nodiscard]] boost::asio::awaitable<kernel::ports::EventStoreResult<std::vector<kernel::model::Envelope>>> scan_from(
      std::uint64_t offset) override;
  /// A receiver of the envelopes appended from now on; one more than 64 behind loses the oldest.
  [[nodiscard]] kernel::async::BroadcastReceiver<kernel::model::Envelope> subscribe() override;
  /// Does nothing: every append is already on disk.
  [[nodiscard]] boost::asio::awaitable<kernel::ports::EventStoreResult<void>> flush() override;
  [[nodiscard]] std::filesystem::path session_dir() const override { return folder_; }
  /// The log file.
  [[nodiscard]] std::filesystem::path location() const override { return path_; }

  [[nodiscard]] const std::filesystem::path& log_path() const { return path_; }
  /// The current end of the chain (for tests and diagnostics).
  [[nodiscard]] ChainTip tip() const;

  /// The end of the chain, the mutex that orders the writes and the log kept open between them
  /// (defined with the implementation).
  struct Chain;

 private:
  FsEventStore(std::filesystem::path folder, ChainTip tip, std::optional<kernel::async::BlockingHandle> pool);
  /// Appends the events in order (on the pool when there is one), then hands the durable envelopes
  /// to the live feed (copied only when it has a receiver: an envelope is a large record).
  boost::asio::awaitable<std::vector<kernel::ports::EventStoreResult<kernel::model::Envelope>>> append_and_publish(
      std::vector<kernel::model::CoreEvent> events);

  std::filesystem::path folder_;
  std::filesystem::path path_;
  kernel::async::BroadcastSender<kernel::model::Envelope> feed_;
  std::shared_ptr<Chain> chain_;
  std::optional<kernel::async::BlockingHandle> pool_;
};

}  // namespace mirvak::adapters
