// Per-kind checks of v2 phone commands; every failure is one fixed text that never quotes the input.
#include "app/companion/wire/command_checks.hpp"

#include <optional>
#include <type_traits>

#include "app/companion/wire/wire_command.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::companion::wire {
namespace {

// Limits are inclusive. They count bytes, except the objective, which is counted in Unicode
// scalars, and the last two, which bound numbers.
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxPromptBytes = 32768;
constexpr std::size_t kMaxObjectiveScalars = 4096;
constexpr std::size_t kMaxWorkspaceBytes = 240;
constexpr std::size_t kMaxTitleBytes = 256;
constexpr std::size_t kMaxFormBytes = 32768;
// The largest unsigned 32-bit value, 2^32 - 1.
constexpr std::uint64_t kMaxTurnNumber = 4294967295ull;
constexpr std::uint16_t kMaxReplayLimit = 500;

using Check = std::expected<void, Error>;

// Returns the bare unexpected value, which converts to any expected type with this Error, so the
// checks and decode can share it.
std::unexpected<Error> refuse(std::string_view text) { return fail_with(ErrorCode::Failed, std::string(text)); }

// U+0000..U+001F and U+007F..U+009F. Read texts are valid UTF-8, so the C1 controls are C2 80..C2 9F.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // A C1 control takes two bytes, so the next byte decides: C2 85 is refused, while C2 A0, the
    // no-break space, passes. The bound keeps a C2 in last position from reading past the end.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Check check_id(std::string_view value, std::string_view label) { return validate_id(value, label); }

Check check_optional_id(const std::optional<std::string>& value, std::string_view label) {
  if (!value) return {};
  return validate_id(*value, label);
}

// Two dots are refused anywhere in the text, not only as a path part, so "a..b" fails as well as
// "../a".
Check check_workspace(std::string_view workspace) {
  if (kernel::text::is_blank(workspace) || workspace.size() > kMaxWorkspaceBytes ||
      workspace.find("..") != std::string_view::npos || has_control(workspace)) {
    return refuse("invalid workspace selector");
  }
  return {};
}

// An absent title is fine, but one that is present must hold something other than whitespace.
Check check_title(const std::optional<std::string>& title) {
  if (!title) return {};
  if (kernel::text::is_blank(*title) || title->size() > kMaxTitleBytes || has_control(*title)) {
    return refuse("invalid Session title");
  }
  return {};
}

// Counting scalars lets 4096 two-byte letters pass although they take 8192 bytes. Unlike titles,
// objectives are not searched for control characters, so line breaks are allowed.
Check check_objective(std::string_view objective) {
  if (kernel::text::is_blank(objective) || kernel::text::scalar_count(objective) > kMaxObjectiveScalars) {
    return refuse("mobile goal objective is invalid");
  }
  return {};
}

// No budget is expressed by leaving the field out; zero is not a way to say it.
Check check_token_budget(const std::optional<std::uint64_t>& budget) {
  if (budget && *budget == 0) return refuse("mobile goal token budget is invalid");
  return {};
}

Check check_numeric_turn(std::string_view turn_id) {
  // The identifier check ran first; a number needs digits only, leading zeros allowed.
  std::uint64_t value = 0;
  // The limit is tested after each digit, so value stays at most 4294967295 before the next
  // multiplication by ten and cannot wrap in 64 bits, however many digits follow. "007" reads as
  // 7, and "4294967296" fails on its last digit.
  for (char c : turn_id) {
    if (c < '0' || c > '9') return refuse("invalid numeric turn id");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kMaxTurnNumber) return refuse("invalid numeric turn id");
  }
  // The loop does not run for empty text, so that case needs its own refusal.
  if (turn_id.empty()) return refuse("invalid numeric turn id");
  return {};
}

// The size is that of the value written out as JSON text, at most 32768 bytes. A value that cannot
// be written out counts as not small and is refused by the callers.
bool is_small_object(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto text = kernel::json::value_text(value);
  return text && text->size() <= kMaxFormBytes;
}

Check check_answers(const nlohmann::json& answers) {
  if (!is_small_object(answers)) return refuse("structured input answers are invalid");
  return {};
}

// Content belongs to "accept" and to nothing else. "accept" without content, "decline" or "cancel"
// with content, and any other action all fall through to the last refusal.
Check check_action_and_content(std::string_view action, const std::optional<nlohmann::json>& content) {
  if (action == "accept" && content) {
    if (!is_small_object(*content)) return refuse("MCP content are invalid");
    return {};
  }
  if ((action == "decline" || action == "cancel") && !content) return {};
  return refuse("MCP elicitation response is invalid");
}

// A nonzero test only; whether the version is the current one is not decided here.
Check check_controller_version(std::uint64_t version) {
  if (version == 0) return refuse("controller version is invalid");
  return {};
}

