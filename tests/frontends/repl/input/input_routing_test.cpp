// Line-to-intent routing: one table over the command forms and the runtime states that change
// where a plain line goes.
#include "frontends/repl/input/input_routing.hpp"

#include "frontends/repl/input/command.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mirvak::frontends::repl {
namespace {

namespace rt = kernel::runtime;

// States are built by position: the running turn's number, whether a side chat is open, whether it
// is selected. Swapping the two flags would still compile and would silently change what the rows
// below test.
const RoutingState kIdle{};
const RoutingState kTurn{std::uint32_t{7}, false, false};
const RoutingState kSideOpen{std::nullopt, true, false};
// A turn runs here as well, so a plain line has two possible targets. The row "side chat selected
// takes the line" relies on that: "and?" must become side-chat text, not Steer(7, "and?").
const RoutingState kSideSelected{std::uint32_t{7}, true, true};

// The debug rendering without the steer id, which is fresh per line.
std::string shape(const rt::RuntimeIntent& intent) {
  // A steer id differs from line to line, so no row could state it in advance. It is checked for
  // being present and then left out, which lets an expected steer be written by hand as text: turn
  // 7 and "left" give Steer(7, "left").
  if (const auto* s = std::get_if<rt::intent::SteerTurn>(&intent)) {
    // This has to be an EXPECT: gtest's ASSERT macros return without a value and do not compile in
    // a function that returns a string.
    EXPECT_FALSE(s->steer_id.empty());
    return "Steer(" + std::to_string(s->expected_turn) + ", \"" + s->prompt + "\")";
  }
  return rt::debug(intent);
}

std::string debug_of(rt::RuntimeIntent intent) { return shape(intent); }

// `name` is printed when a row fails, so it should tell the row apart from its neighbours.
struct RoutingCase {
  const char* name;
  RoutingState state;
  std::string line;
  rt::RuntimeIntent expected;
};

TEST(ReplIntentForInput, Table) {
  using namespace rt;
  // "/goal" takes a subcommand only when the whole trimmed rest is that word: "/goal  pause "
  // pauses, while "/goal pausez" sets the objective "pausez". A bare "/side" depends on the state
  // (it opens a chat when idle and selects one that is open), but "/side" with a question opens in
  // either case.
  const std::vector<RoutingCase> cases = {
      {"goal alone shows", kIdle, "/goal", intent::Goal{goal_intent::Show{}}},
      {"goal with only spaces shows", kIdle, "/goal    ", intent::Goal{goal_intent::Show{}}},
      {"goal pause with spaces pauses", kIdle, "/goal  pause ", intent::Goal{goal_intent::Pause{}}},
      {"longer word sets objective", kIdle, "/goal pausez", intent::Goal{goal_intent::Set{"pausez", std::nullopt}}},
      {"goal resume", kIdle, "/goal resume", intent::Goal{goal_intent::Resume{}}},
      {"goal clear", kTurn, "/goal clear", intent::Goal{goal_intent::Clear{}}},
      {"goal set trims", kTurn, "  /goal  ship it  ", intent::Goal{goal_intent::Set{"ship it", std::nullopt}}},
      {"goal needs the space", kIdle, "/goalx", intent::Prompt{"/goalx"}},
      {"main", kSideSelected, "/main", intent::SideChat{side_chat_intent::SelectMain{}}},
      {"side close", kSideOpen, "/side close", intent::SideChat{side_chat_intent::Close{}}},
      {"side opens without question", kIdle, "/side", intent::SideChat{side_chat_intent::Open{std::nullopt}}},
      {"side selects an open chat", kSideOpen, "/side", intent::SideChat{side_chat_intent::SelectSide{}}},
      {"side with question opens", kSideOpen, "/side  why? ", intent::SideChat{side_chat_intent::Open{"why?"}}},
      {"commands are case-sensitive", kIdle, "/Goal", intent::Prompt{"/Goal"}},
  };
  for (const auto& c : cases) {
    // Both sides go through the same rendering, so rows are compared as text and a failure prints
    // readable intents.
    EXPECT_EQ(debug_of(repl_intent_for_input(c.state, c.line)), debug_of(c.expected)) << c.name;
  }
}

TEST(ReplIntentForInput, SteeringAndPlainInput) {
  struct SteerCase {
    const char* name;
    RoutingState state;
    std::string line;
    std::string expected;
  };
  // Taken from the constant, so the idle row holds whatever number stands for "no turn".
  const std::string none = std::to_string(kNoActiveTurn);
  // "/steer" needs no space before its text, unlike "/goal", and it trims: "  go " becomes "go". A
  // plain line that steers keeps its blanks. With a side chat open but not selected, the line
  // still goes to main turn 3.
  const std::vector<SteerCase> cases = {
      {"steer directly followed by text", kTurn, "/steerleft", "Steer(7, \"left\")"},
      {"steer alone is empty", kTurn, "/steer", "Steer(7, \"\")"},
      {"steer while idle names no turn", kIdle, "/steer  go ", "Steer(" + none + ", \"go\")"},
      {"plain line during a turn steers, untrimmed", kTurn, " more tests ", "Steer(7, \" more tests \")"},
      {"plain line when idle starts a turn", kIdle, " hello ", rt::debug(rt::intent::Prompt{" hello "})},
      {"side chat selected takes the line", kSideSelected, "and?",
       rt::debug(rt::intent::SideChat{rt::side_chat_intent::Prompt{"and?"}})},
      {"side open but not selected: main turn steers", RoutingState{std::uint32_t{3}, true, false}, "x",
       "Steer(3, \"x\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(repl_intent_for_input(c.state, c.line)), c.expected) << c.name;
}

// Local control lines never become steering or side-chat text: while a turn runs an approval is
// the only thing "/approve" can act on.
TEST(ReplIntentForInput, LocalControlIsPlainInputInEveryState) {
  const std::string new_session(kNewSessionControl);
  for (const auto& state : {kIdle, kTurn, kSideOpen, kSideSelected}) {
    for (const std::string& line :
         {std::string("/approve"), std::string(" /deny "), std::string("/take-control"), new_session}) {
      auto intent = repl_intent_for_input(state, line);
      // An ASSERT, because std::get below throws if the intent holds another alternative. The
      // first failing pair of state and line therefore ends the test.
      ASSERT_TRUE(is_plain_input(intent)) << line;
      // The text comes back untrimmed: " /deny " keeps both blanks, although it was recognised
      // without them.
      EXPECT_EQ(std::get<rt::intent::Prompt>(intent).text, line);
    }
  }
  // The whole trimmed line has to match, so a known word followed by more text is no control line.
  EXPECT_FALSE(is_local_control("/approve now"));
  EXPECT_FALSE(is_local_control("mirvakcore:new-session"));
}

// The user's side-chat commands, sent in order, decide where the next line goes until the runtime has
// applied them; a command the runtime would refuse changes nothing.
TEST(SelectionAhead, FollowsTheCommandsSentUntilTheRuntimeHasAppliedThem) {
  using namespace rt;
  struct Case {
    const char* name;
    std::vector<RuntimeIntent> sent;
    RoutingState routed;  // the runtime's state, unchanged while the commands wait
    bool side_open;
    bool side_selected;
  };
  const std::vector<Case> cases = {
      {"main after side", {intent::SideChat{side_chat_intent::SelectMain{}}}, kSideSelected, true, false},
      {"side question selects", {intent::SideChat{side_chat_intent::Open{"why?"}}}, kIdle, true, true},
      {"close", {intent::SideChat{side_chat_intent::Close{}}}, kSideSelected, false, false},
      {"select an open chat", {intent::SideChat{side_chat_intent::SelectSide{}}}, kSideOpen, true, true},
      {"select without a chat", {intent::SideChat{side_chat_intent::SelectSide{}}}, kIdle, false, false},
      {"side message keeps the selection", {intent::SideChat{side_chat_intent::Prompt{"and?"}}}, kSideSelected, true,
       true},
      {"goals and prompts leave it", {intent::Goal{goal_intent::Pause{}}, intent::Prompt{"hi"}}, kSideSelected, true,
       true},
      {"the last one counts",
       {intent::SideChat{side_chat_intent::Open{std::nullopt}}, intent::SideChat{side_chat_intent::SelectMain{}}},
       kIdle, true, false},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so no selection carries over from the row before.
    SelectionAhead ahead;
    RoutingState state = c.routed;
    for (const auto& intent : c.sent) {
      // The command is judged against the state as the earlier commands left it, because its
      // effect depends on that: SelectSide selects when a chat is open and changes nothing when
      // none is.
      ahead.sent(intent, state);
      // Laid over the runtime's unchanged state, not over the previous result, so `ahead` itself
      // must remember the earlier commands. In "the last one counts", Open gives open and
      // selected, then SelectMain leaves the chat open but not selected.
      state = ahead.over(c.routed);
    }
    EXPECT_EQ(state.side_open, c.side_open) << c.name;
    EXPECT_EQ(state.side_selected, c.side_selected) << c.name;
    EXPECT_EQ(state.active_turn, c.routed.active_turn) << c.name;
    // Forgetting brings back the runtime's own view: after "side question selects" the selection
    // falls from true to kIdle's false.
    ahead.forget();
    EXPECT_EQ(ahead.over(c.routed).side_selected, c.routed.side_selected) << c.name;
  }
}

TEST(HandleReplInput, ConsumesControlLinesWithTheirMessages) {
  struct ControlCase {
    std::string line;
    std::optional<std::string> returned;
    std::string message;
    bool new_session;
    // Expected from handled_control_ends_turn, which is asked separately and sees the line alone.
    // It is true for "/take-control" and for a plain line, false for the approvals and the
    // new-session control.
    bool ends_turn;
  };
  // Without a phone the fixed answers are followed by what is the case instead.
  const std::string none =
      "[mirvak] no phone is linked to this session: this desk controls it and no tool call waits for an approval "
      "(mirvak companion connect links one)\n";
  const std::string observing =
      "[mirvak] desktop is observing, or there is no single pending approval; use /take-control first\n" + none;
  // No returned line means the input was consumed here; "fix the bug" comes back unchanged and
  // writes nothing.
  const std::vector<ControlCase> cases = {
      {std::string(kNewSessionControl), std::nullopt, "", true, false},
      {" /take-control ", std::nullopt, "[mirvak] companion controller is not attached\n" + none, false, true},
      {"/approve", std::nullopt, observing, false, false},
      {"/deny", std::nullopt, observing, false, false},
      {"fix the bug", std::string("fix the bug"), "", false, true},
  };
  for (const auto& c : cases) {
    // Starts false for each row, so a true value afterwards can only come from this line.
    std::atomic<bool> flag{false};
    std::string written;
    // Appends, so an answer written in several pieces is still compared as one text, in order.
    auto result = handle_repl_input(c.line, flag, [&](std::string_view m) { written += m; });
    EXPECT_EQ(result, c.returned) << c.line;
    EXPECT_EQ(written, c.message) << c.line;
    EXPECT_EQ(flag.load(), c.new_session) << c.line;
    EXPECT_EQ(handled_control_ends_turn(c.line), c.ends_turn) << c.line;
  }
}

TEST(UnknownCommand, AnsweredLocallyOnlyForACommandWordTheReplLacks) {
  // The answer names just the first word: "/foo bar" is reported as "/foo". "/steerleft" passes
  // because "/steer" takes text directly, while "/goalx" is answered here even though
  // repl_intent_for_input would make it a prompt. A path such as "/usr/bin/env" and a slash
  // followed by words count as ordinary text; a slash alone does not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/foo bar", "unknown command /foo; /help lists them"},
      {"  /exti", "unknown command /exti; /help lists them"},
      {"/HELP", "unknown command /HELP; /help lists them"},
      {"/sidekick", "unknown command /sidekick; /help lists them"},
      {"/goalx", "unknown command /goalx; /help lists them"},
      {"/goal write tests", std::nullopt},
      {"/side close", std::nullopt},
      {"/steerleft", std::nullopt},
      {"/take-control", std::nullopt},
      {"/approve", std::nullopt},
      {"/help", std::nullopt},
      {"/usr/bin/env is missing", std::nullopt},
      {"/ is the root", std::nullopt},
      {"/", "unknown command /; /help lists them"},
      {"  /  ", "unknown command /; /help lists them"},
      {"plain words", std::nullopt},
      {std::string(kNewSessionControl), std::nullopt},
  };
  for (const auto& [line, answer] : cases) EXPECT_EQ(unknown_command_answer(line), answer) << line;
}

}  // namespace
}  // namespace mirvak::frontends::repl
