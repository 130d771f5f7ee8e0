// Where a dispatched companion prompt goes before it reaches the runtime. The companion attachment
// calls a router and the workflow run provides one, so the interface sits below both.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace mirvak::app::companion::session {

/// The text to send to the runtime, nothing when the router consumed the input, or an error text.
using RouteResult = std::expected<std::optional<std::string>, std::string>;
/// Told why when input the router consumed is dropped later without running.
using RouteDropped = std::function<void(std::string)>;

class CompanionPromptRouter {
 public:
  virtual ~CompanionPromptRouter() = default;
  /// `message_txn`, when given, is the transaction id of the user message the prompt becomes, also
  /// when the router puts that message in the conversation itself. `dropped` is called, at most once,
  /// when input the router consumed never runs after all.
  [[nodiscard]] virtual boost::asio::awaitable<RouteResult> route(std::string prompt,
                                                                  std::optional<std::string> message_txn,
                                                                  RouteDropped dropped) = 0;
};

}  // namespace mirvak::app::companion::session
