// The user's verdict on a turn, carried by the "feedback" event.
#pragma once

#include <cstdint>

#include "kernel/json/fwd.hpp"

namespace mirvak::kernel::model {

/// Written as "good", "bad" or "skip".
enum class FeedbackKind : std::uint8_t { Good, Bad, Skip };

MIRVAK_JSON_DECLARE(FeedbackKind);

}  // namespace mirvak::kernel::model
