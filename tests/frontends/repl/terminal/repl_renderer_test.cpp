// Transcript lines in the scroll region above the chrome, the chrome rows and width fitting, and the
// chrome cleared when the process ends at once.
#include "frontends/repl/terminal/repl_renderer.hpp"
#include "frontends/repl/terminal/text_columns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

TEST(ChromeCursor, StaysOnThePromptRow) {
  const auto rows = ReplPresentation::for_rows(24);
  EXPECT_EQ(cursor_text(rows, TerminalSize{24, 80}, 0), "\x1b[23;1H");
  EXPECT_EQ(cursor_text(rows, TerminalSize{24, 80}, 7), "\x1b[23;8H");
  EXPECT_EQ(cursor_text(rows, TerminalSize{24, 80}, 500), "\x1b[23;80H");
}

TEST(ChromePrompt, ALongLineShowsTheStretchAroundTheCursorOnOneRow) {
  const std::string line = "abcdefghijklmnopqrstuvwxyz0123";        // 30 columns on a row of 20
  const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // 日本語, six columns
  const std::string e = "\xE2\x80\xA6";                             // …
  struct Case {
    const char* what;
    std::string line;
    std::size_t cursor;
    PromptView view;
  };
  const std::vector<Case> cases = {
      {"a line that fits is whole", "hello", 5, {"hello", 5}},
      {"19 columns still fit a row of 20", std::string(19, 'x'), 19, {std::string(19, 'x'), 19}},
      {"the cursor at the end: the start is left out", line, 30, {e + "opqrstuvwxyz0123", 17}},
      {"the cursor at the start: the end is left out", line, 0, {"abcdefghijklmnopqr" + e, 0}},
      {"the cursor near the start keeps the start", line, 10, {"abcdefghijklmnopqr" + e, 10}},
      {"the cursor past the row: both ends left out", line, 20, {e + "efghijklmnopqrstu" + e, 17}},
      {"wide characters are never split",
       wide + wide + wide + wide,
       24,
       {e + "\xE6\x9C\xAC\xE8\xAA\x9E" + wide + wide, 17}},
  };
  for (const auto& c : cases) {
    const auto view = prompt_view(c.line, c.cursor, 20);
    EXPECT_EQ(view, c.view) << c.what << ": " << view.text << " @" << view.cursor_column;
    EXPECT_LE(text_columns(view.text), 19u) << c.what;
  }
  EXPECT_TRUE(prompt_fits(std::string(19, 'x'), 20));
  EXPECT_FALSE(prompt_fits(std::string(20, 'x'), 20));
  EXPECT_TRUE(prompt_fits(wide + wide + wide + "x", 20));
  EXPECT_FALSE(prompt_fits(wide + wide + wide + "xx", 20));
}

// Once the chrome is on, its first draw moves what the shell left on the screen up instead of drawing
// over it, and a draw after the window changed size first clears the old chrome from the cursor, which
// every draw leaves on the prompt row.
TEST(ChromeLead, TheFirstDrawMakesRoomAndAResizeClearsTheOldChrome) {
  testing::TerminalCapture capture(TerminalSize{24, 80});
  const ReplRenderer renderer(capture.terminal());
  capture.terminal()->with_lock([](SharedTerminal::Locked& terminal) {
    terminal.info_bar() = std::string(67, 'i');
    terminal.prompt() = PromptRow{std::string(100, 'p'), 100, true};
  });
  ASSERT_TRUE(renderer.redraw_chrome());
  EXPECT_TRUE(capture.take().starts_with("\x1b[22;1H")) << "nothing before the chrome is on";
  capture.terminal()->with_lock([](SharedTerminal::Locked& terminal) { terminal.set_chrome_active(true); });
  ASSERT_TRUE(renderer.redraw_chrome());
  EXPECT_TRUE(capture.take().starts_with("\r\n\r\n\r\n\x1b[22;1H"));
  ASSERT_TRUE(renderer.redraw_chrome());
  EXPECT_TRUE(capture.take().starts_with("\x1b[22;1H"));
  // Taller: the info bar above the cursor's row and all below are cleared, two rows made below it,
  // and the chrome drawn there before anything else.
  capture.resize(TerminalSize{30, 80});
  ASSERT_TRUE(renderer.print_above_chrome("line"));
  const std::string taller = capture.take();
  EXPECT_TRUE(taller.starts_with("\r\x1b[1A\x1b[J\r\n\r\n\x1b[28;1H\x1b[2Kiiii")) << taller;
  EXPECT_NE(taller.find("\x1b[1;27r\x1b[27;1H\x1b[2Kline\r\n"), std::string::npos) << "transcript on the new rows";
  // Narrower: a terminal that rewraps spreads the 67-column bar over two rows of 60 and puts the cursor
  // (column 78 of the sideways-scrolled prompt row) on the prompt's second row.
  capture.resize(TerminalSize{30, 60});
  ASSERT_TRUE(renderer.redraw_chrome());
  const std::string narrowed = capture.take();
  EXPECT_TRUE(narrowed.starts_with("\r\x1b[3A\x1b[J\r\n\r\n\x1b[28;1H\x1b[2Kiiii")) << narrowed;
  // Closed: the last rows leave no chrome, and nothing goes before a later write.
  ASSERT_TRUE(renderer.print_rows_and_close({"Goodbye."}, 0));
  (void)capture.take();
  capture.resize(TerminalSize{24, 80});
  ASSERT_TRUE(renderer.redraw_chrome());
  EXPECT_TRUE(capture.take().starts_with("\x1b[22;1H"));
}

