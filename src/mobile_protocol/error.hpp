// Error values of the MLS core: a coarse code for callers that branch, a text for people.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace mirvak::mobile_protocol {

enum class ErrorCode {
  kInvalidArgument,       // a caller passed something unusable (wrong key size, bad length)
  kMalformed,             // bytes from outside do not decode
  kAuthenticationFailed,  // a tag, MAC or signature did not verify
  kWrongGroup,            // a message for another group or epoch
  kReplay,                // a generation already used or dropped from the window
  kTooFarAhead,           // a generation beyond the forward bound
  kCryptoFailure,         // a primitive refused its inputs (e.g. a low-order point)
};

struct Error {
  ErrorCode code;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

}  // namespace mirvak::mobile_protocol

// Early return of the error of a Result-returning expression; binds the value to `var`.
#define MLS_TRY(var, expr)                                                      \
  auto var##_result_ = (expr);                                                  \
  if (!var##_result_) return std::unexpected(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)

// Early return for Result<void> expressions.
#define MLS_CHECK(expr)                                                                   \
  do {                                                                                    \
    auto mls_check_result_ = (expr);                                                      \
    if (!mls_check_result_) return std::unexpected(std::move(mls_check_result_.error())); \
  } while (false)
