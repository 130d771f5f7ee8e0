// The race of observers on top of a ranged parallel group.
#include "kernel/async/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirvak::kernel::async {

namespace asio = boost::asio;

namespace {

// Runs on a strand of its own. The group reads its range after launching the last observer; on the
// multi-threaded scheduler an observer finishing on another worker could resume this coroutine and free
// the range first. On one strand every completion waits until the launch has returned.
asio::awaitable<RaceWinner> race_on_strand(std::vector<asio::awaitable<void>> observers) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, asio::awaitable<void>{}, asio::deferred));
  std::vector<Op> ops;
  ops.reserve(observers.size());
  for (auto& observer : observers) ops.push_back(asio::co_spawn(ex, std::move(observer), asio::deferred));
  // wait_for_one: an observer ending with an exception ends the race too (operator|| would keep waiting).
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, errors] = co_await std::move(waiting);
  co_return RaceWinner{order.front(), errors[order.front()]};
}

}  // namespace

asio::awaitable<RaceWinner> race(std::vector<asio::awaitable<void>> observers) {
  if (observers.empty()) co_return RaceWinner{};
  auto ex = co_await asio::this_coro::executor;
  // Cancelling the caller reaches the strand's coroutine through the spawn's completion handler.
  auto racing = asio::co_spawn(asio::make_strand(ex), race_on_strand(std::move(observers)), asio::use_awaitable);
  co_return co_await std::move(racing);
}

}  // namespace mirvak::kernel::async
