// JSON form of the feedback verdict.
#include "kernel/model/feedback_kind.hpp"

#include "kernel/json/record.hpp"

namespace mirvak::kernel::model {

MIRVAK_JSON_DECLARE(FeedbackKind) {
  static const auto schema = json::enumeration<FeedbackKind>("FeedbackKind", {"good", "bad", "skip"});
  return schema;
}

}  // namespace mirvak::kernel::model
