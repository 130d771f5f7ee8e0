// The pass-through prompt router.
#include "app/companion/session/prompt_router.hpp"

namespace mirvak::app::companion::session {

// Completes without suspending once awaited, moving the prompt into an engaged result that
// deliver() then sends to the runtime; the dropped callback is discarded uncalled.
boost::asio::awaitable<RouteResult> PassthroughPromptRouter::route(std::string prompt,
                                                                   std::optional<std::string> /*message_txn*/,
                                                                   RouteDropped /*dropped*/) {
  co_return RouteResult{std::move(prompt)};
}

}  // namespace mirvak::app::companion::session
