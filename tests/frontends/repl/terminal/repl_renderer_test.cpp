// Transcript lines in the scroll region above the chrome, the chrome rows and width fitting.
#include "frontends/repl/terminal/repl_renderer.hpp"

#include <gtest/gtest.h>

#include "frontends/repl/terminal/chrome.hpp"
#include "frontends/repl/terminal_capture.hpp"

namespace mirvak::frontends::repl {
namespace {

using testing::TerminalCapture;

TEST(ReplPresentation, RowsSitAboveAnEmptyLastRow) {
  EXPECT_EQ(ReplPresentation::for_rows(24), (ReplPresentation{22, 23}));
  EXPECT_EQ(ReplPresentation::for_rows(10), (ReplPresentation{8, 9}));
  EXPECT_EQ(ReplPresentation::for_rows(1), (ReplPresentation{0, 0}));
  EXPECT_EQ(ReplPresentation::for_rows(0), (ReplPresentation{0, 0}));
  EXPECT_EQ(ReplPresentation::for_size(std::nullopt), (ReplPresentation{22, 23}));
}

TEST(ReplRenderer, TranscriptLineGoesIntoTheScrollRegionAboveTheChrome) {
  TerminalCapture capture;
  const ReplRenderer renderer(capture.terminal());
  const std::string chrome = chrome_text(ReplPresentation::for_rows(24), "idle | info", "> typed");
  EXPECT_EQ(chrome, "\x1b[22;1H\x1b[2Kidle | info\x1b[23;1H\x1b[2K> typed");
  ASSERT_TRUE(renderer.write_scrollback_and_chrome("a transcript line", chrome));
  EXPECT_EQ(capture.take(),
            "\x1b[1;21r\x1b[21;1H\x1b[2Ka transcript line\r\n\x1b[r"
            "\x1b[22;1H\x1b[2Kidle | info\x1b[23;1H\x1b[2K> typed");
}

TEST(ReplRenderer, ChromeThatNamesNoUsableRowGetsAPlainWrite) {
  struct Case {
    const char* what;
    std::string chrome;
  };
  const std::vector<Case> cases = {
      {"row 2 leaves no scroll region", "\x1b[2;1H\x1b[2Kinfo"},
      {"row 1", "\x1b[1;1H"},
      {"row 0", "\x1b[0;1H"},
      {"no escape at the start", "info\x1b[22;1H"},
      {"no row digits", "\x1b[;1H"},
      {"a sign without digits", "\x1b[+;1H"},
      {"a row past 16 bits", "\x1b[70000;1H"},
      {"a column other than 1", "\x1b[22;5H"},
      {"a minus sign", "\x1b[-22;1H"},
      {"not UTF-8", "\x1b[22;1H\xff"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    TerminalCapture capture;
    const ReplRenderer renderer(capture.terminal());
    ASSERT_TRUE(renderer.write_scrollback_and_chrome("line", c.chrome)) << c.what;
    EXPECT_EQ(capture.take(), "line\r\n" + c.chrome) << c.what;
  }
}

TEST(ReplRenderer, RowWithAPlusSignAndRowThreeStillSetARegion) {
  EXPECT_EQ(scrollback_and_chrome_bytes("x", "\x1b[+3;1Hc"), "\x1b[1;2r\x1b[2;1H\x1b[2Kx\r\n\x1b[r\x1b[+3;1Hc");
}

TEST(ReplRenderer, RenderLineDropsTrailingLineEnds) {
  TerminalCapture capture;
  const ReplRenderer renderer(capture.terminal());
  ASSERT_TRUE(renderer.render_line("text\r\n\n"));
  ASSERT_TRUE(renderer.render_lines("one\r\ntwo"));
  EXPECT_EQ(capture.take(), "text\none\ntwo\n");
}

TEST(ChromeWidth, FitCutsAtACharacterBoundaryOrPads) {
  EXPECT_EQ(fit_to_width("abc", 0), "abc");
  EXPECT_EQ(fit_to_width("abc", 5), "abc  ");
  EXPECT_EQ(fit_to_width("abcdef", 4), "abcd");
  // "é" is two bytes: a cut through it moves back to the boundary.
  EXPECT_EQ(fit_to_width("ab\xC3\xA9", 3), "ab");
}

TEST(ChromeCursor, FollowsAWideLineOntoTheLastRow) {
  const auto rows = ReplPresentation::for_rows(24);
  EXPECT_EQ(cursor_text(rows, TerminalSize{24, 80}, 0), "\x1b[23;1H");
  EXPECT_EQ(cursor_text(rows, TerminalSize{24, 80}, 7), "\x1b[23;8H");
  EXPECT_EQ(cursor_text(rows, TerminalSize{24, 80}, 85), "\x1b[24;6H");
  EXPECT_EQ(cursor_text(rows, TerminalSize{24, 80}, 500), "\x1b[24;21H");
}

TEST(ChromePrompt, ControlCharactersCannotMoveTheCursor) {
  EXPECT_EQ(prompt_display_text("a\tb\x08"
                                "c\x1b[2J"),
            "a b\\u{8}c\\u{1b}[2J");
}

}  // namespace
}  // namespace mirvak::frontends::repl
