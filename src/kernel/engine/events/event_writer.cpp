// The session's ordered event writer.
#include "kernel/engine/events/event_writer.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "kernel/model/envelope.hpp"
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
  /// A view given by the submitter, shown in place of the event's own.
  std::optional<model::EventView> given_view;
  /// The text of a streamed answer delta, for the sink's `write_assistant_delta`.
  std::optional<std::string> delta;
};
struct WriterAssistantText {
  std::string text;
  bool reply = false;
};
using WriterItem = std::variant<WriterStoredEvent, model::EventView, WriterAssistantText>;

}  // namespace

struct EventWriter::State {
  std::shared_ptr<ports::EventStore> store;
  std::shared_ptr<ports::OutputSink> sink;
  std::optional<asio::any_io_executor> executor;
  std::size_t capacity = kDefaultCapacity;

  std::mutex mu;
  std::deque<WriterItem> queue;
  bool running = false;
  std::uint64_t submitted = 0;
  std::uint64_t taken = 0;
  /// The items up to this count are written as soon as the task can; streamed deltas after it are
  /// held for the ones that follow them.
  std::uint64_t flush_through = 0;
  std::uint64_t done = 0;
  std::uint64_t appended = 0;
  /// Where the writing task starts: a strand of `executor`, or the latest submitter's strand.
  std::optional<asio::any_io_executor> task_executor;
  /// Submitters waiting for room: woken when the writing task takes the queue (all of it at once).
  async::detail::WaitList room;
  /// Drains waiting for `done` to reach their mark: woken after each written item.
  async::detail::WaitList progress;
  /// The append failures warned about so far: a full disk fails every later event the same way, and
  /// one warning per cause says it. Touched by the writing task only.
  std::vector<std::string> warned_causes;
  // Call with `mu` held: whether anything queued is to be written now (the task then takes it all).
  [[nodiscard]] bool has_released() const { return !queue.empty() && flush_through > taken; }
  // A burst of deltas longer than this is written in parts, so its first part is not held for the
  // rest and a producer does not stall on a full queue.
  [[nodiscard]] std::size_t hold_limit() const { return capacity < kHoldBatch ? capacity : kHoldBatch; }
  static constexpr std::size_t kHoldBatch = 64;
};

