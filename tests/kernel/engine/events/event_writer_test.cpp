// The session's ordered event writer: the engine goes on while a slow event log syncs, the sink sees
// each event only after its append returned and in emission order, and a turn's end waits for it.
#include "kernel/engine/events/event_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/model/fake_tool.hpp"
#include "kernel/async/async_notify.hpp"
#include "kernel/engine/turn/loop.hpp"
#include "kernel/engine/turn/loop_tools.hpp"
#include "support/bounded_run.hpp"
#include "kernel/util/diagnostics.hpp"
#include "kernel/engine/turn/turn_fixture.hpp"

namespace mirvak::kernel::engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

/// An event log whose every sync takes 20 ms (a timer, so the caller's thread stays free). With
/// `batched`, a batch of appends shares one sync; otherwise the port's default appends them one by
/// one. With `hold_after_start`, every sync after the first `session_start` also waits until
/// `release()`. Counts the syncs and how many run at once.
class SlowSyncEventStore final : public ports::EventStore {
 public:
  explicit SlowSyncEventStore(bool hold_after_start = false, bool batched = false)
      : hold_(hold_after_start), batched_(batched), feed_(async::make_broadcast<kernel::model::Envelope>(1024).first) {}

  asio::awaitable<ports::EventStoreResult<kernel::model::Envelope>> append(model::CoreEvent event) override {
    std::vector<model::CoreEvent> one;
    one.push_back(std::move(event));
    auto syncing = sync_and_keep(std::move(one));
    auto kept = co_await std::move(syncing);
    co_return std::move(kept.front());
  }
  asio::awaitable<std::vector<ports::EventStoreResult<kernel::model::Envelope>>> append_batch(
      std::vector<model::CoreEvent> events) override {
    if (!batched_) return ports::EventStore::append_batch(std::move(events));
    return sync_and_keep(std::move(events));
  }
  asio::awaitable<ports::EventStoreResult<std::vector<kernel::model::Envelope>>> scan() override {
    co_return std::vector<kernel::model::Envelope>{};
  }
  asio::awaitable<ports::EventStoreResult<std::vector<kernel::model::Envelope>>> scan_from(std::uint64_t) override {
    co_return std::vector<kernel::model::Envelope>{};
  }
  async::BroadcastReceiver<kernel::model::Envelope> subscribe() override { return feed_.subscribe(); }
  asio::awaitable<ports::EventStoreResult<void>> flush() override { co_return ports::EventStoreResult<void>{}; }
  std::filesystem::path session_dir() const override { return "/sessions/s1"; }

  /// Lets the held appends go on, and every later one.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    release_.notify();  // stored as a permit when the writer is not waiting yet
  }
  std::vector<model::CoreEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t appended() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  int max_in_flight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  std::size_t syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  std::size_t largest_batch() const {
    std::lock_guard lock(mu_);
    return largest_batch_;
  }

 private:
  // One sync for all of `events`; they are kept (and fed) only once it is done.
  asio::awaitable<std::vector<ports::EventStoreResult<kernel::model::Envelope>>> sync_and_keep(
      std::vector<model::CoreEvent> events) {
    bool held = false;
    {
      std::lock_guard lock(mu_);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      held = hold_ && !released_ && !events_.empty();
    }
    if (held) {
      auto waiting = release_.wait();
      co_await std::move(waiting);
    }
    asio::steady_timer sync(co_await asio::this_coro::executor, 20ms);
    co_await sync.async_wait(asio::use_awaitable);
    std::vector<ports::EventStoreResult<kernel::model::Envelope>> out;
    {
      std::lock_guard lock(mu_);
      for (auto& event : events) {
        kernel::model::Envelope envelope;
        envelope.offset = events_.size();
        envelope.event = event;
        events_.push_back(std::move(event));
        out.emplace_back(std::move(envelope));
      }
      ++syncs_;
      largest_batch_ = std::max(largest_batch_, out.size());
      --in_flight_;
    }
    for (const auto& envelope : out) feed_.send(*envelope);
    co_return out;
  }

  const bool hold_;
  const bool batched_;
  mutable std::mutex mu_;
  std::vector<model::CoreEvent> events_;
  bool released_ = false;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::size_t syncs_ = 0;
  std::size_t largest_batch_ = 0;
  async::AsyncNotify release_;
  async::BroadcastSender<kernel::model::Envelope> feed_;
};

