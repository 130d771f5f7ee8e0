// The warnings the user must see, turned into notices on standard error.
#pragma once

namespace mirvak::cli {

/// From now on, a failed event-log append ("event store append failed", warned once per cause by the
/// session's event writer) is a "[mirvak]" notice on standard error, or on the rows of a front end
/// that routes notices while it draws there: the run goes on without its record, and the user is
/// told. Every other warning stays a diagnostic nobody is shown.
void show_warning_notices();

}  // namespace mirvak::cli
