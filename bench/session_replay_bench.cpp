// Prints how long replaying a 100,000-entry journal into a fresh Session takes, entry by entry as
// lines are read and as a resume does it, and the peak memory the first adds. The allocator is set up as
// the program sets it up (large OS pages; MIMALLOC_LARGE_OS_PAGES=0 measures without). A benchmark,
// never run as a test.
#include <malloc.h>
#include <mimalloc.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "adapters/fs_wal.hpp"
#include "cli/allocator.hpp"
#include "kernel/engine/session.hpp"
#include "kernel/engine/subscriber.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"

namespace engine = mirvak::kernel::engine;
namespace model = mirvak::kernel::model;
namespace json = mirvak::kernel::json;
namespace util = mirvak::kernel::util;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// Processor time of the whole process, every thread: on a shared machine the wall times above it
/// also count the waits for a processor.
double process_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::strtol(line + n + 1, nullptr, 10);
  }
  std::fclose(f);
  return value;
}

/// Restarts the peak-RSS count (VmHWM) at the current RSS; false where the kernel refuses.
bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

std::string text(std::size_t n, int seed) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7 + seed) % 26));
  return s;
}

/// One turn: user prompt, turn start, then per tool call an assistant message, a preparation
/// and a terminal record with its result; closing answer, usage and turn end.
void append_turn(std::vector<model::JournalEntryFull>& out, std::uint32_t turn) {
  auto push = [&](model::EntryPayload payload, std::optional<model::StatsDelta> stats = std::nullopt) {
    out.push_back({util::random_uuid_v4(), stats, std::move(payload)});
  };
  model::StatsDelta turn_stats;
  turn_stats.turns = 1;
  push(model::JournalMetaFull(model::meta::TurnStart{turn, 1000 + turn}));
  push(model::Message::user(text(300, turn)), turn_stats);
  for (int k = 0; k < 3; ++k) {
    const std::string call_id = "call-" + std::to_string(turn) + "-" + std::to_string(k);
    push(model::Message::assistant(text(120, k), {{call_id, "function", {"bash", R"({"command":"ls -la"})"}}}));
    model::meta::ToolExecutionPrepared p{"exec-" + call_id, turn, call_id, "bash", std::nullopt, std::nullopt,
                                         std::string(64, 'a'), std::string(64, 'b'), 1000 + turn};
    push(model::JournalMetaFull(p));
    model::AssistantToolCalls t;
    t.call_id = call_id;
    t.name = "bash";
    t.args = nlohmann::json{{"command", "ls -la"}};
    t.result = text(800, turn + k);
    t.projects_tool_message = true;
    model::ToolExecutionReceipt r;
    r.execution_id = p.execution_id;
    r.turn = turn;
    r.normalized_args_sha256 = p.normalized_args_sha256;
    r.tool_contract_digest = p.tool_contract_digest;
    r.terminal_args_sha256 = util::sha256_hex(*json::value_text(t.args));
    r.model_projection_sha256 = util::sha256_hex(*t.result);
    r.outcome = model::ToolExecutionOutcome::Completed;
    r.effect_state = model::ToolEffectState::Unreported;
    t.execution = r;
    model::StatsDelta tool_stats;
    tool_stats.tool_calls = 1;
    push(model::EntryPayload(std::move(t)), tool_stats);
  }
  push(model::Message::assistant(text(400, turn), {}));
  push(model::JournalMetaFull(model::meta::TokenUsage{turn, 4000, 300, 100, 1000 + turn}));
  push(model::JournalMetaFull(model::meta::TurnEnd{turn, 900, 1000 + turn}));
}

}  // namespace

