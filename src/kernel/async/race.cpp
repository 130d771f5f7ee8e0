// The race of observers on top of a ranged parallel group.
#include "kernel/async/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirvak::kernel::async {

namespace asio = boost::asio;

asio::awaitable<RaceWinner> race(std::vector<asio::awaitable<void>> observers) {
  if (observers.empty()) co_return RaceWinner{};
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

}  // namespace mirvak::kernel::async
