// Reading the JSON Lines entries of the trace archives a Playwright report names. Archives come
// from the project, so everything is bounded: the archive file, each entry and the number of
// archives; entries are read in memory and their names are only compared, never used as paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirvak::kernel::tools::playwright::diagnostics {

inline constexpr std::size_t kTraceArchiveLimit = 8;
inline constexpr std::uint64_t kTraceEntryLimit = 4'194'304;

/// What the visitor says after each line.
enum class TraceLineStep { proceed, stop };

struct TraceWalkVisitor {
  /// Called before the lines of each entry; per-entry state is reset here.
  std::function<void()> on_entry;
  /// Called with each line of the entry (without its line end).
  std::function<TraceLineStep(std::string_view line)> on_line;
};

/// Walks the ZIP attachments in sorted order: a relative path is taken from the working
/// directory, and only ".zip" files inside the workspace of at most 16 MiB are read. In each
/// archive, the entries whose names end with `suffix` and whose declared size is at most 4 MiB are
/// inflated, at most 4 MiB each whatever the header claims, and handed over line by line. An
/// archive that cannot be opened and an entry that fails to inflate or is not UTF-8 text are
/// skipped. Stops after `max_archives` archives were opened or when the visitor stops. Gives the
/// number of archives opened.
std::size_t walk_trace_lines(std::string_view workspace, std::string_view working_directory,
                             const std::set<std::string>& attachment_paths, std::string_view suffix,
                             const TraceWalkVisitor& visitor, std::size_t max_archives = kTraceArchiveLimit);

/// One JSON Lines event; nothing for a line that is not JSON (or nests too deep).
[[nodiscard]] std::optional<nlohmann::json> parse_trace_event(std::string_view line);

}  // namespace mirvak::kernel::tools::playwright::diagnostics
