// The raw reader: every key byte edits the line, moves the cursor or submits, and the status
// events of the terminal sink are applied between chunks of input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frontends/repl/terminal/csi_parser.hpp"
#include "frontends/repl/input/closing_notice.hpp"
#include "frontends/repl/input/line_editor.hpp"
#include "frontends/repl/input/reader_end.hpp"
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
  bool closing = false;         ///< a stopping key was read; the session is ending
  CloseKey close_key = CloseKey::exit;  ///< the stopping key, once read
  bool entered_while_closing = false;   ///< Enter was not taken on the row's line: it is said at the end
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
  /// Let go once the session is closing.
  std::optional<PromptSender> prompt;
  StatusReceiver status;
  /// Called on Ctrl-C, also while the session closes: ends the running turn and workflow run
  /// instead of waiting for them.
  std::function<void()> interrupt;
  /// The session's word that the reader is to end; without it a stopping key ends the reader.
  std::optional<RawReaderLink> link;
  /// Where the reader's help and what it says while the session closes go.
  ReaderNotices notices;
};

enum class ByteOutcome : std::uint8_t { Continue, Stop };

/// Applies one status event to the editor's status; true when the chrome must be redrawn.
bool apply_status_event(EditorStatus& status, const ReplStatusEvent& event);

/// Applies every queued status event without waiting, redrawing the chrome where one asks.
void drain_status_events(RawInputContext& context);

/// Handles one byte of raw input; `Stop` ends the session (Ctrl-C, Ctrl-D on an empty line, /new
/// and /exit). Ctrl-C also calls the context's interrupt. A control key or an escape sequence the
/// editor does not bind (Alt with a character, a function key) is ignored whole. A bracketed paste
/// is taken into the line whole, line ends and indentation kept, and a line holding one is sent as
/// it is. While the session closes nothing is sent and nothing stops, and Ctrl-C only calls the
/// interrupt: after "/new" a line entered is kept and sent once the next session's reader starts,
/// and the one being typed waits on its row for it; after any other stopping key a line entered
/// stays on the row, and the reader says Enter was not taken (and, once it ends, that the line on the
/// row was not sent).
ByteOutcome handle_raw_input_byte(RawInputContext& context, unsigned char byte);

/// An Esc was the last key read and nothing after it yet says what it starts (a pasted block's Esc
/// is always the start of its closing bracket).
[[nodiscard]] bool lone_escape_open(const RawInputContext& context);
/// Nothing followed the Esc of `lone_escape_open` in time: it is an Esc press of its own, which does
/// nothing, and the key after it is typed as itself.
void input_paused(RawInputContext& context);

/// The session is closing: when the session still runs something, the reader says the stopping key
/// was taken (`acknowledge_closing`); then the prompt channel is let go, so the REPL task ends once
/// it has handled what was sent, and the line is emptied on the prompt row.
void begin_closing(RawInputContext& context);

/// What the prompt row shows for the editor: its line, or the hint while the line is empty.
[[nodiscard]] PromptRow prompt_row_of(const ReplLineEditor& editor);

/// Reads `input_fd` in chunks of 16 bytes until end of input, a read error or the session's word
/// (or, without a link to the session, a stopping key); status events are applied after each chunk.
/// A stopping key begins the closing: Ctrl-C still reaches the interrupt while the session waits for
/// what runs, and after "/new" the lines entered meanwhile and the line being typed are what the
/// next session's reader starts with: the entered ones are sent at once, in order.
void run_raw_input_reader(int input_fd, std::unique_ptr<RawInputContext> context);

}  // namespace mirvak::frontends::repl
