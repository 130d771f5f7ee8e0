// What the input side says while a session closes and waits for the work it runs: that the key
// was taken, what happens once the work ends and that Ctrl-C stops it now; and what became of a
// line entered meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frontends/repl/input/reader_notices.hpp"

namespace mirvak::frontends::repl {

/// The key or command that closes the session.
enum class CloseKey : std::uint8_t { new_session, exit, end_of_input, interrupt };

/// "[mirvak] /new taken: a new session starts once {running} ends; Ctrl-C stops it now" and its
/// forms for "/exit" and Ctrl-D; none for Ctrl-C, which stops the work itself. With `queued` lines
/// still to run after it: "... once {running} ends and the {n} lines queued behind it have run; ...".
[[nodiscard]] std::optional<std::string> closing_acknowledgement(CloseKey key, std::string_view running,
                                                                 std::size_t queued = 0);

/// A line entered while "/new" waits: it is sent once the new session starts.
[[nodiscard]] std::string kept_for_next_session(std::string_view line);

/// A line entered while the session ends for good: it stays on the prompt row, unsent.
[[nodiscard]] std::string enter_not_taken(CloseKey key);

/// A line entered while the session ended for good, still on the prompt row when the reader ends:
/// "[mirvak] not sent: " and the line, whole.
[[nodiscard]] std::string not_sent_at_end(std::string_view line);

/// Says the acknowledgement of `key` when something runs.
void acknowledge_closing(const ReaderNotices& notices, CloseKey key);

}  // namespace mirvak::frontends::repl
