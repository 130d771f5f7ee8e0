// The raw reader and its byte handler.
#include "frontends/repl/input/raw_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "frontends/repl/terminal/chrome.hpp"
#include "frontends/repl/input/command.hpp"
#include "frontends/repl/input/hint.hpp"
#include "frontends/repl/terminal/line_pieces.hpp"
#include "frontends/repl/terminal/text_columns.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::frontends::repl {
namespace {

constexpr unsigned char kCtrlC = 3;
constexpr unsigned char kCtrlD = 4;
constexpr unsigned char kLineFeed = 10;
constexpr unsigned char kCarriageReturn = 13;
constexpr unsigned char kEscape = 27;
constexpr unsigned char kBackspace = 127;
// More pending bytes than a character can have, with no valid start: give up on them.
constexpr std::size_t kMaxPendingUtf8 = 4;
// How long the rest of a key's escape sequence may take to arrive after its Esc.
constexpr int kEscapeWaitMs = 100;

void show(RawInputContext& context, PromptDraw draw, std::string_view echo = {}) {
  // Terminal write failures are ignored: the reader keeps reading.
  (void)context.renderer.show_prompt(prompt_row_of(context.editor), draw, echo);
}

std::size_t window_columns(const RawInputContext& context) {
  const auto size = context.renderer.terminal().size();
  return size ? size->columns : kDefaultColumns;
}

void replace_with_placeholder(std::string& hint) {
  if (hint != hint::kPlaceholder) hint = std::string(hint::kPlaceholder);
}

// C1 control characters are keys nothing binds: they never reach the line.
void insert_text(ReplLineEditor& editor, std::string_view utf8) {
  for (std::size_t pos = 0; pos < utf8.size();) {
    const auto scalar = kernel::text::decode_utf8(utf8, pos);
    if (scalar.code_point < 0x80 || scalar.code_point > 0x9F) editor.insert_char(scalar.code_point);
    pos += scalar.length;
  }
}

void handle_key(RawInputContext& context, EditKey key) {
  auto& editor = context.editor;
  auto& state = context.state;
  if (key == EditKey::PasteStart) {
    state.in_paste = true;
    state.paste_after_cr = false;
    return;
  }
  if (key == EditKey::PasteEnd) {
    if (!state.in_paste) return;
    state.in_paste = false;
    // The pasted block is drawn once, when it is all in.
    if (!editor.empty()) editor.status.hint.clear();
    show(context, PromptDraw::Row);
    return;
  }
  // Inside a pasted block an escape sequence is text the editor does not keep.
  if (state.in_paste) return;
  switch (key) {
    case EditKey::Left:
      editor.move_cursor_left();
      break;
    case EditKey::Right:
      editor.move_cursor_right();
      break;
    case EditKey::Home:
      editor.move_home();
      break;
    case EditKey::End:
      editor.move_end();
      break;
    case EditKey::Delete:
      editor.delete_forward();
      break;
    case EditKey::Up:
    case EditKey::Down:
    case EditKey::Unrecognised:
    case EditKey::PasteStart:
    case EditKey::PasteEnd:
    case EditKey::Passed:
      return;
  }
  show(context, PromptDraw::Row);
}

void handle_backspace(RawInputContext& context) {
  auto& editor = context.editor;
  const bool at_end = editor.cursor_at_end();
  const PromptRow before = prompt_row_of(editor);
  const std::size_t removed_from = editor.cursor() == 0 ? 0 : previous_character(editor.text(), editor.cursor());
  const std::string_view removed = editor.text().substr(removed_from, editor.cursor() - removed_from);
  // "\b \b" erases one column: right only for a one-column character at the end of a row that
  // shows the whole line. Anything else is redrawn, or the row would no longer show the line that
  // will be sent.
  const bool one_column = removed.size() == 1 && static_cast<unsigned char>(removed[0]) >= 0x20 &&
                          static_cast<unsigned char>(removed[0]) < 0x7F;
  const bool echo = at_end && one_column && prompt_fits(before.text, window_columns(context));
  if (!editor.delete_back()) return;
  show(context, echo ? PromptDraw::Echo : PromptDraw::Row, echo ? "\b \b" : "");
}

void handle_printable(RawInputContext& context, unsigned char byte) {
  auto& editor = context.editor;
  const char echo[1] = {static_cast<char>(byte)};
  if (editor.empty()) {
    editor.status.hint.clear();
    editor.insert_char(byte);
    show(context, PromptDraw::EchoFromRowStart, std::string_view(echo, 1));
  } else if (editor.cursor_at_end()) {
    editor.insert_char(byte);
    show(context, PromptDraw::Echo, std::string_view(echo, 1));
  } else {
    // Inserted inside the line: the rest of the row moves, so it is redrawn.
    editor.insert_char(byte);
    show(context, PromptDraw::Row);
  }
}

// Decodes what the pending bytes complete; false while a character is still incomplete.
bool take_utf8(RawInputContext& context, unsigned char byte) {
  auto& pending = context.state.pending_utf8;
  pending += static_cast<char>(byte);
  const std::size_t valid = kernel::text::first_invalid_utf8(pending);
  if (valid == pending.size()) {
    insert_text(context.editor, pending);
    secure_zero(pending.data(), pending.size());
    pending.clear();
  } else if (valid > 0) {
    insert_text(context.editor, std::string_view(pending).substr(0, valid));
    secure_zero(pending.data(), valid);
    pending.erase(0, valid);
  } else if (pending.size() > kMaxPendingUtf8) {
    context.editor.insert_char(U'\uFFFD');
    secure_zero(pending.data(), pending.size());
    pending.clear();
  } else {
    return false;
  }
  return true;
}

void handle_other_byte(RawInputContext& context, unsigned char byte) {
  if (!take_utf8(context, byte)) return;
  if (!context.editor.empty()) context.editor.status.hint.clear();
  show(context, PromptDraw::Row);
}

// One byte of a pasted block: kept as text, line ends and indentation included, and drawn once the
// block is all in. A line end comes as "\r", "\n" or "\r\n" and is kept as "\n"; other control
// characters are dropped.
void handle_pasted_byte(RawInputContext& context, unsigned char byte) {
  auto& state = context.state;
  const bool after_cr = state.paste_after_cr;
  state.paste_after_cr = byte == kCarriageReturn;
  if (byte == kCarriageReturn || (byte == kLineFeed && !after_cr)) {
    context.editor.insert_char(U'\n');
  } else if (byte == '\t' || (byte >= 32 && byte <= 126)) {
    context.editor.insert_char(byte);
  } else if (byte >= 0x80) {
    (void)take_utf8(context, byte);
  }
}

ByteOutcome submit(RawInputContext& context) {
  drain_status_events(context);
  auto& editor = context.editor;
  std::string line = kernel::text::utf8_lossy(editor.text());
  // A line that holds a pasted block's line ends is one input as it was pasted, indentation
  // included; no command is read from it.
  command::Command parsed = line.find('\n') == std::string::npos
                                ? command::parse(line)
                                : command::Command{command::Command::Kind::Input, line};
  secure_zero(line.data(), line.size());
  switch (parsed.kind) {
    case command::Command::Kind::Help:
      editor.clear();
      replace_with_placeholder(editor.status.hint);
      show(context, PromptDraw::Row);
      // Into the scroll region like every transcript line: written below the chrome it would
      // scroll the chrome away. Through the session, beside an answer that streams.
      if (context.notices.say) {
        context.notices.say(kHelpText);
      } else {
        for (const auto help_line : line_pieces(kHelpText)) (void)context.renderer.print_above_chrome(help_line);
      }
      return ByteOutcome::Continue;
    case command::Command::Kind::New:
      context.state.close_key = CloseKey::new_session;
      if (context.prompt) (void)context.prompt->blocking_send(std::string(kNewSessionControl));
      return ByteOutcome::Stop;
    case command::Command::Kind::Exit:
      context.state.close_key = CloseKey::exit;
      drain_status_events(context);
      return ByteOutcome::Stop;
    case command::Command::Kind::Input:
      editor.clear();
      replace_with_placeholder(editor.status.hint);
      show(context, PromptDraw::Chrome);
      editor.status.turn_running = true;
      drain_status_events(context);
      // A closed channel is ignored: the REPL task is gone and the user can still /exit.
      if (context.prompt) (void)context.prompt->blocking_send(std::move(parsed.text));
      return ByteOutcome::Continue;
  }
  return ByteOutcome::Continue;
}

// What a session that closed after "/new" leaves for the next one's reader: the lines entered while
// it closed, in order, and the line being typed.
struct CarriedInput {
  std::vector<std::string> entered;
  std::string typed;
};
std::mutex closing_input_mu;
CarriedInput& closing_input() {
  static CarriedInput input;
  return input;
}

void wipe(std::string& text) {
  secure_zero(text.data(), text.size());
  text.clear();
}

void carry_typed(const ReplLineEditor& editor) {
  std::lock_guard lock(closing_input_mu);
  auto& typed = closing_input().typed;
  wipe(typed);
  typed.assign(editor.text());
}

void say(const RawInputContext& context, std::string_view text) {
  if (context.notices.say) context.notices.say(text);
}

// Enter while the session closes: no line is sent to it. After "/new" the line is kept for the next
// session; otherwise it is named as not sent and taken off the row, so that what is typed next is a
// line of its own.
void enter_while_closing(RawInputContext& context) {
  auto& editor = context.editor;
  if (kernel::text::is_blank(editor.text())) return;
  std::string line = kernel::text::utf8_lossy(editor.text());
  if (context.state.close_key != CloseKey::new_session) {
    context.state.entered_while_closing = true;
    say(context, enter_not_taken(context.state.close_key));
    say(context, not_sent_at_end(line));
    wipe(line);
  } else {
    say(context, kept_for_next_session(line));
    std::lock_guard lock(closing_input_mu);
    closing_input().entered.push_back(std::move(line));
  }
  editor.clear();
  replace_with_placeholder(editor.status.hint);
  show(context, PromptDraw::Row);
}

// A reader's start: the lines kept for its session are sent in order, and the line that was being
// typed is back on the row. A kept line that closes this session too (a kept "/new") leaves the
// rest for the session after it. True when the reader is to end at once (`stopped` said so).
template <class Stopped>
bool take_up_carried(RawInputContext& context, const Stopped& stopped) {
  CarriedInput carried;
  {
    std::lock_guard lock(closing_input_mu);
    carried = std::exchange(closing_input(), CarriedInput{});
  }
  bool stop = false;
  for (auto& line : carried.entered) {
    if (!stop && !context.state.closing) {
      insert_text(context.editor, line);
      if (submit(context) == ByteOutcome::Stop) stop = stopped();
    } else if (context.state.closing && context.state.close_key == CloseKey::new_session) {
      std::lock_guard lock(closing_input_mu);
      closing_input().entered.push_back(line);
    }
    wipe(line);
  }
  if (!carried.typed.empty() && !stop) {
    insert_text(context.editor, carried.typed);
    context.editor.status.hint.clear();
    show(context, PromptDraw::Row);
  }
  wipe(carried.typed);
  return stop;
}

}  // namespace

