// The raw reader's byte handler, its redraws and its status events, on a captured terminal.
#include "frontends/repl/input/raw_input.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "frontends/repl/input/command.hpp"
#include "frontends/repl/input/hint.hpp"
#include "frontends/repl/terminal_capture.hpp"

namespace mirvak::frontends::repl {
namespace {

using testing::TerminalCapture;

const std::string kLeft = "\x1b[D";
const std::string kRight = "\x1b[C";
const std::string kHome = "\x1b[H";
const std::string kEnd = "\x1b[F";
const std::string kDelete = "\x1b[3~";
const std::string kBackspace = "\x7f";
const std::string kCtrlD = "\x04";

class RawInputTest : public ::testing::Test {
 protected:
  RawInputTest() { reset(); }

  /// A fresh editor and fresh channels over the same terminal.
  void reset() {
    auto [prompt_tx, prompt_rx] = kernel::async::make_queue<std::string>(kPromptChannelCapacity);
    auto [status_tx, status_rx] = kernel::async::make_queue<ReplStatusEvent>(kStatusChannelCapacity);
    prompts_ = std::make_unique<PromptReceiver>(std::move(prompt_rx));
    status_tx_ = std::make_unique<StatusSender>(std::move(status_tx));
    context_ = std::make_unique<RawInputContext>(ReplRenderer(capture_.terminal()), std::move(prompt_tx),
                                                 std::move(status_rx), "idle | first");
  }

  /// Feeds the bytes; the outcome of the last one.
  ByteOutcome type(std::string_view bytes) {
    ByteOutcome outcome = ByteOutcome::Continue;
    for (char c : bytes) outcome = handle_raw_input_byte(*context_, static_cast<unsigned char>(c));
    return outcome;
  }

  std::vector<std::string> sent() {
    std::vector<std::string> lines;
    while (auto line = prompts_->try_recv()) lines.push_back(std::move(*line));
    return lines;
  }

  [[nodiscard]] std::string line() const { return std::string(context_->editor.text()); }

  TerminalCapture capture_;
  std::unique_ptr<PromptReceiver> prompts_;
  std::unique_ptr<StatusSender> status_tx_;
  std::unique_ptr<RawInputContext> context_;
};

TEST_F(RawInputTest, ByteHandler) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string line;
    std::size_t cursor;
    ByteOutcome last;
  };
  const std::vector<Case> cases = {
      {"typing", "abc", "abc", 3, ByteOutcome::Continue},
      {"insert after moving left", "abc" + kLeft + kLeft + "X", "aXbc", 2, ByteOutcome::Continue},
      {"right after left", "abc" + kLeft + kLeft + kRight, "abc", 2, ByteOutcome::Continue},
      {"home and end", "abc" + kHome + "<" + kEnd + ">", "<abc>", 5, ByteOutcome::Continue},
      {"Ctrl-D inside a line deletes forward and stays", "abc" + kHome + kCtrlD, "bc", 0, ByteOutcome::Continue},
      {"Ctrl-D at the end of a line changes nothing and stays", "ab" + kCtrlD, "ab", 2, ByteOutcome::Continue},
      {"Ctrl-D on an empty line stops", kCtrlD, "", 0, ByteOutcome::Stop},
      {"Ctrl-C stops", "ab\x03", "ab", 2, ByteOutcome::Stop},
      {"delete key under the cursor", "abc" + kHome + kDelete, "bc", 0, ByteOutcome::Continue},
      {"backspace at the end", "abc" + kBackspace, "ab", 2, ByteOutcome::Continue},
      {"backspace inside the line", "abc" + kLeft + kBackspace, "ac", 1, ByteOutcome::Continue},
      {"backspace on an empty line", kBackspace, "", 0, ByteOutcome::Continue},
      {"a two-byte e acute is one character", "\xC3\xA9", "\xC3\xA9", 2, ByteOutcome::Continue},
      {"left moves over a whole character", "\xC3\xA9" + kLeft + "x", "x\xC3\xA9", 1, ByteOutcome::Continue},
      {"a four-byte character", "\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82", 4, ByteOutcome::Continue},
      {"0xFF and four more bytes give one U+FFFD", "\xFF\x80\x80\x80\x80", "\xEF\xBF\xBD", 3, ByteOutcome::Continue},
      {"0xFF and three more bytes still wait", "\xFF\x80\x80\x80", "", 0, ByteOutcome::Continue},
      {"a valid start keeps its invalid rest pending", "\xC3\xA9\xFF", "\xC3\xA9", 2, ByteOutcome::Continue},
      {"a modified arrow is ignored", "ab\x1b[1;5Cc", "abc", 3, ByteOutcome::Continue},
      {"a function key sent as ESC O P is ignored", "a\x1bOPb", "ab", 2, ByteOutcome::Continue},
      {"Alt-b and Alt-f, read with their Esc, are ignored whole",
       "a\x1b"
       "b\x1b"
       "fc",
       "ac", 2, ByteOutcome::Continue},
      {"Alt with a letter of two bytes is ignored whole", "a\x1b\xC3\xA9", "a", 1, ByteOutcome::Continue},
      {"Esc then an arrow: the arrow moves", "ab\x1b\x1b[Dc", "acb", 2, ByteOutcome::Continue},
      {"control keys nothing binds are ignored", "what\x15\x01\x17\x1a\x0c\x09\x08\x1c" + std::string(1, '\0') + "?",
       "what?", 5, ByteOutcome::Continue},
      {"a C1 control character is ignored",
       "a\xC2\x85"
       "b",
       "ab", 2, ByteOutcome::Continue},
      {"backspace takes a wide character whole", "a\xE6\x97\xA5" + kBackspace, "a", 1, ByteOutcome::Continue},
      {"backspace takes a letter with its combining mark", "ae\xCC\x81" + kBackspace, "a", 1, ByteOutcome::Continue},
      {"backspace takes an emoji joined by a zero-width joiner",
       "a\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9" + kBackspace, "a", 1, ByteOutcome::Continue},
      {"left moves over a letter with its combining mark", "e\xCC\x81" + kLeft + "x", "xe\xCC\x81", 1,
       ByteOutcome::Continue},
      {"delete takes a flag whole", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7z" + kHome + kDelete, "z", 0,
       ByteOutcome::Continue},
      {"up and down are ignored", "ab\x1b[A\x1b[B", "ab", 2, ByteOutcome::Continue},
  };
  for (const auto& c : cases) {
    reset();
    EXPECT_EQ(type(c.bytes), c.last) << c.what;
    EXPECT_EQ(line(), c.line) << c.what;
    EXPECT_EQ(context_->editor.cursor(), c.cursor) << c.what;
  }
}

