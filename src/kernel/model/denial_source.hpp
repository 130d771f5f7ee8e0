// Who denied a tool call: the policy or the approver.
#pragma once

#include <cstdint>

#include "kernel/json/fwd.hpp"

namespace mirvak::kernel::model {

/// Written as "policy" or "approval".
enum class DenialSource : std::uint8_t { Policy, Approval };

MIRVAK_JSON_DECLARE(DenialSource);

}  // namespace mirvak::kernel::model
