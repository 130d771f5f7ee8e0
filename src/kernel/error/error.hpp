// The kernel's general error: a kind word and a text, shown as "kind: text".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace mirvak::kernel::error {

/// The twelve kinds, in their fixed order.
enum class ErrorKind {
  Config,
  Io,
  Http,
  Json,
  Yaml,
  Provider,
  Tool,
  ToolNotExecuted,
  TodoInvariant,
  Session,
  Permission,
  Other,
};

/// Returns the kind's debug name ("Config", "ToolNotExecuted", ...).
[[nodiscard]] std::string_view kind_name(ErrorKind kind);

/// A plain value: copyable and comparable. Every constructor copies its text.
class Error {
 public:
  [[nodiscard]] static Error config(std::string_view text);
  /// An I/O error given as text (already including any path or cause).
  [[nodiscard]] static Error io(std::string_view text);
  /// An operating-system error; the text is the system's description of it.
  [[nodiscard]] static Error io(std::error_code code);
  [[nodiscard]] static Error http(std::string_view text);
  [[nodiscard]] static Error json(std::string_view text);
  [[nodiscard]] static Error yaml(std::string_view text);
  [[nodiscard]] static Error provider(std::string_view text);
  /// A tool failed while it ran or while its arguments were checked.
  [[nodiscard]] static Error tool(std::string_view text);
  /// A tool refused the call before doing anything: no effect happened.
  [[nodiscard]] static Error tool_not_executed(std::string_view text);
  [[nodiscard]] static Error todo_invariant(std::string_view text);
  [[nodiscard]] static Error session(std::string_view text);
  [[nodiscard]] static Error permission(std::string_view text);
  [[nodiscard]] static Error other(std::string_view text);

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  /// The payload text, without the kind word.
  [[nodiscard]] const std::string& message() const { return message_; }
  /// The operating-system code of an `Io` error built from one; empty otherwise.
  [[nodiscard]] std::error_code code() const { return code_; }

  /// The display text: "config: x", "io: x", "tool x", "task invariant violated: x", or the
  /// bare text for `Other`. One line as given, no line end added.
  [[nodiscard]] std::string to_string() const;
  /// The debug form: the kind name and the quoted text, as in Config("x").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorKind kind, std::string_view message, std::error_code code = {})
      : kind_(kind), message_(message), code_(code) {}

  ErrorKind kind_;
  std::string message_;
  std::error_code code_;
};

/// The lead of every refusal of a command that cannot be confined where confinement is asked for:
/// nothing ran, and no change to the call makes it run.
inline constexpr std::string_view kConfinementUnavailable = "confinement unavailable: ";

/// Quotes a text for a debug form: "..." with \" \\ \n \r \t \0 and \u{..} for other controls.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace mirvak::kernel::error
