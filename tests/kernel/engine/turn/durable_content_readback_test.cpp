// The model call's read-back of the blobs a session refers to: on threads of its own yet in the list's
// order, told in two rows for a resumed session, cut at once, and remembered only when a blob is damaged.
#include "kernel/engine/turn/loop_llm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/engine/events/event_writer.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/turn/turn_fixture.hpp"
#include "kernel/util/sha256.hpp"
#include "support/bounded_run.hpp"

namespace mirvak::kernel::engine {
namespace {

using namespace std::chrono_literals;

/// Blobs in memory whose look-ups can be refused, or held up until released, blob by blob.
struct HeldBlobs final : ports::ContentBlobStore {
  std::map<std::string, ports::ContentBlobRef> refs;  // set before a call, read by its threads
  std::map<std::string, std::string> contents;
  std::map<std::string, ports::ContentBlobError> refusals;
  std::string held;
  std::atomic<std::size_t> stats = 0;
  /// Each look-up takes this long, as one waiting on a disk does.
  std::chrono::milliseconds pause{0};
  /// The most look-ups that ran at once, and the blobs asked for ahead of one.
  std::atomic<int> reading = 0;
  std::atomic<int> most_reading = 0;
  std::atomic<std::size_t> prefetches = 0;
  /// Each paused read is a page fault of the program's, not a read of the blob.
  bool faults = false;
  /// Only the look-ups of these blobs pause, when any are named.
  std::set<std::string> out_of_memory;
  /// Called at the start of each look-up, on the thread that makes it.
  std::function<void()> on_stat;

