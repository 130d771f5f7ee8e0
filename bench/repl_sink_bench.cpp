// Throughput of the REPL terminal sink on a long streamed reply with think blocks, written to a
// pseudo-terminal: deltas per second and bytes per second reaching the terminal (prints figures).
#include "frontends/repl/repl_terminal_sink.hpp"
#include "frontends/repl/terminal/shared_terminal.hpp"
#include "kernel/engine/session/session.hpp"

#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using mirvak::frontends::repl::query_terminal_size;
using mirvak::frontends::repl::ReplTerminalSink;
using mirvak::frontends::repl::SharedTerminal;
using mirvak::kernel::model::EventView;

namespace {

// One turn makes 2 + 400 + 1 + 2000 = 2403 deltas with the think tags, so a run writes 40 × 2403 =
// 96,120.
constexpr int kTurns = 40;
constexpr int kReasoningDeltas = 400;
constexpr int kAnswerDeltas = 2000;

// A token-sized piece of text: a few words, a line end now and then.
std::string delta(int index, bool reasoning) {
  std::string text = reasoning ? "consider the " : "the answer ";
  text += std::to_string(index);
  // Each ninth piece ends its line: index 8 gives "the answer 8." and a newline, index 7 gives
  // "the answer 7 and".
  text += index % 9 == 8 ? ".\n" : " and";
  return text;
}

// `text_bytes` counts what is fed to the sink and `terminal_bytes` what comes out at the terminal,
// so their difference shows what the sink adds or leaves out.
struct Figures {
  std::uint64_t deltas = 0;
  std::uint64_t text_bytes = 0;
  std::uint64_t terminal_bytes = 0;
  double seconds = 0;
};

// When no pseudo-terminal can be opened, the returned figures have `seconds` at 0, which main
// takes as failure.
Figures run(bool raw_chrome) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 160;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    std::perror("openpty");
    return {};
  }
  // The terminal's side: read everything as a terminal emulator would.
  std::atomic<std::uint64_t> read_bytes{0};
  // Reads on its own thread while the sink writes; with nobody reading, the terminal's buffer
  // would fill and the sink's writes would block.
  std::thread drain([master, &read_bytes] {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      read_bytes += static_cast<std::uint64_t>(n);
    }
  });

  Figures figures;
  {
    // The sink and this pointer live in an inner block, so both are gone before the descriptor
    // they write to is closed. The width given to the sink matches `ws_col` above.
    auto terminal = std::make_shared<SharedTerminal>(slave, [slave] { return query_terminal_size(slave); });
    ReplTerminalSink sink(terminal, 160);
    auto session = mirvak::kernel::engine::Session::new_session("0a1b2c3d-1111-4222-8333-444455556666", "/work",
                                                                mirvak::kernel::engine::TaskStore::empty("s"), false);
    sink.set_raw_chrome_enabled(raw_chrome);
    sink.mark_startup_rendered();
    (void)sink.render_info_bar_text(session, 0);

    // The clock starts after the setup and the first info bar, so neither counts towards the
    // throughput.
    const auto start = std::chrono::steady_clock::now();
    for (int turn = 1; turn <= kTurns; ++turn) {
      const auto t = static_cast<std::uint32_t>(turn);
      (void)sink.write_event_now(EventView::TurnInput{t, "explain the change"});
      (void)sink.write_event_now(EventView::TurnStart{t});
      (void)sink.write_event_now(EventView::LlmRequest{t, "model", 4, 16, 3000});
      // The opening tag is split over two deltas, as a streamed reply may split it, so the sink
      // has to recognise it across writes.
      std::vector<std::string> pieces = {"<thi", "nk>"};
      for (int i = 0; i < kReasoningDeltas; ++i) pieces.push_back(delta(i, true));
      pieces.push_back("</think>\n");
      for (int i = 0; i < kAnswerDeltas; ++i) pieces.push_back(delta(i, false));
      for (const auto& piece : pieces) {
        (void)sink.write_assistant_now(piece);
        ++figures.deltas;
        figures.text_bytes += piece.size();
      }
      (void)sink.write_event_now(EventView::LlmResponse{t, std::nullopt, 0, 40000});
      (void)sink.write_event_now(EventView::TurnFinished{t});
      (void)sink.refresh_derived_state_now(session, 0);
    }
    // Taken before the join: the time covers the sink's work and its writes, not the reader's last
    // reads.
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(slave);  // the reader sees the end once it has read everything
  // The join comes before the count is loaded, so the total is complete, and before the master is
  // closed, since the thread still reads from it.
  drain.join();
  ::close(master);
  figures.terminal_bytes = read_bytes.load();
  return figures;
}

}  // namespace

int main() {
  for (const bool raw : {true, false}) {
    const Figures f = run(raw);
    // Also keeps the divisions below from dividing by zero.
    if (f.seconds <= 0) return 1;
    // Rates use 1 MB = 1,000,000 bytes. A run of 96,120 deltas in 2 s would print 48060 deltas/s.
    std::printf("repl sink %-12s deltas %7llu  %10.0f deltas/s  text %6.1f MB/s  terminal %8llu bytes %6.1f MB/s\n",
                raw ? "raw chrome" : "plain lines", static_cast<unsigned long long>(f.deltas),
                static_cast<double>(f.deltas) / f.seconds, static_cast<double>(f.text_bytes) / f.seconds / 1e6,
                static_cast<unsigned long long>(f.terminal_bytes),
                static_cast<double>(f.terminal_bytes) / f.seconds / 1e6);
  }
  return 0;
}
