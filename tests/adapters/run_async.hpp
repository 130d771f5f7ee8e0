// Runs a coroutine to its end on a fresh io_context with two threads, rethrowing its exception.
// The context is kept running until the coroutine ends, also while it waits on other threads.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace mirvak::adapters::testing {

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto work = boost::asio::make_work_guard(ctx);
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
      error = e;
      work.reset();
    });
    std::thread helper([&ctx] { ctx.run(); });
    ctx.run();
    helper.join();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) out.emplace(std::move(value));
      work.reset();
    });
    std::thread helper([&ctx] { ctx.run(); });
    ctx.run();
    helper.join();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace mirvak::adapters::testing
