// Previews, the visible assistant text and repair hints.
#include "kernel/engine/turn/dispatch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"

namespace mirvak::kernel::engine {
namespace {

// The limit counts characters of the finished preview, ellipsis included, and whitespace is
// squeezed to single spaces with none left at either end.
TEST(PreviewForTurnInput, CollapsesWhitespaceAndCutsWithAnEllipsis) {
  EXPECT_EQ(preview_for_turn_input("  a \t b\n\nc  ", 180), "a b c");
  const std::string word(181, 'x');
  // One character over the limit: 179 are kept and the ellipsis takes the 180th place. The next
  // check shows that exactly 180 characters pass uncut.
  EXPECT_EQ(preview_for_turn_input(word, 180), std::string(179, 'x') + "\u2026");
  EXPECT_EQ(preview_for_turn_input(std::string(180, 'x'), 180), std::string(180, 'x'));
  // Characters, not bytes.
  EXPECT_EQ(preview_for_turn_input("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");
}

TEST(VisibleAssistantText, TakesWhatFollowsTheThinkMarker) {
  EXPECT_EQ(visible_assistant_text("<think>plan</think>\n  Answer. "), "Answer.");
  // With nothing after the marker the result is empty; it does not fall back to the thinking text.
  EXPECT_EQ(visible_assistant_text("plan</think>"), "");
  EXPECT_EQ(visible_assistant_text("  plain  "), "plain");
  // The cut is made at the first marker, so a later one stays in the answer as plain text.
  EXPECT_EQ(visible_assistant_text("a</think>b</think>c"), "b</think>c");
}

TEST(DispatchPreview, KeepsShortTextAndMarksTruncation) {
  EXPECT_EQ(dispatch::preview("abc", 3), "abc");
  // Unlike the turn input preview, the mark comes on top of the limit: three characters are kept
  // and the result is longer than three.
  EXPECT_EQ(dispatch::preview("abcd", 3), "abc\u2026(truncated)");
}

TEST(DispatchHintFor, HintsByErrorKind) {
  // The 7 is not a string, so the hint below passes over it and lists only path and content.
  const auto schema = nlohmann::json::parse(R"({"required":["path",7,"content"]})");
  auto json_hint = dispatch::hint_for(error::Error::json("missing field `path`"), &schema);
  ASSERT_TRUE(json_hint);
  EXPECT_TRUE(json_hint->ends_with("wrong type. Required fields: path, content.")) << *json_hint;
  // Same schema, but the error text does not speak of a missing field, so the hint ends without
  // the list.
  auto plain = dispatch::hint_for(error::Error::json("expected value"), &schema);
  EXPECT_TRUE(plain->ends_with("wrong type."));
  // No usable name is left here, and the sentence about required fields is dropped instead of
  // being written with an empty list.
  const auto none_required = nlohmann::json::parse(R"({"required":[1]})");
  EXPECT_TRUE(dispatch::hint_for(error::Error::json("missing field x"), &none_required)->ends_with("wrong type."));
  EXPECT_EQ(dispatch::hint_for(error::Error::tool("unknown tool: zap"), nullptr),
            "Tool name not registered. Check the system prompt's `Available tools` list.");
  EXPECT_FALSE(dispatch::hint_for(error::Error::tool("boom"), nullptr));
  // A misspelt argument of a registered tool must not send the model looking for another tool.
  EXPECT_FALSE(dispatch::hint_for(error::Error::tool("unknown tool argument: bogus"), nullptr));
  EXPECT_TRUE(dispatch::hint_for(error::Error::tool_not_executed("stale"), nullptr)->starts_with("No modification"));
  // A command that cannot be confined has nothing to correct, and no stale edit to read again.
  const auto unconfined =
      dispatch::hint_for(error::Error::tool_not_executed("confinement unavailable: bwrap not found"), nullptr);
  ASSERT_TRUE(unconfined);
  EXPECT_TRUE(unconfined->starts_with("No command was run")) << *unconfined;
  EXPECT_EQ(unconfined->find("stale edit"), std::string::npos) << *unconfined;
  EXPECT_FALSE(dispatch::hint_for(error::Error::io("x"), nullptr));
}

}  // namespace
}  // namespace mirvak::kernel::engine
