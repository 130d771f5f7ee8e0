// The canonical event form: the fixed JSON of an event that the audit chain hash covers,
// independent of the event's own (log line) writer.
#pragma once

#include <string>

#include "kernel/model/event.hpp"

namespace mirvak::audit {

/// The canonical compact JSON of `event`: "type" first, then the kind's members in their fixed
/// order; free-form values with object keys in byte order; some absent members omitted and some
/// written as null, by kind. Always valid UTF-8: a text that is not is written with U+FFFD.
[[nodiscard]] std::string canonical_event_json(const kernel::model::CoreEvent& event);

}  // namespace mirvak::audit