// A limit from 1 to 500 is accepted. A full snapshot and a before_sequence exclude each other,
// while either one alone, or neither, is fine.
Check check_replay_window(const ProjectionReplayRequest& r) {
  if (r.limit < 1 || r.limit > kMaxReplayLimit || (r.full_snapshot && r.before_sequence)) {
    return refuse("projection replay boundary is invalid");
  }
  return {};
}

// Runs the checks in order and keeps the first failure.
template <class... F>
Check first_failure(F&&... checks) {
  // A default Check holds success. The comma fold runs left to right, and once result holds an
  // error the remaining checks are not called. The order of the arguments therefore decides which
  // text the caller sees, and a later check may rely on an earlier one having passed.
  Check result;
  ((result.has_value() ? void(result = checks()) : void()), ...);
  return result;
}

Check check_kind(const ListSessions& c) { return check_id(c.command_id, "command"); }

Check check_kind(const StartSession& c) {
  return first_failure([&] { return check_id(c.command_id, "command"); }, [&] { return check_workspace(c.workspace); },
                       [&] { return check_title(c.title); });
}

// Only the ids are checked, whereas releasing control also needs a nonzero controller version.
Check check_kind(const RequestControl& c) {
  return first_failure([&] { return check_id(c.command_id, "command"); },
                       [&] { return check_id(c.session_id, "Session"); });
}

// releaseControl, resumeSession and openSideChat: the ids and the controller version.
template <class C>
Check check_session_command(const C& c) {
  return first_failure([&] { return check_id(c.command_id, "command"); },
                       [&] { return check_id(c.session_id, "Session"); },
                       [&] { return check_controller_version(c.controller_version); });
}

Check check_kind(const ReleaseControl& c) { return check_session_command(c); }
Check check_kind(const ResumeSession& c) { return check_session_command(c); }
Check check_kind(const OpenSideChat& c) { return check_session_command(c); }

// The prompt comes before the controller version: a wrong digest together with version 0 is
// reported as the digest mismatch.
Check check_kind(const Input& c) {
  return first_failure([&] { return check_id(c.command_id, "command"); },
                       [&] { return check_id(c.session_id, "Session"); },
                       [&] { return verify_mobile_prompt_digest(c.prompt, c.payload_sha256); },
                       [&] { return check_controller_version(c.controller_version); });
}

// The goal id may be left out here, while pausing, resuming or clearing a goal requires one.
Check check_kind(const SetGoal& c) {
  return first_failure([&] { return check_id(c.command_id, "command"); },
                       [&] { return check_id(c.session_id, "Session"); },
                       [&] { return check_optional_id(c.goal_id, "goal"); },
                       [&] { return check_objective(c.objective); }, [&] { return check_token_budget(c.token_budget); },
                       [&] { return check_controller_version(c.controller_version); });
}

// The three goal commands are passed as a GoalAction, so one plain function serves them without a
// template.
Check check_goal_action(const GoalAction& c) {
  return first_failure([&] { return check_id(c.command_id, "command"); },
                       [&] { return check_id(c.session_id, "Session"); }, [&] { return check_id(c.goal_id, "goal"); },
                       [&] { return check_controller_version(c.controller_version); });
}

Check check_kind(const PauseGoal& c) { return check_goal_action(c); }
Check check_kind(const ResumeGoal& c) { return check_goal_action(c); }
Check check_kind(const ClearGoal& c) { return check_goal_action(c); }

// The turn id passes two checks: the identifier check caps it at 128 bytes and refuses empty text,
// then the numeric check wants digits. "turn-1" passes the first and fails the second.
Check check_kind(const Steer& c) {
  return first_failure([&] { return check_id(c.command_id, "command"); },
                       [&] { return check_id(c.session_id, "Session"); }, [&] { return check_id(c.turn_id, "turn"); },
                       [&] { return check_numeric_turn(c.turn_id); },
                       [&] { return verify_mobile_prompt_digest(c.prompt, c.payload_sha256); },
                       [&] { return check_controller_version(c.controller_version); });
}

template <class C>
Check check_side_chat_command(const C& c) {
  return first_failure([&] { return check_id(c.command_id, "command"); },
                       [&] { return check_id(c.session_id, "Session"); },
                       [&] { return check_id(c.side_chat_id, "side chat"); },
                       [&] { return check_controller_version(c.controller_version); });
}

Check check_kind(const SelectSideChat& c) { return check_side_chat_command(c); }
Check check_kind(const CloseSideChat& c) { return check_side_chat_command(c); }

// The side chat checks plus the prompt digest, which is verified after all three ids.
Check check_kind(const SideChatMessage& c) {
  return first_failure([&] { return check_id(c.command_id, "command"); },
                       [&] { return check_id(c.session_id, "Session"); },
                       [&] { return check_id(c.side_chat_id, "side chat"); },
                       [&] { return verify_mobile_prompt_digest(c.prompt, c.payload_sha256); },
                       [&] { return check_controller_version(c.controller_version); });
}

