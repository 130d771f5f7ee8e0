// Record declaration of the v2 phone command, its accessors and its canonical writer.
#include "app/companion/wire/wire_command.hpp"

#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::app::companion::wire {

namespace json = kernel::json;

namespace {

// The optional fields are written as null and must stand in the positional form.
constexpr json::Flags kOptField = json::null_when_absent;

// Builds the variant for a goal command that carries just the five fields below. Pause, resume and
// clear differ only in type and tag, so one template keeps their keys and order the same. G must
// have all five members or the instantiation does not compile. SetGoal cannot use it: its goal id
// is optional and it adds an objective and a token budget.
template <class G>
json::Variant goal_action(std::string_view tag, std::string_view name) {
  // The flag is spelled out because the short name deny is local to the schema function below.
  return json::variant<G>(tag, name,
                          {json::field<&G::command_id>("commandId"), json::field<&G::session_id>("sessionId"),
                           json::field<&G::goal_id>("goalId"), json::field<&G::expected_epoch>("expectedEpoch"),
                           json::field<&G::controller_version>("controllerVersion")},
                          json::deny_unknown_fields);
}

}  // namespace

// The single table behind read, canonical_json and kind: a command's tag, keys and field order are
// set here and nowhere else in these functions. A new command kind needs an entry here as well as
// its struct in the variant. Reordering the fields of an entry changes the canonical text of that
// kind.
MIRVAK_JSON_DECLARE(MirvakAgentWireCommand) {
  // Strictness is given per variant and not once for the union, so an entry added without this
  // flag would be the only kind not declared strict.
  constexpr json::Flags deny = json::deny_unknown_fields;
  // Built on the first call and kept for the life of the program; C++ makes the initialisation of
  // a function-local static safe when several threads arrive together. Note the versions:
  // requestControl uses expectedControllerVersion, while the kinds that act under control use
  // controllerVersion. The accessors below depend on that difference in the member names. The
  // three answer kinds (approvalDecision, userInputResponse, mcpElicitationResponse) and the two
  // projection kinds list no commandId.
  static const auto schema = json::tagged_union<MirvakAgentWireCommand>(
      "MirvakAgentWireCommand", "kind",
      {
          json::variant<ListSessions>("listSessions", "ListSessions",
                                      {json::field<&ListSessions::command_id>("commandId")}, deny),
          json::variant<StartSession>(
              "startSession", "StartSession",
              {json::field<&StartSession::command_id>("commandId"), json::field<&StartSession::workspace>("workspace"),
               json::field<&StartSession::title>("title", kOptField)},
              deny),
          json::variant<RequestControl>(
              "requestControl", "RequestControl",
              {json::field<&RequestControl::command_id>("commandId"),
               json::field<&RequestControl::session_id>("sessionId"),
               json::field<&RequestControl::expected_controller_version>("expectedControllerVersion")},
              deny),
          json::variant<ReleaseControl>("releaseControl", "ReleaseControl",
                                        {json::field<&ReleaseControl::command_id>("commandId"),
                                         json::field<&ReleaseControl::session_id>("sessionId"),
                                         json::field<&ReleaseControl::controller_version>("controllerVersion")},
                                        deny),
          json::variant<ResumeSession>("resumeSession", "ResumeSession",
                                       {json::field<&ResumeSession::command_id>("commandId"),
                                        json::field<&ResumeSession::session_id>("sessionId"),
                                        json::field<&ResumeSession::expected_epoch>("expectedEpoch"),
                                        json::field<&ResumeSession::controller_version>("controllerVersion")},
                                       deny),
          json::variant<Input>(
              "input", "Input",
              {json::field<&Input::command_id>("commandId"), json::field<&Input::session_id>("sessionId"),
               json::field<&Input::prompt>("prompt"), json::field<&Input::payload_sha256>("payloadSha256"),
               json::field<&Input::expected_epoch>("expectedEpoch"),
               json::field<&Input::controller_version>("controllerVersion")},
              deny),
          json::variant<SetGoal>(
              "setGoal", "SetGoal",
              {json::field<&SetGoal::command_id>("commandId"), json::field<&SetGoal::session_id>("sessionId"),
               json::field<&SetGoal::goal_id>("goalId", kOptField), json::field<&SetGoal::objective>("objective"),
               json::field<&SetGoal::token_budget>("tokenBudget", kOptField),
               json::field<&SetGoal::expected_epoch>("expectedEpoch"),
               json::field<&SetGoal::controller_version>("controllerVersion")},
              deny),
          goal_action<PauseGoal>("pauseGoal", "PauseGoal"),
          goal_action<ResumeGoal>("resumeGoal", "ResumeGoal"),
          goal_action<ClearGoal>("clearGoal", "ClearGoal"),
          json::variant<Steer>(
              "steer", "Steer",
              {json::field<&Steer::command_id>("commandId"), json::field<&Steer::session_id>("sessionId"),
               json::field<&Steer::turn_id>("turnId"), json::field<&Steer::prompt>("prompt"),
               json::field<&Steer::payload_sha256>("payloadSha256"),
               json::field<&Steer::expected_epoch>("expectedEpoch"),
               json::field<&Steer::controller_version>("controllerVersion")},
              deny),
          json::variant<OpenSideChat>(
              "openSideChat", "OpenSideChat",
              {json::field<&OpenSideChat::command_id>("commandId"), json::field<&OpenSideChat::session_id>("sessionId"),
               json::field<&OpenSideChat::expected_epoch>("expectedEpoch"),
               json::field<&OpenSideChat::controller_version>("controllerVersion")},
              deny),
          json::variant<SelectSideChat>("selectSideChat", "SelectSideChat",
                                        {json::field<&SelectSideChat::command_id>("commandId"),
                                         json::field<&SelectSideChat::session_id>("sessionId"),
                                         json::field<&SelectSideChat::side_chat_id>("sideChatId"),
                                         json::field<&SelectSideChat::selected>("selected"),
                                         json::field<&SelectSideChat::expected_epoch>("expectedEpoch"),
                                         json::field<&SelectSideChat::controller_version>("controllerVersion")},
                                        deny),
          json::variant<SideChatMessage>("sideChatMessage", "SideChatMessage",
                                         {json::field<&SideChatMessage::command_id>("commandId"),
                                          json::field<&SideChatMessage::session_id>("sessionId"),
                                          json::field<&SideChatMessage::side_chat_id>("sideChatId"),
                                          json::field<&SideChatMessage::prompt>("prompt"),
                                          json::field<&SideChatMessage::payload_sha256>("payloadSha256"),
                                          json::field<&SideChatMessage::expected_epoch>("expectedEpoch"),
                                          json::field<&SideChatMessage::controller_version>("controllerVersion")},
                                         deny),
          json::variant<CloseSideChat>("closeSideChat", "CloseSideChat",
                                       {json::field<&CloseSideChat::command_id>("commandId"),
                                        json::field<&CloseSideChat::session_id>("sessionId"),
                                        json::field<&CloseSideChat::side_chat_id>("sideChatId"),
                                        json::field<&CloseSideChat::expected_epoch>("expectedEpoch"),
                                        json::field<&CloseSideChat::controller_version>("controllerVersion")},
                                       deny),
          json::variant<Interrupt>(
              "interrupt", "Interrupt",
              {json::field<&Interrupt::command_id>("commandId"), json::field<&Interrupt::session_id>("sessionId"),
               json::field<&Interrupt::turn_id>("turnId", kOptField),
               json::field<&Interrupt::expected_epoch>("expectedEpoch"),
               json::field<&Interrupt::controller_version>("controllerVersion")},
              deny),
          json::variant<Retry>(
              "retry", "Retry",
              {json::field<&Retry::command_id>("commandId"), json::field<&Retry::session_id>("sessionId"),
               json::field<&Retry::source_command_id>("sourceCommandId", kOptField),
               json::field<&Retry::expected_epoch>("expectedEpoch"),
               json::field<&Retry::controller_version>("controllerVersion")},
              deny),
          json::variant<ApprovalDecision>("approvalDecision", "ApprovalDecision",
                                          {json::field<&ApprovalDecision::session_id>("sessionId"),
                                           json::field<&ApprovalDecision::request_id>("requestId"),
                                           json::field<&ApprovalDecision::decision_id>("decisionId"),
                                           json::field<&ApprovalDecision::allow>("allow"),
                                           json::field<&ApprovalDecision::controller_version>("controllerVersion")},
                                          deny),
          json::variant<UserInputResponse>("userInputResponse", "UserInputResponse",
                                           {json::field<&UserInputResponse::session_id>("sessionId"),
                                            json::field<&UserInputResponse::request_id>("requestId"),
                                            json::field<&UserInputResponse::response_id>("responseId"),
                                            json::field<&UserInputResponse::answers>("answers"),
                                            json::field<&UserInputResponse::controller_version>("controllerVersion")},
                                           deny),
          json::variant<McpElicitationResponse>(
              "mcpElicitationResponse", "McpElicitationResponse",
              {json::field<&McpElicitationResponse::session_id>("sessionId"),
               json::field<&McpElicitationResponse::request_id>("requestId"),
               json::field<&McpElicitationResponse::response_id>("responseId"),
               json::field<&McpElicitationResponse::action>("action"),
               json::field<&McpElicitationResponse::content>("content", kOptField),
               json::field<&McpElicitationResponse::controller_version>("controllerVersion")},
              deny),
          json::variant<ProjectionAck>("projectionAck", "ProjectionAck",
                                       {json::field<&ProjectionAck::projection_id>("projectionId")}, deny),
          json::variant<ProjectionReplayRequest>(
              "projectionReplayRequest", "ProjectionReplayRequest",
              {json::field<&ProjectionReplayRequest::session_id>("sessionId", kOptField),
               json::field<&ProjectionReplayRequest::after_sequence>("afterSequence"),
               json::field<&ProjectionReplayRequest::before_sequence>("beforeSequence", kOptField),
               json::field<&ProjectionReplayRequest::limit>("limit"),
               json::field<&ProjectionReplayRequest::full_snapshot>("fullSnapshot")},
              deny),
      });
  // kind() casts this object back to a tagged union schema without a check, so it must stay one.
  return schema;
}

