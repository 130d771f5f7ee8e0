// The current time as the task tools write it.
#include "kernel/tools/now.hpp"

#include <chrono>

#include "kernel/ports/clock.hpp"

namespace mirvak::kernel::tools {

std::string now_iso_str() { return ports::iso_from_epoch_secs(ports::epoch_secs(std::chrono::system_clock::now())); }

}  // namespace mirvak::kernel::tools
