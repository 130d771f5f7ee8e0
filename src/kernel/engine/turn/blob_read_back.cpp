// The read-back's threads: hashing ones, one per processor, and fetching ones once reads go to the disk.
#include "kernel/engine/turn/blob_read_back.hpp"

#include <algorithm>
#include <bit>
#include <system_error>
#include <thread>

#include "kernel/util/usable_cpus.hpp"

namespace mirvak::kernel::engine {

namespace {

// Reads the disk is asked for at once while the blobs are not in memory (the first prompt after a reboot
// or a long pause): sixteen, or four for each processor where that is more. More reads at once pay while
// processors are free to hash what they bring; on two, the fetching threads' own opens take the hashing
// threads' time.
constexpr std::size_t kReadsInFlight = 16;
constexpr std::size_t kReadsInFlightPerProcessor = 4;
// How far the fetching threads go ahead of the hashing ones, in blobs.
constexpr std::size_t kFetchAhead = 16 * kReadsInFlight;
// The fetching threads that wait are woken as every this many blobs are taken.
constexpr std::size_t kFetchWake = 16;
// The fetching threads start once a hashing thread has seen this many of its last checks read from the
// disk: a few blobs the system put out of memory among many in it (as it does with files left alone for
// a while) start nothing, and a store out of memory starts them within a handful of blobs.
constexpr int kDiskReadsBeforeFetching = 4;
using RecentChecks = std::uint32_t;  // one bit for each of a thread's last checks

}  // namespace

ReadBackThreads read_back_threads() {
  // More hashing threads than processors only take turns, and cost processor time on a cached store.
  std::size_t cpus = std::max<std::size_t>(util::usable_cpus(), 1);
  if (const unsigned machine = std::thread::hardware_concurrency(); machine > 0) {
    cpus = std::min<std::size_t>(cpus, machine);
  }
  return {cpus, std::max(cpus * kReadsInFlightPerProcessor, kReadsInFlight)};
}

std::shared_ptr<BlobReadBack> BlobReadBack::start(std::shared_ptr<ports::ContentBlobStore> store,
                                                  std::vector<std::pair<std::uint32_t, model::ContextBlobRef>> firsts,
                                                  ReadBackThreads threads, std::function<void()> ended) {
  std::shared_ptr<BlobReadBack> self(new BlobReadBack());
  const std::size_t total = firsts.size();
  self->store_ = std::move(store);
  self->firsts_ = std::move(firsts);
  self->outcome_ = std::make_unique<std::atomic<std::uint8_t>[]>(total);
  for (std::size_t i = 0; i < total; ++i) self->outcome_[i].store(kPending);
  self->ended_ = std::move(ended);
  const std::size_t hashing = std::clamp<std::size_t>(threads.hashing, 1, std::max<std::size_t>(total, 1));
  const std::size_t in_flight = std::min(total, threads.in_flight);
  self->fetchers_ = in_flight > hashing ? in_flight - hashing : 0;
  self->running_ = hashing;
  std::size_t started = 0;
  for (std::size_t t = 0; t < hashing; ++t) {
    try {
      std::thread([self] { self->work(self); }).detach();
      ++started;
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones started do the rest
    }
  }
  if (started == 0) {
    // Not one thread: this one reads them all.
    self->running_ = 1;
    self->fetchers_ = 0;
    self->work(self);
  } else if (started < hashing) {
    std::lock_guard lock(self->mu_);
    self->running_ -= hashing - started;
    if (self->running_ == 0 && self->ended_) self->ended_();
  }
  return self;
}

void BlobReadBack::forget_end() {
  std::lock_guard lock(mu_);
  ended_ = nullptr;
}

std::size_t BlobReadBack::verified_prefix() const {
  std::size_t verified = 0;
  while (verified < firsts_.size() && outcome_[verified].load() == kVerified) ++verified;
  return verified;
}

std::optional<BlobReadFailure> BlobReadBack::take_failure() {
  std::lock_guard lock(mu_);
  return std::exchange(failure_, std::nullopt);
}

bool BlobReadBack::over() const {
  const std::size_t next = next_.load();
  return stop_.load() || next >= firsts_.size() || next > first_failed_.load();
}

void BlobReadBack::check(std::size_t i) {
  const model::ContextBlobRef& ref = firsts_[i].second;
  std::optional<BlobReadFailure> problem;
  auto stat = store_->stat(ref.blob_sha256);
  if (!stat) {
    // Only what is there is judged: a look-up the system refused (no permission, no descriptor free, an
    // input/output error) may pass later.
    problem = BlobReadFailure{"validate durable content " + ref.blob_sha256 + ": " + stat.error().to_string(),
                              stat.error().damaged()};
  } else if (stat->sha256 != ref.blob_sha256 || stat->bytes != ref.blob_bytes || stat->media_type != ref.media_type) {
    problem = BlobReadFailure{"durable content " + ref.blob_sha256 + " identity mismatch", true};
  }
  if (!problem) {
    outcome_[i].store(kVerified);
    return;
  }
  outcome_[i].store(kFailed);
  std::lock_guard lock(mu_);
  if (i < first_failed_.load()) {
    first_failed_.store(i);
    failure_ = std::move(problem);
  }
}

void BlobReadBack::work(const std::shared_ptr<BlobReadBack>& self) {
  RecentChecks recent_reads = 0;
  for (;;) {
    if (stop_.load()) break;
    const std::size_t i = next_.fetch_add(1);
    if (i >= firsts_.size() || i > first_failed_.load()) break;
    // The fetching threads that went far enough ahead wait for the hashing ones to come nearer.
    if (i % kFetchWake == 0 && fetching_.load()) next_.notify_all();
    if (fetchers_ == 0 || fetch_started_.load()) {
      check(i);
      continue;
    }
    // Reads that went to the disk: the blobs ahead are not in memory either. A page of the program
    // brought in from the disk as the check ran (code run for the first time in a while) says nothing of
    // the blobs.
    const util::ThreadDiskReads before = store_->thread_disk_reads();
    check(i);
    const util::ThreadDiskReads after = store_->thread_disk_reads();
    const bool read = after.blocks != before.blocks && after.page_faults == before.page_faults;
    recent_reads = static_cast<RecentChecks>(recent_reads << 1) | (read ? 1U : 0U);
    if (read && std::popcount(recent_reads) >= kDiskReadsBeforeFetching && !fetch_started_.exchange(true)) {
      start_fetching(self);
    }
  }
  // A fetching thread that waits sees the change and ends: nothing is taken from here on.
  next_.fetch_add(1);
  next_.notify_all();
  std::lock_guard lock(mu_);
  if (--running_ == 0 && ended_) ended_();
}

void BlobReadBack::start_fetching(const std::shared_ptr<BlobReadBack>& self) {
  fetch_next_.store(next_.load());
  fetching_.store(true);
  for (std::size_t t = 0; t < fetchers_; ++t) {
    try {
      std::thread([self] { self->fetch(); }).detach();
    } catch (const std::system_error&) {
      break;  // the hashing threads read on without them
    }
  }
}

void BlobReadBack::fetch() {
  for (;;) {
    const std::size_t i = fetch_next_.fetch_add(1);
    if (i >= firsts_.size()) return;
    // Far enough ahead: it waits for the hashing threads to take more.
    for (std::size_t taken = next_.load(); !over() && i >= taken + kFetchAhead; taken = next_.load()) {
      next_.wait(taken);
    }
    if (over()) return;
    if (i < next_.load()) continue;  // a hashing thread has it already
    store_->prefetch(firsts_[i].second.blob_sha256);
  }
}

}  // namespace mirvak::kernel::engine