RawInputContext::~RawInputContext() { secure_zero(state.pending_utf8.data(), state.pending_utf8.size()); }

PromptRow prompt_row_of(const ReplLineEditor& editor) {
  if (editor.empty()) return PromptRow{prompt_display_text(editor.status.hint), 0, false};
  const std::string before = prompt_display_text(editor.text().substr(0, editor.cursor()));
  return PromptRow{prompt_display_text(editor.text()), text_columns(before), true};
}

bool apply_status_event(EditorStatus& status, const ReplStatusEvent& event) {
  const auto swap_word = [&](std::string_view from, std::string_view to) {
    const auto at = status.status_text.find(from);
    if (at == std::string::npos) return false;
    status.status_text.replace(at, from.size(), to);
    return true;
  };
  switch (event.kind) {
    case ReplStatusEvent::Kind::Running:
      return swap_word(" | idle ", " | running ");
    case ReplStatusEvent::Kind::Idle:
      return swap_word(" | running ", " | idle ");
    case ReplStatusEvent::Kind::InfoBarText:
      if (status.status_text == event.text) return false;
      status.status_text = event.text;
      return true;
    case ReplStatusEvent::Kind::ResetHint:
      if (status.hint == hint::kPlaceholder) return false;
      status.hint = std::string(hint::kPlaceholder);
      return true;
  }
  return false;
}