// Without a turn id the check passes. One that is given needs only the identifier form, not the
// digits that Steer demands.
Check check_kind(const Interrupt& c) {
  return first_failure([&] { return check_id(c.command_id, "command"); },
                       [&] { return check_id(c.session_id, "Session"); },
                       [&] { return check_optional_id(c.turn_id, "turn"); },
                       [&] { return check_controller_version(c.controller_version); });
}

// The source command id is optional, but an empty string is not the same as an absent one and is
// refused.
Check check_kind(const Retry& c) {
  return first_failure([&] { return check_id(c.command_id, "command"); },
                       [&] { return check_id(c.session_id, "Session"); },
                       [&] { return check_optional_id(c.source_command_id, "source command"); },
                       [&] { return check_controller_version(c.controller_version); });
}

// No command id is checked for this kind; the request and decision ids take that place.
Check check_kind(const ApprovalDecision& c) {
  return first_failure([&] { return check_id(c.session_id, "Session"); },
                       [&] { return check_id(c.request_id, "request"); },
                       [&] { return check_id(c.decision_id, "decision"); },
                       [&] { return check_controller_version(c.controller_version); });
}

// The answers must be a JSON object; an array or a bare string is refused whatever its size.
Check check_kind(const UserInputResponse& c) {
  return first_failure([&] { return check_id(c.session_id, "Session"); },
                       [&] { return check_id(c.request_id, "request"); },
                       [&] { return check_id(c.response_id, "response"); }, [&] { return check_answers(c.answers); },
                       [&] { return check_controller_version(c.controller_version); });
}

Check check_kind(const McpElicitationResponse& c) {
  return first_failure([&] { return check_id(c.session_id, "Session"); },
                       [&] { return check_id(c.request_id, "request"); },
                       [&] { return check_id(c.response_id, "response"); },
                       [&] { return check_action_and_content(c.action, c.content); },
                       [&] { return check_controller_version(c.controller_version); });
}

// An acknowledgement is checked for its projection id alone, with no session or controller
// version.
Check check_kind(const ProjectionAck& c) { return check_id(c.projection_id, "projection"); }

// The session id may be absent; the replay bounds are checked either way.
Check check_kind(const ProjectionReplayRequest& c) {
  return first_failure([&] { return check_optional_id(c.session_id, "Session"); },
                       [&] { return check_replay_window(c); });
}

}  // namespace

// The ranges are spelled out, so the result does not depend on the locale as isalnum would. Only
// ASCII passes, which makes the 128-byte limit a limit of 128 characters too.
bool is_valid_id(std::string_view value) {
  if (value.empty() || value.size() > kMaxIdBytes) return false;
  for (char c : value) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The label becomes part of the error text, "goal" giving "invalid goal id", so it must be a fixed
// word of the program and not something taken from the command.
std::expected<void, Error> validate_id(std::string_view value, std::string_view label) {
  if (!is_valid_id(value)) return refuse("invalid " + std::string(label) + " id");
  return {};
}

std::expected<void, Error> verify_mobile_prompt_digest(std::string_view prompt, std::string_view payload_sha256) {
  // The length is tested first, so an oversized prompt is neither scanned for blanks nor hashed.
  // Exactly 32768 bytes still pass.
  if (prompt.size() > kMaxPromptBytes || kernel::text::is_blank(prompt)) return refuse("mobile prompt is invalid");
  // Byte for byte: an upper-case digest of the right value is still a mismatch.
  if (kernel::util::sha256_hex(prompt) != payload_sha256) return refuse("mobile prompt digest does not match");
  return {};
}

// The generic lambda picks the check_kind overload by the type held in the variant. A new
// alternative needs an overload that accepts it, or this line does not compile. The cast hands
// std::visit the variant itself instead of the type built on it.
std::expected<void, Error> check_command(const MirvakAgentWireCommand& command) {
  return std::visit([](const auto& c) { return check_kind(c); }, static_cast<const WireCommandVariant&>(command));
}

std::expected<MirvakAgentWireCommand, Error> MirvakAgentWireCommand::decode(std::string_view bytes) {
  // The size is tested before parsing, which bounds the work an incoming message can cause; empty
  // input is refused with the same text.
  if (bytes.empty() || bytes.size() > kMaxCommandBytes) {
    return refuse("Mirvak Agent mobile command size is invalid");
  }
  auto command = read(bytes);
  if (!command) return command;
  // A command that was read but fails its checks is dropped and only the error goes back, so a
  // successful decode means check_command has passed.
  if (auto ok = check_command(*command); !ok) return std::unexpected(std::move(ok.error()));
  return command;
}

}  // namespace mirvak::app::companion::wire
