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
  [[nodiscard]] virtual boost::asio::awaitable<RouteResult> route(std::string prompt) = 0;
};

}  // namespace mirvak::app::companion::session