/// Records each view with how many events the store had appended when the view arrived.
class AppendCheckingSink final : public ports::OutputSink {
 public:
  explicit AppendCheckingSink(std::shared_ptr<SlowSyncEventStore> store) : store_(std::move(store)) {}
  asio::awaitable<ports::SinkResult> write_assistant(std::string text) override {
    std::lock_guard lock(mu_);
    assistant_.push_back(std::move(text));
    co_return ports::SinkResult{};
  }
  asio::awaitable<ports::SinkResult> write_event(model::EventView view) override {
    const std::size_t appended = store_->appended();
    std::lock_guard lock(mu_);
    views_.push_back(std::move(view));
    appended_at_view_.push_back(appended);
    co_return ports::SinkResult{};
  }
  std::vector<model::EventView> views() const {
    std::lock_guard lock(mu_);
    return views_;
  }
  std::vector<std::size_t> appended_at_view() const {
    std::lock_guard lock(mu_);
    return appended_at_view_;
  }

 private:
  std::shared_ptr<SlowSyncEventStore> store_;
  mutable std::mutex mu_;
  std::vector<std::string> assistant_;
  std::vector<model::EventView> views_;
  std::vector<std::size_t> appended_at_view_;
};

/// A tool that notes how far the event log had got when it ran, then lets the held appends go.
class LogProbeTool final : public model::testing::FakeTool {
 public:
  explicit LogProbeTool(std::shared_ptr<SlowSyncEventStore> store) : FakeTool("probe"), store_(std::move(store)) {}
  asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json, model::ToolContext) const override {
    appended_when_run = store_->appended();
    ran = true;
    store_->release();
    co_return std::string("probed");
  }
  mutable std::atomic<std::size_t> appended_when_run{0};
  mutable std::atomic<bool> ran{false};

 private:
  std::shared_ptr<SlowSyncEventStore> store_;
};

struct WriterTurnSnapshot {
  std::expected<TurnOutcome, AgentError> outcome = std::unexpected(AgentError::session("not run"));
  std::size_t appended_at_return = 0;
  std::size_t views_at_return = 0;
};

asio::awaitable<WriterTurnSnapshot> run_turn_and_snapshot(EngineContext context, model::ToolRegistry registry,
                                                          std::shared_ptr<SlowSyncEventStore> store,
                                                          std::shared_ptr<AppendCheckingSink> sink) {
  auto session = Session::new_session("session-1", "/work", TaskStore::empty("session-1"), false);
  WriterTurnSnapshot out;
  auto running = execute_turn(std::move(context), session, std::move(registry), "You are a test.", "probe it", 0);
  out.outcome = co_await std::move(running);
  out.appended_at_return = store->appended();
  out.views_at_return = sink->views().size();
  co_return out;
}

// Whether `view` shows `event`: its own view, or that view with the display text the record leaves
// out (a model error's reason, a tool result's status).
bool shows_event(const model::EventView& view, const model::CoreEvent& event) {
  model::EventView own = model::EventView::from_event(event);
  if (view == own) return true;
  if (const auto* error = std::get_if<model::EventView::LlmError>(&view.value)) {
    const auto* recorded = std::get_if<model::EventView::LlmError>(&own.value);
    return recorded != nullptr && recorded->turn == error->turn;
  }
  if (const auto* result = std::get_if<model::EventView::ToolResultSummary>(&view.value)) {
    auto* recorded = std::get_if<model::EventView::ToolResultSummary>(&own.value);
    if (recorded == nullptr) return false;
    recorded->status = result->status;
    return view == own;
  }
  return false;
}

