// Warning diagnostics shown as notices.
#include "cli/warning_notices.hpp"

#include <string>
#include <string_view>

#include "kernel/ports/notice_route.hpp"
#include "kernel/util/diagnostics.hpp"

namespace mirvak::cli {
namespace {

void notice_warning(void*, std::string_view what, std::string_view detail) {
  // Compared as exact text: if the warning is reworded where it is raised, this must change with
  // it, or the notice silently stops.
  if (what != "event store append failed") return;
  kernel::ports::write_routed_notice("[mirvak] " + std::string(what) + ": " + std::string(detail) + "\n");
}

}  // namespace

// The handler keeps no state, hence the null context.
void show_warning_notices() { kernel::diagnostics::observe_warnings(&notice_warning, nullptr); }

}  // namespace mirvak::cli
