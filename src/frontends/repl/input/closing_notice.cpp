// The texts of a closing session's input side.
#include "frontends/repl/input/closing_notice.hpp"

#include "kernel/engine/turn/dispatch.hpp"

namespace mirvak::frontends::repl {
namespace {

// A line as an echo row shows it: one line, at most this many characters.
constexpr std::size_t kPreviewChars = 180;

}  // namespace

// Words the notices for a closing session and, in acknowledge_closing, delivers one of them. That
// function asks the callbacks in ReaderNotices what is running and how many lines wait, passes
// both to closing_acknowledgement, and hands the text to say. The other functions just return
// their text to the caller.
std::optional<std::string> closing_acknowledgement(CloseKey key, std::string_view running, std::size_t queued) {
  std::string what;
  switch (key) {
    case CloseKey::new_session:
      what = "/new taken: a new session starts";
      break;
    case CloseKey::exit:
      what = "/exit taken: mirvak ends";
      break;
    case CloseKey::end_of_input:
      what = "Ctrl-D taken: mirvak ends";
      break;
    case CloseKey::interrupt:
      return std::nullopt;
  }
  // Stays empty when nothing is queued; with 3 lines it becomes " and the 3 lines queued behind it
  // have run".
  std::string after;
  if (queued == 1) after = " and the line queued behind it has run";
  if (queued > 1) after = " and the " + std::to_string(queued) + " lines queued behind it have run";
  return "[mirvak] " + what + " once " + std::string(running) + " ends" + after + "; Ctrl-C stops it now";
}

std::string kept_for_next_session(std::string_view line) {
  return "[mirvak] kept for the new session, sent when it starts: " +
         kernel::engine::preview_for_turn_input(line, kPreviewChars);
}

std::string enter_not_taken(CloseKey key) {
  std::string text = "[mirvak] Enter not taken: mirvak is ending";
  // After an interrupt the hint would name the key already pressed.
  if (key != CloseKey::interrupt) text += "; Ctrl-C ends it now";
  return text;
}

std::string not_sent_at_end(std::string_view line) { return "[mirvak] not sent: " + std::string(line); }

void acknowledge_closing(const ReaderNotices& notices, CloseKey key) {
  // Both callbacks are required here, while a missing queued counts as zero lines and a missing
  // acknowledged is skipped.
  if (!notices.running || !notices.say) return;
  const auto running = notices.running();
  if (!running) return;
  const auto text = closing_acknowledgement(key, *running, notices.queued ? notices.queued() : 0);
  // An interrupt yields no text, so neither say nor acknowledged is called for it.
  if (!text) return;
  notices.say(*text);
  if (notices.acknowledged) notices.acknowledged();
}

}  // namespace mirvak::frontends::repl
