// Prints how long replaying a 100,000-entry journal into a fresh Session takes, entry by entry as
// lines are read and as a resume does it, and the peak memory the first adds. The allocator is set up as
// the program sets it up (large OS pages; MIMALLOC_LARGE_OS_PAGES=0 measures without). Then, for journals
// of each size in SIZES (10,000, 100,000 and 1,000,000 entries unless given), in rounds taken in turn:
// the journal replayed entry by entry as its lines are read from the file, in this process (the
// reference), and the same journal as a stored session resumed by the built REPL to its prompt, with
// that process's peak memory and its memory once idle at the prompt, beside the live state of the
// session read in one pass. A benchmark, never run as a test.
//
// Usage: session_replay_bench [MIRVAK] [ROUNDS] [SIZES, e.g. 10000,100000,1000000]
#include <fcntl.h>
#include <malloc.h>
#include <mimalloc.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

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
#include "app/compose/reopened_session.hpp"
#include "cli/allocator.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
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
    model::meta::ToolExecutionPrepared p{
        "exec-" + call_id,    turn,       call_id, "bash", std::nullopt, std::nullopt, std::string(64, 'a'),
        std::string(64, 'b'), 1000 + turn};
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

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// A field of /proc/PID/status in KiB, or -1.
long status_kib_of(pid_t pid, const char* field) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* f = std::fopen(path.c_str(), "r");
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

/// Processor ticks a process used so far (user and system), or -1.
long cpu_ticks_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[2048];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  long utime = 0, stime = 0;
  // Fields after the name: state (3) ... utime (14), stime (15).
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return -1;
  return utime + stime;
}

struct ReplResume {
  double to_prompt_s = 0;
  double idle_mib = 0;
  double peak_mib = 0;
};

/// Starts the REPL in `workspace` with `home`, waits for its prompt line on standard output, then for
/// it to stay idle, takes its memory, and ends it with "/exit".
std::optional<ReplResume> resume_in_repl(const std::string& binary, const std::filesystem::path& workspace,
                                         const std::filesystem::path& home) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return std::nullopt;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(in[1]);
    ::close(out[0]);
    if (::chdir(workspace.c_str()) != 0) ::_exit(126);
    ::setenv("MIRVAK_HOME", home.c_str(), 1);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string seen;
  std::optional<double> prompt;
  bool resumed = false;
  while (!prompt) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    resumed = resumed || seen.find("resumed latest session") != std::string::npos;
    if (resumed && seen.find("type / for commands") != std::string::npos) prompt = seconds_since(start);
  }
  ReplResume r;
  if (prompt) {
    r.to_prompt_s = *prompt;
    // Idle: no processor time used over three looks 100 ms apart.
    long last = cpu_ticks_of(pid);
    for (int quiet = 0, looks = 0; quiet < 3 && looks < 100; ++looks) {
      ::usleep(100000);
      const long now = cpu_ticks_of(pid);
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    r.idle_mib = status_kib_of(pid, "VmRSS") / 1024.0;
    // The process's own peak: the rusage of a child forked from this big process counts this one's pages.
    r.peak_mib = status_kib_of(pid, "VmHWM") / 1024.0;
  }
  (void)!::write(in[1], "/exit\n", 6);
  ::close(in[1]);
  for (char buf[4096]; ::read(out[0], buf, sizeof buf) > 0;) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!prompt) {
    std::fprintf(stderr, "the REPL did not resume to its prompt:\n%s\n", seen.c_str());
    return std::nullopt;
  }
  return r;
}

