// The back-off policy of the engine's model calls: validated construction, the default, and
// the wait before a retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "kernel/error/error.hpp"

namespace mirvak::kernel::engine {

/// Random source of the back-off jitter.
class RngCore {
 public:
  virtual ~RngCore() = default;
  virtual std::uint32_t next_u32() = 0;
  /// Two draws: the first in the low 32 bits, the second in the high 32 bits.
  virtual std::uint64_t next_u64();
};

/// A 64-bit linear congruential generator; next_u32 returns the high half of the new state.
class LcgRng final : public RngCore {
 public:
  explicit LcgRng(std::uint64_t state) : state_(state) {}
  std::uint32_t next_u32() override;

 private:
  std::uint64_t state_;
};

struct FixedBackoff {
  std::chrono::nanoseconds delay{0};
};
struct ExponentialBackoff {
  std::uint64_t base_ms = 0;
  double factor = 1.0;
  std::uint64_t cap_ms = 0;
};
using BackoffSpec = std::variant<FixedBackoff, ExponentialBackoff>;

/// Equal jitter: the wait moves by up to `ratio` of itself either way.
struct EqualJitter {
  double ratio = 0.0;
};

/// The longest retry-after time a server can impose.
inline constexpr std::chrono::seconds kRetryAfterCap{30};

class RetryPolicy {
 public:
  /// Fails with a config error when max_attempts is 0, an exponential factor is not finite or
  /// below 1.0, the cap is below the base, or the jitter ratio is not within [0.0, 1.0].
  [[nodiscard]] static std::expected<RetryPolicy, error::Error> create(std::uint32_t max_attempts, BackoffSpec backoff,
                                                                       std::optional<EqualJitter> jitter);
  /// Three attempts, exponential from 5000 ms by 2.0 capped at 30000 ms, no jitter.
  [[nodiscard]] static RetryPolicy defaults();

  [[nodiscard]] std::uint32_t max_attempts() const { return max_attempts_; }
  [[nodiscard]] const BackoffSpec& backoff() const { return backoff_; }
  [[nodiscard]] const std::optional<EqualJitter>& jitter() const { return jitter_; }

  /// The back-off for attempt index n without jitter: min(base x factor^n, cap) milliseconds,
  /// the cap when the power is not finite.
  [[nodiscard]] std::chrono::nanoseconds compute_raw(std::uint32_t attempt) const;
  /// The wait before retrying: the jittered back-off, or the server's retry-after time (at
  /// most 30 s) when that is longer.
  [[nodiscard]] std::chrono::nanoseconds compute_backoff(std::uint32_t attempt,
                                                         std::optional<std::chrono::nanoseconds> retry_after,
                                                         RngCore& rng) const;

 private:
  RetryPolicy(std::uint32_t max_attempts, BackoffSpec backoff, std::optional<EqualJitter> jitter)
      : max_attempts_(max_attempts), backoff_(backoff), jitter_(jitter) {}

  std::uint32_t max_attempts_;
  BackoffSpec backoff_;
  std::optional<EqualJitter> jitter_;
};

}  // namespace mirvak::kernel::engine