// Walks the sink's views against the stored events: each stored event must arrive in store order, and
// only once the store had appended it. Views that are only shown (a tool plan) are counted apart.
void expect_sink_follows_store(const std::vector<model::CoreEvent>& stored, const std::vector<model::EventView>& views,
                               const std::vector<std::size_t>& appended_at, std::size_t shown_only) {
  std::size_t next = 0;
  std::size_t extra = 0;
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (next < stored.size() && shows_event(views[i], stored[next])) {
      EXPECT_GT(appended_at[i], next) << "view " << i << " (" << views[i].tag()
                                      << ") reached the sink before its append";
      ++next;
    } else {
      ++extra;
    }
  }
  EXPECT_EQ(next, stored.size()) << "a stored event never reached the sink in its place";
  EXPECT_EQ(extra, shown_only);
}

struct WriterRunCase {
  int threads;
  bool batched;
};

TEST(EventWriter, StreamAndToolPathGoOnWhileSlowAppendsQueueAndTheSinkFollowsTheLog) {
  for (const auto [threads, batched] :
       {WriterRunCase{1, false}, WriterRunCase{4, false}, WriterRunCase{1, true}, WriterRunCase{4, true}}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads, " << (batched ? "batched" : "one by one"));
    auto store = std::make_shared<SlowSyncEventStore>(/*hold_after_start=*/true, batched);
    auto sink = std::make_shared<AppendCheckingSink>(store);
    testing::TurnRig rig({testing::ScriptedAttempt{
                              std::nullopt,
                              {testing::text_delta("Let "), testing::text_delta("me "), testing::text_delta("look."),
                               testing::call_delta(0, "c1", "probe", "{}"), testing::finish_delta("tool_calls")},
                              std::nullopt},
                          testing::answer("Done.")});
    rig.context.event_store = store;
    rig.context.output_sink = sink;
    rig.context.tool_path = std::make_shared<DefaultToolCallPath>(ToolPathSettings{});
    auto tool = std::make_shared<LogProbeTool>(store);
    model::ToolRegistry registry;
    registry.register_tool(tool);

    asio::io_context io;
    auto snapshot = test_support::run_bounded(io, run_turn_and_snapshot(rig.context, registry, store, sink), threads);
    ASSERT_TRUE(snapshot.outcome) << snapshot.outcome.error().to_string();
    EXPECT_EQ(snapshot.outcome->final_status, model::FinalStatus::Completed);

    // Every append after session_start was held until the tool ran: the three deltas, the tool call
    // and the tool's start were all emitted while nothing of the turn was on the log yet.
    ASSERT_TRUE(tool->ran);
    EXPECT_EQ(tool->appended_when_run, 1u);

    const auto stored = store->events();
    std::vector<std::string> tags;
    for (const auto& e : stored) tags.emplace_back(model::event_tag_name(e));
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "assistant_text_delta"), 4) << ::testing::PrintToString(tags);
    EXPECT_EQ(tags.front(), "session_start");
    EXPECT_EQ(tags.back(), "session_end");
    EXPECT_EQ(store->max_in_flight(), 1) << "appends of one session must not overlap";
    if (batched) {
      // The six or more events emitted while the log was held (the turn's input, three deltas, the
      // tool call and its start) went to it in at most two syncs.
      EXPECT_GE(store->largest_batch(), 3u);
      EXPECT_LT(store->syncs(), stored.size());
    } else {
      EXPECT_EQ(store->syncs(), stored.size());
    }

    // The turn's end waited for the writer: everything was on the log and shown when it returned.
    EXPECT_EQ(snapshot.appended_at_return, stored.size());
    const auto views = sink->views();
    EXPECT_EQ(snapshot.views_at_return, views.size());
    expect_sink_follows_store(stored, views, sink->appended_at_view(), /*shown_only=*/1);
  }
}

