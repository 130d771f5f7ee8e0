// Runs a coroutine to its end on a fresh io_context with two threads, rethrowing its exception.
// The context is kept running until the coroutine ends, also while it waits on other threads; a
// coroutine that hangs fails the test at the shared deadline.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "support/bounded_run.hpp"

namespace mirvak::adapters::testing {

template <class T>
T run_async(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = test_support::kTestDeadline) {
  boost::asio::io_context ctx;
  return test_support::run_bounded(ctx, std::move(task), /*threads=*/2, limit);
}

}  // namespace mirvak::adapters::testing
