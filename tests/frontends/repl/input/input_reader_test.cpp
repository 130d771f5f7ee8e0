// Choosing between raw mode and the line reader, the line reader itself, and the raw loop end to
// end on a pseudo-terminal.
#include "frontends/repl/input/input_reader.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

#include "frontends/repl/input/command.hpp"
#include "frontends/repl/input/hint.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "frontends/repl/pty.hpp"
#include "support/expected/front_end_texts.hpp"
#include "support/temp_dir.hpp"
#include "frontends/repl/terminal_capture.hpp"

namespace mirvak::frontends::repl {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using testing::Pty;
using testing::TerminalCapture;

class RecordingSpawner final : public RawInputSpawner {
 public:
  void spawn_raw(InputReaderParts) override { ++raw; }
  void spawn_canonical(InputReaderParts) override { ++canonical; }
  int raw = 0;
  int canonical = 0;
};

struct Wiring {
  TerminalCapture capture;
  std::shared_ptr<ReplTerminalSink> sink = std::make_shared<ReplTerminalSink>(capture.terminal(), 80);
  PromptReceiver prompts;
  StatusSender status;
  InputReaderParts parts;

  Wiring()
      : Wiring(kernel::async::make_queue<std::string>(kPromptChannelCapacity),
               kernel::async::make_queue<ReplStatusEvent>(kStatusChannelCapacity)) {}

 private:
  Wiring(std::pair<PromptSender, PromptReceiver> prompt, std::pair<StatusSender, StatusReceiver> status_channel)
      : prompts(std::move(prompt.second)),
        status(std::move(status_channel.first)),
        parts{capture.terminal(), sink, std::move(prompt.first), std::move(status_channel.second), "idle | first"} {}
};

// Waits up to 10 s for the next line, or for the end of the channel (none).
std::optional<std::string> next_line(PromptReceiver& prompts) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = prompts.try_recv();
    if (line) return std::move(*line);
    if (line.error() == kernel::async::RecvEnd::senders_gone) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no line within 10 s";
  return std::nullopt;
}

TEST(WantsRawChrome, NeedsATerminalOfAtLeast20By10ThatIsNotDumb) {
  EXPECT_TRUE(wants_raw_chrome(true, false, TerminalSize{10, 20}));
  EXPECT_FALSE(wants_raw_chrome(true, false, TerminalSize{9, 20}));
  EXPECT_FALSE(wants_raw_chrome(true, false, TerminalSize{10, 19}));
  EXPECT_FALSE(wants_raw_chrome(true, false, std::nullopt));
  EXPECT_FALSE(wants_raw_chrome(false, false, TerminalSize{24, 80}));
  EXPECT_FALSE(wants_raw_chrome(true, true, TerminalSize{24, 80}));
}

TEST(WantsRawChrome, OnlyTermDumbIsADumbTerminal) {
  EXPECT_TRUE(dumb_terminal("dumb"));
  for (const char* term : {static_cast<const char*>(nullptr), "", "xterm-256color", "dumb-ish", "DUMB"}) {
    EXPECT_FALSE(dumb_terminal(term)) << (term ? term : "(unset)");
  }
}

TEST(StartInputReader, PipeOrDumbTerminalGetsTheLineReaderSilently) {
  for (const auto& [is_tty, dumb] : {std::pair{false, false}, std::pair{true, true}}) {
    Wiring wiring;
    RecordingSpawner spawner;
    EXPECT_FALSE(start_input_reader(is_tty, dumb, TerminalSize{24, 80}, std::move(wiring.parts), spawner));
    EXPECT_EQ(spawner.canonical, 1);
    EXPECT_EQ(spawner.raw, 0);
    EXPECT_EQ(wiring.capture.take(), "");
    EXPECT_FALSE(wiring.sink->raw_chrome_enabled());
  }
}

TEST(StartInputReader, SmallTerminalGetsTheLineReaderWithANotice) {
  for (const auto size : {TerminalSize{24, 19}, TerminalSize{9, 80}}) {
    Wiring wiring;
    RecordingSpawner spawner;
    EXPECT_FALSE(start_input_reader(true, false, size, std::move(wiring.parts), spawner));
    EXPECT_EQ(spawner.canonical, 1);
    EXPECT_EQ(wiring.capture.take(), "(terminal too small, raw mode disabled)\n");
  }
}

TEST(StartInputReader, TwentyByTenGetsRawMode) {
  TempDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  Pty pty(10, 20);
  Wiring wiring;
  RecordingSpawner spawner;
  auto guard = start_input_reader(true, false, TerminalSize{10, 20}, std::move(wiring.parts), spawner,
                                  {pty.slave(), pty.slave()});
  ASSERT_TRUE(guard);
  EXPECT_TRUE(std::filesystem::exists(guard->marker_path()));
  EXPECT_EQ(spawner.raw, 1);
  EXPECT_EQ(spawner.canonical, 0);
  EXPECT_TRUE(wiring.sink->raw_chrome_enabled());
}

TEST(StartInputReader, FailedRawModeFallsBackWithThePlaceholder) {
  ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv home("HOME", nullptr);
  Pty pty(24, 80);
  Wiring wiring;
  wiring.sink->set_raw_chrome_enabled(true);
  RecordingSpawner spawner;
  // An unreadable size counts as 24 x 80, big enough to try raw mode.
  EXPECT_FALSE(
      start_input_reader(true, false, std::nullopt, std::move(wiring.parts), spawner, {pty.slave(), pty.slave()}));
  EXPECT_EQ(spawner.canonical, 1);
  EXPECT_EQ(wiring.capture.take(), std::string(hint::kPlaceholder) + "\n");
  EXPECT_FALSE(wiring.sink->raw_chrome_enabled());
}