/// A stored root session of `workspace` in `home`, holding a copy of the journal file `journal`, as a
/// REPL left it.
std::string store_session(const std::filesystem::path& home, const std::filesystem::path& workspace,
                          const std::filesystem::path& journal) {
  static const std::string id = util::random_uuid_v4();
  const auto folder = home / "sessions" / id;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(home / "sessions", std::filesystem::perms::owner_all);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  const auto put = [&](const char* name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary) << text;
    std::filesystem::permissions(folder / name,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  put("workspace", std::filesystem::canonical(workspace).string());
  put("model", "bench");
  put("session_kind", "root");
  std::filesystem::copy_file(journal, folder / "journal.jsonl");
  std::filesystem::permissions(folder / "journal.jsonl",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return id;
}

/// In a child process (this one's memory left aside as far as it can be): the memory the session read in
/// one pass from `folder` holds once reading is over, and the most reading it took above the start.
std::optional<std::pair<double, double>> one_pass_memory(const std::filesystem::path& folder) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    mi_collect(true);
    malloc_trim(0);
    reset_peak();
    const long start = status_kib("VmRSS");
    auto reopened = mirvak::app::read_stored_session(folder, "bench", "/work");
    const double figures[2] = {(status_kib("VmRSS") - start) / 1024.0, (status_kib("VmHWM") - start) / 1024.0};
    (void)!::write(fds[1], figures, sizeof figures);
    ::_exit(reopened ? 0 : 1);
  }
  ::close(fds[1]);
  double figures[2] = {-1, -1};
  const bool got = ::read(fds[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::pair{figures[0], figures[1]};
}

/// Writes a journal of whole turns, at least `entries` entries, to `path` (a turn cut in the middle
/// could leave a tool's outcome unknown, which no resume goes on from); its entries and bytes.
std::pair<std::size_t, std::size_t> write_journal(const std::filesystem::path& path, std::size_t entries) {
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  std::size_t bytes = 0;
  std::vector<model::JournalEntryFull> turn;
  for (std::uint32_t n = 1; written < entries; ++n) {
    turn.clear();
    append_turn(turn, n);
    for (const auto& e : turn) {
      const std::string line = *json::to_json(e);
      out << line << '\n';
      bytes += line.size() + 1;
      ++written;
    }
  }
  out.flush();
  return {written, out ? bytes : 0};
}

/// The reference: the journal file's lines read one at a time, each entry applied as it is read.
/// Its seconds and the session it made.
std::optional<std::pair<double, std::shared_ptr<engine::Session>>> replay_entry_by_entry(
    const std::filesystem::path& journal) {
  const auto t0 = Clock::now();
  auto session = std::make_shared<engine::Session>(engine::Session::new_with_max(
      "bench", "/work", engine::TaskStore::empty("bench"), true, engine::kResumedSessionMaxMessages));
  engine::SessionSubscriber replayer(session);
  std::ifstream in(journal, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto entry = json::from_json_direct<model::JournalEntryFull>(line);
    if (!entry) return std::nullopt;
    replayer.on_entry(*entry);
  }
  return std::pair{seconds_since(t0), std::move(session)};
}

/// The journal sizes asked for: a comma-separated list of entry counts.
std::vector<std::size_t> sizes_from(const char* text) {
  std::vector<std::size_t> out;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(p, &end, 10);
    if (end == p) break;
    if (n > 0) out.push_back(static_cast<std::size_t>(n));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',') break;
  }
  return out;
}

struct SizeFigures {
  std::size_t entries = 0;
  double journal_mib = 0;
  double live_mib = 0;
  std::vector<double> ref_s, repl_s, ratio, idle_mib, peak_mib;
};

