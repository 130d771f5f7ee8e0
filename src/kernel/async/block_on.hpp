// Running a coroutine to its end from a plain thread (the main thread, a stage thread).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace mirvak::kernel::async {

// Coroutines here name their arguments and awaitables before the co_await, and callers must do the same
// (CONTRIBUTING.md: temporaries in a co_await expression).

namespace detail {

/// Spawns `task` on `ex` and blocks the calling thread until it ends; rethrows its exception.
void block_on_void(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

template <class T>
boost::asio::awaitable<void> store_to(boost::asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

}  // namespace detail

/// Runs `task` on `ex` and blocks the calling thread until it returns. Never call it from a thread that
/// runs `ex` itself.
template <class T>
T block_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(ex, std::move(task));
  } else {
    auto out = std::make_shared<std::optional<T>>();
    detail::block_on_void(ex, detail::store_to<T>(std::move(task), out));
    return std::move(**out);
  }
}

}  // namespace mirvak::kernel::async
