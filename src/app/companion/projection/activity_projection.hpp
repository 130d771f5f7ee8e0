// Session activity as mobile projections: turn status, tool activity, approval cards and the
// session header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace mirvak::kernel::model {
struct CoreEvent;
}  // namespace mirvak::kernel::model

namespace mirvak::app::companion::session {

class CompanionProjectionSubscriber;

/// Projects one engine event; events without an activity row project nothing.
void project_activity(CompanionProjectionSubscriber& subscriber, const kernel::model::CoreEvent& event,
                      const std::filesystem::path& workspace);

/// The working status of model step `turn` ("turn-{turn}-started"); projected once whichever path
/// brings it first.
void project_turn_started(CompanionProjectionSubscriber& subscriber, std::uint32_t turn);

/// The session header body: {"preview":"Coding session","title":name,"workspace":name}, the name
/// being the workspace folder's own name, or "Workspace".
[[nodiscard]] std::string session_header_body(const std::filesystem::path& workspace);

}  // namespace mirvak::app::companion::session
