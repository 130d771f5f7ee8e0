// The follow-up route a tool result names, read from the result's text once, when it joins the history.
#pragma once

#include <optional>
#include <string>

#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {

/// The texts of a route as the result states them; whether its tools exist is the reader's question.
struct NamedRoute {
  std::string kind;
  std::string owner_tool;
  std::string required_tool;
  std::string forbidden_tool;
  std::string rejected_action;
  std::string instruction;
  friend bool operator==(const NamedRoute&, const NamedRoute&) = default;
};

/// A tool result that may name a route: only an object does, and its words are there as they stand or
/// with some of their letters behind \u escapes. Most results are plain text, or objects that name none
/// (a blob's projection, whose escapes are control characters or other text).
[[nodiscard]] bool may_name_route(const model::Message& message);

/// The route a tool result names: a "tool_route_required" rejection of the result's own tool, or a
/// failed run whose "executor_policy" belongs to it. All six texts are non-blank.
[[nodiscard]] std::optional<NamedRoute> named_route(const model::Message& message);

}  // namespace mirvak::kernel::engine
