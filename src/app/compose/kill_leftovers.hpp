// What a process killed while it wrote a session leaves half-made, removed when the session is opened.
#pragma once

#include <filesystem>

namespace mirvak::kernel::engine {
class Session;
}  // namespace mirvak::kernel::engine

namespace mirvak::app {

/// Removes what a kill left half-made by the session stored in `folder`, as `session` reads it back:
/// the pending folders of its blob store that no put is building, and in `workspace` the temporaries
/// of the atomic replacements that its write_file and edit calls of unknown outcome (cut off by the
/// kill) were making of the files they name. Nothing a live writer holds goes, nor any file the journal
/// does not lead to; whatever cannot be read or removed is left as it is.
void remove_kill_leftovers(const std::filesystem::path& folder, const std::filesystem::path& workspace,
                           const kernel::engine::Session& session);

}  // namespace mirvak::app
