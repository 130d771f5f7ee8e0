// "mobile-session.json" of a supervised session: the id, the title the phone shows and the workspace's
// display name. Read strictly: a key the record does not know makes the file unreadable.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/error/error.hpp"
#include "kernel/json/fwd.hpp"

namespace mirvak::app::companion::session {

inline constexpr std::string_view kSessionMetadataFileName = "mobile-session.json";

/// Written as compact JSON with the keys in this order.
struct SessionMetadata {
  std::uint64_t schemaVersion = 1;
  std::string sessionId;
  std::string title;
  std::string workspace;
  friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};
MIRVAK_JSON_DECLARE(SessionMetadata);

/// Reads the record from the file's text; the error is the reader's text ("missing field `title`",
/// "unknown field `x`, expected one of ...", with its place in the text).
[[nodiscard]] std::expected<SessionMetadata, app::Error> read_session_metadata(std::string_view text);

}  // namespace mirvak::app::companion::session
