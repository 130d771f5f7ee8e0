// The strict reader of a supervised session's metadata file.
#include "app/companion/supervisor/session_metadata.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"

namespace mirvak::app::companion::session {

namespace json = kernel::json;

// The schema is built on the first call and shared afterwards; the initialisation of a local
// static is thread safe.
MIRVAK_JSON_DECLARE(SessionMetadata) {
  using T = SessionMetadata;
  static const auto schema =
      json::record<T>("SessionMetadata",
                      {json::field<&T::schemaVersion>("schemaVersion"), json::field<&T::sessionId>("sessionId"),
                       json::field<&T::title>("title"), json::field<&T::workspace>("workspace")},
                      json::deny_unknown_fields);
  return schema;
}

// Checks the shape only: a record with schemaVersion 2 reads without error here, and it is
// `read_listed_metadata` that turns it away.
std::expected<SessionMetadata, app::Error> read_session_metadata(std::string_view text) {
  auto record = json::from_json<SessionMetadata>(text);
  if (!record) return fail_with(ErrorCode::InvalidRecord, record.error().message);
  return std::move(*record);
}

}  // namespace mirvak::app::companion::session
