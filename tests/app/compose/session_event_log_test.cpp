// The event log of a session as the front ends compose it: the events the session emits while a batch
// syncs are appended together with the next batch, in their order, and each is shown only once its
// batch is in the log.
#include "app/compose/kernel_builder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/fs_event_store.hpp"
#include "kernel/async/block_on.hpp"
#include "kernel/engine/events/event_writer.hpp"
#include "kernel/model/envelope.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/output_sink.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ports = kernel::ports;
namespace model = kernel::model;

// The session's own store, with the size of each batch it was handed and how many events it has
// appended (counted once the batch's append returned).
class BatchRecordingStore final : public ports::EventStore {
 public:
  explicit BatchRecordingStore(std::shared_ptr<ports::EventStore> inner) : inner_(std::move(inner)) {}

  asio::awaitable<ports::EventStoreResult<model::Envelope>> append(model::CoreEvent event) override {
    std::vector<model::CoreEvent> one;
    one.push_back(std::move(event));
    auto appending = append_batch(std::move(one));
    auto results = co_await std::move(appending);
    co_return std::move(results.front());
  }
  asio::awaitable<std::vector<ports::EventStoreResult<model::Envelope>>> append_batch(
      std::vector<model::CoreEvent> events) override {
    const std::size_t n = events.size();
    {
      std::lock_guard lock(mu_);
      batches_.push_back(n);
    }
    auto appending = inner_->append_batch(std::move(events));
    auto results = co_await std::move(appending);
    std::lock_guard lock(mu_);
    appended_ += n;
    co_return results;
  }
  asio::awaitable<ports::EventStoreResult<std::vector<model::Envelope>>> scan() override { return inner_->scan(); }
  asio::awaitable<ports::EventStoreResult<std::vector<model::Envelope>>> scan_from(std::uint64_t offset) override {
    return inner_->scan_from(offset);
  }
  kernel::async::BroadcastReceiver<model::Envelope> subscribe() override { return inner_->subscribe(); }
  asio::awaitable<ports::EventStoreResult<void>> flush() override { return inner_->flush(); }
  fs::path session_dir() const override { return inner_->session_dir(); }

  std::vector<std::size_t> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::size_t appended() const {
    std::lock_guard lock(mu_);
    return appended_;
  }

 private:
  std::shared_ptr<ports::EventStore> inner_;
  mutable std::mutex mu_;
  std::vector<std::size_t> batches_;
  std::size_t appended_ = 0;
};

std::size_t lines_in(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Notes, for each view, how far the store's appends and the log file had got when it arrived.
class LogFollowingSink final : public ports::OutputSink {
 public:
  LogFollowingSink(std::shared_ptr<BatchRecordingStore> store, fs::path log)
      : store_(std::move(store)), log_(std::move(log)) {}
  asio::awaitable<ports::SinkResult> write_assistant(std::string) override { co_return ports::SinkResult{}; }
  asio::awaitable<ports::SinkResult> write_event(model::EventView view) override {
    Seen seen{std::move(view), store_->appended(), lines_in(log_)};
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
    co_return ports::SinkResult{};
  }
  struct Seen {
    model::EventView view;
    std::size_t appended = 0;
    std::size_t log_lines = 0;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<BatchRecordingStore> store_;
  fs::path log_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Holds the blocking pool's one thread until let go, or a generous deadline passes.
class PoolHolder {
 public:
  void hold() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

model::CoreEvent numbered(std::uint32_t k) {
  return model::events::TurnInput{k, "event " + std::to_string(k)};
}

TEST(SessionEventLog, EventsEmittedWhileABatchSyncsShareTheNextAndShowOnlyOnceInTheLog) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "ws");
  PoolHolder holder;  // outlives the pool, whose thread runs its hold
  kernel::async::BlockingPool pool(1);
  KernelSpec spec;
  spec.base_url = "http://127.0.0.1:9/v1";
  spec.model = "test-model";
  spec.session_id = "group-commit-1";
  spec.workspace = dir.path() / "ws";
  auto context = KernelBuilder::for_headless(dir.path() / "home", spec, pool.handle());
  ASSERT_TRUE(context) << context.error().message();
  const fs::path log = context->event_store->session_dir() / "log.jsonl";
  auto store = std::make_shared<BatchRecordingStore>(context->event_store);
  auto sink = std::make_shared<LogFollowingSink>(store, log);
  // As the runtime makes it: no executor of its own, so its task runs on the session's strand.
  auto writer = std::make_shared<kernel::engine::EventWriter>(store, sink);

  // The first batch's sync cannot start until the pool's thread is let go: everything the session
  // emits until then comes while that batch is being written.
  ASSERT_TRUE(pool.submit([&holder] { holder.hold(); }));

  asio::thread_pool threads(4);
  auto strand = asio::make_strand(threads.get_executor());
  auto session = [](std::shared_ptr<kernel::engine::EventWriter> writer, PoolHolder& holder,
                    asio::strand<asio::thread_pool::executor_type> strand) -> asio::awaitable<void> {
    for (std::uint32_t k = 1; k <= 5; ++k) {
      auto submitting = writer->submit(numbered(k), /*warn_on_failure=*/true);
      co_await std::move(submitting);
      // The session waits for something else (the model's next bytes, a tool) between two events.
      for (int i = 0; i < 3; ++i) co_await asio::post(strand, asio::use_awaitable);
    }
    holder.release();
    auto draining = writer->drain();
    co_await std::move(draining);
  };
  kernel::async::block_on(strand, session(writer, holder, strand));
  holder.release();
  threads.join();
  writer.reset();  // it holds the strand, which must go before the threads' context does

  EXPECT_EQ(store->batches(), (std::vector<std::size_t>{1, 4}))
      << "the events emitted during the first batch's sync were not appended together";

  // The log holds the five events in the order they were emitted, and its chain verifies.
  auto envelopes = adapters::FsEventStore::open(log.parent_path());
  ASSERT_TRUE(envelopes) << envelopes.error().to_string();
  auto all = (*envelopes)->read_all();
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 5u);
  for (std::uint32_t k = 1; k <= 5; ++k) {
    EXPECT_EQ((*all)[k - 1].offset, k);
    EXPECT_EQ((*all)[k - 1].event, numbered(k));
  }

  // Each event was shown in its order, and only once its batch's append had returned with its line in
  // the file.
  const auto seen = sink->seen();
  ASSERT_EQ(seen.size(), 5u);
  for (std::uint32_t k = 1; k <= 5; ++k) {
    EXPECT_EQ(seen[k - 1].view, model::EventView::from_event(numbered(k))) << "view " << k;
    EXPECT_GE(seen[k - 1].appended, k) << "event " << k << " was shown before its append returned";
    EXPECT_GE(seen[k - 1].log_lines, k) << "event " << k << " was shown before its line was in the log";
  }
}

}  // namespace
}  // namespace mirvak::app
