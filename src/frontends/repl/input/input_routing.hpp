// Turning one REPL line into what the runtime session understands: conversation commands become
// intents at once, desktop-control lines are answered locally, the rest is user input or steering.
#pragma once

#include <atomic>
#include <expected>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "frontends/repl/input/local_input.hpp"
#include "kernel/runtime/runtime_intent.hpp"

namespace mirvak::kernel::runtime {
class RuntimeHandle;
}  // namespace mirvak::kernel::runtime

namespace mirvak::frontends::repl {

/// The expected turn of a steer typed while no turn runs; the runtime refuses it.
inline constexpr std::uint32_t kNoActiveTurn = std::numeric_limits<std::uint32_t>::max();

/// What routing reads of the runtime, once per line.
struct RoutingState {
  std::optional<std::uint32_t> active_turn;
  bool side_open = false;
  bool side_selected = false;
};

[[nodiscard]] RoutingState routing_state_of(const kernel::runtime::RuntimeHandle& handle);

/// The side chat as the user's own commands leave it, laid over the runtime's state until the
/// runtime has applied them. The runtime applies commands in order, so a line typed right after
/// "/main" belongs to the main conversation however long "/main" still waits in its queue; once the
/// commands are applied, the runtime's state holds again (a refused "/side", the phone's choice).
class SelectionAhead {
 public:
  /// `state` with what the commands sent since the last `forget` made of it.
  [[nodiscard]] RoutingState over(RoutingState state) const;
  /// `intent` went to the runtime; `routed` is the state it was routed by.
  void sent(const kernel::runtime::RuntimeIntent& intent, const RoutingState& routed);
  /// The runtime has applied every command sent.
  void forget();

 private:
  std::optional<bool> open_;
  std::optional<bool> selected_;
};

/// True for the lines the REPL answers itself and never sends to the model: the new-session
/// control line, "/take-control", "/approve" and "/deny". They are recognised before the
/// steering rule, so they act while a turn runs too.
[[nodiscard]] bool is_local_control(std::string_view line);

/// True for a goal, side-chat, main-surface or steer command: read as that command before anything
/// else looks at the line, so text it carries is never taken for a workflow request.
[[nodiscard]] bool is_conversation_command(std::string_view line);

/// The intent for `line`. Plain input is `intent::Prompt`; local control lines come back as plain
/// input unchanged, whatever the state, for `handle_repl_input` to consume.
[[nodiscard]] kernel::runtime::RuntimeIntent repl_intent_for_input(const RoutingState& state, std::string_view line);

[[nodiscard]] bool is_plain_input(const kernel::runtime::RuntimeIntent& intent);

/// The local answer to a line that names a command this REPL does not have ("/foo bar", a mistyped
/// "/exti", "/" alone): "unknown command /foo; /help lists them". None for a known command, for any
/// other line that does not start with "/" and a command word (letters, digits, "-" and "_"), and
/// so for a path such as "/usr/bin/env is missing".
[[nodiscard]] std::optional<std::string> unknown_command_answer(std::string_view line);

/// What the input handler writes to standard error, one message per call.
using NoticeWriter = std::function<void(std::string_view)>;

/// Without a companion: the new-session control line sets `new_session`; "/take-control",
/// "/approve" and "/deny" print their messages. Those are consumed (none); any other line is
/// returned as user input.
[[nodiscard]] std::optional<std::string> handle_repl_input(std::string_view line, std::atomic<bool>& new_session,
                                                           const NoticeWriter& notice);

/// The controller operations of an attached companion, for "/take-control", "/approve" and "/deny",
/// and the way a plain line reaches the session through its input arbiter.
struct ReplCompanionControls {
  /// Takes the controller lease for the desktop; the notice to print.
  std::function<std::string()> take_control;
  /// Decides the single pending approval from the desktop: the call decided, as its rows name it;
  /// none when the desktop does not hold the lease or there is not exactly one pending approval.
  std::function<std::optional<std::string>(bool allow)> decide_latest;
  /// Offers a plain line as the desktop's input; why it could not be offered or sent. Empty without
  /// an attachment.
  std::function<boost::asio::awaitable<std::expected<void, LocalInputFailure>>(std::string line)> offer_local;
  /// The lease's refusal ("observerMode: ...") while the phone controls the session, none while the
  /// desktop does. Empty without an attachment.
  std::function<std::optional<std::string>()> phone_controls;
};

/// With a companion: as above, but "/take-control", "/approve" and "/deny" act on it.
[[nodiscard]] std::optional<std::string> handle_repl_input(std::string_view line, std::atomic<bool>& new_session,
                                                           const NoticeWriter& notice,
                                                           const ReplCompanionControls* companion);

/// Whether a consumed line puts the prompt back to idle: not for the new-session control line,
/// "/approve" or "/deny".
[[nodiscard]] bool handled_control_ends_turn(std::string_view line);

}  // namespace mirvak::frontends::repl
