// The process-wide diagnostics facility. Nothing consumes it: diagnostics are not records (the
// journal and the event log are), and standard error belongs to notices the user asked for.
#pragma once

#include <string_view>

namespace mirvak::kernel::diagnostics {

/// A warning-level diagnostic; dropped.
inline void warn(std::string_view /*what*/, std::string_view /*detail*/ = {}) noexcept {}

}  // namespace mirvak::kernel::diagnostics
