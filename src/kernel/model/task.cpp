// The task list document and its JSON form.
#include "kernel/model/task.hpp"

#include <utility>

#include "kernel/json/record.hpp"

namespace mirvak::kernel::model {

// Creates an empty task list for a session and maps the list and its items to JSON. The
// initialiser is positional, so its values must follow the member order in the header: version,
// session id, tasks, next id.
TaskStoreSchema TaskStoreSchema::empty(std::string session_id) {
  return TaskStoreSchema{2, std::move(session_id), {}, 1};
}

MIRVAK_JSON_DECLARE(TaskItem) {
  using T = TaskItem;
  static const auto schema = json::record<T>(
      "TaskItem", {json::field<&T::id>("id"), json::field<&T::subject>("subject"), json::field<&T::status>("status"),
                   json::field<&T::description>("description"), json::field<&T::active_form>("active_form"),
                   json::field<&T::created_at>("created_at"), json::field<&T::updated_at>("updated_at")});
  return schema;
}

// The tasks are written through the TaskItem schema above, so a key changed there also changes
// this document's form.
MIRVAK_JSON_DECLARE(TaskStoreSchema) {
  using S = TaskStoreSchema;
  static const auto schema = json::record<S>(
      "TaskStoreSchema", {json::field<&S::version>("version"), json::field<&S::session_id>("session_id"),
                          json::field<&S::tasks>("tasks"), json::field<&S::next_id>("next_id")});
  return schema;
}

}  // namespace mirvak::kernel::model