TEST(EventWriter, CancelledTurnEndsOnlyAfterItsEventsAreWritten) {
  auto store = std::make_shared<SlowSyncEventStore>();
  auto sink = std::make_shared<AppendCheckingSink>(store);
  testing::TurnRig rig({});
  rig.provider = std::make_shared<testing::ScriptedProvider>(std::vector<testing::ScriptedAttempt>{
      testing::ScriptedAttempt{std::nullopt, {testing::text_delta("partial")}, rig.context.cancel}});
  rig.context.llm = rig.provider;
  rig.context.event_store = store;
  rig.context.output_sink = sink;

  asio::io_context io;
  auto snapshot = test_support::run_bounded(io, run_turn_and_snapshot(rig.context, {}, store, sink));
  ASSERT_TRUE(snapshot.outcome) << snapshot.outcome.error().to_string();
  EXPECT_EQ(snapshot.outcome->termination, TurnTermination::cancelled);
  const auto stored = store->events();
  EXPECT_EQ(snapshot.appended_at_return, stored.size());
  EXPECT_EQ(snapshot.views_at_return, sink->views().size());
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(std::string(model::event_tag_name(stored.back())), "session_end");
  expect_sink_follows_store(stored, sink->views(), sink->appended_at_view(), 0);
}

constexpr int kWriterProducers = 4;
constexpr std::uint32_t kWriterEventsEach = 40;

// Four producers on four threads, a queue of four: each producer's events keep their order on the log
// and in the sink, appends never overlap, and a producer's drain covers everything it submitted.
TEST(EventWriter, ConcurrentProducersKeepTheirOrderThroughABoundedQueue) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "one by one");
    auto store = std::make_shared<SlowSyncEventStore>(/*hold_after_start=*/false, batched);
    auto sink = std::make_shared<AppendCheckingSink>(store);
    asio::io_context io;
    auto writer = std::make_shared<EventWriter>(store, sink, io.get_executor(), /*capacity=*/4);
    std::atomic<int> drained_short{0};

    auto produce = [&](std::uint32_t producer) -> asio::awaitable<void> {
      for (std::uint32_t seq = 0; seq < kWriterEventsEach; ++seq) {
        auto submitting =
            writer->submit(model::events::AssistantTextDelta{producer, "x", seq}, /*warn_on_failure=*/true);
        co_await std::move(submitting);
      }
      auto draining = writer->drain();
      co_await std::move(draining);
      std::uint32_t mine = 0;
      for (const auto& view : sink->views()) {
        if (view == model::EventView::from_event(model::events::AssistantTextDelta{producer, "x", mine})) ++mine;
      }
      if (mine != kWriterEventsEach) ++drained_short;
    };
    auto all = [&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      // Shared with the completion handlers, which may still be returning when this frame ends.
      auto done = std::make_shared<std::atomic<int>>(0);
      auto finished = std::make_shared<async::AsyncNotify>();
      for (int p = 0; p < kWriterProducers; ++p) {
        asio::co_spawn(executor, produce(static_cast<std::uint32_t>(p)), [done, finished](const std::exception_ptr&) {
          if (++*done == kWriterProducers) finished->notify();
        });
      }
      auto waiting = finished->wait();
      co_await std::move(waiting);
    };
    test_support::run_bounded(io, all(), /*threads=*/4);

    EXPECT_EQ(drained_short, 0) << "a drain returned before the producer's events were shown";
    EXPECT_EQ(store->max_in_flight(), 1);
    EXPECT_EQ(writer->written(), kWriterProducers * kWriterEventsEach);
    const auto stored = store->events();
    ASSERT_EQ(stored.size(), kWriterProducers * kWriterEventsEach);
    std::map<std::uint32_t, std::uint32_t> next_of;
    for (const auto& e : stored) {
      const auto& delta = std::get<model::events::AssistantTextDelta>(e.value());
      EXPECT_EQ(delta.seq, next_of[delta.turn]++) << "producer " << delta.turn;
    }
    expect_sink_follows_store(stored, sink->views(), sink->appended_at_view(), 0);
  }
}

