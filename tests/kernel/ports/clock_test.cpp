// UTC time stamps, the clock port's defaults and the id generator.
#include "kernel/ports/clock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kernel/ports/id_generator.hpp"
#include "kernel/util/uuid.hpp"
#include "support/bounded_run.hpp"
#include "support/test_clocks.hpp"

namespace mirvak::kernel::ports {
namespace {

using namespace std::chrono_literals;

// The rows pair each side of a boundary. 951868799 is the last second of 29 February 2000 and one
// more gives 1 March, while 4107456000 plus a day of 86400 goes from 28 February 2100 straight to
// 1 March. The last row shows the year growing to five digits instead of wrapping.
TEST(IsoFromEpochSecsTest, Table) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {86400, "1970-01-02T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
      {951868800, "2000-03-01T00:00:00Z"},
      {1709164800, "2024-02-29T00:00:00Z"},
      {4107456000, "2100-02-28T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_from_epoch_secs(c.secs), c.text) << c.secs;
}

using test_support::FixedClock;

// Times before the epoch give the epoch itself, since the count of seconds is unsigned and a
// negative value would turn into a huge one.
TEST(ClockTest, NowIsoUsesWholeSecondsAndClampsBeforeTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(FixedClock(system_clock::time_point(-1s)).now_iso(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FixedClock(system_clock::time_point(-100000s)).now_iso(), "1970-01-01T00:00:00Z");
  // The fraction is dropped, not rounded: 86399.999 s stays on 1 January, where rounding would
  // give 86400 and the next day.
  EXPECT_EQ(FixedClock(system_clock::time_point(86399s + 999ms)).now_iso(), "1970-01-01T23:59:59Z");
  EXPECT_EQ(epoch_secs(system_clock::time_point(-1ns)), 0u);
}

// The reading has to lie between two direct readings of the system clock, so the test needs no
// fixed time.
TEST(ClockTest, SystemClockIsTheWallClock) {
  SystemClock clock;
  auto before = std::chrono::system_clock::now();
  auto t = clock.now();
  EXPECT_GE(t, before);
  EXPECT_LE(t, std::chrono::system_clock::now());
  // Ten characters of date, the T, eight of time and the Z make 20.
  EXPECT_EQ(clock.now_iso().size(), 20u);
}

TEST(ClockTest, SleepWaitsForTheDuration) {
  boost::asio::io_context io;
  SystemClock clock;
  auto start = std::chrono::steady_clock::now();
  bool done = false;
  // The coroutine reaches its captures through the temporary closure, which lives until this full
  // expression ends, so it has to finish inside `run_bounded`.
  test_support::run_bounded(io, [&]() -> boost::asio::awaitable<void> {
    co_await clock.sleep(20ms);
    done = true;
  }());
  EXPECT_TRUE(done);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(ClockTest, CancelledSleepEndsEarlyWithoutException) {
  boost::asio::io_context io;
  SystemClock clock;
  boost::asio::cancellation_signal signal;
  bool finished = false;
  std::exception_ptr error;
  auto start = std::chrono::steady_clock::now();
  // The slot is bound to the completion handler, which is how `co_spawn` passes an emitted signal
  // on to the sleeping coroutine.
  boost::asio::co_spawn(io, clock.sleep(1h),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                          finished = true;
                          error = e;
                        }));
  boost::asio::steady_timer trigger(io, 10ms);
  // The trigger runs on the same `io_context` as the sleep, so the signal is emitted on the thread
  // that runs the coroutine and needs no lock.
  trigger.async_wait([&](auto) { signal.emit(boost::asio::cancellation_type::terminal); });
  io.run_for(test_support::kTestDeadline);  // an ignored cancellation would sleep for the hour
  EXPECT_TRUE(finished);
  // A null pointer means the sleep returned normally: cancellation is not reported to the caller
  // as an exception.
  EXPECT_FALSE(error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(UuidIdGenTest, NextIsACanonicalVersion7Text) {
  UuidIdGen gen;
  std::string a = gen.next();
  std::string b = gen.next();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u);
    auto parsed = util::Uuid::parse(id);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->version(), 7);
    EXPECT_EQ(parsed->to_string(), id);  // already lower case and hyphenated
  }
}

}  // namespace
}  // namespace mirvak::kernel::ports
