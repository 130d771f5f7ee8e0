// Makes outside text safe to draw: tool output, file contents, process output and model text reach
// the terminal through rows, and must not be able to move the cursor or rewrite the screen.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::kernel::ports {

/// Returns `text` with every terminal control character written visibly as "\u{hex}": ESC and the
/// other C0 controls (tab kept, line feed kept when `keep_line_feeds`), DEL and the C1 controls
/// U+0080..U+009F. Bytes that are not valid UTF-8 become U+FFFD, so a lone 0x9B cannot act as a C1
/// control sequence introducer on an 8-bit terminal. Everything else is unchanged.
[[nodiscard]] std::string sanitize_terminal_text(std::string_view text, bool keep_line_feeds);

/// Writes a notice to standard error, its control characters made visible (line feeds kept), and
/// flushes it: notices quote file names, peers' and processes' words.
void write_stderr_notice(std::string_view text);

}  // namespace mirvak::kernel::ports
