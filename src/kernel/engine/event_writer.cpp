// The session's ordered event writer.
#include "kernel/engine/event_writer.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "audit/envelope.hpp"
#include "kernel/async/detail/wait_list.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/event_view.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/output_sink.hpp"
#include "kernel/util/diagnostics.hpp"

namespace mirvak::kernel::engine {

namespace {

namespace asio = boost::asio;

struct WriterStoredEvent {
  model::CoreEvent event;
  bool warn = false;
  /// Set when `event` was handed to the store: what showing it needs, taken before the move (the
  /// view only when there is a sink).
  std::optional<model::EventView> view;
  std::string_view tag;
};
struct WriterAssistantText {
  std::string text;
};
using WriterItem = std::variant<WriterStoredEvent, model::EventView, WriterAssistantText>;

}  // namespace

struct EventWriter::State {
  std::shared_ptr<ports::EventStore> store;
  std::shared_ptr<ports::OutputSink> sink;
  std::optional<asio::any_io_executor> executor;
  std::size_t capacity = kDefaultCapacity;
  std::chrono::milliseconds window{0};

  std::mutex mu;
  std::deque<WriterItem> queue;
  /// When the oldest item in `queue` was queued.
  std::chrono::steady_clock::time_point queued_since;
  bool running = false;
  std::uint64_t submitted = 0;
  std::uint64_t taken = 0;
  /// The items up to this count are written without waiting for the window.
  std::uint64_t flush_through = 0;
  std::uint64_t done = 0;
  std::uint64_t appended = 0;
  /// Submitters waiting for room: woken when the writing task takes the queue (all of it at once).
  async::detail::WaitList room;
  /// Drains waiting for `done` to reach their mark: woken after each written item.
  async::detail::WaitList progress;
  /// While the writing task holds streamed deltas back: its timer, which only its strand touches,
  /// and the round of holding, so a late request to end an earlier round does nothing.
  asio::steady_timer* hold_timer = nullptr;
  asio::any_io_executor hold_executor;
  std::uint64_t hold_round = 0;
  bool hold_end_posted = false;
  // Call with `mu` held: whether the queued items may still wait for company.
  [[nodiscard]] bool may_hold(std::chrono::steady_clock::time_point now) const {
    return window.count() > 0 && !queue.empty() && flush_through <= taken && queue.size() < hold_limit() &&
           now < queued_since + window;
  }
  // Deltas that come faster than this many a window share syncs without being held: holding them
  // would only delay them and stall a producer that finds the queue full.
  [[nodiscard]] std::size_t hold_limit() const { return capacity < kHoldBatch ? capacity : kHoldBatch; }
  static constexpr std::size_t kHoldBatch = 8;
};

namespace {

using WriterState = EventWriter::State;

// Call with `state->mu` held: ends the writing task's hold now. The timer is cancelled on the task's
// strand, where its wait was started, so the task resumes straight from the timer either way.
void end_hold(const std::shared_ptr<WriterState>& state) {
  if (state->hold_timer == nullptr || state->hold_end_posted) return;
  state->hold_end_posted = true;
  asio::post(state->hold_executor, [state, round = state->hold_round] {
    std::lock_guard lock(state->mu);
    if (state->hold_timer != nullptr && state->hold_round == round) state->hold_timer->cancel();
  });
}

// Call with `state->mu` held: everything queued so far is written without waiting for the window.
void flush_queued(const std::shared_ptr<WriterState>& state) {
  state->flush_through = state->submitted;
  end_hold(state);
}

// Gives the store the event itself rather than a copy (an event is over a kilobyte and the store
// copies it into its envelope anyway); the item keeps its view and tag for showing.
void hand_over_writer_event(WriterState& state, WriterStoredEvent& stored, std::vector<model::CoreEvent>& batch) {
  try {
    if (state.sink) stored.view = model::EventView::from_event(stored.event);
  } catch (const std::exception&) {
    batch.push_back(stored.event);  // shown from the event itself, where the failure is reported
    return;
  }
  stored.tag = model::event_tag_name(stored.event);
  batch.push_back(std::move(stored.event));
}

// Appends the events among `items` with one batch, in order, so everything queued during the last
// sync costs one more. Returns whether each item's append succeeded (items that are only shown
// count as done); a store that throws fails the whole batch. The references are safe because the
// writing task awaits this at once and holds both.
asio::awaitable<std::vector<bool>> append_writer_batch(WriterState& state, std::deque<WriterItem>& items) {
  std::vector<bool> ok(items.size(), true);
  if (!state.store) co_return ok;
  std::vector<model::CoreEvent> batch;
  std::vector<std::size_t> places;
  batch.reserve(items.size());
  places.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto* stored = std::get_if<WriterStoredEvent>(&items[i])) {
      hand_over_writer_event(state, *stored, batch);
      places.push_back(i);
    }
  }
  if (batch.empty()) co_return ok;
  std::vector<ports::EventStoreResult<audit::Envelope>> results;
  try {
    auto appending = state.store->append_batch(std::move(batch));
    results = co_await std::move(appending);
  } catch (const std::exception& e) {
    diagnostics::warn("event writer", e.what());
  }
  for (std::size_t k = 0; k < places.size(); ++k) {
    ok[places[k]] = k < results.size() && results[k].has_value();
  }
  co_return ok;
}

