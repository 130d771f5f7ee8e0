// Desktop lines through the companion's input arbiter.
#include "frontends/repl/input/local_input.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "app/companion/session/controller_lease.hpp"
#include "app/companion/session/input_arbiter.hpp"
#include "app/companion/projection/projection_subscriber.hpp"
#include "kernel/async/clock.hpp"

namespace mirvak::frontends::repl {

namespace cs = app::companion::session;

// `fetch_add` returns the value before the increment, so the first call gives "local-1" and the
// next "local-2"; being atomic, concurrent callers never share an id.
std::string next_local_candidate_id() {
  static std::atomic<std::uint64_t> counter{0};
  return "local-" + std::to_string(counter.fetch_add(1) + 1);
}

// Both parameters are taken by value, so they live in the coroutine frame across the pause.
boost::asio::awaitable<std::expected<void, LocalInputFailure>> offer_local_input(LocalInputPath path,
                                                                                 std::string line) {
  using Result = std::expected<void, LocalInputFailure>;
  if (auto authorized = path.lease->authorize_desktop(); !authorized) {
    co_return std::unexpected(LocalInputFailure{authorized.error().message(), /*phone_controls=*/true});
  }
  const std::string id = next_local_candidate_id();
  {
    // This scope ends before the pause: a mutex held across `co_await` would block other users of
    // the arbiter and could be unlocked on another thread.
    std::lock_guard lock(path.arbiter->mu);
    if (auto offered = path.arbiter->arbiter.offer_local(cs::InputCandidate::local(id, std::move(line))); !offered) {
      co_return std::unexpected(LocalInputFailure{offered.error().message()});
    }
  }
  auto pausing = path.clock->sleep_for(kLocalInputPause);
  co_await std::move(pausing);
  std::optional<cs::InputCandidate> admitted;
  {
    std::lock_guard lock(path.arbiter->mu);
    const auto& pending = path.arbiter->arbiter.pending();
    // The pending input may have changed during the pause, and `dispatch_next` takes no id, so
    // check and dispatch share one lock.
    if (pending && pending->is_local() && pending->id == id) {
      admitted = path.arbiter->arbiter.dispatch_next();
      // The turn this line starts is the desk's, not the phone's.
      if (admitted) path.arbiter->phone_handed_on.reset();
    }
  }
  if (!admitted) co_return Result{};
  // Runs after the lock is released; a failed send is only reported, not offered again here.
  if (auto sent = path.send(std::move(admitted->prompt)); !sent)
    co_return std::unexpected(LocalInputFailure{sent.error()});
  co_return Result{};
}

}  // namespace mirvak::frontends::repl
