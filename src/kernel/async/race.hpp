// Races of observers, and biased races that give cancellation, then a deadline, priority.
//
// Racing cancels and then awaits every loser, so only observers belong in a race: a wait for a token, a
// timer, a queue becoming ready, a spawned task finishing. Long-lived work runs as its own task (spawn)
// and is observed through its JoinHandle, so a lost race never cancels it.
#pragma once

#include "kernel/async/clock.hpp"
#include "kernel/async/cancellation_token.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace mirvak::kernel::async {

/// Why a biased race ended without the operation's result.
enum class Interrupted { cancelled, timed_out };

/// The first observer to finish: its position, and the exception it ended with, if any.
struct RaceWinner {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t index = kNone;
  std::exception_ptr error;
};

/// Runs the observers concurrently on the caller's executor. The first to finish, normally or with an
/// exception, wins; the others are cancelled and awaited before this completes. With no observers it
/// completes at once with index kNone. Cancelling the caller cancels every observer.
[[nodiscard]] boost::asio::awaitable<RaceWinner> race(std::vector<boost::asio::awaitable<void>> observers);

template <class... Ops>
requires(std::is_same_v<std::remove_cvref_t<Ops>, boost::asio::awaitable<void>>&&...)
    [[nodiscard]] boost::asio::awaitable<RaceWinner> race_of(Ops&&... observers) {
  std::vector<boost::asio::awaitable<void>> all;
  all.reserve(sizeof...(Ops));
  (all.push_back(std::move(observers)), ...);
  return race(std::move(all));
}

namespace detail {

template <class T>
struct RaceSlot {
  std::optional<T> value;
  bool token_fired = false;
  [[nodiscard]] bool has() const { return value.has_value(); }
};
template <>
struct RaceSlot<void> {
  bool done = false;
  bool token_fired = false;
  [[nodiscard]] bool has() const { return done; }
};

// The token's observer. It loses nearly every race (each stream item has one), so being cancelled
// ends it quietly rather than by an exception; the slot says whether the token fired.
template <class T>
boost::asio::awaitable<void> watch_token(async::CancellationToken token, std::shared_ptr<RaceSlot<T>> slot) {
  auto waiting = token.cancelled_or_abandoned();
  slot->token_fired = co_await std::move(waiting);
}

template <class T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> op, std::shared_ptr<RaceSlot<T>> slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    slot->done = true;
  } else {
    T value = co_await std::move(op);
    slot->value.emplace(std::move(value));
  }
}

// Checks in fixed order, before and after the race: the token, then the deadline, then the operation.
template <class T>
boost::asio::awaitable<std::expected<T, Interrupted>> biased_race(std::optional<async::CancellationToken> token,
                                                                  std::shared_ptr<MonotonicClock> clock,
                                                                  MonotonicTime deadline,
                                                                  boost::asio::awaitable<T> op) {
  if (token && token->is_cancelled()) co_return std::unexpected(Interrupted::cancelled);
  if (clock && clock->now() >= deadline) co_return std::unexpected(Interrupted::timed_out);

  auto slot = std::make_shared<RaceSlot<T>>();
  std::vector<boost::asio::awaitable<void>> observers;
  if (token) observers.push_back(watch_token(*token, slot));
  if (clock) observers.push_back(clock->wait_until(deadline));
  observers.push_back(run_into(std::move(op), slot));

  // Named before the co_await (CONTRIBUTING.md).
  auto racing = race(std::move(observers));
  RaceWinner winner = co_await std::move(racing);

  // A token set while the operation completed still wins: cancellation is checked first.
  if (token && token->is_cancelled()) co_return std::unexpected(Interrupted::cancelled);
  if (clock && clock->now() >= deadline) co_return std::unexpected(Interrupted::timed_out);
  if (slot->has()) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, Interrupted>{};
    } else {
      co_return std::move(*slot->value);
    }
  }
  if (winner.error) std::rethrow_exception(winner.error);
  if (token && winner.index == 0) {
    // The token fired but was reset before the check above: the wake-up was still a cancellation.
    if (slot->token_fired) co_return std::unexpected(Interrupted::cancelled);
    // The race itself was cancelled and the token's wait ended first: as that wait reports it.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return std::unexpected(Interrupted::timed_out);
}

}  // namespace detail

/// Runs `op` unless or until `token` is cancelled, checking the token first before and after the race:
/// a token set when the operation completes reports `cancelled`. An exception from `op` ends the race and
/// is rethrown. On cancellation `op` is cancelled and awaited.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, Interrupted>> race_cancel(async::CancellationToken token,
                                                                                boost::asio::awaitable<T> op) {
  return detail::biased_race<T>(std::move(token), nullptr, MonotonicTime{}, std::move(op));
}

/// Runs `op` with a time limit measured on `clock`: `timed_out` once the limit has passed.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, Interrupted>> with_timeout(std::shared_ptr<MonotonicClock> clock,
                                                                                 MonotonicDuration limit,
                                                                                 boost::asio::awaitable<T> op) {
  const MonotonicTime deadline = clock->now() + limit;
  return detail::biased_race<T>(std::nullopt, std::move(clock), deadline, std::move(op));
}

/// Cancellation first, then the absolute deadline, then `op`.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, Interrupted>> race_cancel_until(
    async::CancellationToken token, std::shared_ptr<MonotonicClock> clock, MonotonicTime deadline,
    boost::asio::awaitable<T> op) {
  return detail::biased_race<T>(std::move(token), std::move(clock), deadline, std::move(op));
}

}  // namespace mirvak::kernel::async