void begin_writer_batch(WriterState& state) {
  if (state.sink) state.sink->begin_batch();
}

void end_writer_batch(WriterState& state, bool warn) {
  if (!state.sink) return;
  try {
    auto held = state.sink->end_batch();
    if (!held && warn) diagnostics::warn("sink write_event failed", held.error().to_string());
  } catch (const std::exception& e) {
    diagnostics::warn("event writer", e.what());
  }
}

asio::awaitable<void> show_writer_item(WriterState& state, WriterItem item, bool appended) {
  if (auto* stored = std::get_if<WriterStoredEvent>(&item)) {
    if (!appended && stored->warn) {
      // The warning goes to another stream: the rows before it come out first.
      end_writer_batch(state, true);
      diagnostics::warn("event store append failed",
                        stored->tag.empty() ? model::event_tag_name(stored->event) : stored->tag);
      begin_writer_batch(state);
    }
    if (state.sink) {
      auto writing = state.sink->write_event(stored->view ? std::move(*stored->view)
                                                          : model::EventView::from_event(stored->event));
      auto written = co_await std::move(writing);
      if (!written && stored->warn) diagnostics::warn("sink write_event failed", written.error().to_string());
    }
  } else if (auto* view = std::get_if<model::EventView>(&item)) {
    if (!state.sink) co_return;
    auto writing = state.sink->write_event(std::move(*view));
    auto written = co_await std::move(writing);
    (void)written;
  } else if (auto* text = std::get_if<WriterAssistantText>(&item)) {
    if (!state.sink) co_return;
    auto writing = state.sink->write_assistant(std::move(text->text));
    auto written = co_await std::move(writing);
    (void)written;
  }
}

// Holds a queue of nothing but streamed deltas until the oldest is a window old, or until anything
// ends the wait sooner (`end_hold`); `lock` is held on entry and on return. The task awaits its timer
// itself: an expiry resumes it with no further hand-off. Runs on the task's strand.
asio::awaitable<void> hold_for_window(std::shared_ptr<WriterState> state, std::unique_lock<std::mutex>& lock,
                                      std::optional<asio::steady_timer>& timer) {
  while (state->may_hold(std::chrono::steady_clock::now())) {
    auto executor = co_await asio::this_coro::executor;
    if (!timer) timer.emplace(executor);
    timer->expires_at(state->queued_since + state->window);
    state->hold_timer = &*timer;
    state->hold_executor = executor;
    ++state->hold_round;
    state->hold_end_posted = false;
    lock.unlock();
    // A task torn down in the wait never resumes: the timer goes with it, and so must its address.
    bool resumed = false;
    struct ForgetTimerUnlessResumed {
      WriterState& state;
      const bool& resumed;
      ~ForgetTimerUnlessResumed() {
        if (resumed) return;
        std::lock_guard forget(state.mu);
        state.hold_timer = nullptr;
      }
    } forget{*state, resumed};
    // An end posted from now on runs on this strand only after the wait below has started.
    boost::system::error_code ended;
    auto waiting = timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
    co_await std::move(waiting);
    resumed = true;
    lock.lock();
    state->hold_timer = nullptr;
    if (ended && ended != asio::error::operation_aborted) break;
  }
}

