// MirvakAgentWireCommand::decode: the size bound, the reader and the per-kind checks in order.
#include "app/companion/wire/command_checks.hpp"

#include "app/companion/wire/wire_command.hpp"
#include "app/companion/wire/wire_test_util.hpp"
#include "kernel/util/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::app::companion::wire {
namespace {

using kernel::util::sha256_hex;

// Builds phone commands as JSON text and feeds them to the decoder, checking which are accepted
// and which exact message refuses the rest. Small builders splice one varying piece into an
// otherwise acceptable command, so a refusal can be pinned on that piece. One table drives almost
// every rule through the same loop, where a null error means the command must decode. Separate
// tests cover the byte limit, which applies before any parsing, and the identifier check called
// directly.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The prompt arrives as ready JSON text with its own quotes, while session and digest are bare
// strings quoted here. Nothing is escaped, so a caller must pass text that is already valid inside
// a JSON string. The digest has to be taken over the decoded prompt without its quotes: "hello" in
// JSON goes with the hash of the five letters. Passing 0 as controller makes that version invalid.
std::string input_command(const std::string& session, const std::string& prompt_json, const std::string& digest,
                          int controller = 1) {
  return R"({"kind":"input","commandId":"c","sessionId":)" + quoted(session) + R"(,"prompt":)" + prompt_json +
         R"(,"payloadSha256":)" + quoted(digest) + R"(,"expectedEpoch":0,"controllerVersion":)" +
         std::to_string(controller) + "}";
}

// The digest really belongs to "go", so the turn id alone decides the result. It must first pass
// as an identifier and then as a 32-bit unsigned number: "t 1" stops at the first check with
// "invalid turn id", "12a" at the second with "invalid numeric turn id". 4294967295 is the largest
// value taken, and leading zeros as in "0007" are allowed.
std::string steer_command(const std::string& turn) {
  return R"({"kind":"steer","commandId":"c","sessionId":"s","turnId":)" + quoted(turn) +
         R"(,"prompt":"go","payloadSha256":")" + sha256_hex("go") + R"(","expectedEpoch":0,"controllerVersion":1})";
}

// The extra text goes in just before the closing brace, so it must start with a comma. The checks
// run in the order goal id, objective, token budget: with "g 1", a blank objective and a budget of
// 0 the goal id is reported, and without the goal id it is the objective.
std::string goal_command(const std::string& extra) {
  return R"({"kind":"setGoal","commandId":"c","sessionId":"s","expectedEpoch":0,"controllerVersion":1)" + extra + "}";
}

// The content member is either empty or begins with a comma, which lets a row tell an absent
// member from an explicit null. Both count as no content: "accept" refuses them, while "cancel"
// takes the null. "decline" refuses even an empty object. An array under "accept" gets past the
// presence check and fails later with the separate content message.
std::string elicitation_command(const std::string& action, const std::string& content_member) {
  return R"({"kind":"mcpElicitationResponse","sessionId":"s","requestId":"r","responseId":"p","action":)" +
         quoted(action) + content_member + R"(,"controllerVersion":1})";
}

// The members text must begin with a comma. It has to bring limit and fullSnapshot; sessionId and
// beforeSequence may be left out. The limit runs from 1 to 500, and a full snapshot cannot be
// combined with beforeSequence.
std::string replay_command(const std::string& members) {
  return R"({"kind":"projectionReplayRequest","afterSequence":0)" + members + "}";
}

// Both arguments are raw JSON, so a plain string needs its quotes and the default title is a real
// null, which is accepted as no title. The workspace is checked before the title: ".." with a
// blank title reports the workspace. Its limit is 240 characters, against 256 for the title.
std::string start_command(const std::string& workspace_json, const std::string& title_json = "null") {
  return R"({"kind":"startSession","commandId":"c","workspace":)" + workspace_json + R"(,"title":)" + title_json + "}";
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The input is an owning string because many rows are joined together at run time, while the error
// is a literal or null.
struct CheckCase {
  std::string input;
  const char* error;  // nullptr: decodes
};

// Rows mostly come in pairs around a limit, such as 128 and 129 characters for an identifier, so
// moving a bound by one breaks exactly one side.
TEST(CompanionCommandChecks, DecodeTable) {
  const std::string id128 = repeat('a', 128);
  const std::string id129 = repeat('a', 129);
  const std::string good_digest = sha256_hex("hello");
  std::string upper_digest = good_digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The result names the same hash in capitals, and its refusal in the table shows that
  // digests are compared case by case.
  for (char& ch : upper_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // 4096 scalars of three bytes each.
  std::string long_objective;
  // This comes to 12288 bytes, yet the objective is accepted, and one added "x" makes 4097 scalars
  // and is refused. The limit therefore counts scalars and not bytes.
  for (int i = 0; i < 4096; ++i) long_objective += "\xE2\x82\xAC";

  // When adding a row, keep every member other than the one under test valid, or an earlier check
  // will answer first. Several rows break more than one rule on purpose to fix that order. In the
  // oversized answers row the string alone is 32768 bytes, but the whole answers object is 32778,
  // and it is refused.
  const CheckCase cases[] = {
      // Identifiers.
      {R"({"kind":"listSessions","commandId":")" + id128 + R"("})", nullptr},
      {R"({"kind":"listSessions","commandId":")" + id129 + R"("})", "invalid command id"},
      {R"({"kind":"listSessions","commandId":"aZ09._-"})", nullptr},
      {R"({"kind":"listSessions","commandId":"a b"})", "invalid command id"},
      {R"({"kind":"listSessions","commandId":"caf\u00e9"})", "invalid command id"},
      {R"({"kind":"listSessions","commandId":""})", "invalid command id"},
      {R"({"kind":"requestControl","commandId":"c","sessionId":"s/1","expectedControllerVersion":0})",
       "invalid Session id"},
      {R"({"kind":"pauseGoal","commandId":"c","sessionId":"s","goalId":"g?","expectedEpoch":0,"controllerVersion":1})",
       "invalid goal id"},
      {R"({"kind":"closeSideChat","commandId":"c","sessionId":"s","sideChatId":"","expectedEpoch":0,"controllerVersion":1})",
       "invalid side chat id"},
      {R"({"kind":"retry","commandId":"c","sessionId":"s","sourceCommandId":"x y","expectedEpoch":0,"controllerVersion":1})",
       "invalid source command id"},
      {R"({"kind":"approvalDecision","sessionId":"s","requestId":"r!","decisionId":"d","allow":true,"controllerVersion":1})",
       "invalid request id"},
      {R"({"kind":"approvalDecision","sessionId":"s","requestId":"r","decisionId":"d d","allow":true,"controllerVersion":1})",
       "invalid decision id"},
      {R"({"kind":"userInputResponse","sessionId":"s","requestId":"r","responseId":"","answers":{},"controllerVersion":1})",
       "invalid response id"},
      {R"({"kind":"projectionAck","projectionId":"projection 1"})", "invalid projection id"},
      // Steer turns must be numbers; interrupt turns need only be identifiers.
      {steer_command("12a"), "invalid numeric turn id"},
      {steer_command("4294967296"), "invalid numeric turn id"},
      {steer_command("99999999999999999999999"), "invalid numeric turn id"},
      {steer_command("4294967295"), nullptr},
      {steer_command("0007"), nullptr},
      {steer_command("t 1"), "invalid turn id"},
      {R"({"kind":"interrupt","commandId":"c","sessionId":"s","turnId":"abc","expectedEpoch":0,"controllerVersion":1})",
       nullptr},
      // Prompts and digests.
      {input_command("s", R"("hello")", good_digest), nullptr},
      {input_command("s", R"("   ")", sha256_hex("   ")), "mobile prompt is invalid"},
      {input_command("s", R"("hello")", upper_digest), "mobile prompt digest does not match"},
      {input_command("s", R"(" hello ")", good_digest), "mobile prompt digest does not match"},
      {input_command("s", R"(" hello ")", sha256_hex(" hello ")), nullptr},
      {input_command("s", quoted(repeat('x', 32768)), sha256_hex(repeat('x', 32768))), nullptr},
      {input_command("s", quoted(repeat('x', 32769)), sha256_hex(repeat('x', 32769))), "mobile prompt is invalid"},
      // The first failing check decides.
      {input_command("bad session", R"("   ")", "nope"), "invalid Session id"},
      {input_command("s", R"("   ")", "nope", 0), "mobile prompt is invalid"},
      {input_command("s", R"("hello")", good_digest, 0), "controller version is invalid"},
      // Controller versions.
      {R"({"kind":"releaseControl","commandId":"c","sessionId":"s","controllerVersion":0})",
       "controller version is invalid"},
      {R"({"kind":"requestControl","commandId":"c","sessionId":"s","expectedControllerVersion":0})", nullptr},
      {R"({"kind":"openSideChat","commandId":"c","sessionId":"s","expectedEpoch":0,"controllerVersion":0})",
       "controller version is invalid"},
      // Goals.
      {goal_command(R"(,"objective":"ship it","tokenBudget":0)"), "mobile goal token budget is invalid"},
      {goal_command(R"(,"objective":"ship it")"), nullptr},
      {goal_command(R"(,"objective":" \n")"), "mobile goal objective is invalid"},
      {goal_command(R"(,"objective":")" + long_objective + "\""), nullptr},
      {goal_command(R"(,"objective":")" + long_objective + "x\""), "mobile goal objective is invalid"},
      {goal_command(R"(,"goalId":"g 1","objective":" ","tokenBudget":0)"), "invalid goal id"},
      {goal_command(R"(,"objective":" ","tokenBudget":0)"), "mobile goal objective is invalid"},
      // Workspace selectors and titles.
      {start_command(R"("proj/a")", R"("My title")"), nullptr},
      {start_command(R"("a..b")"), "invalid workspace selector"},
      {start_command(R"("../a")"), "invalid workspace selector"},
      {start_command(R"("a\nb")"), "invalid workspace selector"},
      {start_command(R"("a\u0085b")"), "invalid workspace selector"},
      {start_command(R"("  ")"), "invalid workspace selector"},
      {start_command(quoted(repeat('w', 240))), nullptr},
      {start_command(quoted(repeat('w', 241))), "invalid workspace selector"},
      {start_command(R"("w")", quoted(repeat('t', 256))), nullptr},
      {start_command(R"("w")", quoted(repeat('t', 257))), "invalid Session title"},
      {start_command(R"("w")", R"("a\tb")"), "invalid Session title"},
      {start_command(R"("w")", R"(" ")"), "invalid Session title"},
      {start_command(R"("..")", R"(" ")"), "invalid workspace selector"},
      // Answers and MCP content.
      {R"({"kind":"userInputResponse","sessionId":"s","requestId":"r","responseId":"p","answers":null,"controllerVersion":1})",
       "structured input answers are invalid"},
      {R"({"kind":"userInputResponse","sessionId":"s","requestId":"r","responseId":"p","answers":["a"],"controllerVersion":1})",
       "structured input answers are invalid"},
      {R"({"kind":"userInputResponse","sessionId":"s","requestId":"r","responseId":"p","answers":{"q":[")" +
           repeat('a', 32768) + R"("]},"controllerVersion":1})",
       "structured input answers are invalid"},
      {R"({"kind":"userInputResponse","sessionId":"s","requestId":"r","responseId":"p","answers":{"q":["a"]},"controllerVersion":1})",
       nullptr},
      {elicitation_command("accept", R"(,"content":{"name":"x"})"), nullptr},
      {elicitation_command("accept", ""), "MCP elicitation response is invalid"},
      {elicitation_command("accept", R"(,"content":null)"), "MCP elicitation response is invalid"},
      {elicitation_command("decline", R"(,"content":{})"), "MCP elicitation response is invalid"},
      {elicitation_command("decline", ""), nullptr},
      {elicitation_command("cancel", R"(,"content":null)"), nullptr},
      {elicitation_command("Accept", R"(,"content":{})"), "MCP elicitation response is invalid"},
      {elicitation_command("accept", R"(,"content":["x"])"), "MCP content are invalid"},
      // Replay windows.
      {replay_command(R"(,"limit":0,"fullSnapshot":false)"), "projection replay boundary is invalid"},
      {replay_command(R"(,"limit":501,"fullSnapshot":false)"), "projection replay boundary is invalid"},
      {replay_command(R"(,"limit":500,"fullSnapshot":false,"beforeSequence":9)"), nullptr},
      {replay_command(R"(,"limit":1,"fullSnapshot":true,"beforeSequence":9)"), "projection replay boundary is invalid"},
      {replay_command(R"(,"limit":1,"fullSnapshot":true,"sessionId":"s s")"), "invalid Session id"},
      {replay_command(R"(,"limit":1,"fullSnapshot":true)"), nullptr},
      // Reader failures come back as the reader's message.
      {R"({"kind":"listSessions"})", "missing field `commandId`"},
  };
  for (const CheckCase& c : cases) {
    // Some inputs hold more than 32768 characters, so the trace shows only the first 200. A
    // shorter input is shown whole.
    SCOPED_TRACE(c.input.substr(0, 200));
    auto command = MirvakAgentWireCommand::decode(c.input);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a command that decoded.
      EXPECT_TRUE(command.has_value()) << command.error().message();
    } else {
      // A fatal assertion is used because the next lines read the error, which exists only on
      // refusal. Its failure ends the test and skips the remaining rows.
      ASSERT_FALSE(command.has_value());
      EXPECT_EQ(test::without_position(command.error().message()), c.error);
      // The unstripped message is searched for the complete command text. An empty input would be
      // found at position 0 and fail here, so the empty command is tested outside this table.
      EXPECT_EQ(command.error().message().find(c.input), std::string::npos) << "the error quotes the command";
    }
  }
}

