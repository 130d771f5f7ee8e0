// The process-wide diagnostics facility. Nothing in the program consumes it: diagnostics are not
// records (the journal and the event log are), and standard error belongs to notices the user asked
// for. A test may observe them.
#pragma once

#include <string_view>

namespace mirvak::kernel::diagnostics {

/// A warning-level diagnostic: what happened and, optionally, one field ("name=value"). Dropped unless
/// an observer is installed. Thread safety: callable from any thread.
void warn(std::string_view what, std::string_view detail = {}) noexcept;

/// Receives every warning while installed; called on the thread that warns, under a lock, so it must
/// not warn itself.
using WarningObserver = void (*)(void* context, std::string_view what, std::string_view detail);

/// Installs `observer` (with its context) in place of any earlier one; nullptr removes it.
void observe_warnings(WarningObserver observer, void* context) noexcept;

}  // namespace mirvak::kernel::diagnostics
