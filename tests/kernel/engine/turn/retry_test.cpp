// The retry policy: validated construction, default back-off and retry-after handling.
#include "kernel/engine/turn/retry.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::engine {
namespace {

using namespace std::chrono_literals;

// Checks how RetryPolicy is built and how it computes waits, then pins the number sequence of
// LcgRng. Policies come from defaults() or from create(), which yields a policy or an error, so
// its result is tested before use. compute_raw gives the plain back-off for an attempt, while
// compute_backoff also weighs a retry-after value and jitter. FixedRng returns the same number on
// every draw, which makes the jittered waits exact.
class FixedRng final : public RngCore {
 public:
  explicit FixedRng(std::uint32_t value) : value_(value) {}
  std::uint32_t next_u32() override { return value_; }

 private:
  std::uint32_t value_;
};

TEST(RetryPolicy, DefaultBackoffForFirstAttempts) {
  const RetryPolicy policy = RetryPolicy::defaults();
  EXPECT_EQ(policy.max_attempts(), 3u);
  EXPECT_FALSE(policy.jitter().has_value());
  // Attempts count from 0 and the wait doubles: 5000, 10000, 20000, then 40000 is cut to 30000.
  // The last two entries lie past max_attempts, which compute_raw does not enforce.
  const std::vector<std::chrono::milliseconds> expected = {5000ms, 10000ms, 20000ms, 30000ms, 30000ms};
  for (std::uint32_t attempt = 0; attempt < expected.size(); ++attempt) {
    EXPECT_EQ(policy.compute_raw(attempt), expected[attempt]) << attempt;
  }
}

TEST(RetryPolicy, RetryAfterIsCappedAtThirtySeconds) {
  const RetryPolicy policy = RetryPolicy::defaults();
  FixedRng rng(0);
  EXPECT_EQ(policy.compute_backoff(0, 45s, rng), 30s);
  // One nanosecond over the cap must still give exactly 30 s.
  EXPECT_EQ(policy.compute_backoff(0, 30s + 1ns, rng), 30s);
  // A retry-after shorter than the policy's own back-off does not shorten it: 2 s against 5 s
  // waits 5 s.
  EXPECT_EQ(policy.compute_backoff(0, 2s, rng), 5s);
  EXPECT_EQ(policy.compute_backoff(1, std::nullopt, rng), 10s);
}

TEST(RetryPolicy, OverflowingPowerWaitsTheCap) {
  // 1e300 to the fifth power is beyond the range of a double and becomes infinity, so the cap has
  // to apply before any conversion to whole milliseconds.
  auto policy = RetryPolicy::create(3, ExponentialBackoff{1000, 1e300, 7000}, std::nullopt);
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->compute_raw(5), 7000ms);
}

TEST(RetryPolicy, EqualJitterBounds) {
  // With ratio 1.0 the wait spreads over 5000 ± 5000 ms, so the smallest draw gives 0 and the
  // largest 10000, well below the cap.
  auto policy = RetryPolicy::create(3, ExponentialBackoff{5000, 2.0, 30000}, EqualJitter{1.0});
  ASSERT_TRUE(policy.has_value());
  FixedRng low(0);
  FixedRng high(4294967295u);
  EXPECT_EQ(policy->compute_backoff(0, std::nullopt, low), 0ms);
  EXPECT_EQ(policy->compute_backoff(0, std::nullopt, high), 10000ms);
}

TEST(RetryPolicy, ConstructionRefusals) {
  struct Case {
    std::uint32_t attempts;
    BackoffSpec backoff;
    std::optional<EqualJitter> jitter;
    std::string message;
  };
  // Each row breaks a single rule and keeps its other values valid, so the message can only come
  // from the check it names.
  const std::vector<Case> cases = {
      {0, FixedBackoff{1s}, std::nullopt, "config: RetryPolicy::new: max_attempts must be ≥ 1"},
      {1, ExponentialBackoff{1, std::numeric_limits<double>::infinity(), 2}, std::nullopt,
       "config: RetryPolicy::new: BackoffSpec::Exponential.factor must be finite"},
      {1, ExponentialBackoff{1, 0.5, 2}, std::nullopt,
       "config: RetryPolicy::new: BackoffSpec::Exponential.factor must be ≥ 1.0 (got 0.5)"},
      {1, ExponentialBackoff{10, 2.0, 5}, std::nullopt, "config: RetryPolicy::new: cap_ms (5) must be ≥ base_ms (10)"},
      {1, FixedBackoff{1s}, EqualJitter{1.5},
       "config: RetryPolicy::new: JitterSpec::Equal.ratio must be finite and within [0.0, 1.0] "
       "(got 1.5)"},
  };
  for (const Case& c : cases) {
    auto policy = RetryPolicy::create(c.attempts, c.backoff, c.jitter);
    ASSERT_FALSE(policy.has_value()) << c.message;
    EXPECT_EQ(policy.error().to_string(), c.message);
  }
}

TEST(LcgRng, KnownSequence) {
  // Seed 0 cancels the multiplier, so the first state is the increment alone.
  LcgRng zero(0);
  // state = 1442695040888963407 after one step; its high half.
  EXPECT_EQ(zero.next_u32(), static_cast<std::uint32_t>(1442695040888963407ULL >> 32));

  // From seed 1 the multiplier counts too, and the second step wraps past 2^64. States:
  // 7806831264735756412, 9396908728118811419, 11960119808228829710 (worked out apart from the code).
  LcgRng one(1);
  EXPECT_EQ(one.next_u32(), 1817669548u);
  EXPECT_EQ(one.next_u32(), 2187888307u);
  EXPECT_EQ(one.next_u32(), 2784682393u);
  // Two draws, the first in the low half.
  LcgRng wide(1);
  EXPECT_EQ(wide.next_u64(), 1817669548ULL | (2187888307ULL << 32));
}

}  // namespace
}  // namespace mirvak::kernel::engine
