// What `companion serve` checks of the enrollment before it connects to the bridge.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/config/headless_opts.hpp"

namespace mirvak::cli {

/// The enrollment in `home` as serve needs it: "companion.json" reads, the identity secret it names is
/// a whole secret with the fingerprint it records, and it names the bridge, host, endpoints and token
/// the configuration's [companion] table (`configured`) names. A `companion connect` killed between its
/// two writes leaves the two files naming different enrollments. The error names the file or files at
/// fault and says how to enrol again.
[[nodiscard]] std::expected<void, std::string> check_serve_enrollment(const std::filesystem::path& home,
                                                                      const app::CompanionOpts& configured);

}  // namespace mirvak::cli
