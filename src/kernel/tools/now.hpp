// The current time as the task tools write it.
#pragma once

#include <string>

namespace mirvak::kernel::tools {

/// The wall clock in whole seconds as "YYYY-MM-DDTHH:MM:SSZ" (UTC); the epoch itself when the
/// clock reads earlier.
[[nodiscard]] std::string now_iso_str();

}  // namespace mirvak::kernel::tools