// Picks the struct by "kind" and fills it, so a caller gets either a complete command or an Error.
// Meaning is not judged here: identifiers, digests and replay windows are the work of
// check_command, which has to run on the result before the command is acted on.
std::expected<MirvakAgentWireCommand, Error> MirvakAgentWireCommand::read(std::string_view bytes) {
  // The byte limit kMaxCommandBytes is not applied here; it has to be checked before this call,
  // because parsing starts at once.
  auto command = json::from_json<MirvakAgentWireCommand>(bytes);
  // The reader's message is moved out, which is fine because the local result is dropped on
  // return.
  if (!command) return fail_with(ErrorCode::Failed, std::move(command.error().message));
  return std::move(*command);
}

// Writes from the parsed fields and not from the received bytes. Two inputs that differ only in
// spacing or in the order of their top-level keys therefore give the same text. An unset optional
// still appears: a startSession without a title is written with "title":null.
std::expected<std::string, Error> MirvakAgentWireCommand::canonical_json() const {
  auto text = json::to_json(*this);
  if (!text) return fail_with(ErrorCode::Failed, std::move(text.error().message));
  return std::move(*text);
}

// Takes the tag from the schema instead of a second list of names, so the result cannot drift from
// the "kind" that is read and written. A StartSession gives startSession.
std::string_view MirvakAgentWireCommand::kind() const {
  // The cast is unchecked and holds because the schema function above builds its object with
  // tagged_union. Calling kind() before any read is fine, since the first call builds the schema.
  return static_cast<const json::TaggedUnionSchema&>(json_schema(json::Tag<MirvakAgentWireCommand>{})).tag_of(this);
}

