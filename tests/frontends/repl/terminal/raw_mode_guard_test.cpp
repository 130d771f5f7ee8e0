// Raw mode on a real pseudo-terminal, and its marker file.
#include "frontends/repl/terminal/raw_mode_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "frontends/repl/input/raw_input.hpp"
#include "frontends/repl/pty.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"
#include "frontends/repl/terminal_capture.hpp"

namespace mirvak::frontends::repl {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using testing::Pty;

// Checks RawModeGuard from three sides on a pseudo-terminal: the termios flags of the terminal,
// the bytes its other end reads, and the marker file on disk. The tests enable the guard on the
// slave descriptor, look at the state while the guard is in scope, then look again once it is gone
// or was refused. Environment variables decide where the marker goes, so they are set before the
// guard is enabled. One test also runs the raw input reader on a second thread to show that the
// marker follows the guard's lifetime and not the reader's.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

using test_support::mode_of;

TEST(RawModeGuard, MarkerWithANonceLivesAsLongAsTheGuard) {
  TempDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  Pty pty(24, 80);
  // Declared outside the guard's scope so the path can still be checked once the guard is gone.
  std::filesystem::path marker;
  {
    auto guard = RawModeGuard::enable({pty.slave(), pty.slave()});
    ASSERT_TRUE(guard) << guard.error();
    marker = guard->marker_path();
    EXPECT_EQ(marker, runtime.path() / "mirvak" / (std::to_string(::getpid()) + ".json"));
    const std::string json = read_file(marker);
    std::smatch match;
    // regex_match has to cover the whole text, so an added field, a changed field order or a
    // trailing newline in the marker fails here.
    ASSERT_TRUE(std::regex_match(
        json, match, std::regex(R"re(\{"pid":(\d+),"tty_dev":"","started_at_ms":(\d+),"nonce":"([0-9a-f]{24})"\})re")))
        << json;
    EXPECT_EQ(match[1].str(), std::to_string(::getpid()));
    char expected_nonce[32];
    // The nonce is the process id as 8 hex digits followed by the start time as 16, which gives
    // the 24 digits the pattern asks for. It is rebuilt from the marker's own time because the
    // test cannot know that value beforehand.
    std::snprintf(expected_nonce, sizeof expected_nonce, "%08x%016llx", static_cast<unsigned>(::getpid()),
                  std::stoull(match[2].str()));
    EXPECT_EQ(match[3].str(), expected_nonce);
    EXPECT_EQ(mode_of(marker), 0600u);

    const termios raw = pty.mode();
    // With these flags off, keys arrive one by one and without echo, and Ctrl-C arrives as a byte
    // instead of raising a signal.
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    // Output post-processing stays on, so "\n" still returns the carriage.
    EXPECT_NE(raw.c_oflag & OPOST, 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_NE(pty.mode().c_lflag & ICANON, 0u);
  EXPECT_NE(pty.mode().c_lflag & ECHO, 0u);
}

// What the other end of the terminal reads, without waiting.
std::string written_to(const Pty& pty) {
  ::fcntl(pty.master(), F_SETFL, ::fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
  std::string out;
  char block[256];
  // The read fails once nothing is left, because the master no longer blocks, and that ends the
  // loop. Each call therefore returns only what came since the last one.
  for (ssize_t n; (n = ::read(pty.master(), block, sizeof block)) > 0;) out.append(block, static_cast<std::size_t>(n));
  return out;
}

// Bracketed paste is on while the guard lives and off on the way out, also when the process ends at
// once without dropping the guard; the guard then gives back nothing twice.
TEST(RawModeGuard, BracketedPasteIsOnWhileTheGuardLivesAndOffOnEveryWayOut) {
  TempDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  Pty pty(24, 80);
  {
    auto guard = RawModeGuard::enable({pty.slave(), pty.slave()});
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(written_to(pty), "\x1b[?2004h");
  }
  // The check inside the scope already drained the switch-on sequence, so only what the guard
  // wrote on its way out is left to read.
  EXPECT_EQ(written_to(pty), "\x1b[?2004l");
  EXPECT_FALSE(restore_terminal_now()) << "no guard is active";
  {
    auto guard = RawModeGuard::enable({pty.slave(), pty.slave()});
    ASSERT_TRUE(guard) << guard.error();
    (void)written_to(pty);
    // This undoes everything while the guard object is still alive: paste mode, marker and
    // terminal flags. A second call finds nothing left to do and returns false.
    EXPECT_TRUE(restore_terminal_now());
    EXPECT_EQ(written_to(pty), "\x1b[?2004l");
    EXPECT_FALSE(std::filesystem::exists(guard->marker_path()));
    EXPECT_NE(pty.mode().c_lflag & ICANON, 0u);
    EXPECT_NE(pty.mode().c_lflag & ECHO, 0u);
    EXPECT_FALSE(restore_terminal_now());
  }
  // The guard's destructor has run since the last read and must not write the switch-off sequence
  // again.
  EXPECT_EQ(written_to(pty), "");
}

TEST(RawModeGuard, MarkerFolderFallsBackToHomeAndIsPrivate) {
  TempDir home;
  ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv home_env("HOME", home.path().c_str());
  Pty pty(24, 80);
  auto guard = RawModeGuard::enable({pty.slave(), pty.slave()});
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_EQ(guard->marker_path().parent_path(), home.path() / ".mirvak" / "run");
  EXPECT_EQ(mode_of(home.path() / ".mirvak"), 0700u);
  // Both levels are checked, since a private inner folder alone would not show that the parent was
  // created private too.
  EXPECT_EQ(mode_of(home.path() / ".mirvak" / "run"), 0700u);
}

TEST(RawModeGuard, RefusedWithoutAMarkerFolderOrATerminal) {
  Pty pty(24, 80);
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv home("HOME", nullptr);
    auto guard = RawModeGuard::enable({pty.slave(), pty.slave()});
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), "no XDG_RUNTIME_DIR or HOME for raw-mode marker directory");
    // A refusal must leave the terminal in line mode, as no guard exists that could restore it
    // later.
    EXPECT_NE(pty.mode().c_lflag & ICANON, 0u);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The second descriptor is the output. Only that one is a pipe here, so a terminal on the input
  // side is not enough.
  auto guard = RawModeGuard::enable({pty.slave(), pipe_fds[1]});
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), "NO_FLICKER raw mode requires a TTY; stdout is not a terminal");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(RawModeGuard, UnwritableMarkerRestoresTheTerminal) {
  TempDir runtime;
  // A regular file takes the name the marker folder needs, so the folder cannot be created.
  runtime.write("mirvak", "a file where the folder should be");
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  Pty pty(24, 80);
  auto guard = RawModeGuard::enable({pty.slave(), pty.slave()});
  ASSERT_FALSE(guard);
  EXPECT_NE(guard.error().find((runtime.path() / "mirvak").string()), std::string::npos) << guard.error();
  EXPECT_NE(pty.mode().c_lflag & ICANON, 0u);
}

TEST(RawModeGuard, MarkerIsRemovedWhenTheReaderEndsWithAnError) {
  TempDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  Pty pty(24, 80);
  testing::TerminalCapture capture;
  auto [prompt_tx, prompt_rx] = kernel::async::make_queue<std::string>(kPromptChannelCapacity);
  // The status sender stays in this test until its end, so the reader cannot be ending because its
  // status queue closed.
  auto [status_tx, status_rx] = kernel::async::make_queue<ReplStatusEvent>(kStatusChannelCapacity);
  std::filesystem::path marker;
  {
    auto guard = RawModeGuard::enable({pty.slave(), pty.slave()});
    ASSERT_TRUE(guard) << guard.error();
    marker = guard->marker_path();
    auto context = std::make_unique<RawInputContext>(ReplRenderer(capture.terminal()), std::move(prompt_tx),
                                                     std::move(status_rx), "idle");
    // The context is moved into the task, so the reader owns it, along with the prompt sender
    // inside. The descriptor is only copied and stays with the pty.
    auto reader = std::async(std::launch::async, [fd = pty.slave(), context = std::move(context)]() mutable {
      run_raw_input_reader(fd, std::move(context));
    });
    ASSERT_EQ(::write(pty.master(), "ab", 2), 2);
    // Once the reader has taken the keys (its input line shows them), the other end goes away: the
    // reader's next read fails and the reader ends.
    std::string shown;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The output is gathered across rounds because the two keys may be drawn in separate writes.
    // The limit turns a reader that shows nothing into a failed check instead of a hang.
    while (shown.find("ab") == std::string::npos && std::chrono::steady_clock::now() < limit) {
      shown += capture.take();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(shown.find("ab"), std::string::npos) << "the reader never showed the keys: " << shown;
    pty.close_master();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The prompt sender was dropped with the reader.
    EXPECT_EQ(prompt_rx.try_recv().error(), kernel::async::RecvEnd::senders_gone);
    // The reader's end leaves the marker alone; removing it is the guard's work when the scope
    // closes.
    EXPECT_TRUE(std::filesystem::exists(marker));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RawModeMarker, JsonForm) {
  // 4242 is 1092 in hex, padded to 00001092, and 1700000000123 is 18bcfe5687b, padded to
  // 0000018bcfe5687b. Joined, they form the nonce.
  EXPECT_EQ(raw_mode_marker_json(4242, 1700000000123),
            R"({"pid":4242,"tty_dev":"","started_at_ms":1700000000123,"nonce":"000010920000018bcfe5687b"})");
}

}  // namespace
}  // namespace mirvak::frontends::repl