// An Esc that nothing follows in time is an Esc press: it does nothing, and the key typed after it
// is that key. Read together with the key, it is Alt with that key.
TEST_F(RawInputTest, ALoneEscIsTheEscKeyAndTheNextKeyIsItself) {
  type("a\x1b");
  EXPECT_TRUE(lone_escape_open(*context_));
  input_paused(*context_);
  type("b");
  EXPECT_EQ(line(), "ab");
  type("\x1b");
  input_paused(*context_);
  type("\x1b[D");
  input_paused(*context_);
  type("X");
  EXPECT_EQ(line(), "aXb");
  // Half of a sequence at the end of what was read waits for the rest.
  type("\x1b[");
  EXPECT_FALSE(lone_escape_open(*context_));
  input_paused(*context_);
  type("C");
  type("Y");
  EXPECT_EQ(line(), "aXbY");
  // Inside a paste an Esc always starts its closing bracket, however the reads split it.
  reset();
  type("\x1b[200~pasted\x1b");
  EXPECT_FALSE(lone_escape_open(*context_));
  input_paused(*context_);
  type("[201~\r");
  EXPECT_EQ(sent(), std::vector<std::string>{"pasted"});
}

TEST_F(RawInputTest, RedrawPutsTheCursorAtTheEditorColumn) {
  // The first character clears the placeholder off the prompt row.
  type("h");
  EXPECT_EQ(capture_.take(), "\x1b[23;1H\x1b[2Kh");
  // Typing at the end of the line is echoed where the cursor is.
  type("ello");
  EXPECT_EQ(capture_.take(), "ello");
  type(kLeft + kLeft);
  EXPECT_EQ(capture_.take(), "\x1b[23;1H\x1b[2Khello\x1b[23;5H\x1b[23;1H\x1b[2Khello\x1b[23;4H");
  // Inserted inside the line: the row is redrawn, the cursor behind the new character.
  type("X");
  EXPECT_EQ(capture_.take(), "\x1b[23;1H\x1b[2KhelXlo\x1b[23;5H");
  type(kRight);
  EXPECT_EQ(capture_.take(), "\x1b[23;1H\x1b[2KhelXlo\x1b[23;6H");
  type(kBackspace);
  EXPECT_EQ(capture_.take(), "\x1b[23;1H\x1b[2KhelXo\x1b[23;5H");
  type(kHome);
  EXPECT_EQ(capture_.take(), "\x1b[23;1H\x1b[2KhelXo\x1b[23;1H");
  type(kEnd + kBackspace);
  EXPECT_EQ(capture_.take(), "\x1b[23;1H\x1b[2KhelXo\x1b[23;6H\b \b");
  EXPECT_EQ(line(), "helX");
}

