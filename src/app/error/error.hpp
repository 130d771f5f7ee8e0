// The error of the app layer's operations: a code a caller branches on and the text the failure shows.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::app {

/// What failed, as far as a caller tells failures apart. A caller branches on this, never on the text.
enum class ErrorCode {
  /// Nothing a caller needs to tell apart.
  Failed,
  /// A file, folder or journal could not be read, written or moved.
  Io,
  /// A stored record or journal line is not one the program would have written.
  InvalidRecord,
  /// A stored record belongs to another workflow or requirement.
  IdentityMismatch,
  /// A child's recorded journal cursor lies past the end of the child's journal.
  ChildCursorPastJournal,
  /// An input refused for what it says, nothing being at fault: whoever sent it is told why.
  Refused,
};

/// A plain value: the code and the complete text shown where the failure surfaces.
class Error {
 public:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  [[nodiscard]] ErrorCode code() const { return code_; }
  /// The text as shown: a user, a record or a peer sees exactly this.
  [[nodiscard]] const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCode code_;
  std::string message_;
};

/// The failure value of an `std::expected<T, Error>`.
[[nodiscard]] inline std::unexpected<Error> fail_with(ErrorCode code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}

}  // namespace mirvak::app
