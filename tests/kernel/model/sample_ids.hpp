// Well-formed identifiers and digests shared by the record tests.
#pragma once

#include <string>

namespace mirvak::kernel::model::samples {

inline const std::string kD(64, 'd');
inline const std::string kUuid = "0b6f1c2e-8d3a-4f5b-9c7d-1e2f3a4b5c6d";

}  // namespace mirvak::kernel::model::samples
