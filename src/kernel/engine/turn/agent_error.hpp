// The error of one agent turn: a kernel error, a session failure or an I/O failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"

namespace mirvak::kernel::engine {

class AgentError {
 public:
  enum class Kind { Kernel, Session, Io };

  /// A kernel error converts implicitly, so `Result<T, Error>` failures pass up unchanged.
  AgentError(error::Error kernel_error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Kernel), kernel_(std::move(kernel_error)) {}

  [[nodiscard]] static AgentError session(std::string_view text) { return AgentError(Kind::Session, text); }
  [[nodiscard]] static AgentError io(std::string_view text) { return AgentError(Kind::Io, text); }

  [[nodiscard]] Kind kind() const { return kind_; }
  /// The wrapped kernel error; only for `Kind::Kernel`.
  [[nodiscard]] const error::Error* kernel_error() const { return kernel_ ? &*kernel_ : nullptr; }
  /// The text of a session or I/O failure (empty for `Kind::Kernel`).
  [[nodiscard]] const std::string& message() const { return message_; }

  /// "kernel: {kernel error's display}", "session: {}" or "io: {}".
  [[nodiscard]] std::string to_string() const;
  /// Kernel(Config("x")), Session("x"), Io("x").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const AgentError&, const AgentError&) = default;

 private:
  AgentError(Kind kind, std::string_view text) : kind_(kind), message_(text) {}

  Kind kind_;
  std::optional<error::Error> kernel_;
  std::string message_;
};

}  // namespace mirvak::kernel::engine