// The one writing task: takes everything queued, appends its events as one batch, then shows the
// items in order; again until the queue is empty. It owns the store's appends while it runs;
// `running` keeps a second one from starting.
asio::awaitable<void> run_event_writer(std::shared_ptr<WriterState> state) {
  std::optional<asio::steady_timer> timer;
  for (;;) {
    std::deque<WriterItem> items;
    {
      std::unique_lock lock(state->mu);
      if (state->queue.empty()) {
        state->running = false;
        state->room.notify_all();
        state->progress.notify_all();
        co_return;
      }
      if (state->may_hold(std::chrono::steady_clock::now())) {
        auto holding = hold_for_window(state, lock, timer);
        co_await std::move(holding);
      }
      state->taken += state->queue.size();
      items.swap(state->queue);
      state->room.notify_all();
    }
    auto appending = append_writer_batch(*state, items);
    const std::vector<bool> appended = co_await std::move(appending);
    // The sink may hold the batch's text and write it at the end in one go; the batch counts as
    // written (drain() returns) only once that is out.
    begin_writer_batch(*state);
    std::uint64_t events = 0;
    bool warn = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (const auto* stored = std::get_if<WriterStoredEvent>(&items[i])) {
        ++events;
        warn = warn || stored->warn;
      }
      try {
        auto showing = show_writer_item(*state, std::move(items[i]), appended[i]);
        co_await std::move(showing);
      } catch (const std::exception& e) {
        // A port that throws must not stop the queue: drain() would never complete.
        diagnostics::warn("event writer", e.what());
      }
    }
    end_writer_batch(*state, warn);
    std::unique_lock lock(state->mu);
    state->done += items.size();
    state->appended += events;
    state->progress.notify_all();
  }
}

// `streamed` items may wait for the window; anything else is written as soon as the task can, with
// everything queued before it.
asio::awaitable<void> enqueue_writer_item(std::shared_ptr<WriterState> state, WriterItem item, bool streamed) {
  std::unique_lock lock(state->mu);
  try {
    while (state->queue.size() >= state->capacity) {
      end_hold(state);  // a held queue that is full is written now
      co_await state->room.wait(lock);
    }
  } catch (const boost::system::system_error&) {
    // The caller was cancelled while the queue was full: the event is still queued, past the bound,
    // rather than lost.
    lock.lock();
  }
  if (state->queue.empty()) state->queued_since = std::chrono::steady_clock::now();
  state->queue.push_back(std::move(item));
  ++state->submitted;
  if (!streamed) {
    flush_queued(state);
  } else if (state->queue.size() >= state->hold_limit()) {
    end_hold(state);
  }
  if (state->running) co_return;
  state->running = true;
  lock.unlock();
  // Not a conditional expression: g++ 12 mis-builds a co_await inside one.
  asio::any_io_executor executor;
  if (state->executor) {
    executor = *state->executor;
  } else {
    executor = co_await asio::this_coro::executor;
    // The task's hold relies on a strand: an end of it posted there runs only once its wait began.
    if (executor.target<asio::strand<asio::any_io_executor>>() == nullptr) {
      executor = asio::any_io_executor(asio::make_strand(executor));
    }
  }
  // The task holds the state, so it outlives the writer if it must.
  asio::co_spawn(executor, run_event_writer(state), [](const std::exception_ptr& error) {
    if (error) diagnostics::warn("event writer task ended by an exception");
  });
}

}  // namespace

EventWriter::EventWriter(std::shared_ptr<ports::EventStore> store, std::shared_ptr<ports::OutputSink> sink,
                         std::optional<asio::any_io_executor> executor, std::size_t capacity,
                         std::chrono::milliseconds window)
    : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
  state_->sink = std::move(sink);
  if (executor) state_->executor = asio::any_io_executor(asio::make_strand(*executor));
  state_->capacity = capacity == 0 ? 1 : capacity;
  state_->window = window.count() > 0 ? window : std::chrono::milliseconds(0);
}

EventWriter::~EventWriter() {
  // Nobody is left to ask for a drain: what is held is written now.
  std::lock_guard lock(state_->mu);
  flush_queued(state_);
}

asio::awaitable<void> EventWriter::submit(model::CoreEvent event, bool warn_on_failure) {
  return enqueue_writer_item(state_, WriterStoredEvent{std::move(event), warn_on_failure}, /*streamed=*/false);
}

asio::awaitable<void> EventWriter::submit_streamed(model::CoreEvent event) {
  return enqueue_writer_item(state_, WriterStoredEvent{std::move(event), false}, /*streamed=*/true);
}

asio::awaitable<void> EventWriter::show(model::EventView view) {
  return enqueue_writer_item(state_, std::move(view), /*streamed=*/false);
}

asio::awaitable<void> EventWriter::show_assistant(std::string text) {
  return enqueue_writer_item(state_, WriterAssistantText{std::move(text)}, /*streamed=*/false);
}

asio::awaitable<void> EventWriter::drain() {
  auto state = state_;
  std::unique_lock lock(state->mu);
  const std::uint64_t target = state->submitted;
  flush_queued(state);
  try {
    while (state->done < target) co_await state->progress.wait(lock);
  } catch (const boost::system::system_error&) {
    // Cancelled: the caller is being torn down; the queued items are still written.
  }
}

std::uint64_t EventWriter::written() const {
  std::lock_guard lock(state_->mu);
  return state_->appended;
}

}  // namespace mirvak::kernel::engine
