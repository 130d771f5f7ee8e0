// Prints what the companion's activity tick costs against a 100,000-line event log: reading the
// whole log (what every tick would pay without the tail) against reading what one tick appended.
// A benchmark, never run as a test.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/companion/bridge_v1/event_log_tail.hpp"
#include "kernel/model/envelope.hpp"
#include "kernel/model/event.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace ev = mirvak::kernel::model::events;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Builds one log line whose offset also sets the turn number and the text. Both hashes are fixed
// 64-character filler, not computed from the content, so the lines form no chain.
std::string tick_bench_line(std::uint64_t offset) {
  mirvak::kernel::model::Envelope e;
  e.offset = offset;
  e.ts = "2026-12-13T08:00:00Z";
  e.event =
      ev::TurnInput{static_cast<std::uint32_t>(offset), "a line of the session's input " + std::to_string(offset)};
  e.prev_hash = std::string(64, '0');
  e.hash = std::string(64, '1');
  return mirvak::kernel::model::to_json_text(e) + "\n";
}

}  // namespace

int main() {
  constexpr std::uint64_t kLines = 100000;
  char pattern[] = "/tmp/mirvak-tick-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path folder = pattern;
  {
    // The stream lives in its own block so that it is closed, and every line written out, before
    // the timed read begins.
    std::ofstream out(folder / "log.jsonl", std::ios::binary);
    for (std::uint64_t i = 1; i <= kLines; ++i) out << tick_bench_line(i);
  }
  auto start = Clock::now();
  // Opening the tail at the end of the full log is what the whole-log figure measures; the same
  // tail then serves all the ticks.
  auto tail = mirvak::app::companion::session::EventLogTail::at_end(folder);
  const double full = ms_since(start);

  constexpr int kTicks = 200;
  double incremental = 0;
  for (int i = 0; i < kTicks; ++i) {
    {
      std::ofstream out(folder / "log.jsonl", std::ios::binary | std::ios::app);
      // Offsets carry on from the log, 100001 on the first tick and 100200 on the last. The append
      // is closed before the clock starts, so only the read counts.
      out << tick_bench_line(kLines + 1 + static_cast<std::uint64_t>(i));
    }
    start = Clock::now();
    const auto fresh = tail.read_new();
    incremental += ms_since(start);
    // Exactly one line was appended, so one envelope is expected. A mismatch is only reported; its
    // time already counts in the mean.
    if (fresh.size() != 1) std::fprintf(stderr, "unexpected tick result: %zu envelopes\n", fresh.size());
  }
  std::printf("event log lines: %llu\n", static_cast<unsigned long long>(kLines));
  std::printf("whole-log read (one tick without the tail): %.2f ms\n", full);
  std::printf("tick reading one appended line (mean of %d): %.4f ms\n", kTicks, incremental / kTicks);
  std::filesystem::remove_all(folder);
  return 0;
}
