// A session's committed-history item, as the mobile session projector made it, rewrapped for the
// multi-session protocol.
#pragma once

#include <optional>

#include "app/companion/projection/planned_projection.hpp"

namespace mirvak::frontends::mobile_projection {
struct MobileProjection;
}  // namespace mirvak::frontends::mobile_projection

namespace mirvak::app::companion::projection {

/// The durable projection of the item (kind its kind name, item id its fact transaction id or else
/// its command id), or none for finalAssistantMessage and toolActivitySummary, whose content the
/// engine event projections carry already.
[[nodiscard]] std::optional<PlannedProjection> rewrap_history_item(
    const frontends::mobile_projection::MobileProjection& item);

}  // namespace mirvak::app::companion::projection