TEST_F(RawInputTest, EnterSendsTheTrimmedLineAndRestoresThePlaceholder) {
  type("  fix the bug  \r");
  EXPECT_EQ(sent(), std::vector<std::string>{"fix the bug"});
  EXPECT_EQ(line(), "");
  EXPECT_TRUE(context_->editor.status.turn_running);
  EXPECT_TRUE(capture_.take().ends_with("\x1b[23;1H\x1b[2K" + std::string(hint::kPlaceholder) + "\x1b[23;1H"));
  // An empty line is sent too.
  type("\n");
  EXPECT_EQ(sent(), std::vector<std::string>{""});
}

TEST_F(RawInputTest, HelpIsWrittenIntoTheScrollRegion) {
  EXPECT_EQ(type("/help\r"), ByteOutcome::Continue);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(line(), "");
  const std::string out = capture_.take();
  EXPECT_NE(out.find("\x1b[1;21r\x1b[21;1H\x1b[2KAvailable commands:\r\n\x1b[r\x1b[22;1H"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[1;21r\x1b[21;1H\x1b[2K  /exit              exit the REPL\r\n\x1b[r"), std::string::npos);
  // Nothing is written below the chrome: every help line is followed by the chrome redraw.
  std::size_t regions = 0;
  for (auto at = out.find("\x1b[1;21r"); at != std::string::npos; at = out.find("\x1b[1;21r", at + 1)) ++regions;
  EXPECT_EQ(regions, 11u);
}

TEST_F(RawInputTest, NewAndExitStopTheReader) {
  EXPECT_EQ(type("/new\r"), ByteOutcome::Stop);
  EXPECT_EQ(sent(), std::vector<std::string>{std::string(kNewSessionControl)});
  reset();
  EXPECT_EQ(type("\xEF\xBC\x8F"
                 "exit\r"),
            ByteOutcome::Stop);
  EXPECT_TRUE(sent().empty());
}

TEST_F(RawInputTest, ClosedPromptChannelIsIgnored) {
  prompts_.reset();
  EXPECT_EQ(type("still here\r"), ByteOutcome::Continue);
  EXPECT_EQ(line(), "");
}

TEST(ApplyStatusEvent, Table) {
  struct Case {
    const char* what;
    EditorStatus before;
    ReplStatusEvent event;
    bool redraw;
    std::string status_text;
    std::string hint;
  };
  const std::string placeholder(hint::kPlaceholder);
  const std::vector<Case> cases = {
      {"running replaces the first idle",
       {"x | idle | y | idle ", placeholder},
       ReplStatusEvent::running(),
       true,
       "x | running | y | idle ",
       placeholder},
      {"running without ' | idle ' changes nothing",
       {"idle | session:a", placeholder},
       ReplStatusEvent::running(),
       false,
       "idle | session:a",
       placeholder},
      {"idle replaces running",
       {"x | running | y", placeholder},
       ReplStatusEvent::idle(),
       true,
       "x | idle | y",
       placeholder},
      {"a new info-bar text", {"old", placeholder}, ReplStatusEvent::info_bar_text("new"), true, "new", placeholder},
      {"the same info-bar text",
       {"same", placeholder},
       ReplStatusEvent::info_bar_text("same"),
       false,
       "same",
       placeholder},
      {"reset hint", {"s", ""}, ReplStatusEvent::reset_hint(), true, "s", placeholder},
      {"reset hint when it already is the placeholder",
       {"s", placeholder},
       ReplStatusEvent::reset_hint(),
       false,
       "s",
       placeholder},
  };
  for (const auto& c : cases) {
    EditorStatus status = c.before;
    EXPECT_EQ(apply_status_event(status, c.event), c.redraw) << c.what;
    EXPECT_EQ(status.status_text, c.status_text) << c.what;
    EXPECT_EQ(status.hint, c.hint) << c.what;
  }
}

TEST_F(RawInputTest, DrainedEventsRedrawWithTheSinksCurrentInfoBar) {
  capture_.terminal()->with_lock([](SharedTerminal::Locked& terminal) { terminal.info_bar() = "running | newest"; });
  ASSERT_TRUE(status_tx_->try_send(ReplStatusEvent::running()));
  ASSERT_TRUE(status_tx_->try_send(ReplStatusEvent::info_bar_text("running | older")));
  ASSERT_TRUE(status_tx_->try_send(ReplStatusEvent::idle()));
  type("ab");
  (void)capture_.take();
  drain_status_events(*context_);
  EXPECT_FALSE(context_->editor.status.turn_running);
  EXPECT_EQ(context_->editor.status.status_text, "running | older");
  // An event that waited in the channel does not bring back an older info bar.
  EXPECT_EQ(capture_.take(), "\x1b[22;1H\x1b[2Krunning | newest\x1b[23;1H\x1b[2Kab\x1b[23;3H");
}

TEST_F(RawInputTest, BothSidesDrawTheChromeOnTheRowsOfTheCurrentSize) {
  type("abc");
  capture_.resize(TerminalSize{30, 80});
  (void)capture_.take();
  type(kLeft);
  EXPECT_EQ(capture_.take(), "\x1b[29;1H\x1b[2Kabc\x1b[29;3H");
  ASSERT_TRUE(context_->renderer.print_above_chrome("transcript"));
  EXPECT_TRUE(capture_.take().starts_with("\x1b[1;27r\x1b[27;1H\x1b[2Ktranscript\r\n\x1b[r\x1b[28;1H"));
}

// Deleting wide and combined characters keeps the row equal to the line: the row is drawn again,
// the cursor on the column the line's characters take.
TEST_F(RawInputTest, EditingWideCharactersRedrawsTheRowAtTheirColumns) {
  type("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\x89");  // 日本語 🎉
  (void)capture_.take();
  type(kBackspace);
  EXPECT_EQ(capture_.take(), "\x1b[23;1H\x1b[2K\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \x1b[23;8H");
  // The blank takes one column: erased where it stands. The wide character is drawn again.
  type(kBackspace + kBackspace);
  EXPECT_EQ(capture_.take(), "\b \b\x1b[23;1H\x1b[2K\xE6\x97\xA5\xE6\x9C\xAC\x1b[23;5H");
  type(kLeft);
  EXPECT_EQ(capture_.take(), "\x1b[23;1H\x1b[2K\xE6\x97\xA5\xE6\x9C\xAC\x1b[23;3H");
  EXPECT_EQ(line(), "\xE6\x97\xA5\xE6\x9C\xAC");
}

// A line longer than the row scrolls sideways on its one row: typing past the edge redraws the
// row with the start left out, and nothing is written onto the row below.
TEST_F(RawInputTest, ALongLineStaysOnItsRow) {
  type(std::string(79, 'x'));
  EXPECT_EQ(capture_.take().size(), 79u + std::string("\x1b[23;1H\x1b[2K").size());
  type("y");
  const std::string out = capture_.take();
  EXPECT_TRUE(out.starts_with("\x1b[23;1H\x1b[2K\xE2\x80\xA6")) << out;
  EXPECT_TRUE(out.ends_with("y\x1b[23;78H")) << out;
  EXPECT_EQ(out.find("\x1b[24;"), std::string::npos) << out;
}

// The terminal brackets a paste: the block is one line, its line ends and indentation kept, drawn
// once it is all in, and Enter sends it as it is.
TEST_F(RawInputTest, ABracketedPasteIsOneInputWithItsLineEndsAndIndentation) {
  type("see: ");
  (void)capture_.take();
  const std::string block =
      "Traceback (most recent call last):\r  File \"a.py\", line 3\r\n    x = 1 / 0\r\tZeroDivisionError\x1b[D\x07";
  EXPECT_EQ(type("\x1b[200~" + block + "\x1b[201~"), ByteOutcome::Continue);
  EXPECT_TRUE(sent().empty());
  const std::string kept =
      "see: Traceback (most recent call last):\n  File \"a.py\", line 3\n    x = 1 / 0\n\tZeroDivisionError";
  EXPECT_EQ(line(), kept);
  const std::string out = capture_.take();
  EXPECT_TRUE(out.starts_with("\x1b[23;1H\x1b[2K")) << out;
  EXPECT_EQ(out.find("\x1b[23;1H", 1), std::string::npos) << "drawn more than once: " << out;
  type("\r");
  EXPECT_EQ(sent(), std::vector<std::string>{kept});
  // A pasted line that reads as a command is text too, and a paste split over reads is still one.
  reset();
  type("\x1b[200~/exit\n  ");
  EXPECT_EQ(type("x\x1b[2"), ByteOutcome::Continue);
  EXPECT_EQ(type("01~\r"), ByteOutcome::Continue);
  EXPECT_EQ(sent(), std::vector<std::string>{"/exit\n  x"});
}

// Waits up to 10 s for `ready`.
bool within_limit(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What a reader said, kept from its thread.
struct Said {
  std::mutex mu;
  std::vector<std::string> rows;
  ReaderNotices notices(std::optional<std::string> running) {
    return ReaderNotices{[running] { return running; },
                          [this](std::string_view row) {
                            std::lock_guard lock(mu);
                            rows.emplace_back(row);
                          }};
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(rows, {});
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return rows.size();
  }
};

// A reader over a pipe, run on its own thread, with the session's word to end.
struct PipedReader {
  PipedReader(testing::TerminalCapture& capture, ReaderNotices notices, std::function<void()> interrupt = {}) {
    EXPECT_EQ(::pipe(input), 0);
    auto [linked_end, link] = RawReaderEnd::make();
    end.emplace(std::move(linked_end));
    auto [prompt_tx, prompt_rx] = kernel::async::make_queue<std::string>(kPromptChannelCapacity);
    auto [status_tx, status_rx] = kernel::async::make_queue<ReplStatusEvent>(kStatusChannelCapacity);
    prompts = std::make_unique<PromptReceiver>(std::move(prompt_rx));
    auto context = std::make_unique<RawInputContext>(ReplRenderer(capture.terminal()), std::move(prompt_tx),
                                                     std::move(status_rx), "idle | first");
    context->interrupt = std::move(interrupt);
    context->link = std::move(link);
    context->notices = std::move(notices);
    reading = std::async(std::launch::async, [fd = input[0], context = std::move(context)]() mutable {
      run_raw_input_reader(fd, std::move(context));
    });
  }
  ~PipedReader() {
    end->stop();
    reading.wait();
    ::close(input[0]);
    ::close(input[1]);
  }
  void write(std::string_view bytes) const {
    EXPECT_EQ(::write(input[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  int input[2] = {-1, -1};
  std::optional<RawReaderEnd> end;
  std::unique_ptr<PromptReceiver> prompts;
  std::future<void> reading;
};

// "/new" while something still runs: the reader says the key was taken, lets the REPL task go, clears
// the row and goes on reading while the session closes: Ctrl-C reaches the interrupt, a line entered
// meanwhile is kept (and said so), the line being typed stays on the row, and the reader returns once
// the session says so. The next session's reader sends the kept line as it starts, and has the typed
// one on its row.
TEST(RawReader, WhileTheSessionClosesForANewOneEnteredLinesAreKeptForIt) {
  testing::TerminalCapture capture;
  Said said;
  auto interrupts = std::make_shared<std::atomic<int>>(0);
  {
    PipedReader reader(capture, said.notices("the running turn"), [interrupts] { ++*interrupts; });
    reader.write("/new\r");
    ASSERT_TRUE(within_limit([&] { return reader.prompts->senders_gone(); })) << "the prompt channel was kept";
    EXPECT_EQ(reader.prompts->try_recv(), std::string(kNewSessionControl));
    reader.write("draft one\rmore\x03");
    ASSERT_TRUE(within_limit([&] { return interrupts->load() == 1; }));
    EXPECT_EQ(said.take(), (std::vector<std::string>{
                               "[mirvak] /new taken: a new session starts once the running turn ends; Ctrl-C stops "
                               "it now",
                               "[mirvak] kept for the new session, sent when it starts: draft one"}));
    const std::string drawn = capture.take();
    EXPECT_NE(drawn.find("\x1b[23;1H\x1b[2K" + std::string(hint::kPlaceholder)), std::string::npos) << drawn;
    EXPECT_TRUE(drawn.ends_with("more")) << drawn;
    EXPECT_EQ(reader.reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "ended before its word";
  }
  PipedReader next(capture, said.notices(std::nullopt));
  ASSERT_TRUE(within_limit([&] { return next.prompts->size() == 1; }));
  EXPECT_EQ(next.prompts->try_recv(), std::string("draft one"));
  next.write("\r");
  ASSERT_TRUE(within_limit([&] { return next.prompts->size() == 1; }));
  EXPECT_EQ(next.prompts->try_recv(), std::string("more"));
  EXPECT_TRUE(said.take().empty());
}

// Any other way out while something runs: the key is acknowledged (Ctrl-C is its own answer), and a
// line entered meanwhile is named as not sent, with a word that Enter was not taken, and taken off its
// row: what is typed next is a line of its own, never joined to it.
TEST(RawReader, WhileTheSessionEndsEnterIsNotTakenAndSaysSo) {
  struct Case {
    std::string key;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"/exit\r",
       {"[mirvak] /exit taken: mirvak ends once the workflow run ends; Ctrl-C stops it now",
        "[mirvak] Enter not taken: mirvak is ending; Ctrl-C ends it now", "[mirvak] not sent: late words"}},
      {"\x04",
       {"[mirvak] Ctrl-D taken: mirvak ends once the workflow run ends; Ctrl-C stops it now",
        "[mirvak] Enter not taken: mirvak is ending; Ctrl-C ends it now", "[mirvak] not sent: late words"}},
      {"\x03", {"[mirvak] Enter not taken: mirvak is ending", "[mirvak] not sent: late words"}},
  };
  for (const auto& c : cases) {
    testing::TerminalCapture capture;
    Said said;
    PipedReader reader(capture, said.notices("the workflow run"));
    reader.write(c.key);
    ASSERT_TRUE(within_limit([&] { return reader.prompts->senders_gone(); })) << c.key;
    reader.write("late words\r");
    ASSERT_TRUE(within_limit([&] { return said.count() >= c.said.size(); })) << c.key;
    EXPECT_EQ(said.take(), c.said) << c.key;
    reader.write("more\r");
    ASSERT_TRUE(within_limit([&] { return said.count() >= 2; })) << c.key;
    EXPECT_EQ(said.take(), (std::vector<std::string>{c.said[c.said.size() - 2], "[mirvak] not sent: more"})) << c.key;
    EXPECT_FALSE(reader.prompts->try_recv().has_value()) << c.key;
  }
}

TEST(ReplLineEditor, RemovedBytesAreZeroed) {
  ReplLineEditor editor;
  for (char c : std::string("secret")) editor.insert_char(static_cast<unsigned char>(c));
  editor.move_home();
  editor.delete_forward();
  editor.move_end();
  editor.delete_back();
  EXPECT_EQ(editor.text(), "ecre");
  const auto storage = editor.buffer().storage();
  EXPECT_EQ(std::string(storage.data(), 6), std::string("ecre\0\0", 6));
  editor.shrink(1);
  EXPECT_EQ(std::string(storage.data(), 6), std::string("e\0\0\0\0\0", 6));
  editor.clear();
  EXPECT_EQ(std::count(storage.begin(), storage.end(), '\0'), static_cast<long>(storage.size()));
}

TEST(ReplLineEditor, GrowingKeepsTheTextAndWipingZeroesAll) {
  ZeroingBuffer buffer(4);
  buffer.insert(0, "abcd");
  buffer.insert(2, "XYZ");
  EXPECT_EQ(buffer.view(), "abXYZcd");
  EXPECT_GE(buffer.storage().size(), 7u);
  buffer.wipe();
  EXPECT_TRUE(buffer.empty());
  const auto storage = buffer.storage();
  EXPECT_EQ(std::count(storage.begin(), storage.end(), '\0'), static_cast<long>(storage.size()));
}

TEST(ReplLineEditor, ShrinkNeverCutsACharacter) {
  ReplLineEditor editor;
  editor.insert_char(U'a');
  editor.insert_char(U'\u00e9');
  editor.shrink(2);  // would cut "é" in half
  EXPECT_EQ(editor.text(), "a");
  EXPECT_EQ(editor.cursor(), 1u);
  EXPECT_EQ(std::string(editor.buffer().storage().data(), 3), std::string("a\0\0", 3));
}

}  // namespace
}  // namespace mirvak::frontends::repl
