// Where a dispatched companion prompt goes before it reaches the runtime. The companion attachment
// calls a router and the workflow run provides one, so the interface sits below both.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace mirvak::app::companion::session {

/// The text to send to the runtime, nothing when the router consumed the input, or an error text.
using RouteResult = std::expected<std::optional<std::string>, std::string>;

class CompanionPromptRouter {
 public:
  virtual ~CompanionPromptRouter() = default;
  /// `message_txn`, when given, is the transaction id of the user message the prompt becomes, also
  /// when the router puts that message in the conversation itself.
  [[nodiscard]] virtual boost::asio::awaitable<RouteResult> route(std::string prompt,
                                                                  std::optional<std::string> message_txn) = 0;
};

}  // namespace mirvak::app::companion::session
