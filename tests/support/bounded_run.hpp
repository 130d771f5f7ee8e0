// Runs a test coroutine on a fresh io_context with a deadline: a test fails instead of hanging.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace mirvak::test_support {

inline constexpr std::chrono::milliseconds kTestDeadline{20000};

/// Runs `task` on `ctx` with `threads` threads until it ends. Throws (failing the test) when `limit`
/// passes first; rethrows the task's exception.
void run_void(boost::asio::io_context& ctx, boost::asio::awaitable<void> task, int threads,
              std::chrono::milliseconds limit);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

template <class T>
T run_bounded(boost::asio::io_context& ctx, boost::asio::awaitable<T> task, int threads = 1,
              std::chrono::milliseconds limit = kTestDeadline) {
  if constexpr (std::is_void_v<T>) {
    run_void(ctx, std::move(task), threads, limit);
  } else {
    auto out = std::make_shared<std::optional<T>>();
    run_void(ctx, store_result<T>(std::move(task), out), threads, limit);
    return std::move(**out);
  }
}

/// Lets other ready handlers of the caller's executor run a few times.
boost::asio::awaitable<void> yield_a_few(int times = 8);

}  // namespace mirvak::test_support
