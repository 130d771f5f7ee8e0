// Version-7 identifiers for the kernel.
#include "kernel/ports/id_generator.hpp"

#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::ports {

std::string UuidIdGen::next() { return util::uuid_v7(); }

}  // namespace mirvak::kernel::ports
