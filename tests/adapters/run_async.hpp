// Runs a coroutine to its end on a fresh io_context with two threads, rethrowing its exception.
#pragma once

#include <future>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace mirvak::adapters::testing {

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto future = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  std::thread helper([&ctx] { ctx.run(); });
  ctx.run();
  helper.join();
  return future.get();
}

}  // namespace mirvak::adapters::testing