TEST(CompanionCommandChecks, SizeBoundComesBeforeReading) {
  // The head is 40 bytes long, so 262104 spaces bring it exactly to the limit.
  const std::string head = R"({"kind":"listSessions","commandId":"c1"})";
  // Padding with white space keeps the document valid at any length.
  std::string exact = head + std::string(kMaxCommandBytes - head.size(), ' ');
  // Pins the constant to its number. The padding follows the constant by itself, but the 262145
  // further down does not, so changing the limit must be noticed here.
  ASSERT_EQ(exact.size(), 262144u);
  EXPECT_TRUE(MirvakAgentWireCommand::decode(exact).has_value());
  // One more space leaves valid JSON, so only the length can cause this refusal.
  EXPECT_EQ(MirvakAgentWireCommand::decode(exact + " ").error().message(),
            "Mirvak Agent mobile command size is invalid");
  // The bound has a lower end too: an empty command gets the size message and not a parse error.
  EXPECT_EQ(MirvakAgentWireCommand::decode("").error().message(), "Mirvak Agent mobile command size is invalid");
  // Too large and not JSON at all: still the size message, the bytes are never parsed.
  EXPECT_EQ(MirvakAgentWireCommand::decode(std::string(262145, '{')).error().message(),
            "Mirvak Agent mobile command size is invalid");
}

// The label is put into the message as given, with its capital letters kept. Empty and
// 129-character ids produce the same wording.
TEST(CompanionCommandChecks, ValidateIdNamesItsLabel) {
  EXPECT_TRUE(validate_id("device-1", "device").has_value());
  EXPECT_EQ(validate_id("", "device").error().message(), "invalid device id");
  EXPECT_EQ(validate_id(std::string(129, 'd'), "Session").error().message(), "invalid Session id");
}

}  // namespace
}  // namespace mirvak::app::companion::wire
