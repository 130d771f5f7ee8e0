#include "frontends/repl/input/input_routing.hpp"

#include "frontends/repl/input/command.hpp"
#include "kernel/runtime/runtime_handle.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::frontends::repl {
namespace {

namespace rt = kernel::runtime;

using kernel::text::trim;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

rt::RuntimeIntent goal(rt::GoalIntent g) { return rt::intent::Goal{std::move(g)}; }
rt::RuntimeIntent side(rt::SideChatIntent s) { return rt::intent::SideChat{std::move(s)}; }

// A steer of a running turn that ends before the steer reaches it goes on as the next prompt.
rt::RuntimeIntent steer(const RoutingState& state, std::string text) {
  return rt::intent::SteerTurn{state.active_turn.value_or(kNoActiveTurn), kernel::util::uuid_v4(), std::move(text),
                               state.active_turn.has_value()};
}

constexpr std::string_view kTakeControl = "/take-control";
constexpr std::string_view kApprove = "/approve";
constexpr std::string_view kDeny = "/deny";

// Said after the fixed answers of the phone's commands in a session no phone is linked to.
constexpr std::string_view kNoPhoneLinked =
    "[mirvak] no phone is linked to this session: this desk controls it and no tool call waits for an approval "
    "(mirvak companion connect links one)\n";

// The answer to "/approve" or "/deny" that decides nothing.
constexpr std::string_view kObservingOrNoApproval =
    "[mirvak] desktop is observing, or there is no single pending approval; use /take-control first\n";

// Said after it while the desk controls the session and no single call waits.
constexpr std::string_view kNothingToDecide = "[mirvak] nothing to decide: no single tool call waits for an approval\n";

}  // namespace

RoutingState routing_state_of(const rt::RuntimeHandle& handle) {
  return {handle.active_turn(), handle.side_chat_open(), handle.side_chat_selected()};
}

RoutingState SelectionAhead::over(RoutingState state) const {
  if (open_) state.side_open = *open_;
  if (selected_) state.side_selected = *selected_;
  return state;
}

void SelectionAhead::sent(const rt::RuntimeIntent& intent, const RoutingState& routed) {
  const auto* chat = std::get_if<rt::intent::SideChat>(&intent);
  if (chat == nullptr) return;
  const auto& command = chat->side_chat;
  if (std::holds_alternative<rt::side_chat_intent::Open>(command)) {
    // Opening, or asking the open chat, selects it.
    open_ = true;
    selected_ = true;
  } else if (std::holds_alternative<rt::side_chat_intent::SelectSide>(command)) {
    if (routed.side_open) selected_ = true;
  } else if (std::holds_alternative<rt::side_chat_intent::SelectMain>(command)) {
    selected_ = false;
  } else if (std::holds_alternative<rt::side_chat_intent::Close>(command)) {
    open_ = false;
    selected_ = false;
  }
}

void SelectionAhead::forget() {
  open_.reset();
  selected_.reset();
}

bool is_local_control(std::string_view line) {
  if (line == kNewSessionControl) return true;
  const auto t = trim(line);
  return t == kTakeControl || t == kApprove || t == kDeny;
}

rt::RuntimeIntent repl_intent_for_input(const RoutingState& state, std::string_view line) {
  const auto t = trim(line);
  if (t == "/goal") return goal(rt::goal_intent::Show{});
  if (starts_with(t, "/goal ")) {
    const auto rest = trim(t.substr(6));
    if (rest == "pause") return goal(rt::goal_intent::Pause{});
    if (rest == "resume") return goal(rt::goal_intent::Resume{});
    if (rest == "clear") return goal(rt::goal_intent::Clear{});
    return goal(rt::goal_intent::Set{std::string(rest), std::nullopt});
  }
  if (t == "/main") return side(rt::side_chat_intent::SelectMain{});
  if (t == "/side close") return side(rt::side_chat_intent::Close{});
  if (t == "/side") {
    if (state.side_open) return side(rt::side_chat_intent::SelectSide{});
    return side(rt::side_chat_intent::Open{std::nullopt});
  }
  if (starts_with(t, "/side ")) return side(rt::side_chat_intent::Open{std::string(trim(t.substr(6)))});
  if (starts_with(t, "/steer")) return steer(state, std::string(trim(t.substr(6))));
  if (is_local_control(line)) return rt::intent::Prompt{std::string(line)};
  if (state.side_selected) return side(rt::side_chat_intent::Prompt{std::string(line)});
  if (state.active_turn) return steer(state, std::string(line));
  return rt::intent::Prompt{std::string(line)};
}

