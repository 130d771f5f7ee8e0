// Display and debug texts of the turn error.
#include "kernel/engine/turn/agent_error.hpp"

namespace mirvak::kernel::engine {

// Renders a turn error as text, with a prefix for display and a constructor-like quoted form for
// debugging; kernel errors delegate to the wrapped error, which must be present whenever the kind
// is Kernel, as that constructor ensures.
std::string AgentError::to_string() const {
  switch (kind_) {
    case Kind::Kernel:
      return "kernel: " + kernel_->to_string();
    case Kind::Session:
      return "session: " + message_;
    case Kind::Io:
      return "io: " + message_;
  }
  return message_;
}

std::string AgentError::debug() const {
  switch (kind_) {
    case Kind::Kernel:
      return "Kernel(" + kernel_->debug() + ")";
    case Kind::Session:
      return "Session(" + error::debug_quote(message_) + ")";
    case Kind::Io:
      return "Io(" + error::debug_quote(message_) + ")";
  }
  return message_;
}

}  // namespace mirvak::kernel::engine
