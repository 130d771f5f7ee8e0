// The interaction coordinator's items as phone projections: a question form or an MCP elicitation to
// answer, or the notice that one was abandoned.
#pragma once

#include <expected>
#include <string>

#include "app/companion/interaction/companion_interaction_coordinator.hpp"
#include "app/companion/projection/planned_projection.hpp"
#include "app/error/error.hpp"

namespace mirvak::app::companion::projection {

/// The durable card or resolution of the item, its item id the request id. A request the phone
/// cannot be shown fails with the kernel check's text.
[[nodiscard]] std::expected<PlannedProjection, Error> interaction_card(
    const interaction::InteractionProjectionItem& item);

/// The session id the item belongs to.
[[nodiscard]] const std::string& interaction_item_session(const interaction::InteractionProjectionItem& item);

}  // namespace mirvak::app::companion::projection
