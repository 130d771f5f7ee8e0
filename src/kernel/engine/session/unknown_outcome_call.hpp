// The call a session's unknown tool outcome belongs to, named for the user rather than by its id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::kernel::engine {

class Session;

/// "{tool} {main argument}" of the call whose execution's outcome is unknown, as the call's own row
/// named it (`bash command="make test"`). With `receipted_only`, only an execution whose terminal
/// record is already in counts: while a step runs, the others are still under way. None when no
/// execution counts, or its call is not in the history.
[[nodiscard]] std::optional<std::string> unknown_outcome_call(const Session& session, bool receipted_only = false);

/// "the call whose outcome is unknown: {call}".
[[nodiscard]] std::string unknown_outcome_call_text(std::string_view call);

}  // namespace mirvak::kernel::engine
