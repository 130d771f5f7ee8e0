// Runs a call that may block for good (an open of a FIFO, a read of a device) on a thread of its own,
// so that a hang fails the test at a bound instead of hanging the suite.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace mirvak::test_support {

/// The call's result, or nothing when it has not returned within `limit`. A call that has not returned
/// is left running on its detached thread: `call` must own everything it uses (capture by value), and
/// `unblock` is then called to let it end where the test can (opening the other end of a FIFO).
template <class F>
std::optional<std::invoke_result_t<F&>> call_within(std::chrono::milliseconds limit, F call,
                                                    const std::function<void()>& unblock = {}) {
  using Result = std::invoke_result_t<F&>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  std::thread([promise, call = std::move(call)]() mutable {
    try {
      promise->set_value(call());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  if (future.wait_for(limit) != std::future_status::ready) {
    if (unblock) unblock();
    return std::nullopt;
  }
  return future.get();
}

/// Opens the FIFO at `path` for writing and closes it at once, so a reader that waits in its open for a
/// writer goes on and reads end of file. Nothing happens when no reader waits.
inline void release_fifo_reader(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace mirvak::test_support