class LineReaderTest : public ::testing::Test {
 protected:
  /// Runs the line reader over `input` (then end of input) and returns what it sent.
  std::vector<std::string> read(std::string_view input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    auto lines = read_once(fds[0]);
    ::close(fds[0]);
    return lines;
  }
  /// One reader of `fd`, as one session has: what it sent until it ended.
  std::vector<std::string> read_once(int fd) {
    auto [sender, receiver] = kernel::async::make_queue<std::string>(64);
    run_canonical_reader(fd, std::move(sender), *capture_.terminal());
    std::vector<std::string> lines;
    while (auto line = receiver.try_recv()) lines.push_back(std::move(*line));
    EXPECT_EQ(receiver.try_recv().error(), kernel::async::RecvEnd::senders_gone);
    return lines;
  }
  TerminalCapture capture_;
};

TEST_F(LineReaderTest, SendsLinesAndHandlesTheLocalCommands) {
  EXPECT_EQ(read("first\n\n  /help  \nsecond\r\n\xff\n/exit\nnever\n"),
            (std::vector<std::string>{"first", "second", "\xEF\xBF\xBD"}));
  EXPECT_EQ(capture_.take(), std::string(test_support::expected::kReplHelp) + "\n");
}

// Piped input is read in blocks: what came after "/new" is kept for the next session's reader, in order,
// down to a last line without its line end.
TEST_F(LineReaderTest, NewEndsTheReaderAndTheNextReaderGetsTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "one\n/new\ntwo\n/new\nthree\nfo";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  const std::string control(kNewSessionControl);
  EXPECT_EQ(read_once(fds[0]), (std::vector<std::string>{"one", control}));
  EXPECT_EQ(read_once(fds[0]), (std::vector<std::string>{"two", control}));
  // The carried part of the last line joins what the descriptor gives next.
  ASSERT_EQ(::write(fds[1], "ur\n", 3), 3);
  ::close(fds[1]);
  EXPECT_EQ(read_once(fds[0]), (std::vector<std::string>{"three", "four"}));
  ::close(fds[0]);
}

TEST_F(LineReaderTest, LastLineWithoutALineEndCounts) {
  EXPECT_EQ(read("one\ntwo"), (std::vector<std::string>{"one", "two"}));
}

TEST_F(LineReaderTest, ClosedChannelEndsTheReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [sender, receiver] = kernel::async::make_queue<std::string>(1);
  { auto dropped = std::move(receiver); }
  // The write end stays open: only the closed channel can end the reader.
  ASSERT_EQ(::write(fds[1], "a\nb\n", 4), 4);
  auto reader = std::async(std::launch::async, [fd = fds[0], sender = std::move(sender), this]() mutable {
    run_canonical_reader(fd, std::move(sender), *capture_.terminal());
  });
  EXPECT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::close(fds[1]);
  ::close(fds[0]);
}

TEST(RawLoop, TypedLinesReachThePromptChannelUntilCtrlD) {
  TempDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  Pty pty(24, 80);
  auto guard = RawModeGuard::enable({pty.slave(), pty.slave()});
  ASSERT_TRUE(guard) << guard.error();
  kernel::async::BlockingPool pool(2);
  Wiring wiring;
  wiring.sink->set_raw_chrome_enabled(true);
  start_raw_input_loop(pool.handle(), pty.slave(), std::move(wiring.parts));
  EXPECT_TRUE(wiring.capture.take().starts_with("\x1b[22;1H\x1b[2Kidle | first\x1b[23;1H\x1b[2K" +
                                                std::string(hint::kPlaceholder) + "\x1b[23;1H"));

  // Raw mode hands over every byte at once: no line discipline, no echo.
  ASSERT_EQ(::write(pty.master(), "helo\x1b[Dl\r", 9), 9);
  EXPECT_EQ(next_line(wiring.prompts), "hello");
  ASSERT_EQ(::write(pty.master(), "\x04", 1), 1);
  EXPECT_EQ(next_line(wiring.prompts), std::nullopt);
  pool.shutdown(std::chrono::milliseconds(1000));
}

// What a terminal holds when the REPL reads no more is taken and handed back as lines: the one still
// being typed too, key sequences and control characters left out, blank lines dropped, and the
// terminal's mode as it was. A pipe's rest is its writer's and stays.
TEST(UnreadTypedLines, TakenFromATerminalOnlyAndCleanedOfKeys) {
  Pty pty(24, 80);
  const termios before = pty.mode();
  const std::string typed = "touch x\n\n  \nfix\x1b[Dit\x7f up\r\nhalf \x1bOPtyped";
  ASSERT_EQ(::write(pty.master(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // The line discipline takes the write as one piece: once its first line can be read, all of it is there.
  pollfd line{pty.slave(), POLLIN, 0};
  ASSERT_EQ(::poll(&line, 1, 10000), 1);
  // The terminal's own line editing took the erase (DEL) already: the line is what the user sees.
  EXPECT_EQ(take_unread_typed_lines(pty.slave()),
            (std::vector<std::string>{"touch x", "fixi up", "half typed"}));
  EXPECT_TRUE(take_unread_typed_lines(pty.slave()).empty());
  const termios after = pty.mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped\n", 6), 6);
  EXPECT_TRUE(take_unread_typed_lines(fds[0]).empty());
  char left[8] = {};
  EXPECT_EQ(::read(fds[0], left, sizeof left), 6);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace mirvak::frontends::repl
