// The raw reader: every key byte edits the line, moves the cursor or submits, and the status
// events of the terminal sink are applied between chunks of input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frontends/repl/terminal/csi_parser.hpp"
#include "frontends/repl/input/line_editor.hpp"
#include "frontends/repl/terminal/repl_renderer.hpp"
#include "frontends/repl/repl_status_event.hpp"
#include "kernel/async/mpsc_queue.hpp"

namespace mirvak::frontends::repl {

/// Lines from the input side to the REPL task; a full channel makes the reader wait.
inline constexpr std::size_t kPromptChannelCapacity = 8;
using PromptSender = kernel::async::QueueSender<std::string>;
using PromptReceiver = kernel::async::QueueReceiver<std::string>;

/// Bytes read from the terminal at a time.
inline constexpr std::size_t kRawReadChunk = 16;

struct RawInputState {
  std::string pending_utf8;  ///< bytes of a character not yet complete
  CsiParser csi;
  bool in_escape = false;       ///< an escape sequence is being read
  bool in_paste = false;        ///< between the terminal's paste brackets
  bool paste_after_cr = false;  ///< the last pasted byte was "\r"
};

/// Everything the raw reader works with. Thread safety: owned by the reader's thread.
struct RawInputContext {
  RawInputContext(ReplRenderer renderer, PromptSender prompt, StatusReceiver status, std::string first_info_bar)
      : editor(std::move(first_info_bar)),
        renderer(std::move(renderer)),
        prompt(std::move(prompt)),
        status(std::move(status)) {}
  ~RawInputContext();

  ReplLineEditor editor;
  RawInputState state;
  ReplRenderer renderer;
  PromptSender prompt;
  StatusReceiver status;
  /// Called on Ctrl-C before the reader stops: ends the running turn instead of waiting for it.
  std::function<void()> interrupt;
};

enum class ByteOutcome : std::uint8_t { Continue, Stop };

/// Applies one status event to the editor's status; true when the chrome must be redrawn.
bool apply_status_event(EditorStatus& status, const ReplStatusEvent& event);

/// Applies every queued status event without waiting, redrawing the chrome where one asks.
void drain_status_events(RawInputContext& context);

/// Handles one byte of raw input; `Stop` ends the reader (Ctrl-C, Ctrl-D on an empty line, /new
/// and /exit). Ctrl-C also calls the context's interrupt. A control key the editor does not bind is
/// ignored; after a lone Esc the next key is typed as itself. A bracketed paste is taken into the
/// line whole, line ends and indentation kept, and a line holding one is sent as it is.
ByteOutcome handle_raw_input_byte(RawInputContext& context, unsigned char byte);

/// What the prompt row shows for the editor: its line, or the hint while the line is empty.
[[nodiscard]] PromptRow prompt_row_of(const ReplLineEditor& editor);

/// Reads `input_fd` in chunks of 16 bytes until end of input, a read error or a stopping key;
/// status events are applied after each chunk. Ending drops the prompt sender.
void run_raw_input_reader(int input_fd, std::unique_ptr<RawInputContext> context);

}  // namespace mirvak::frontends::repl
