// The session's ordered event writer: events are made durable and shown in emission order by one
// task of their own, so the engine does not wait for the event log's sync.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace mirvak::kernel::model {
struct CoreEvent;
struct EventView;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::ports {
class EventStore;
class OutputSink;
}  // namespace mirvak::kernel::ports

namespace mirvak::kernel::engine {

/// Queues what the engine emits and writes it from a single task: each event is appended to the
/// event store (which syncs it and feeds its subscribers) and only then written to the output sink;
/// views and assistant text that are only shown keep their place in the same order. The task takes
/// everything queued at once and appends its events as one batch, so the events queued during one
/// sync share the next. At most one writing task runs at a time; it ends when nothing queued is to be
/// written and is started again by the next item that is.
///
/// An answer delta is shown twice over: its view through `write_event`, then its text through
/// `write_assistant_delta`.
///
/// Streamed deltas wait for company: they are held until their producer says it has no more at hand
/// (`release_streamed`), anything else is queued, a drain is asked for or the batch is full, which
/// all have them written at once. A model's stream hands its deltas over in bursts (at most one
/// every 32 ms while they come faster), so one sync covers a whole burst instead of each delta
/// paying its own, and no timer is needed to end the wait. A producer of streamed deltas must
/// release them before it waits for anything.
///
/// Thread safety: every member may be called from any task or thread; the order of the submitting
/// calls is the order of the writes. Waits resume on the caller's executor.
class EventWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;

  /// Either port may be null (its writes are skipped). The writing task runs on a strand of
  /// `executor`, or on the executor of the latest submitter when none is given (a strand of it when
  /// it is not one). `capacity` (at least 1) bounds the queue.
  EventWriter(std::shared_ptr<ports::EventStore> store, std::shared_ptr<ports::OutputSink> sink,
              std::optional<boost::asio::any_io_executor> executor = std::nullopt,
              std::size_t capacity = kDefaultCapacity);
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  /// Queues the event behind everything submitted before and returns; waits only while the queue is
  /// full (the batch being written is not counted). A failed append or sink write is only a
  /// diagnostic and the event still reaches the sink. A failed append of any event is warned about
  /// once per cause ("{store location}: {error} ({event kind} event)"): a full disk fails every later
  /// event alike. A failed sink write is warned about only when `warn_on_failure`.
  [[nodiscard]] boost::asio::awaitable<void> submit(model::CoreEvent event, bool warn_on_failure);
  /// `submit` of an event whose sink shows `view` rather than the event's own view (a display text
  /// the record leaves out).
  [[nodiscard]] boost::asio::awaitable<void> submit_with_view(model::CoreEvent event, model::EventView view,
                                                              bool warn_on_failure);
  /// `submit` (no sink diagnostic) for a streamed delta, held for the deltas that follow it
  /// until `release_streamed` (or anything above that ends the wait).
  [[nodiscard]] boost::asio::awaitable<void> submit_streamed(model::CoreEvent event);
  /// Ends the wait of the streamed deltas queued so far: their producer has no more at hand (it is
  /// about to wait for the next), so they are written now.
  void release_streamed();
  /// Queues a view that is only shown, never stored.
  [[nodiscard]] boost::asio::awaitable<void> show(model::EventView view);
  /// Queues assistant text for the sink's `write_assistant`.
  [[nodiscard]] boost::asio::awaitable<void> show_assistant(std::string text);
  /// Queues a runtime reply for the sink's `write_reply`.
  [[nodiscard]] boost::asio::awaitable<void> show_reply(std::string text);
  /// Completes once everything submitted before the call has been written (or failed), held deltas
  /// included.
  [[nodiscard]] boost::asio::awaitable<void> drain();

  /// The events appended so far, failed appends included; for the measurements.
  [[nodiscard]] std::uint64_t written() const;

  /// The queue and its writing task's state (defined with the implementation).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirvak::kernel::engine