/// Holds what it is given inside a batch and shows it only at the batch's end, as the standard-output
/// sink does; notes anything written outside a batch and any unpaired begin or end.
class BatchHoldingSink final : public ports::OutputSink {
 public:
  asio::awaitable<ports::SinkResult> write_assistant(std::string) override { co_return ports::SinkResult{}; }
  asio::awaitable<ports::SinkResult> write_event(model::EventView view) override {
    std::lock_guard lock(mu_);
    if (!open_) ++outside_;
    held_.push_back(std::move(view));
    co_return ports::SinkResult{};
  }
  void begin_batch() override {
    std::lock_guard lock(mu_);
    if (open_) ++unpaired_;
    open_ = true;
  }
  ports::SinkResult end_batch() override {
    std::lock_guard lock(mu_);
    if (!open_) ++unpaired_;
    open_ = false;
    ++batches_;
    for (auto& view : held_) shown_.push_back(std::move(view));
    held_.clear();
    return {};
  }
  std::vector<model::EventView> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  int outside() const {
    std::lock_guard lock(mu_);
    return outside_;
  }
  int unpaired() const {
    std::lock_guard lock(mu_);
    return unpaired_ + (open_ ? 1 : 0);
  }
  int batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  mutable std::mutex mu_;
  bool open_ = false;
  int outside_ = 0;
  int unpaired_ = 0;
  int batches_ = 0;
  std::vector<model::EventView> held_;
  std::vector<model::EventView> shown_;
};

// Each batch's views are given between one begin and one end, and a drain returns only once the
// sink has brought out what it held of them.
TEST(EventWriter, EveryBatchIsShownBetweenItsBeginAndEndBeforeADrainReturns) {
  auto store = std::make_shared<SlowSyncEventStore>(/*hold_after_start=*/false, /*batched=*/true);
  auto sink = std::make_shared<BatchHoldingSink>();
  asio::io_context io;
  auto writer = std::make_shared<EventWriter>(store, sink, io.get_executor());
  std::vector<std::size_t> shown_at_drain;

  auto produce = [&]() -> asio::awaitable<void> {
    for (std::uint32_t seq = 0; seq < kWriterEventsEach; ++seq) {
      auto submitting = writer->submit(model::events::AssistantTextDelta{0, "x", seq}, /*warn_on_failure=*/true);
      co_await std::move(submitting);
      if (seq % 10 == 9) {
        auto draining = writer->drain();
        co_await std::move(draining);
        shown_at_drain.push_back(sink->shown().size());
      }
    }
  };
  test_support::run_bounded(io, produce(), /*threads=*/2);

  EXPECT_EQ(shown_at_drain, (std::vector<std::size_t>{10, 20, 30, 40}));
  EXPECT_EQ(sink->outside(), 0);
  EXPECT_EQ(sink->unpaired(), 0);
  // Events queued during a sync share the next batch, so there are fewer batches than events.
  EXPECT_LT(sink->batches(), static_cast<int>(kWriterEventsEach));
  const auto shown = sink->shown();
  ASSERT_EQ(shown.size(), kWriterEventsEach);
  for (std::uint32_t seq = 0; seq < kWriterEventsEach; ++seq) {
    EXPECT_EQ(shown[seq], model::EventView::from_event(model::events::AssistantTextDelta{0, "x", seq}));
  }
}

model::CoreEvent streamed_delta(std::uint32_t seq) {
  return model::events::AssistantTextDelta{0, "d" + std::to_string(seq), seq};
}