// Another thread's draw under way: it holds the terminal's lock, having written `bytes`, until released.
class DrawUnderWay {
 public:
  DrawUnderWay(SharedTerminal& terminal, std::string bytes) {
    auto held = holding_.get_future();
    drawing_ = std::async(std::launch::async, [&terminal, bytes = std::move(bytes), this] {
      terminal.with_lock([&](SharedTerminal::Locked& locked) {
        (void)locked.write(bytes);
        holding_.set_value();
        released_.get_future().wait();
      });
    });
    held.wait();
  }
  void release() {
    released_.set_value();
    drawing_.get();
  }

 private:
  std::promise<void> holding_;
  std::promise<void> released_;
  std::future<void> drawing_;
};

// A process that ends at once: the chrome is cleared as the terminal's last write, after a draw
// under way and before nothing else; also when the closing draw was dropped once the end began, and
// when a draw under way does not give up the lock in time.
TEST(EndNow, TheChromeIsClearedAsTheLastWrite) {
  const TerminalSize size{24, 80};
  const auto chrome_on = [](testing::TerminalCapture& capture) {
    capture.terminal()->with_lock([](SharedTerminal::Locked& terminal) { terminal.set_chrome_active(true); });
    EXPECT_TRUE(ReplRenderer(capture.terminal()).redraw_chrome());
    (void)capture.take();
  };
  {
    testing::TerminalCapture capture(size);
    chrome_on(capture);
    DrawUnderWay draw(*capture.terminal(), "under way");
    auto ending = std::async(std::launch::async, [&] { capture.terminal()->end_now(std::chrono::seconds(60)); });
    draw.release();
    ending.get();
    EXPECT_EQ(capture.take(), "under way" + closing_chrome_bytes(size));
    // Nothing after it: no transcript line, no chrome, not even after a resize.
    const ReplRenderer renderer(capture.terminal());
    ASSERT_TRUE(renderer.print_above_chrome("late row"));
    ASSERT_TRUE(renderer.redraw_chrome());
    capture.resize(TerminalSize{30, 100});
    ASSERT_TRUE(capture.terminal()->write_line("late line"));
    EXPECT_EQ(capture.take(), "");
  }
  {
    // Without a chrome on screen there is nothing to clear.
    testing::TerminalCapture capture(size);
    capture.terminal()->end_now(std::chrono::seconds(60));
    EXPECT_EQ(capture.take(), "");
  }
  {
    // A draw that does not end in time: the rows are cleared all the same, after a CAN that ends an
    // escape sequence the draw may have left half written, and nothing comes after them.
    testing::TerminalCapture capture(size);
    chrome_on(capture);
    DrawUnderWay stuck(*capture.terminal(), "");
    capture.terminal()->end_now(std::chrono::milliseconds(20));
    stuck.release();
    EXPECT_EQ(capture.take(), "\x18" + closing_chrome_bytes(size));
  }
  {
    // The session's own closing draw waits behind a draw under way while the end begins: whichever
    // of the two has the lock first, the rows are cleared last.
    testing::TerminalCapture capture(size);
    chrome_on(capture);
    DrawUnderWay draw(*capture.terminal(), "under way");
    auto closing = std::async(std::launch::async,
                              [&] { (void)ReplRenderer(capture.terminal()).print_rows_and_close({"Goodbye."}, 0); });
    auto ending = std::async(std::launch::async, [&] { capture.terminal()->end_now(std::chrono::seconds(60)); });
    // Both are let wait for the lock; a slower start changes the order, never the last write.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    draw.release();
    closing.get();
    ending.get();
    const std::string out = capture.take();
    EXPECT_TRUE(out.starts_with("under way")) << out;
    EXPECT_TRUE(out.ends_with(closing_chrome_bytes(size))) << out;
  }
}

TEST(ChromePrompt, ControlCharactersCannotMoveTheCursor) {
  EXPECT_EQ(prompt_display_text("a\tb\x08"
                                "c\x1b[2J"),
            "a b\\u{8}c\\u{1b}[2J");
  // A pasted block's line ends show as one mark each.
  EXPECT_EQ(prompt_display_text("one\n  two"), "one\xE2\x86\xB5  two");
}

}  // namespace
}  // namespace mirvak::frontends::repl
