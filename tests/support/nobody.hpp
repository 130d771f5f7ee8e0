// The ordinary user nobody, for cases that need a user whom a file's mode binds: a test that runs as
// root (as CI does) hands the case's files to nobody and runs the program as that user.
#pragma once

#include <filesystem>
#include <string>

namespace mirvak::test_support {

/// nobody's user and group id.
inline constexpr unsigned kNobodyId = 65534;

/// Why no program can run as nobody here: only root drops to another user. A case skips with this
/// text, which scripts/test-results.sh accepts as a condition of the machine.
inline constexpr const char* kNeedsRootForNobody = "dropping to another user needs root";

/// Whether this process may drop a child to nobody.
[[nodiscard]] bool can_run_as_nobody();

/// Gives `root` and everything below it to nobody, a link itself rather than what it leads to; what
/// could not be given ("" when everything was).
[[nodiscard]] std::string hand_to_nobody(const std::filesystem::path& root);

}  // namespace mirvak::test_support
