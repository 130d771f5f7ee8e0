// JSON form of the denial source.
#include "kernel/model/denial_source.hpp"

#include "kernel/json/record.hpp"

namespace mirvak::kernel::model {

MIRVAK_JSON_DECLARE(DenialSource) {
  static const auto schema = json::enumeration<DenialSource>("DenialSource", {"policy", "approval"});
  return schema;
}

}  // namespace mirvak::kernel::model
