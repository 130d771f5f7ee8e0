// The race of observers: observers on a strand of their own, cancelled and awaited by the race itself.
#include "kernel/async/race.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace mirvak::kernel::async {

namespace asio = boost::asio;

namespace {

using RaceHandler = asio::any_completion_handler<void(RaceWinner)>;

// What a race shares between its caller and its observers. Everything but `handler` is touched only on
// `strand`, where the observers run: a cancellation signal is emitted only there, so it never meets an
// observer that is running or gone. Boost 1.81 forwards a cancellation emitted elsewhere with a raw pointer
// that a finished observer no longer backs, which is why neither a ranged parallel group nor a co_spawn
// awaited across executors is used here.
struct RaceState {
  RaceState(asio::any_io_executor on, std::vector<asio::awaitable<void>> all)
      : strand(std::move(on)),
        observers(std::move(all)),
        signals(observers.size()),
        done(observers.size(), false),
        remaining(observers.size()) {}

  asio::any_io_executor strand;
  std::vector<asio::awaitable<void>> observers;  // each moved out when launched
  std::deque<asio::cancellation_signal> signals;
  std::vector<bool> done;
  std::size_t launched = 0;
  std::size_t remaining;
  std::optional<asio::cancellation_type> cancel;  // set by the first winner or by the caller
  RaceWinner winner;
  // The caller's completion, taken once; held in an optional because move-assigning it recurses forever
  // in Boost 1.81. Stored before the launch is posted, read only on the strand afterwards.
  std::optional<RaceHandler> handler;
  asio::any_io_executor handler_work;
};

void cancel_observers(RaceState& state, asio::cancellation_type type) {
  if (state.cancel) return;
  state.cancel = type;
  for (std::size_t i = 0; i < state.launched; ++i) {
    if (!state.done[i]) state.signals[i].emit(type);
  }
}

// Runs on the strand once every observer has ended and its coroutine is gone.
void finish(RaceState& state) {
  RaceHandler handler(std::move(*state.handler));
  state.handler.reset();
  auto work = std::move(state.handler_work);
  asio::post(
      work, [handler = std::move(handler), winner = state.winner]() mutable { std::move(handler)(std::move(winner)); });
}

void observer_ended(const std::shared_ptr<RaceState>& state, std::size_t index, std::exception_ptr error) {
  state->done[index] = true;
  if (state->winner.index == RaceWinner::kNone) {
    state->winner = RaceWinner{index, std::move(error)};
    cancel_observers(*state, asio::cancellation_type::all);
  }
  // The ending observer's coroutine is still on the stack: the caller resumes from a later turn of the
  // strand, after it has been destroyed.
  if (--state->remaining == 0) asio::post(state->strand, [state] { finish(*state); });
}

void launch(const std::shared_ptr<RaceState>& state) {
  for (std::size_t i = 0; i < state->observers.size(); ++i) {
    auto observer = std::move(state->observers[i]);
    asio::co_spawn(state->strand, std::move(observer),
                   asio::bind_cancellation_slot(state->signals[i].slot(), [state, i](std::exception_ptr e) {
                     observer_ended(state, i, std::move(e));
                   }));
    state->launched = i + 1;
    // Cancelled before this one started (a winner already, or the caller): it is cancelled too.
    if (state->cancel && !state->done[i]) state->signals[i].emit(*state->cancel);
  }
  state->observers.clear();
}

template <class Handler>
void start(std::shared_ptr<RaceState> state, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  state->handler_work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  state->handler.emplace(std::move(handler));
  // Hooked before the launch: once launched the race may end and the caller move on to other slots.
  // The hook holds the state weakly, so a race dropped with its caller's frame leaves no cycle.
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<RaceState>(state)](asio::cancellation_type type) {
      if (auto live = weak.lock()) asio::post(live->strand, [live, type] { cancel_observers(*live, type); });
    });
  }
  asio::post(state->strand, [state] { launch(state); });
}

}  // namespace

asio::awaitable<RaceWinner> race(std::vector<asio::awaitable<void>> observers) {
  if (observers.empty()) co_return RaceWinner{};
  auto ex = co_await asio::this_coro::executor;
  // The state owns the caller's handler, hence this frame: neither this frame nor the initiation keeps a
  // reference to it once started, so a race dropped with its context (observers destroyed unrun) is freed.
  auto racing = asio::async_initiate<const asio::use_awaitable_t<>&, void(RaceWinner)>(
      [state = std::make_shared<RaceState>(asio::make_strand(ex), std::move(observers))](auto handler) mutable {
        start(std::move(state), std::move(handler));
      },
      asio::use_awaitable);
  co_return co_await std::move(racing);
}

}  // namespace mirvak::kernel::async