int main() {
  mirvak::cli::tune_allocator();
  constexpr std::size_t kEntries = 100000;
  std::vector<std::string> lines;
  {
    std::vector<model::JournalEntryFull> entries;
    entries.reserve(kEntries + 16);
    for (std::uint32_t turn = 1; entries.size() < kEntries; ++turn) append_turn(entries, turn);
    entries.resize(kEntries);
    lines.reserve(kEntries);
    for (const auto& e : entries) lines.push_back(*json::to_json(e));
  }
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  // Hand the memory of the built entries back first, so the replay cannot hide in it.
  malloc_trim(0);
  mi_collect(true);
  const bool peak_reset = reset_peak();
  const long rss_before = status_kib("VmRSS");

  auto session = std::make_shared<engine::Session>(engine::Session::new_with_max(
      "bench", "/work", engine::TaskStore::empty("bench"), true, engine::kResumedSessionMaxMessages));
  engine::SessionSubscriber subscriber(session);

  const double cpu_start = process_seconds();
  const auto start = Clock::now();
  double parse_seconds = 0;
  for (const auto& line : lines) {
    const auto parse_start = Clock::now();
    auto entry = json::from_json_direct<model::JournalEntryFull>(line);
    parse_seconds += seconds_since(parse_start);
    if (!entry) {
      std::fprintf(stderr, "unreadable entry: %s\n", entry.error().message.c_str());
      return 1;
    }
    subscriber.on_entry(*entry);
  }
  const double total = seconds_since(start);
  const double cpu_total = process_seconds() - cpu_start;
  const long rss_after = status_kib("VmRSS");
  const long peak = status_kib("VmHWM");

  // The same lines as a journal file, for the reference and for the resume below.
  char folder_name[] = "/tmp/mirvak-replay-bench-XXXXXX";
  if (::mkdtemp(folder_name) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = folder_name;
  {
    std::string all;
    all.reserve(bytes);
    for (const auto& l : lines) (all += l) += '\n';
    std::ofstream out(folder / "journal.jsonl", std::ios::binary);
    if (!(out << all).flush()) {
      std::fprintf(stderr, "cannot write %s\n", (folder / "journal.jsonl").c_str());
      std::filesystem::remove_all(folder);
      return 1;
    }
  }
  // The reference: sha256sum over that file.
  double reference = -1;
  {
    const std::string command = "sha256sum '" + (folder / "journal.jsonl").string() + "' >/dev/null";
    const auto ref_start = Clock::now();
    if (std::system(command.c_str()) == 0) reference = seconds_since(ref_start);
  }

  // As a resume does: the journal file loaded whole, then the entries replayed at once into a fresh
  // session (their digests taken on several threads).
  double resume_read = 0;
  double resume_total = 0;
  double resume_cpu_read = 0;
  double resume_cpu_total = 0;
  std::size_t resume_history = 0;
  {
    auto resumed = std::make_shared<engine::Session>(engine::Session::new_with_max(
        "bench", "/work", engine::TaskStore::empty("bench"), true, engine::kResumedSessionMaxMessages));
    engine::SessionSubscriber replayer(resumed);
    const double resume_cpu_start = process_seconds();
    const auto resume_start = Clock::now();
    auto entries = mirvak::adapters::FsWal::load_entries(folder);
    if (!entries) {
      std::fprintf(stderr, "load: %s\n", entries.error().to_string().c_str());
      return 1;
    }
    resume_read = seconds_since(resume_start);
    resume_cpu_read = process_seconds() - resume_cpu_start;
    replayer.replay(*entries);
    resume_total = seconds_since(resume_start);
    resume_cpu_total = process_seconds() - resume_cpu_start;
    resume_history = resumed->snapshot_context_history().history.size();
    if (resumed->snapshot_messages() != session->snapshot_messages() || resumed->totals() != session->totals()) {
      std::fprintf(stderr, "the replayed session differs from the one applied entry by entry\n");
      return 1;
    }
  }
  std::filesystem::remove_all(folder);

  const auto snapshot = session->snapshot_context_history();
  std::printf("journal: %zu entries, %.1f MiB of JSON lines\n", kEntries, bytes / 1048576.0);
  std::printf("replay (read + apply): %.3f s, %.2f us/entry\n", total, total * 1e6 / kEntries);
  std::printf("  reading lines:       %.3f s\n", parse_seconds);
  std::printf("  applying entries:    %.3f s, %.2f us/entry\n", total - parse_seconds,
              (total - parse_seconds) * 1e6 / kEntries);
  std::printf("  processor time:      %.3f s\n", cpu_total);
  std::printf("as a resume (the journal file loaded, then replayed at once): %.3f s\n", resume_total);
  std::printf("  loading the file:    %.3f s\n", resume_read);
  std::printf("  replaying entries:   %.3f s, %.2f us/entry (%zu history entries)\n", resume_total - resume_read,
              (resume_total - resume_read) * 1e6 / kEntries, resume_history);
  std::printf("  processor time: %.3f s loading and replaying, %.3f s loading\n", resume_cpu_total, resume_cpu_read);
  std::printf("  beside: sha256sum over the same lines: %.3f s\n", reference);
  std::printf("RSS with the journal lines in memory: %.1f MiB\n", rss_before / 1024.0);
  std::printf("peak RSS during replay: %.1f MiB (%s), %.1f MiB above the start; RSS after: %.1f MiB\n",
              peak / 1024.0, peak_reset ? "measured from the replay's start" : "whole process: reset refused",
              (peak - rss_before) / 1024.0, rss_after / 1024.0);
  std::printf("session: %zu history entries, %zu messages, %u turns, %u tool calls, gate %s\n",
              snapshot.history.size(), session->snapshot_messages().size(), session->totals().turns,
              session->totals().tool_calls, session->validate_context_projection().value_or("open").c_str());
  return 0;
}
