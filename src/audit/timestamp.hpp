// RFC 3339 UTC time stamps of the audit envelopes.
#pragma once

#include <chrono>
#include <string>

namespace mirvak::audit {

/// YYYY-MM-DDTHH:MM:SS, a fraction only when the sub-second part is not zero (3 digits for whole
/// milliseconds, else 6 for whole microseconds, else 9), then "+00:00" (never "Z").
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point at);

}  // namespace mirvak::audit
