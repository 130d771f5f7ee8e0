// The router that hands a dispatched companion prompt to the runtime unchanged.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/compose/companion_prompt_router.hpp"

namespace mirvak::app::companion::session {

/// Sends every prompt unchanged.
class PassthroughPromptRouter final : public CompanionPromptRouter {
 public:
  [[nodiscard]] boost::asio::awaitable<RouteResult> route(std::string prompt, std::optional<std::string> message_txn,
                                                          RouteDropped dropped) override;
};

}  // namespace mirvak::app::companion::session