/// Rounds in turn over a journal of `entries` entries: the entry-by-entry replay and the REPL's resume.
std::optional<SizeFigures> resume_rounds(const std::string& binary, const std::filesystem::path& folder,
                                         std::size_t entries, int rounds) {
  SizeFigures f;
  const auto journal_folder = folder / ("journal-" + std::to_string(entries));
  std::filesystem::create_directories(journal_folder);
  const auto journal = journal_folder / "journal.jsonl";
  const auto [written, bytes] = write_journal(journal, entries);
  f.entries = written;
  if (bytes == 0) {
    std::fprintf(stderr, "cannot write %s\n", journal.c_str());
    return std::nullopt;
  }
  f.journal_mib = bytes / 1048576.0;
  const auto one_pass = one_pass_memory(journal_folder);
  if (!one_pass) {
    std::fprintf(stderr, "reading the stored session in a child failed\n");
    return std::nullopt;
  }
  f.live_mib = one_pass->first;
  const std::filesystem::path home = folder / ("home-" + std::to_string(entries));
  const std::filesystem::path workspace = folder / ("ws-" + std::to_string(entries));
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(home / "sessions");
  // Nothing listens on port 9: the resume needs no model.
  std::ofstream(home / "config.toml") << "[providers.local]\nmodel = \"bench\"\nbase_url = \"http://127.0.0.1:9/v1\"\n";
  for (int round = 0; round < rounds; ++round) {
    // Turns taken in alternating order, so neither always runs first.
    double ref = 0;
    std::optional<ReplResume> repl;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (round % 2 == 0)) {
        auto replayed = replay_entry_by_entry(journal);
        if (!replayed) {
          std::fprintf(stderr, "an entry of %s does not read\n", journal.c_str());
          return std::nullopt;
        }
        ref = replayed->first;
      } else {
        store_session(home, workspace, journal);
        repl = resume_in_repl(binary, workspace, home);
        if (!repl) return std::nullopt;
      }
    }
    f.ref_s.push_back(ref);
    f.repl_s.push_back(repl->to_prompt_s);
    f.ratio.push_back(repl->to_prompt_s / ref);
    f.idle_mib.push_back(repl->idle_mib);
    f.peak_mib.push_back(repl->peak_mib);
  }
  std::filesystem::remove_all(journal_folder);
  std::filesystem::remove_all(home);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = std::filesystem::absolute(argc > 1 ? argv[1] : MIRVAK_BENCH_BINARY).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::vector<std::size_t> sizes = sizes_from(argc > 3 ? argv[3] : "10000,100000,1000000");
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
  // The session's live state, and what reading it in one pass took at most.
  const auto one_pass = one_pass_memory(folder);
  if (!one_pass) {
    std::fprintf(stderr, "reading the stored session in a child failed\n");
    return 1;
  }

  // Rounds in turn over journals of each size, each as a stored session.
  std::vector<SizeFigures> by_size;
  for (const std::size_t n : sizes) {
    auto figures = resume_rounds(binary, folder, n, rounds);
    if (!figures) {
      std::filesystem::remove_all(folder);
      return 1;
    }
    by_size.push_back(std::move(*figures));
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
  std::printf("peak RSS during replay: %.1f MiB (%s), %.1f MiB above the start; RSS after: %.1f MiB\n", peak / 1024.0,
              peak_reset ? "measured from the replay's start" : "whole process: reset refused",
              (peak - rss_before) / 1024.0, rss_after / 1024.0);
  std::printf("the session read in one pass holds %.1f MiB once read; reading took at most %.1f MiB above the start\n",
              one_pass->first, one_pass->second);
  std::printf("resume of a stored session by the REPL (%s) to its prompt, %d rounds in turn, medians:\n",
              binary.c_str(), rounds);
  for (const auto& f : by_size) {
    std::printf("  %zu entries (%.1f MiB of JSON lines):\n", f.entries, f.journal_mib);
    std::printf("    reference, replayed entry by entry as the file's lines are read: %.3f s\n", median_of(f.ref_s));
    std::printf("    the REPL to its prompt: %.3f s (%.2fx the reference; median of the rounds' ratios %.2f)\n",
                median_of(f.repl_s), median_of(f.repl_s) / median_of(f.ref_s), median_of(f.ratio));
    std::printf("    peak memory %.1f MiB; idle at the prompt %.1f MiB (the session read in one pass holds %.1f MiB)\n",
                median_of(f.peak_mib), median_of(f.idle_mib), f.live_mib);
  }
  if (by_size.size() > 1) {
    const auto& small = by_size.front();
    const auto& large = by_size.back();
    std::printf("  idle at the prompt after %zu entries: %.2fx that after %zu (%.1f MiB beside %.1f MiB)\n",
                large.entries, median_of(large.idle_mib) / median_of(small.idle_mib), small.entries,
                median_of(large.idle_mib), median_of(small.idle_mib));
  }
  std::printf("session: %zu history entries, %zu messages, %u turns, %u tool calls, gate %s\n", snapshot.history.size(),
              session->snapshot_messages().size(), session->totals().turns, session->totals().tool_calls,
              session->validate_context_projection().value_or("open").c_str());
  return 0;
}