void drain_status_events(RawInputContext& context) {
  while (auto event = context.status.try_recv()) {
    if (event->kind == ReplStatusEvent::Kind::Running) context.editor.status.turn_running = true;
    if (event->kind == ReplStatusEvent::Kind::Idle) context.editor.status.turn_running = false;
    // The chrome is drawn from the terminal's chrome state, which the sink keeps current: an
    // info-bar event that waited in the channel cannot bring back an older text.
    if (apply_status_event(context.editor.status, *event)) show(context, PromptDraw::Chrome);
  }
}

ByteOutcome handle_raw_input_byte(RawInputContext& context, unsigned char byte) {
  auto& state = context.state;
  if (state.in_escape) {
    const auto key = state.csi.feed(byte);
    if (!key) return ByteOutcome::Continue;
    state.in_escape = false;
    // After a lone Esc the byte is a key of its own; anything else was the sequence's.
    if (*key != EditKey::Passed) {
      handle_key(context, *key);
      return ByteOutcome::Continue;
    }
  }
  if (state.in_paste) {
    if (byte == kEscape) {
      state.csi.reset();
      state.in_escape = true;
      (void)state.csi.feed(byte);
    } else {
      handle_pasted_byte(context, byte);
    }
    return ByteOutcome::Continue;
  }
  switch (byte) {
    case kCtrlC:
      if (context.interrupt) context.interrupt();
      if (state.closing) return ByteOutcome::Continue;
      state.close_key = CloseKey::interrupt;
      drain_status_events(context);
      return ByteOutcome::Stop;
    case kCtrlD:
      if (!context.editor.empty() || context.editor.cursor() > 0) {
        context.editor.delete_forward();
        show(context, PromptDraw::Row);
        return ByteOutcome::Continue;
      }
      if (state.closing) return ByteOutcome::Continue;
      state.close_key = CloseKey::end_of_input;
      drain_status_events(context);
      return ByteOutcome::Stop;
    case kLineFeed:
    case kCarriageReturn:
      if (state.closing) {
        enter_while_closing(context);
        return ByteOutcome::Continue;
      }
      return submit(context);
    case kEscape:
      state.csi.reset();
      state.in_escape = true;
      (void)state.csi.feed(byte);
      return ByteOutcome::Continue;
    case kBackspace:
      handle_backspace(context);
      return ByteOutcome::Continue;
    default:
      break;
  }
  if (byte >= 32 && byte <= 126) {
    handle_printable(context, byte);
  } else if (byte >= 0x80) {
    handle_other_byte(context, byte);
  }
  // Any other control character is a key the editor does not bind: it is ignored.
  return ByteOutcome::Continue;
}