namespace {

using WriterState = EventWriter::State;

asio::awaitable<void> run_event_writer(std::shared_ptr<WriterState> state);

// Call with `state->mu` held (`lock`), which is let go on return: starts the writing task when
// something is to be written and none runs, after the lock is let go.
void start_writer(const std::shared_ptr<WriterState>& state, std::unique_lock<std::mutex>& lock) {
  if (state->running || !state->has_released() || !state->task_executor) {
    lock.unlock();
    return;
  }
  state->running = true;
  const asio::any_io_executor executor = *state->task_executor;
  lock.unlock();
  // The task holds the state, so it outlives the writer if it must.
  asio::co_spawn(executor, run_event_writer(state), [](const std::exception_ptr& error) {
    if (error) diagnostics::warn("event writer task ended by an exception");
  });
}

// Call with `state->mu` held (`lock`), which is let go on return: everything queued so far is to be
// written without waiting for company.
void flush_queued(const std::shared_ptr<WriterState>& state, std::unique_lock<std::mutex>& lock) {
  state->flush_through = state->submitted;
  start_writer(state, lock);
}

// Gives the store the event itself rather than a copy (an event is over a kilobyte and the store
// copies it into its envelope anyway); the item keeps its view and tag for showing.
void hand_over_writer_event(WriterState& state, WriterStoredEvent& stored, std::vector<model::CoreEvent>& batch) {
  try {
    if (state.sink) {
      stored.view = stored.given_view ? std::move(*stored.given_view) : model::EventView::from_event(stored.event);
      if (const auto* delta = std::get_if<model::events::AssistantTextDelta>(&stored.event.value())) {
        stored.delta = delta->delta;
      }
    }
  } catch (const std::exception&) {
    batch.push_back(stored.event);  // shown from the event itself, where the failure is reported
    return;
  }
  stored.tag = model::event_tag_name(stored.event);
  batch.push_back(std::move(stored.event));
}

// Why an append failed, as a warning names it: the store's own text with what the store writes to.
std::string append_failure_cause(const ports::EventStore& store, std::string_view error) {
  return store.location().string() + ": " + std::string(error);
}

// Appends the events among `items` with one batch, in order, so everything queued during the last
// sync costs one more. Returns, for each item, why its append failed, or nothing (items that are
// only shown count as done); a store that throws fails the whole batch. The references are safe
// because the writing task awaits this at once and holds both.
using AppendFailures = std::vector<std::optional<std::string>>;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<AppendFailures> append_writer_batch(WriterState& state, std::deque<WriterItem>& items) {
  AppendFailures failed(items.size());
  if (!state.store) co_return failed;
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
  if (batch.empty()) co_return failed;
  std::vector<ports::EventStoreResult<kernel::model::Envelope>> results;
  std::string thrown = "no result";
  try {
    auto appending = state.store->append_batch(std::move(batch));
    results = co_await std::move(appending);
  } catch (const std::exception& e) {
    diagnostics::warn("event writer", e.what());
    thrown = e.what();
  }
  for (std::size_t k = 0; k < places.size(); ++k) {
    if (k < results.size() && results[k].has_value()) continue;
    const auto& error = k < results.size() ? results[k].error() : ports::EventStoreError::io(thrown);
    failed[places[k]] = append_failure_cause(
        *state.store, error.kind == ports::EventStoreError::Kind::Io ? error.message : error.to_string());
  }
  co_return failed;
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

// The state is the writing task's, which awaits this at once.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<void> show_writer_item(WriterState& state, WriterItem item, std::optional<std::string> failed) {
  if (auto* stored = std::get_if<WriterStoredEvent>(&item)) {
    if (failed && std::ranges::find(state.warned_causes, *failed) == state.warned_causes.end()) {
      state.warned_causes.push_back(*failed);
      // The warning goes to another stream: the rows before it come out first.
      end_writer_batch(state, true);
      const std::string_view tag = stored->tag.empty() ? model::event_tag_name(stored->event) : stored->tag;
      diagnostics::warn("event store append failed", *failed + " (" + std::string(tag) + " event)");
      begin_writer_batch(state);
    }
    if (state.sink) {
      auto writing = state.sink->write_event(stored->view         ? std::move(*stored->view)
                                             : stored->given_view ? std::move(*stored->given_view)
                                                                  : model::EventView::from_event(stored->event));
      auto written = co_await std::move(writing);
      if (!written && stored->warn) diagnostics::warn("sink write_event failed", written.error().to_string());
      if (stored->delta) {
        auto streaming = state.sink->write_assistant_delta(std::move(*stored->delta));
        auto streamed = co_await std::move(streaming);
        (void)streamed;
      }
    }
  } else if (auto* view = std::get_if<model::EventView>(&item)) {
    if (!state.sink) co_return;
    auto writing = state.sink->write_event(std::move(*view));
    auto written = co_await std::move(writing);
    (void)written;
  } else if (auto* text = std::get_if<WriterAssistantText>(&item)) {
    if (!state.sink) co_return;
    auto writing = text->reply ? state.sink->write_reply(std::move(text->text))
                               : state.sink->write_assistant(std::move(text->text));
    auto written = co_await std::move(writing);
    (void)written;
  }
}

// The one writing task: takes everything queued, appends its events as one batch, then shows the
// items in order; again until nothing queued is to be written (held deltas stay queued). It owns the
// store's appends while it runs; `running` keeps a second one from starting.
asio::awaitable<void> run_event_writer(std::shared_ptr<WriterState> state) {
  for (;;) {
    std::deque<WriterItem> items;
    {
      std::unique_lock lock(state->mu);
      if (!state->has_released()) {
        state->running = false;
        state->room.notify_all();
        state->progress.notify_all();
        co_return;
      }
      state->taken += state->queue.size();
      items.swap(state->queue);
      state->room.notify_all();
    }
    auto appending = append_writer_batch(*state, items);
    const AppendFailures failed = co_await std::move(appending);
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
        auto showing = show_writer_item(*state, std::move(items[i]), std::move(failed[i]));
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

// `streamed` items are held until released (or the batch is full); anything else is written as soon
// as the task can, with everything queued before it.
asio::awaitable<void> enqueue_writer_item(std::shared_ptr<WriterState> state, WriterItem item, bool streamed) {
  // Not a suspension.
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  std::unique_lock lock(state->mu);
  try {
    while (state->queue.size() >= state->capacity) co_await state->room.wait(lock);
  } catch (const boost::system::system_error&) {
    // The caller was cancelled while the queue was full: the event is still queued, past the bound,
    // rather than lost.
    lock.lock();
  }
  // The task starts on the latest submitter's strand (or a strand made once for a submitter on none),
  // which is also where a release or a drain from that submitter starts it.
  if (state->executor) {
    if (!state->task_executor) state->task_executor = *state->executor;
  } else if (caller.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    state->task_executor = caller;
  } else if (!state->task_executor) {
    state->task_executor = asio::any_io_executor(asio::make_strand(caller));
  }
  state->queue.push_back(std::move(item));
  ++state->submitted;
  if (!streamed || state->queue.size() >= state->hold_limit()) state->flush_through = state->submitted;
  start_writer(state, lock);
}

}  // namespace

EventWriter::EventWriter(std::shared_ptr<ports::EventStore> store, std::shared_ptr<ports::OutputSink> sink,
                         std::optional<asio::any_io_executor> executor, std::size_t capacity)
    : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
  state_->sink = std::move(sink);
  if (executor) state_->executor = asio::any_io_executor(asio::make_strand(*executor));
  state_->capacity = capacity == 0 ? 1 : capacity;
}

EventWriter::~EventWriter() {
  // Nobody is left to ask for a drain: what is held is written now.
  std::unique_lock lock(state_->mu);
  flush_queued(state_, lock);
}

asio::awaitable<void> EventWriter::submit(model::CoreEvent event, bool warn_on_failure) {
  return enqueue_writer_item(state_, WriterStoredEvent{std::move(event), warn_on_failure}, /*streamed=*/false);
}

asio::awaitable<void> EventWriter::submit_with_view(model::CoreEvent event, model::EventView view,
                                                    bool warn_on_failure) {
  WriterStoredEvent stored{std::move(event), warn_on_failure};
  stored.given_view = std::move(view);
  return enqueue_writer_item(state_, std::move(stored), /*streamed=*/false);
}

asio::awaitable<void> EventWriter::submit_streamed(model::CoreEvent event) {
  return enqueue_writer_item(state_, WriterStoredEvent{std::move(event), false}, /*streamed=*/true);
}

void EventWriter::release_streamed() {
  std::unique_lock lock(state_->mu);
  if (state_->flush_through < state_->submitted) flush_queued(state_, lock);
}

asio::awaitable<void> EventWriter::show(model::EventView view) {
  return enqueue_writer_item(state_, std::move(view), /*streamed=*/false);
}

asio::awaitable<void> EventWriter::show_assistant(std::string text) {
  return enqueue_writer_item(state_, WriterAssistantText{std::move(text), /*reply=*/false}, /*streamed=*/false);
}

asio::awaitable<void> EventWriter::show_reply(std::string text) {
  return enqueue_writer_item(state_, WriterAssistantText{std::move(text), /*reply=*/true}, /*streamed=*/false);
}

asio::awaitable<void> EventWriter::drain() {
  auto state = state_;
  std::unique_lock lock(state->mu);
  const std::uint64_t target = state->submitted;
  flush_queued(state, lock);
  lock.lock();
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
