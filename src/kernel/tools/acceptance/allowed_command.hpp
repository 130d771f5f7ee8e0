// The one acceptance command that runs outside the confinement, and the screening of every other
// command for the protected acceptance assets.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kernel::tools::acceptance {

/// The acceptance run, exactly as the protected-asset message tells the agent to type it.
inline constexpr std::string_view kAllowedAcceptanceCommand =
    "bunx playwright test --config .mirvak/acceptance/playwright.config.ts --reporter=json > "
    ".mirvak/acceptance-results/current.json";
/// The only segment other than a cd that may stand before the acceptance run.
inline constexpr std::string_view kAllowedPreparationSegment = "mkdir -p .mirvak/acceptance-results";

/// Texts that name a protected acceptance asset; compared with the command in ASCII lower case.
inline constexpr std::array<std::string_view, 5> kProtectedMarkers{
    ".mirvak/acceptance/", ".mirvak/acceptance-results/artifacts", "playwright.config", "current.spec", "trace.zip"};

/// The cd targets of a command that has the allowed form, in order; none when it has not.
///
/// The form is checked on the raw text the shell will run: words separated by ASCII spaces only
/// (any other white space or control character refuses), an optional trailing " 2>&1", segments
/// joined by "&&", the last one the acceptance run, each earlier one the preparation segment or
/// "cd DIR" where DIR is a plain relative path (letters, digits, ".", "_", "-", "/"; no ".."
/// component). Nothing else of the shell's syntax may appear.
[[nodiscard]] std::optional<std::vector<std::string>> allowed_command_cd_targets(std::string_view command);

/// True when the command has the allowed form and every cd target, followed in turn from the
/// workspace with its symbolic links resolved, is an existing folder inside the workspace.
[[nodiscard]] bool is_exact_acceptance_command(std::string_view command, std::string_view workspace);

/// True when the command's ASCII lower-case form contains a protected marker.
[[nodiscard]] bool names_protected_asset(std::string_view command);

}  // namespace mirvak::kernel::tools::acceptance