bool lone_escape_open(const RawInputContext& context) {
  const auto& state = context.state;
  return state.in_escape && !state.in_paste && state.csi.after_lone_escape();
}

void input_paused(RawInputContext& context) {
  if (!lone_escape_open(context)) return;
  context.state.csi.reset();
  context.state.in_escape = false;
}

void begin_closing(RawInputContext& context) {
  context.state.closing = true;
  acknowledge_closing(context.notices, context.state.close_key);
  context.prompt.reset();
  context.editor.clear();
  replace_with_placeholder(context.editor.status.hint);
  show(context, PromptDraw::Row);
}

void run_raw_input_reader(int input_fd, std::unique_ptr<RawInputContext> context) {
  const int wake_fd = context->link ? context->link->wake_fd() : -1;
  // A stopping key: without the session's word the reader could not know when to end, so it ends
  // here (true); otherwise the session closes around it.
  const auto stopped = [&] {
    if (wake_fd < 0) return true;
    begin_closing(*context);
    return false;
  };
  if (take_up_carried(*context, stopped)) return;
  pollfd watched[2] = {{input_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t count_watched = wake_fd >= 0 ? 2 : 1;
  unsigned char chunk[kRawReadChunk];
  while (true) {
    const int ready = ::poll(watched, count_watched, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    // The session is over: whatever is still unread belongs to what comes after it.
    if (count_watched == 2 && watched[1].revents != 0) break;
    if (watched[0].revents == 0) continue;
    const ssize_t count = ::read(input_fd, chunk, sizeof chunk);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) break;  // end of input or a read error
    bool stop = false;
    for (ssize_t i = 0; i < count && !stop; ++i) {
      if (handle_raw_input_byte(*context, chunk[i]) == ByteOutcome::Stop) stop = stopped();
    }
    if (stop) break;
    // A terminal writes a key's sequence at once, though a slow link may split it: an Esc that
    // nothing follows within a moment is a key of its own.
    if (lone_escape_open(*context)) {
      pollfd more[2] = {{input_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(more, count_watched, kEscapeWaitMs) == 0) input_paused(*context);
    }
    drain_status_events(*context);
  }
  secure_zero(chunk, sizeof chunk);
  const auto& state = context->state;
  if (state.closing && state.close_key == CloseKey::new_session) {
    carry_typed(context->editor);
  } else if (state.closing && !kernel::text::is_blank(context->editor.text())) {
    // What was typed on the row while the session closed is not lost unsaid.
    say(*context, not_sent_at_end(kernel::text::utf8_lossy(context->editor.text())));
  }
  // Dropping the context drops the prompt sender, which lets the REPL task finish, and the link,
  // which tells the session the reader has returned.
}

}  // namespace mirvak::frontends::repl