bool is_conversation_command(std::string_view line) {
  if (is_local_control(line)) return false;
  // With no turn and no side chat selected, only a command reads as anything but plain input.
  return !is_plain_input(repl_intent_for_input(RoutingState{}, line));
}

bool is_plain_input(const rt::RuntimeIntent& intent) { return std::holds_alternative<rt::intent::Prompt>(intent); }

std::optional<std::string> unknown_command_answer(std::string_view line) {
  const auto t = trim(line);
  if (!t.starts_with('/')) return std::nullopt;
  const auto end = t.find_first_of(" \t\r\n\f\v", 1);
  const std::string_view word = t.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  // A slash alone names no command either; one followed by a blank starts ordinary text.
  if (word.empty()) return t == "/" ? std::optional<std::string>("unknown command /; /help lists them") : std::nullopt;
  for (const char c : word) {
    const bool word_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!word_char) return std::nullopt;
  }
  // "/steer" takes its text without a blank too.
  if (word.starts_with("steer")) return std::nullopt;
  for (const std::string_view known :
       {"help", "new", "exit", "goal", "main", "side", "take-control", "approve", "deny"}) {
    if (word == known) return std::nullopt;
  }
  return "unknown command /" + std::string(word) + "; /help lists them";
}

std::optional<std::string> handle_repl_input(std::string_view line, std::atomic<bool>& new_session,
                                             const NoticeWriter& notice) {
  if (line == kNewSessionControl) {
    new_session.store(true);
    return std::nullopt;
  }
  const auto t = trim(line);
  if (t == kTakeControl) {
    notice("[mirvak] companion controller is not attached\n");
    notice(std::string(kNoPhoneLinked));
    return std::nullopt;
  }
  if (t == kApprove || t == kDeny) {
    notice(std::string(kObservingOrNoApproval));
    // Without a phone there is no control to take: the row above would send the user in a circle.
    notice(std::string(kNoPhoneLinked));
    return std::nullopt;
  }
  return std::string(line);
}

std::optional<std::string> handle_repl_input(std::string_view line, std::atomic<bool>& new_session,
                                             const NoticeWriter& notice, const ReplCompanionControls* companion) {
  if (!companion) return handle_repl_input(line, new_session, notice);
  const auto t = trim(line);
  if (t == kTakeControl) {
    notice(companion->take_control());
    return std::nullopt;
  }
  if (t == kApprove || t == kDeny) {
    if (const auto decided = companion->decide_latest(t == kApprove)) {
      notice(std::string(t == kApprove ? "[mirvak] approved: " : "[mirvak] denied: ") + *decided + "\n");
    } else if (companion->phone_controls && !companion->phone_controls()) {
      // The desk holds control already: taking it would change nothing, which the second row says.
      notice(std::string(kObservingOrNoApproval));
      notice(std::string(kNothingToDecide));
    } else {
      notice(std::string(kObservingOrNoApproval));
    }
    return std::nullopt;
  }
  return handle_repl_input(line, new_session, notice);
}

bool handled_control_ends_turn(std::string_view line) {
  return !(line == kNewSessionControl || line == kApprove || line == kDeny);
}

}  // namespace mirvak::frontends::repl