  std::expected<ports::ContentBlobRef, ports::ContentBlobError> put(std::string_view bytes,
                                                                    std::string_view media_type) override {
    ports::ContentBlobRef ref{util::sha256_hex(bytes), bytes.size(), std::string(media_type)};
    refs[ref.sha256] = ref;
    contents[ref.sha256] = std::string(bytes);
    return ref;
  }
  std::expected<ports::ContentBlobRef, ports::ContentBlobError> stat(std::string_view id) override {
    ++stats;
    if (on_stat) on_stat();
    const int now = ++reading;
    for (int most = most_reading.load(); now > most && !most_reading.compare_exchange_weak(most, now);) {
    }
    if (pause.count() > 0 && (out_of_memory.empty() || out_of_memory.contains(std::string(id)))) {
      std::this_thread::sleep_for(pause);
      ++disk_reads_;  // as a read that went to the disk
      if (faults) ++page_faults_;  // of the program's own pages, not of the blob
    }
    --reading;
    if (id == held) {
      std::unique_lock lock(mu_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    if (const auto refused = refusals.find(std::string(id)); refused != refusals.end()) {
      return std::unexpected(refused->second);
    }
    return refs.at(std::string(id));
  }
  std::expected<ports::ContentBlobRange, ports::ContentBlobError> read_range(std::string_view id, std::uint64_t offset,
                                                                             std::uint64_t length) override {
    auto bytes = contents.at(std::string(id)).substr(offset, length);
    return ports::ContentBlobRange{bytes, util::sha256_hex(bytes), offset};
  }

  void prefetch(std::string_view /*id*/) override { ++prefetches; }
  util::ThreadDiskReads thread_disk_reads() const override { return {disk_reads_, page_faults_}; }

  bool wait_until_held() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static thread_local std::uint64_t disk_reads_;
  static thread_local std::uint64_t page_faults_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
};

thread_local std::uint64_t HeldBlobs::disk_reads_ = 0;
thread_local std::uint64_t HeldBlobs::page_faults_ = 0;

std::string stored_text(int n) { return std::string(100, 'x') + std::to_string(n); }
std::string stored_blob(int n) { return util::sha256_hex(stored_text(n)); }

// A session whose user texts 0..count-1 are each stored as a blob of its own and referred to.
std::shared_ptr<Session> session_with_stored_texts(testing::TurnRig& rig, const std::shared_ptr<HeldBlobs>& blobs,
                                            int count, bool resumed) {
  rig.context.content_blob_store = blobs;
  rig.context.content_projection_policy = ports::ContentProjectionPolicy{16, 4, 4};
  auto session = testing::new_session(kNewSessionMaxMessages, resumed);
  const auto writes = rig.context.write_context();
  register_session_subscriber(writes, session);
  EXPECT_TRUE(publish_message(writes, model::Message::user("hi"), std::nullopt));
  for (int n = 0; n < count; ++n) {
    const std::string source = testing::txn(100 + n);
    auto projected = project_durable_text(writes, source, "user", stored_text(n));
    EXPECT_TRUE(projected) << projected.error().to_string();
    EXPECT_TRUE(publish_message_with_txn(writes, model::Message::user(*projected), std::nullopt, source));
  }
  EXPECT_EQ(session->unverified_content_blob_refs().size(), static_cast<std::size_t>(count));
  return session;
}

LlmCallResult read_back_call(testing::TurnRig& rig, std::shared_ptr<Session> session) {
  boost::asio::io_context io;
  return test_support::run_bounded(io, call_llm(rig.context, std::move(session), model::ToolRegistry{}, 0));
}

// However the threads share the blobs out, every blob before the first that fails is read and its
// reference verified, and none after it.
TEST(DurableContentReadBack, StopsAtTheFirstFailureInListOrder) {
  for (const int failing : {0, 1, 25, 39}) {
    SCOPED_TRACE(failing);
    testing::TurnRig rig({testing::answer("ok")});
    auto blobs = std::make_shared<HeldBlobs>();
    auto session = session_with_stored_texts(rig, blobs, 40, /*resumed=*/false);
    blobs->refusals.emplace(stored_blob(failing), ports::ContentBlobError::missing(stored_blob(failing)));
    // A later blob that fails too is not the one told.
    if (failing < 39) blobs->refusals.emplace(stored_blob(39), ports::ContentBlobError::integrity("later"));

    auto failed = read_back_call(rig, session);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error.detail(),
              "validate durable content " + stored_blob(failing) + ": blob is missing: " + stored_blob(failing));
    const auto still = session->unverified_content_blob_refs();
    ASSERT_EQ(still.size(), static_cast<std::size_t>(40 - failing));
    EXPECT_EQ(still.front().blob_sha256, stored_blob(failing));
    EXPECT_TRUE(rig.provider->requests.empty());
  }
}

// Only a blob that is damaged or truly not there fails every later call and is to be remembered; a
// look-up the system refused fails this call with its text and may pass at the next.
TEST(DurableContentReadBack, OnlyDamageIsRemembered) {
  using Error = ports::ContentBlobError;
  struct Case {
    std::string name;
    Error error;
    bool damage;
  };
  const std::vector<Case> cases = {
      {"known to be absent", Error::missing("gone"), true},
      {"no such file", Error::missing("gone: No such file or directory", ENOENT), true},
      {"a digest that differs", Error::integrity("blob digest mismatch: content"), true},
      {"a folder it may not search", Error::missing("dir: Permission denied", EACCES), false},
      {"a link loop", Error::missing("dir: Too many levels of symbolic links", ELOOP), false},
      {"an input/output error", Error::io("hash blob content: Input/output error"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TurnRig rig({testing::answer("ok")});
    auto blobs = std::make_shared<HeldBlobs>();
    auto session = session_with_stored_texts(rig, blobs, 2, /*resumed=*/false);
    blobs->refusals.emplace(stored_blob(1), c.error);

    auto failed = read_back_call(rig, session);
    ASSERT_FALSE(failed);
    const std::string text = "validate durable content " + stored_blob(1) + ": " + c.error.to_string();
    EXPECT_EQ(failed.error().error.detail(), text);
    EXPECT_EQ(failed.error().durable_content, c.damage);
    EXPECT_EQ(failed.error().durable_content_damage, c.damage ? std::optional<std::string>(text) : std::nullopt);
  }

  // The blob's identity other than the reference's is damage too.
  testing::TurnRig rig({testing::answer("ok")});
  auto blobs = std::make_shared<HeldBlobs>();
  auto session = session_with_stored_texts(rig, blobs, 1, /*resumed=*/false);
  blobs->refs[stored_blob(0)].bytes += 1;
  auto failed = read_back_call(rig, session);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().durable_content);
  EXPECT_EQ(failed.error().durable_content_damage, "durable content " + stored_blob(0) + " identity mismatch");
}

// A resumed session's stored blobs are told of when their reading starts and when it ends, with the
// count; once read back whole, the blobs of later calls are read without a word, as a new session's are.
TEST(DurableContentReadBack, AResumedSessionsReadBackIsToldInTwoRows) {
  const std::string start = "checking 3 stored blobs of the session before the request (Ctrl-C stops it)";
  {
    testing::TurnRig rig({testing::answer("ok"), testing::answer("again")});
    auto blobs = std::make_shared<HeldBlobs>();
    auto session = session_with_stored_texts(rig, blobs, 3, /*resumed=*/true);
    blobs->refusals.emplace(stored_blob(1), ports::ContentBlobError::io("read: Input/output error"));
    ASSERT_FALSE(read_back_call(rig, session));
    EXPECT_EQ(rig.sink->replies, (std::vector<std::string>{start, "checked 1 of 3 stored blobs in 0.0 s"}));

    // Told again until they are all read back.
    rig.sink->replies.clear();
    blobs->refusals.clear();
    ASSERT_TRUE(read_back_call(rig, session));
    EXPECT_EQ(rig.sink->replies, (std::vector<std::string>{"checking 2 stored blobs of the session before the "
                                                           "request (Ctrl-C stops it)",
                                                           "checked 2 stored blobs in 0.0 s"}));
    rig.sink->replies.clear();
    const std::string source = testing::txn(900);
    const auto writes = rig.context.write_context();
    auto projected = project_durable_text(writes, source, "user", stored_text(900));
    ASSERT_TRUE(projected);
    ASSERT_TRUE(publish_message_with_txn(writes, model::Message::user(*projected), std::nullopt, source));
    ASSERT_TRUE(read_back_call(rig, session));
    EXPECT_TRUE(rig.sink->replies.empty());
    EXPECT_TRUE(session->unverified_content_blob_refs().empty());
  }
  testing::TurnRig rig({testing::answer("ok")});
  auto blobs = std::make_shared<HeldBlobs>();
  auto session = session_with_stored_texts(rig, blobs, 3, /*resumed=*/false);
  ASSERT_TRUE(read_back_call(rig, session));
  EXPECT_TRUE(rig.sink->replies.empty());
}

// Ctrl-C ends the read-back at once, even while a blob's read is held up; the blobs before the one held
// are verified, and the rest are read again by the next call. On one processor, so that one thread reads
// the blobs in turn and those before the held one are read when it is cut.
TEST(DurableContentReadBack, ACutEndsItAtOnce) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { (void)::sched_setaffinity(0, sizeof set, &set); }
  } restore{before};