// Polls until `done` holds; the bounded run fails the test if it never does.
asio::awaitable<void> wait_until(std::function<bool()> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Deltas that come one by one wait for each other until their producer releases them, however long
// that takes, and then share one sync; nothing of them is on the log or shown before, and then all
// of it in order.
TEST(EventWriter, StreamedDeltasAreHeldUntilReleasedAndShareOneSync) {
  constexpr std::uint32_t kDeltas = 5;
  auto store = std::make_shared<SlowSyncEventStore>(/*hold_after_start=*/false, /*batched=*/true);
  auto sink = std::make_shared<AppendCheckingSink>(store);
  asio::io_context io;
  auto writer = std::make_shared<EventWriter>(store, sink, io.get_executor());
  std::size_t appended_before_release = 99;
  std::size_t shown_before_release = 99;

  auto produce = [&]() -> asio::awaitable<void> {
    asio::steady_timer pace(co_await asio::this_coro::executor);
    for (std::uint32_t seq = 0; seq < kDeltas; ++seq) {
      auto submitting = writer->submit_streamed(streamed_delta(seq));
      co_await std::move(submitting);
      pace.expires_after(1ms);
      co_await pace.async_wait(asio::use_awaitable);
    }
    pace.expires_after(100ms);
    co_await pace.async_wait(asio::use_awaitable);
    appended_before_release = store->appended();
    shown_before_release = sink->views().size();
    writer->release_streamed();
    auto waiting = wait_until([&] { return sink->views().size() == kDeltas; });
    co_await std::move(waiting);
  };
  test_support::run_bounded(io, produce(), /*threads=*/2);

  EXPECT_EQ(appended_before_release, 0u);
  EXPECT_EQ(shown_before_release, 0u);
  EXPECT_EQ(store->syncs(), 1u);
  EXPECT_EQ(store->largest_batch(), kDeltas);
  EXPECT_EQ(writer->written(), kDeltas);
  const auto stored = store->events();
  ASSERT_EQ(stored.size(), kDeltas);
  for (std::uint32_t seq = 0; seq < kDeltas; ++seq) EXPECT_EQ(stored[seq], streamed_delta(seq));
  expect_sink_follows_store(stored, sink->views(), sink->appended_at_view(), 0);
}

enum class HoldEnd { released, drain, stored_event, shown_view, full_queue, writer_gone };

struct HoldEndCase {
  const char* name;
  HoldEnd end;
};

// Whatever ends the hold of streamed deltas must write them at once, with what ended it behind them
// in the same batch, each shown only after its append.
TEST(EventWriter, AnythingButAStreamedDeltaEndsTheHoldAtOnce) {
  constexpr std::size_t kCapacity = 4;
  for (const auto& [name, end] :
       {HoldEndCase{"released", HoldEnd::released}, HoldEndCase{"drain", HoldEnd::drain},
        HoldEndCase{"stored event", HoldEnd::stored_event}, HoldEndCase{"shown view", HoldEnd::shown_view},
        HoldEndCase{"full queue", HoldEnd::full_queue}, HoldEndCase{"writer gone", HoldEnd::writer_gone}}) {
    SCOPED_TRACE(name);
    auto store = std::make_shared<SlowSyncEventStore>(/*hold_after_start=*/false, /*batched=*/true);
    auto sink = std::make_shared<AppendCheckingSink>(store);
    asio::io_context io;
    auto writer = std::make_shared<EventWriter>(store, sink, io.get_executor(), kCapacity);
    const std::uint32_t deltas = end == HoldEnd::full_queue ? kCapacity : 3;
    const model::CoreEvent closing{model::events::SessionEnd{1, 0, 0, 0, "2026-01-01T00:00:00Z"}};
    const model::EventView view = model::EventView::from_event(closing);
    std::size_t shown_while_held = 99;

    auto produce = [&]() -> asio::awaitable<void> {
      for (std::uint32_t seq = 0; seq < deltas; ++seq) {
        auto submitting = writer->submit_streamed(streamed_delta(seq));
        co_await std::move(submitting);
      }
      if (end != HoldEnd::full_queue) {
        auto settling = test_support::yield_a_few();
        co_await std::move(settling);
        shown_while_held = sink->views().size();
      }
      std::size_t expected = deltas;
      switch (end) {
        case HoldEnd::released:
          writer->release_streamed();
          break;
        case HoldEnd::drain: {
          auto draining = writer->drain();
          co_await std::move(draining);
          break;
        }
        case HoldEnd::stored_event: {
          auto submitting = writer->submit(closing, /*warn_on_failure=*/true);
          co_await std::move(submitting);
          ++expected;
          break;
        }
        case HoldEnd::shown_view: {
          auto showing = writer->show(view);
          co_await std::move(showing);
          ++expected;
          break;
        }
        case HoldEnd::full_queue:
          break;
        case HoldEnd::writer_gone:
          writer.reset();
          break;
      }
      auto waiting = wait_until([&] { return sink->views().size() == expected; });
      co_await std::move(waiting);
    };
    test_support::run_bounded(io, produce(), /*threads=*/2);

    if (end != HoldEnd::full_queue) {
      EXPECT_EQ(shown_while_held, 0u) << "the deltas were not held";
    }
    const auto stored = store->events();
    ASSERT_EQ(stored.size(), deltas + (end == HoldEnd::stored_event ? 1u : 0u));
    for (std::uint32_t seq = 0; seq < deltas; ++seq) EXPECT_EQ(stored[seq], streamed_delta(seq));
    EXPECT_EQ(store->syncs(), 1u);
    const auto views = sink->views();
    expect_sink_follows_store(stored, views, sink->appended_at_view(), end == HoldEnd::shown_view ? 1 : 0);
    if (end == HoldEnd::shown_view) {
      EXPECT_EQ(views.back(), view);
    }
  }
}

// Deltas and other events from one producer, drains between them: the log and the sink keep the
// emission order whatever is held back.
TEST(EventWriter, StreamedDeltasKeepTheirPlaceAmongOtherEvents) {
  auto store = std::make_shared<SlowSyncEventStore>(/*hold_after_start=*/false, /*batched=*/true);
  auto sink = std::make_shared<AppendCheckingSink>(store);
  asio::io_context io;
  auto writer = std::make_shared<EventWriter>(store, sink, io.get_executor(), /*capacity=*/8);
  std::vector<model::CoreEvent> emitted;

  auto produce = [&]() -> asio::awaitable<void> {
    asio::steady_timer pace(co_await asio::this_coro::executor);
    for (std::uint32_t seq = 0; seq < 60; ++seq) {
      if (seq % 7 == 6) {
        model::CoreEvent other{model::events::SessionEnd{seq, 0, 0, 0, "2026-01-01T00:00:00Z"}};
        emitted.push_back(other);
        auto submitting = writer->submit(std::move(other), /*warn_on_failure=*/true);
        co_await std::move(submitting);
      } else {
        emitted.push_back(streamed_delta(seq));
        auto submitting = writer->submit_streamed(streamed_delta(seq));
        co_await std::move(submitting);
      }
      if (seq % 3 == 0) {
        writer->release_streamed();
        pace.expires_after(1ms);
        co_await pace.async_wait(asio::use_awaitable);
      }
      if (seq % 20 == 19) {
        auto draining = writer->drain();
        co_await std::move(draining);
      }
    }
    auto draining = writer->drain();
    co_await std::move(draining);
  };
  test_support::run_bounded(io, produce(), /*threads=*/4);

  EXPECT_EQ(store->events(), emitted);
  EXPECT_EQ(store->max_in_flight(), 1);
  EXPECT_LT(store->syncs(), emitted.size());
  expect_sink_follows_store(store->events(), sink->views(), sink->appended_at_view(), 0);
}

/// An event log that fails each append with the next of `causes` ("" succeeds), then succeeds.
class FailingEventStore final : public ports::EventStore {
 public:
  explicit FailingEventStore(std::vector<std::string> causes)
      : causes_(std::move(causes)), feed_(async::make_broadcast<kernel::model::Envelope>(16).first) {}
  asio::awaitable<ports::EventStoreResult<kernel::model::Envelope>> append(model::CoreEvent event) override {
    const std::string cause = next_ < causes_.size() ? causes_[next_] : "";
    ++next_;
    if (!cause.empty()) co_return std::unexpected(ports::EventStoreError::io(cause));
    kernel::model::Envelope envelope;
    envelope.event = std::move(event);
    co_return envelope;
  }
  asio::awaitable<ports::EventStoreResult<std::vector<kernel::model::Envelope>>> scan() override {
    co_return std::vector<kernel::model::Envelope>{};
  }
  asio::awaitable<ports::EventStoreResult<std::vector<kernel::model::Envelope>>> scan_from(std::uint64_t) override {
    co_return std::vector<kernel::model::Envelope>{};
  }
  async::BroadcastReceiver<kernel::model::Envelope> subscribe() override { return feed_.subscribe(); }
  asio::awaitable<ports::EventStoreResult<void>> flush() override { co_return ports::EventStoreResult<void>{}; }
  std::filesystem::path session_dir() const override { return "/sessions/s1"; }
  std::filesystem::path location() const override { return "/sessions/s1/log.jsonl"; }

 private:
  std::vector<std::string> causes_;
  std::size_t next_ = 0;
  async::BroadcastSender<kernel::model::Envelope> feed_;
};

struct Warned {
  std::mutex mu;
  std::vector<std::string> lines;
  static void record(void* self, std::string_view what, std::string_view detail) {
    auto* warned = static_cast<Warned*>(self);
    std::lock_guard lock(warned->mu);
    warned->lines.push_back(std::string(what) + ": " + std::string(detail));
  }
};

// A log that cannot grow fails every later event alike: each cause is warned about once, with the
// log it failed on and the kind of the first event it cost, and every event is still shown. A streamed
// delta's failed append counts as any other's: a turn that only answers is told too.
TEST(EventWriter, AFailedAppendIsWarnedAboutOncePerCause) {
  auto store = std::make_shared<FailingEventStore>(std::vector<std::string>{
      "write: No space left on device", "write: File too large", "write: No space left on device",
      "write: File too large", "", "sync: Input/output error", "write: No space left on device"});
  auto sink = std::make_shared<BatchHoldingSink>();
  Warned warned;
  diagnostics::observe_warnings(&Warned::record, &warned);
  asio::io_context io;
  auto writer = std::make_shared<EventWriter>(store, sink, io.get_executor());
  auto produce = [&]() -> asio::awaitable<void> {
    auto streamed = writer->submit_streamed(model::events::AssistantTextDelta{1, "x", 0});
    co_await std::move(streamed);
    for (std::uint32_t turn = 1; turn <= 6; ++turn) {
      auto submitting = writer->submit(model::events::TurnInput{turn, "input"}, /*warn_on_failure=*/true);
      co_await std::move(submitting);
      auto draining = writer->drain();
      co_await std::move(draining);
    }
  };
  test_support::run_bounded(io, produce(), /*threads=*/1);
  diagnostics::observe_warnings(nullptr, nullptr);

  EXPECT_EQ(warned.lines,
            (std::vector<std::string>{
                "event store append failed: /sessions/s1/log.jsonl: write: No space left on device "
                "(assistant_text_delta event)",
                "event store append failed: /sessions/s1/log.jsonl: write: File too large (turn_input event)",
                "event store append failed: /sessions/s1/log.jsonl: sync: Input/output error (turn_input event)"}));
  EXPECT_EQ(sink->shown().size(), 7u);
}

}  // namespace
}  // namespace mirvak::kernel::engine