// The view points into this command, so it must not be used after the command is destroyed, moved
// from or changed. Empty for kinds without such a member, for example projectionAck, which names
// only a projection.
std::optional<std::string_view> MirvakAgentWireCommand::command_id() const {
  // The command is cast to its variant base so that std::visit works on the plain variant. The
  // lambda names its return type because each alternative must give the same type, and nullopt and
  // a string_view alone would not. It takes the alternative by reference: a copy would leave the
  // view dangling.
  return std::visit(
      [](const auto& c) -> std::optional<std::string_view> {
        // Decided at compile time for each struct. A new kind with a member of this exact name is
        // covered without a change here; one whose member is named differently still compiles and
        // gives nullopt.
        if constexpr (requires { c.command_id; }) {
          return std::string_view(c.command_id);
        } else {
          return std::nullopt;
        }
      },
      static_cast<const WireCommandVariant&>(*this));
}

// Gives the session and the controller version the sender claims to hold, for the kinds that act
// under control. It only reports the claim; comparing it with the current controller is up to the
// caller. This is independent of command_id: an approvalDecision has a controlled session but no
// command id, and a listSessions has a command id but no controlled session.
std::optional<ControlledSession> MirvakAgentWireCommand::controlled_session() const {
  return std::visit(
      [](const auto& c) -> std::optional<ControlledSession> {
        // requestControl carries an expected version instead and is not acting under the lease yet.
        if constexpr (requires { c.controller_version; }) {
          // A kind with controller_version must also have session_id, or this line fails to
          // compile. For an input on session s1 with version 4 the result is s1 and 4.
          return ControlledSession{c.session_id, c.controller_version};
        } else {
          // Reached by listSessions, startSession, requestControl, projectionAck and
          // projectionReplayRequest. A replay request may name a session and still ends here,
          // because it carries no controller version.
          return std::nullopt;
        }
      },
      static_cast<const WireCommandVariant&>(*this));
}

}  // namespace mirvak::app::companion::wire