  testing::TurnRig rig({testing::answer("ok")});
  auto blobs = std::make_shared<HeldBlobs>();
  auto session = session_with_stored_texts(rig, blobs, 5, /*resumed=*/true);
  blobs->held = stored_blob(2);
  std::thread cutter([&] {
    if (blobs->wait_until_held()) rig.context.cancel.cancel();
  });
  auto cut = read_back_call(rig, session);
  cutter.join();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().error.kind(), ports::LlmError::Kind::Cancelled);
  EXPECT_FALSE(cut.error().durable_content);
  const auto still = session->unverified_content_blob_refs();
  ASSERT_EQ(still.size(), 3u);
  EXPECT_EQ(still.front().blob_sha256, stored_blob(2));
  ASSERT_EQ(rig.sink->replies.size(), 2u);
  EXPECT_EQ(rig.sink->replies.back(), "stopped: checked 2 of 5 stored blobs in 0.0 s");
  EXPECT_TRUE(rig.provider->requests.empty());
  blobs->release();

  rig.context.cancel.reset();
  ASSERT_TRUE(read_back_call(rig, session));
  EXPECT_TRUE(session->unverified_content_blob_refs().empty());
}

// Limits the calling thread, and the threads it starts, to `count` of the processors it may run on, for
// the object's life.
class Processors {
 public:
  explicit Processors(int count) {
    EXPECT_EQ(::sched_getaffinity(0, sizeof before_, &before_), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    taken_ = CPU_COUNT(&some);
    EXPECT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
  }
  ~Processors() { (void)::sched_setaffinity(0, sizeof before_, &before_); }
  Processors(const Processors&) = delete;
  Processors& operator=(const Processors&) = delete;
  [[nodiscard]] int taken() const { return taken_; }

 private:
  cpu_set_t before_;
  int taken_ = 0;
};

// No more blobs are hashed at once than there are processors to run on; while the reads wait (as on a
// disk whose blobs are not in memory) the blobs ahead are asked for, so that the disk has several reads
// to answer at once, and every blob is still read back and verified.
TEST(DurableContentReadBack, HashesOnNoMoreThreadsThanProcessorsAndAsksAheadWhileReadsWait) {
  Processors two(2);
  testing::TurnRig rig({testing::answer("ok")});
  auto blobs = std::make_shared<HeldBlobs>();
  auto session = session_with_stored_texts(rig, blobs, 60, /*resumed=*/true);
  blobs->pause = 5ms;
  blobs->stats = 0;  // storing them looked them up too
  ASSERT_TRUE(read_back_call(rig, session));
  EXPECT_GE(blobs->most_reading.load(), 1);
  EXPECT_LE(blobs->most_reading.load(), two.taken());
  EXPECT_EQ(blobs->stats.load(), 60u);
  EXPECT_GT(blobs->prefetches.load(), 0u);
  EXPECT_TRUE(session->unverified_content_blob_refs().empty());
}

// Reads that do not say the blobs are out of memory ask nothing ahead, and every blob is still read back:
// pages of the program read from the disk as the checks run (code not run for a while), and a few blobs
// out of memory among many in it (the system puts files left alone for a while out of memory).
TEST(DurableContentReadBack, ReadsThatAreNoSignOfAStoreOutOfMemoryAskNothingAhead) {
  struct Case {
    const char* name;
    std::function<void(HeldBlobs&)> slow;
  };
  const std::vector<Case> cases = {
      {"the program's own pages",
       [](HeldBlobs& blobs) {
         blobs.pause = 1ms;
         blobs.faults = true;
       }},
      {"a few blobs",
       [](HeldBlobs& blobs) {
         blobs.pause = 5ms;
         blobs.out_of_memory = {stored_blob(2), stored_blob(9), stored_blob(40)};
       }},
  };
  Processors two(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TurnRig rig({testing::answer("ok")});
    auto blobs = std::make_shared<HeldBlobs>();
    auto session = session_with_stored_texts(rig, blobs, 60, /*resumed=*/true);
    c.slow(*blobs);
    blobs->stats = 0;
    ASSERT_TRUE(read_back_call(rig, session));
    EXPECT_EQ(blobs->stats.load(), 60u);
    EXPECT_EQ(blobs->prefetches.load(), 0u);
    EXPECT_TRUE(session->unverified_content_blob_refs().empty());
  }
}

// The row that tells of the read-back is written before the first blob is read, even when the writer
// takes a while to show what was queued before the reads would start.
TEST(DurableContentReadBack, ItsRowIsWrittenBeforeTheFirstRead) {
  // Takes a fifth of a second over the row, as a busy terminal may.
  struct SlowRowSink final : ports::OutputSink {
    std::atomic<bool> row_written = false;
    boost::asio::awaitable<ports::SinkResult> write_assistant(std::string) override { co_return ports::SinkResult{}; }
    boost::asio::awaitable<ports::SinkResult> write_event(model::EventView) override { co_return ports::SinkResult{}; }
    boost::asio::awaitable<ports::SinkResult> write_reply(std::string text) override {
      if (text.starts_with("checking ")) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        row_written.store(true);
      }
      co_return ports::SinkResult{};
    }
  };
  // The writer's strand lives on `io`: it goes before `io` does.
  boost::asio::io_context io;
  testing::TurnRig rig({testing::answer("ok")});
  auto blobs = std::make_shared<HeldBlobs>();
  auto session = session_with_stored_texts(rig, blobs, 4, /*resumed=*/true);
  blobs->stats = 0;  // storing them looked them up too
  auto sink = std::make_shared<SlowRowSink>();
  rig.context.output_sink = sink;
  rig.context.event_writer = std::make_shared<EventWriter>(nullptr, sink, io.get_executor());
  std::atomic<bool> first = true;
  std::atomic<bool> row_before_read = false;
  blobs->on_stat = [&] {
    if (first.exchange(false)) row_before_read.store(sink->row_written.load());
  };
  const auto called = test_support::run_bounded(io, call_llm(rig.context, session, model::ToolRegistry{}, 0));
  rig.context.event_writer.reset();
  ASSERT_TRUE(called);
  EXPECT_EQ(blobs->stats.load(), 4u);
  EXPECT_TRUE(row_before_read.load());
}

}  // namespace
}  // namespace mirvak::kernel::engine
