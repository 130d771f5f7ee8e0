// Display and debug texts of the port errors.
#include "kernel/ports/port_errors.hpp"

#include "kernel/error/error.hpp"
#include "kernel/util/duration.hpp"

namespace mirvak::kernel::ports {
namespace {

using error::debug_quote;

// Turns each port error into two texts: to_string gives a lower-case phrase for display, and debug
// gives the kind's name with its payload in parentheses. Both choose by kind, and a field that the
// kind does not use stays out of the text. Messages pass through debug_quote in the debug form, by
// way of the two helpers here, while the display form carries them unchanged.
std::string with_line(std::string_view kind, std::uint64_t line, const std::string& message) {
  return std::string(kind) + "(" + std::to_string(line) + ", " + debug_quote(message) + ")";
}

// For kinds whose only payload is the message; kinds without a payload return their bare name
// instead.
std::string wrap(std::string_view kind, const std::string& message) {
  return std::string(kind) + "(" + debug_quote(message) + ")";
}

}  // namespace

std::string WalError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + message;
    case Kind::Malformed:
      return "malformed: " + message;
  }
  // Reached only when kind holds no declared enumerator; the bare message then serves as the text.
  // The other switches below end the same way.
  return message;
}

std::string WalError::debug() const {
  switch (kind) {
    case Kind::Io:
      return wrap("Io", message);
    case Kind::Malformed:
      return wrap("Malformed", message);
  }
  return message;
}

std::string LockError::to_string() const {
  switch (kind) {
    case Kind::Contended:
      return "contended";
    case Kind::Io:
      return "io: " + message;
  }
  return message;
}

std::string LockError::debug() const {
  switch (kind) {
    case Kind::Contended:
      return "Contended";
    case Kind::Io:
      return wrap("Io", message);
  }
  return message;
}

std::string JournalStoreError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + message;
    case Kind::MalformedLine:
      return "malformed line " + std::to_string(line) + ": " + message;
    case Kind::NotFound:
      return "not found";
  }
  return message;
}

std::string JournalStoreError::debug() const {
  switch (kind) {
    case Kind::Io:
      return wrap("Io", message);
    case Kind::MalformedLine:
      // The line number comes first and unquoted, as in MalformedLine(7, ...).
      return with_line("MalformedLine", line, message);
    case Kind::NotFound:
      return "NotFound";
  }
  return message;
}

std::string TaskStoreError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + message;
    case Kind::Parse:
      return "parse: " + message;
  }
  return message;
}

std::string TaskStoreError::debug() const {
  switch (kind) {
    case Kind::Io:
      return wrap("Io", message);
    case Kind::Parse:
      return wrap("Parse", message);
  }
  return message;
}

std::string SubprocessError::to_string() const {
  switch (kind) {
    case Kind::Spawn:
      return "spawn: " + message;
    case Kind::Io:
      return "io: " + message;
    case Kind::Timeout:
      // The payload here is the duration, not the message, which timed_out leaves empty: 250
      // milliseconds read "timeout after 250ms".
      return "timeout after " + util::duration_text(timeout);
    case Kind::Killed:
      return "killed";
  }
  return message;
}

std::string SubprocessError::debug() const {
  switch (kind) {
    case Kind::Spawn:
      return wrap("Spawn", message);
    case Kind::Io:
      return wrap("Io", message);
    case Kind::Timeout:
      return "Timeout(" + util::duration_text(timeout) + ")";
    case Kind::Killed:
      return "Killed";
  }
  return message;
}

std::string EventStoreError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + message;
    case Kind::ChainBroken:
      // The only kind of this error that shows its line; the factories for the other two set it to
      // 0.
      return "chain broken at line " + std::to_string(line) + ": " + message;
    case Kind::NotFound:
      return "not found";
  }
  return message;
}

std::string EventStoreError::debug() const {
  switch (kind) {
    case Kind::Io:
      return wrap("Io", message);
    case Kind::ChainBroken:
      return with_line("ChainBroken", line, message);
    case Kind::NotFound:
      return "NotFound";
  }
  return message;
}

}  // namespace mirvak::kernel::ports
