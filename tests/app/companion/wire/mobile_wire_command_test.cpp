// The v1 phone command reader.
#include "app/companion/wire/mobile_wire_command.hpp"

#include "app/companion/wire/wire_test_util.hpp"

#include <gtest/gtest.h>

namespace mirvak::app::companion::wire::v1 {
namespace {

// Checks the reader of v1 phone commands, which turns JSON text into one of four command structs.
// Accepted commands are compared field by field with an expected struct, and refused ones by their
// exact message once the position is stripped. This shared tail lists the known kinds in the order
// the reader reports them, so adding or reordering a kind changes the expected text of three rows.
constexpr const char* kKinds = "one of `mobileInput`, `approvalDecision`, `projectionAck`, `projectionReplayRequest`";

TEST(CompanionMobileWireCommand, ReadsEachKind) {
  auto input = read_mobile_wire_command(
      R"({"kind":"mobileInput","commandId":"c","sessionId":"s","prompt":"p","payloadSha256":"h","expectedLeaseVersion":3})");
  ASSERT_TRUE(input.has_value()) << input.error().message();
  // The parentheses around the expected struct are needed because the preprocessor would split the
  // macro argument at the commas inside the braces. std::get throws if the command was read as
  // another kind.
  EXPECT_EQ(std::get<MobileInput>(*input), (MobileInput{"c", "s", "p", "h", 3}));

  // Extra keys are skipped; correlationId is still the one that counts.
  auto decision = read_mobile_wire_command(
      R"({"requestId":"r9","kind":"approvalDecision","sessionId":"s","correlationId":"r1","decisionId":"d","allow":true})");
  ASSERT_TRUE(decision.has_value()) << decision.error().message();
  EXPECT_EQ(std::get<ApprovalDecision>(*decision), (ApprovalDecision{"s", "r1", "d", true}));

  // The array form carries the kind name first and then the fields in their fixed order, without
  // names.
  auto ack = read_mobile_wire_command(R"(["projectionAck","s","txn-1"])");
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(std::get<ProjectionAck>(*ack), (ProjectionAck{"s", "txn-1"}));

  // The epoch is a string here, while afterSeq is a number; the refusal table has the matching row
  // with a numeric epoch.
  auto replay = read_mobile_wire_command(
      R"({"kind":"projectionReplayRequest","sessionId":"s","epoch":"e1","afterSeq":5,"fullSnapshot":false})");
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  EXPECT_EQ(std::get<ProjectionReplayRequest>(*replay), (ProjectionReplayRequest{"s", "e1", 5, false}));
}

TEST(CompanionMobileWireCommand, RefusalTable) {
  // The error is an owning string because the unknown-kind rows are joined with the shared list at
  // run time.
  struct Case {
    const char* input;
    std::string error;
  };
  // Kind names must match in case. The length in an array error leaves out the kind:
  // ["approvalDecision","s","r","d"] has four elements but reports 3, against the 4 fields needed.
  // A requestId does not stand in for a missing correlationId. The last row is a complete command
  // followed by a comma, so text after the document is refused too.
  const Case cases[] = {
      {R"({"kind":"approvalDecision","sessionId":"s","requestId":"r","decisionId":"d","allow":true})",
       "missing field `correlationId`"},
      {R"({"kind":"projectionReplayRequest","sessionId":"s","epoch":4,"afterSeq":5,"fullSnapshot":false})",
       "invalid type: integer `4`, expected a string"},
      {R"({"kind":"mobileInput","commandId":"c","sessionId":"s","prompt":"p","payloadSha256":"h"})",
       "missing field `expectedLeaseVersion`"},
      {R"({"kind":"mobileInput","commandId":"c","sessionId":"s","prompt":null,"payloadSha256":"h","expectedLeaseVersion":1})",
       "invalid type: null, expected a string"},
      {R"({"kind":"input","commandId":"c"})", std::string("unknown variant `input`, expected ") + kKinds},
      {R"({"kind":"MobileInput","commandId":"c"})", std::string("unknown variant `MobileInput`, expected ") + kKinds},
      {R"({"kind":"mobileinput","commandId":"c"})", std::string("unknown variant `mobileinput`, expected ") + kKinds},
      {R"(["approvalDecision","s","r","d"])",
       "invalid length 3, expected struct variant MobileWireCommand::ApprovalDecision with 4 elements"},
      {R"(["mobileInput","c"])",
       "invalid length 1, expected struct variant MobileWireCommand::MobileInput with 5 elements"},
      {R"(["projectionAck","s"])",
       "invalid length 1, expected struct variant MobileWireCommand::ProjectionAck with 2 elements"},
      {R"(["projectionReplayRequest","s","e",1])",
       "invalid length 3, expected struct variant MobileWireCommand::ProjectionReplayRequest with 4 elements"},
      {R"({"kind":"projectionAck","sessionId":"s","factTxnId":"t"},)", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto command = read_mobile_wire_command(c.input);
    // Stops the test before the error is read, since it exists only if the command was refused.
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(wire::test::without_position(command.error().message()), c.error);
  }
}

}  // namespace
}  // namespace mirvak::app::companion::wire::v1
