// Display and debug texts of the kernel error.
#include "kernel/error/error.hpp"

#include <cstdio>

namespace mirvak::kernel::error {

// Builds error values and renders them in two forms. The static constructors pair a kind with a
// text, and to_string puts a readable prefix before that text, while debug combines kind_name with
// debug_quote. For example, Error::config("x") displays as config: x and debugs as Config("x"). A
// new kind needs a case both here and in to_string; without one it would be named "Other" and
// shown with no prefix.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Config:
      return "Config";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::Http:
      return "Http";
    case ErrorKind::Json:
      return "Json";
    case ErrorKind::Yaml:
      return "Yaml";
    case ErrorKind::Provider:
      return "Provider";
    case ErrorKind::Tool:
      return "Tool";
    case ErrorKind::ToolNotExecuted:
      return "ToolNotExecuted";
    case ErrorKind::TodoInvariant:
      return "TodoInvariant";
    case ErrorKind::Session:
      return "Session";
    case ErrorKind::Permission:
      return "Permission";
    case ErrorKind::Other:
      return "Other";
  }
  return "Other";
}

Error Error::config(std::string_view text) { return {ErrorKind::Config, text}; }
Error Error::io(std::string_view text) { return {ErrorKind::Io, text}; }
// The message is a temporary string, which the constructor copies before it goes away. The code is
// stored too and takes part in ==, so an error built from a non-zero code differs from one built
// from the same text alone.
Error Error::io(std::error_code code) { return {ErrorKind::Io, code.message(), code}; }
Error Error::http(std::string_view text) { return {ErrorKind::Http, text}; }
Error Error::json(std::string_view text) { return {ErrorKind::Json, text}; }
Error Error::yaml(std::string_view text) { return {ErrorKind::Yaml, text}; }
Error Error::provider(std::string_view text) { return {ErrorKind::Provider, text}; }
Error Error::tool(std::string_view text) { return {ErrorKind::Tool, text}; }
Error Error::tool_not_executed(std::string_view text) { return {ErrorKind::ToolNotExecuted, text}; }
Error Error::todo_invariant(std::string_view text) { return {ErrorKind::TodoInvariant, text}; }
Error Error::session(std::string_view text) { return {ErrorKind::Session, text}; }
Error Error::permission(std::string_view text) { return {ErrorKind::Permission, text}; }
Error Error::other(std::string_view text) { return {ErrorKind::Other, text}; }

std::string Error::to_string() const {
  std::string_view prefix;
  switch (kind_) {
    case ErrorKind::Config:
      prefix = "config: ";
      break;
    case ErrorKind::Io:
      prefix = "io: ";
      break;
    case ErrorKind::Http:
      prefix = "http: ";
      break;
    case ErrorKind::Json:
      prefix = "json: ";
      break;
    case ErrorKind::Yaml:
      prefix = "yaml: ";
      break;
    case ErrorKind::Provider:
      prefix = "provider: ";
      break;
    // Both tool kinds read the same; only callers that inspect the kind tell them apart.
    case ErrorKind::Tool:
    case ErrorKind::ToolNotExecuted:
      // This prefix has no colon, so the message continues the phrase: "grep failed" is shown as
      // "tool grep failed".
      prefix = "tool ";
      break;
    case ErrorKind::TodoInvariant:
      prefix = "task invariant violated: ";
      break;
    case ErrorKind::Session:
      prefix = "session: ";
      break;
    case ErrorKind::Permission:
      prefix = "permission: ";
      break;
    case ErrorKind::Other:
      prefix = "";
      break;
  }
  std::string out;
  out.reserve(prefix.size() + message_.size());
  out.append(prefix).append(message_);
  return out;
}

std::string Error::debug() const {
  std::string out(kind_name(kind_));
  out.push_back('(');
  out.append(debug_quote(message_));
  out.push_back(')');
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  // Makes room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      // Iteration follows the view's length, so an embedded NUL is escaped here and does not end
      // the text.
      case '\0':
        out.append("\\0");
        break;
      default: {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters. The cast prevents that, so the bytes of multi-byte UTF-8 characters are
        // copied unchanged.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", byte);
          out.append(buf);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace mirvak::kernel::error
