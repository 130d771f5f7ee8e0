// Reading a session's stored blobs back on threads of their own, in list order, before a request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/model/context_checkpoint.hpp"
#include "kernel/ports/content_blob.hpp"

namespace mirvak::kernel::engine {

/// How a read-back spreads over threads: `hashing` threads read and hash the blobs; once their reads
/// go to the disk, threads that only ask the store for the blobs ahead (no hashing) make up the rest,
/// so that the disk is asked for `in_flight` reads at once.
struct ReadBackThreads {
  std::size_t hashing = 1;
  std::size_t in_flight = 1;
};

/// One hashing thread per processor this process may run on (no more than the machine has), and
/// four reads asked of the disk at once for each (sixteen at least): a disk answers many at once far sooner
/// than one after another.
[[nodiscard]] ReadBackThreads read_back_threads();

/// Why a blob did not read back as its reference names it. `damaged`: its store holds it damaged or not
/// at all, which no later read mends; otherwise the system refused the read, which may pass later.
struct BlobReadFailure {
  std::string text;
  bool damaged = false;
};

/// One read-back of the first reference of each blob, shared with the threads that read them. Each
/// hashing thread takes the next blob in list order until none is left, one failed before it, or the
/// read-back is stopped: every blob before the first failure is read whatever the order the threads
/// finish in. The threads end with the blob each reads, whenever its read returns; they touch nothing
/// but this object and the store, which they keep alive.
class BlobReadBack {
 public:
  enum : std::uint8_t { kPending, kVerified, kFailed };

  /// Starts the threads; `ended` is called once, from the last hashing thread to end (or from this call
  /// when not one thread could be started and it read every blob itself), unless `forget_end` came first.
  [[nodiscard]] static std::shared_ptr<BlobReadBack> start(
      std::shared_ptr<ports::ContentBlobStore> store,
      std::vector<std::pair<std::uint32_t, model::ContextBlobRef>> firsts, ReadBackThreads threads,
      std::function<void()> ended);

  /// Asks the threads to end after the blob each reads.
  void stop() { stop_.store(true); }
  /// Drops `ended` unless it is being called, returning once it is not: nothing calls it from here on.
  void forget_end();

  [[nodiscard]] std::size_t size() const { return firsts_.size(); }
  [[nodiscard]] const std::vector<std::pair<std::uint32_t, model::ContextBlobRef>>& firsts() const { return firsts_; }
  [[nodiscard]] std::uint8_t outcome(std::size_t i) const { return outcome_[i].load(); }
  /// The blobs verified before the first not verified.
  [[nodiscard]] std::size_t verified_prefix() const;
  /// What the first blob that failed said.
  [[nodiscard]] std::optional<BlobReadFailure> take_failure();

 private:
  BlobReadBack() = default;
  bool over() const;
  void check(std::size_t i);
  void work(const std::shared_ptr<BlobReadBack>& self);
  void start_fetching(const std::shared_ptr<BlobReadBack>& self);
  void fetch();

  std::shared_ptr<ports::ContentBlobStore> store_;
  std::vector<std::pair<std::uint32_t, model::ContextBlobRef>> firsts_;
  /// Per blob, written by the one thread that read it.
  std::unique_ptr<std::atomic<std::uint8_t>[]> outcome_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> first_failed_{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::optional<BlobReadFailure> failure_;  // of `first_failed_`
  std::size_t running_ = 0;
  std::function<void()> ended_;
  /// Fetching threads to start once reads are seen going to the disk, whether they were started, and the
  /// next blob they fetch.
  std::size_t fetchers_ = 0;
  std::atomic<bool> fetch_started_{false};
  std::atomic<std::size_t> fetch_next_{0};
  std::atomic<bool> fetching_{false};
};

}  // namespace mirvak::kernel::engine
