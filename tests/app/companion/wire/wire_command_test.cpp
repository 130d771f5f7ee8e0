// The v2 phone command record: strict reading, the positional form and the canonical form.
#include "app/companion/wire/wire_command.hpp"

#include "app/companion/wire/wire_test_util.hpp"
#include "kernel/util/sha256.hpp"
#include "support/value_of.hpp"

#include <gtest/gtest.h>

namespace mirvak::app::companion::wire {
namespace {

using test_support::value_of;

using test::without_position;

// Feeds JSON texts to `MirvakAgentWireCommand::read` and judges the result by the canonical text
// it writes back or by the error message. One table covers accepted and refused input, a second
// test compares two spellings of one command, and a third checks the command id and the controlled
// session taken from a read command. The tests share no state beyond this constant, the tail of
// the unknown variant message. Messages are compared as whole strings, so the order of the kinds
// and the backquotes here have to match the reader exactly.
constexpr const char* kAllKinds =
    "one of `listSessions`, `startSession`, `requestControl`, `releaseControl`, `resumeSession`, `input`, "
    "`setGoal`, `pauseGoal`, `resumeGoal`, `clearGoal`, `steer`, `openSideChat`, `selectSideChat`, "
    "`sideChatMessage`, `closeSideChat`, `interrupt`, `retry`, `approvalDecision`, `userInputResponse`, "
    "`mcpElicitationResponse`, `projectionAck`, `projectionReplayRequest`";

// `reads` picks the branch of the loop that judges the row. `expected` is a std::string because
// the unknown variant row joins its text with kAllKinds at run time.
struct ReadCase {
  const char* input;
  // Canonical form when the command reads, else the reader's message without its position.
  std::string expected;
  bool reads;
};

// Accepted rows make a round trip: text to command, command to canonical text, and that text to a
// second command equal to the first. Refused rows compare the message, so a refusal for the wrong
// reason fails too.
TEST(CompanionWireCommand, ReaderTable) {
  // Several rows sit on a limit: 65535 fits the u16 `limit` and 65536 does not, and
  // 18446744073709551615, the largest u64, has to come back digit for digit. In the positional
  // form the first element is the kind and is left out of the reported length:
  // `["startSession","c1","w"]` has length 2 where 3 are expected. An optional field still needs
  // its place there, so `title` is given as null. Too few and too many elements give different
  // messages.
  const ReadCase cases[] = {
      // "kind" may stand anywhere; the canonical form puts it first.
      {R"({"commandId":"c1","kind":"listSessions"})", R"({"kind":"listSessions","commandId":"c1"})", true},
      {R"( {"kind":"listSessions","commandId":"c1"} )", R"({"kind":"listSessions","commandId":"c1"})", true},
      {R"({"kind":"listSessions","commandId":"c1","extra":1})", "unknown field `extra`, expected `commandId`", false},
      {R"({"kind":"startSession","extra":1,"commandId":"c1","workspace":"w"})",
       "unknown field `extra`, expected one of `commandId`, `workspace`, `title`", false},
      {R"({"kind":"listSessions","commandId":"c1","commandId":"c2"})", "duplicate field `commandId`", false},
      {R"({"kind":"listSessions","kind":"listSessions","commandId":"c1"})", "duplicate field `kind`", false},
      {R"({"commandId":"c1"})", "missing field `kind`", false},
      {R"({"kind":"ListSessions","commandId":"c1"})",
       std::string("unknown variant `ListSessions`, expected ") + kAllKinds, false},
      {R"({"kind":"listSessions"})", "missing field `commandId`", false},
      // Optional fields: absent and null read alike and are written as null.
      {R"({"kind":"startSession","commandId":"c1","workspace":"w"})",
       R"({"kind":"startSession","commandId":"c1","workspace":"w","title":null})", true},
      {R"({"kind":"startSession","title":null,"commandId":"c1","workspace":"w"})",
       R"({"kind":"startSession","commandId":"c1","workspace":"w","title":null})", true},
      {R"({"kind":"steer","commandId":"c","sessionId":"s","prompt":"p","payloadSha256":"x","expectedEpoch":1,"controllerVersion":1})",
       "missing field `turnId`", false},
      {R"({"kind":"interrupt","commandId":"c2","sessionId":"s1","expectedEpoch":3,"controllerVersion":7})",
       R"({"kind":"interrupt","commandId":"c2","sessionId":"s1","turnId":null,"expectedEpoch":3,"controllerVersion":7})",
       true},
      // Wrong types and ranges.
      {R"({"kind":"resumeSession","commandId":"c","sessionId":"s","expectedEpoch":-1,"controllerVersion":1})",
       "invalid value: integer `-1`, expected u64", false},
      {R"({"kind":"resumeSession","commandId":"c","sessionId":"s","expectedEpoch":1.0,"controllerVersion":1})",
       "invalid type: floating point `1.0`, expected u64", false},
      {R"({"kind":"resumeSession","commandId":"c","sessionId":"s","expectedEpoch":"1","controllerVersion":1})",
       "invalid type: string \"1\", expected u64", false},
      {R"({"kind":"resumeSession","commandId":"c","sessionId":"s","expectedEpoch":18446744073709551615,"controllerVersion":1})",
       R"({"kind":"resumeSession","commandId":"c","sessionId":"s","expectedEpoch":18446744073709551615,"controllerVersion":1})",
       true},
      {R"({"kind":"projectionReplayRequest","afterSequence":0,"limit":65536,"fullSnapshot":false})",
       "invalid value: integer `65536`, expected u16", false},
      {R"({"kind":"projectionReplayRequest","afterSequence":0,"limit":65535,"fullSnapshot":false})",
       R"({"kind":"projectionReplayRequest","sessionId":null,"afterSequence":0,"beforeSequence":null,"limit":65535,"fullSnapshot":false})",
       true},
      {R"({"kind":"listSessions","commandId":null})", "invalid type: null, expected a string", false},
      {R"({"kind":"selectSideChat","commandId":"c","sessionId":"s","sideChatId":"x","selected":1,"expectedEpoch":1,"controllerVersion":1})",
       "invalid type: integer `1`, expected a boolean", false},
      // answers is required but any value; content is optional.
      {R"({"kind":"userInputResponse","sessionId":"s","requestId":"r","responseId":"p","answers":null,"controllerVersion":1})",
       R"({"kind":"userInputResponse","sessionId":"s","requestId":"r","responseId":"p","answers":null,"controllerVersion":1})",
       true},
      {R"({"kind":"userInputResponse","sessionId":"s","requestId":"r","responseId":"p","controllerVersion":1})",
       "missing field `answers`", false},
      {R"({"kind":"mcpElicitationResponse","sessionId":"s","requestId":"r","responseId":"p","action":"decline","content":null,"controllerVersion":1})",
       R"({"kind":"mcpElicitationResponse","sessionId":"s","requestId":"r","responseId":"p","action":"decline","content":null,"controllerVersion":1})",
       true},
      // Free-form values are written with their keys in byte order.
      {R"({"kind":"userInputResponse","sessionId":"s","requestId":"r","responseId":"p","answers":{"b":["2"],"a":["1"]},"controllerVersion":1})",
       R"({"kind":"userInputResponse","sessionId":"s","requestId":"r","responseId":"p","answers":{"a":["1"],"b":["2"]},"controllerVersion":1})",
       true},
      // Positional form.
      {R"(["listSessions","c1"])", R"({"kind":"listSessions","commandId":"c1"})", true},
      {R"(["listSessions"])",
       "invalid length 0, expected struct variant MirvakAgentWireCommand::ListSessions with 1 element", false},
      {R"(["startSession","c1","w"])",
       "invalid length 2, expected struct variant MirvakAgentWireCommand::StartSession with 3 elements", false},
      {R"(["startSession","c1","w",null])", R"({"kind":"startSession","commandId":"c1","workspace":"w","title":null})",
       true},
      {R"(["listSessions","c1","c2"])", "invalid length 2, expected 1 element in sequence", false},
      {R"([])", "missing field `kind`", false},
      // Shapes and syntax.
      {R"("listSessions")",
       "invalid type: string \"listSessions\", expected internally tagged enum MirvakAgentWireCommand", false},
      {R"({"kind":"listSessions","commandId":"c1"} x)", "trailing characters", false},
      {R"({"kind":"listSessions","commandId":"c1"}{})", "trailing characters", false},
  };
  for (const ReadCase& c : cases) {
    // The rows share the assertions below, so a failure names its input through this trace.
    SCOPED_TRACE(c.input);
    auto command = MirvakAgentWireCommand::read(c.input);
    if (c.reads) {
      // An ASSERT leaves the whole test, so the rows after a failing one do not run. It has to
      // come before the dereference on the next line, which needs a value.
      ASSERT_TRUE(command.has_value()) << command.error().message();
      auto text = command->canonical_json();
      ASSERT_TRUE(text.has_value());
      // The exact text is compared, so field order, spacing and written nulls count: `interrupt`
      // read without `turnId` has to come out with `"turnId":null` between `sessionId` and
      // `expectedEpoch`.
      EXPECT_EQ(*text, c.expected);
      // Reading the canonical form gives the same command back.
      auto again = MirvakAgentWireCommand::read(*text);
      ASSERT_TRUE(again.has_value()) << again.error().message();
      // Commands are compared here, not texts. For the `interrupt` row the first input leaves
      // `turnId` out and the second spells it as null, and both have to give equal values.
      EXPECT_EQ(*again, *command);
    } else {
      // The streamed part is evaluated only when the assertion fails, which is when the command
      // holds a value, so calling `canonical_json` there is valid. It shows what the reader made
      // of input it should have refused.
      ASSERT_FALSE(command.has_value()) << value_of(command->canonical_json());
      // The suffix is cut off so that the table need not carry a line and column for each refused
      // row.
      EXPECT_EQ(without_position(command.error().message()), c.expected);
      // `without_position` returns a message unchanged when it has no suffix, so the comparison
      // above would also pass for a message with no position. This check closes that gap.
      EXPECT_NE(command.error().message(), without_position(command.error().message()))
          << "the reader adds the position";
    }
  }
}

// The two texts differ in key order, in white space and in how they leave out `goalId` and
// `tokenBudget`: the first omits them, the second writes null.
TEST(CompanionWireCommand, KeyOrderAndSpacingGiveOneCanonicalFormAndDigest) {
  auto a = MirvakAgentWireCommand::read(
      R"({"kind":"setGoal","commandId":"c","sessionId":"s","objective":"o","expectedEpoch":2,"controllerVersion":3})");
  // `kind` comes last here, so the reader meets the other fields before it knows which command
  // they belong to.
  auto b = MirvakAgentWireCommand::read(
      "{ \"controllerVersion\" : 3,\n \"expectedEpoch\":2, \"objective\":\"o\", \"tokenBudget\":null,"
      " \"sessionId\":\"s\", \"goalId\":null, \"commandId\":\"c\", \"kind\":\"setGoal\" }");
  // Both have to hold a command before they are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // A fixed text anchors the result. Comparing the two commands with each other would still pass
  // if both were wrong in the same way.
  EXPECT_EQ(
      value_of(a->canonical_json()),
      R"({"kind":"setGoal","commandId":"c","sessionId":"s","goalId":null,"objective":"o","tokenBudget":null,"expectedEpoch":2,"controllerVersion":3})");
  // The digest is taken over the canonical text and not over the input bytes, which differ between
  // the two and would hash differently.
  EXPECT_EQ(kernel::util::sha256_hex(value_of(a->canonical_json())),
            kernel::util::sha256_hex(value_of(b->canonical_json())));
}

// Whether a command has an id, and whether it counts as acting under control of a session, depends
// on its kind. The rows cover the combinations: an id alone, an id with a controlled session, a
// controlled session alone, and neither.
TEST(CompanionWireCommand, CommandIdAndControlledSessionFollowTheKind) {
  struct Case {
    const char* input;
    // Empty in the four rows whose JSON has no `commandId`. Other ids, such as `decisionId` or
    // `projectionId`, are not reported in its place.
    std::optional<std::string> command_id;
    // The session id and the controller version, in that order. Naming a session is not enough:
    // `requestControl` carries `expectedControllerVersion` and `projectionReplayRequest` no
    // version at all, and both rows expect nothing here.
    std::optional<std::pair<std::string, std::uint64_t>> controlled;
  };
  // The `retry` row has epoch 1 and controller version 9, so returning the epoch by mistake would
  // fail.
  const Case cases[] = {
      {R"({"kind":"listSessions","commandId":"c0"})", "c0", std::nullopt},
      {R"({"kind":"requestControl","commandId":"c2","sessionId":"s","expectedControllerVersion":4})", "c2",
       std::nullopt},
      {R"({"kind":"releaseControl","commandId":"c3","sessionId":"s","controllerVersion":4})", "c3",
       std::pair<std::string, std::uint64_t>{"s", 4}},
      {R"({"kind":"retry","commandId":"c16","sessionId":"s","expectedEpoch":1,"controllerVersion":9})", "c16",
       std::pair<std::string, std::uint64_t>{"s", 9}},
      {R"({"kind":"approvalDecision","sessionId":"s7","requestId":"r","decisionId":"d","allow":true,"controllerVersion":2})",
       std::nullopt, std::pair<std::string, std::uint64_t>{"s7", 2}},
      {R"({"kind":"mcpElicitationResponse","sessionId":"s8","requestId":"r","responseId":"p","action":"cancel","controllerVersion":5})",
       std::nullopt, std::pair<std::string, std::uint64_t>{"s8", 5}},
      {R"({"kind":"projectionAck","projectionId":"projection-1"})", std::nullopt, std::nullopt},
      {R"({"kind":"projectionReplayRequest","sessionId":"s","afterSequence":0,"limit":1,"fullSnapshot":true})",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto command = MirvakAgentWireCommand::read(c.input);
    ASSERT_TRUE(command.has_value()) << command.error().message();
    auto id = command->command_id();
    // The id is copied into a std::string so that both sides are the same optional type, and a
    // missing id compares as empty instead of being dereferenced.
    EXPECT_EQ(id ? std::optional<std::string>(std::string(*id)) : std::nullopt, c.command_id);
    auto controlled = command->controlled_session();
    // Presence has to agree first, because the block below dereferences both sides after testing
    // just one of them.
    ASSERT_EQ(controlled.has_value(), c.controlled.has_value());
    if (controlled) {
      EXPECT_EQ(controlled->session_id, c.controlled->first);
      EXPECT_EQ(controlled->controller_version, c.controlled->second);
    }
  }
  // `kind()` and the held alternative are two views of one command, so both are checked on the
  // same object: the name has to lead to the matching struct.
  auto pause = MirvakAgentWireCommand::read(
      R"({"kind":"pauseGoal","commandId":"c","sessionId":"s","goalId":"g","expectedEpoch":1,"controllerVersion":1})");
  ASSERT_TRUE(pause.has_value());
  EXPECT_EQ(pause->kind(), "pauseGoal");
  EXPECT_TRUE(std::holds_alternative<PauseGoal>(*pause));
}

}  // namespace
}  // namespace mirvak::app::companion::wire
