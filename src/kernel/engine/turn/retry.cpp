// Back-off arithmetic of the engine's model-call retries.
#include "kernel/engine/turn/retry.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <string>

namespace mirvak::kernel::engine {
namespace {

// A float as its shortest round-trip decimal without exponent ("0.5", "1", "NaN", "inf").
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation writes every zero out: the largest doubles take 309 digits and the smallest
  // need over 320 decimals, hence the generous size.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "NaN";
  return std::string(buffer, end);
}

std::chrono::nanoseconds from_millis(double millis) {
  // Written as a negation so that NaN also gives zero; converting NaN to an integer below would be
  // undefined.
  if (!(millis > 0)) return std::chrono::nanoseconds{0};
  // Milliseconds beyond what nanoseconds hold saturate rather than wrap.
  constexpr double kMaxMillis = 9.2e12;
  // The cast drops the fraction, so 7.9 ms becomes 7 ms. A signed 64-bit nanosecond count ends
  // near 9.22e12 ms, just above the limit.
  const auto whole = static_cast<std::uint64_t>(std::min(millis, kMaxMillis));
  return std::chrono::milliseconds{static_cast<std::int64_t>(whole)};
}

}  // namespace

std::uint64_t RngCore::next_u64() {
  // Separate statements fix the draw order, low half first. Inside one expression the order would
  // be unspecified and a seeded sequence could differ between compilers.
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return low | (high << 32);
}

std::uint32_t LcgRng::next_u32() {
  state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
  // Returns the upper half because the low bits of a generator modulo 2^64 repeat after short
  // periods.
  return static_cast<std::uint32_t>(state_ >> 32);
}

std::expected<RetryPolicy, error::Error> RetryPolicy::create(std::uint32_t max_attempts, BackoffSpec backoff,
                                                             std::optional<EqualJitter> jitter) {
  if (max_attempts < 1) {
    return std::unexpected(error::Error::config("RetryPolicy::new: max_attempts must be ≥ 1"));
  }
  if (const auto* exp = std::get_if<ExponentialBackoff>(&backoff)) {
    // Must precede the range check: NaN < 1.0 is false, so NaN would slip through it.
    if (!std::isfinite(exp->factor)) {
      return std::unexpected(error::Error::config("RetryPolicy::new: BackoffSpec::Exponential.factor must be finite"));
    }
    if (exp->factor < 1.0) {
      return std::unexpected(error::Error::config(
          "RetryPolicy::new: BackoffSpec::Exponential.factor must be ≥ 1.0 (got " + float_text(exp->factor) + ")"));
    }
    if (exp->cap_ms < exp->base_ms) {
      return std::unexpected(error::Error::config("RetryPolicy::new: cap_ms (" + std::to_string(exp->cap_ms) +
                                                  ") must be ≥ base_ms (" + std::to_string(exp->base_ms) + ")"));
    }
  }
  if (jitter && !(std::isfinite(jitter->ratio) && jitter->ratio >= 0.0 && jitter->ratio <= 1.0)) {
    return std::unexpected(
        error::Error::config("RetryPolicy::new: JitterSpec::Equal.ratio must be finite and within [0.0, 1.0] (got " +
                             float_text(jitter->ratio) + ")"));
  }
  return RetryPolicy(max_attempts, backoff, jitter);
}

RetryPolicy RetryPolicy::defaults() {
  auto policy = create(3, ExponentialBackoff{5000, 2.0, 30000}, std::nullopt);
  // The assert vanishes under NDEBUG, so the dereference relies on these constants passing
  // `create`.
  assert(policy && "RetryPolicy::default values are statically valid");
  return *policy;
}

std::chrono::nanoseconds RetryPolicy::compute_raw(std::uint32_t attempt) const {
  if (const auto* fixed = std::get_if<FixedBackoff>(&backoff_)) return fixed->delay;
  const auto& exp = std::get<ExponentialBackoff>(backoff_);
  // Attempts count from zero. With the defaults, attempts 0 to 3 give 5000, 10000, 20000 and 30000
  // ms, the last cut from 40000. A power that overflows to infinity takes the cap.
  const double raw = static_cast<double>(exp.base_ms) * std::pow(exp.factor, attempt);
  const double cap = static_cast<double>(exp.cap_ms);
  return from_millis(std::isfinite(raw) ? std::min(raw, cap) : cap);
}

std::chrono::nanoseconds RetryPolicy::compute_backoff(std::uint32_t attempt,
                                                      std::optional<std::chrono::nanoseconds> retry_after,
                                                      RngCore& rng) const {
  std::chrono::nanoseconds wait = compute_raw(attempt);
  // Skipping a zero ratio or zero wait also leaves the generator untouched, so its later draws do
  // not shift.
  if (jitter_ && jitter_->ratio != 0.0 && wait.count() != 0) {
    const double m = std::chrono::duration<double, std::milli>(wait).count();
    const double u = static_cast<double>(rng.next_u32()) / 4294967295.0;
    // Maps `u` from [0, 1] to a symmetric spread around the wait: 10000 ms at ratio 0.2 gives 8000
    // to 12000, and u = 0.75 gives 11000. It is applied after the cap, so the result may exceed
    // `cap_ms`.
    wait = from_millis(std::max(jitter_->ratio * m * (2.0 * u - 1.0) + m, 0.0));
  }
  if (retry_after) {
    // The server's hint acts as a floor: it can lengthen the wait, up to `kRetryAfterCap`, but
    // never shorten it, and it is not jittered.
    const std::chrono::nanoseconds capped = std::min<std::chrono::nanoseconds>(*retry_after, kRetryAfterCap);
    wait = std::max(wait, capped);
  }
  return wait;
}

}  // namespace mirvak::kernel::engine
