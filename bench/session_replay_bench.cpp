// Prints how long replaying a 100,000-entry journal into a fresh Session takes, entry by entry as
// lines are read and as a resume does it, and the peak memory the first adds. The allocator is set up as
// the program sets it up (large OS pages; MIMALLOC_LARGE_OS_PAGES=0 measures without). Then, for journals
// of each size in SIZES (10,000, 100,000 and 1,000,000 entries unless given), in rounds taken in turn:
// the journal replayed entry by entry as its lines are read from the file, in this process (the
// reference), and the same journal as a stored session resumed by the built REPL to its prompt, with
// that process's peak memory and its memory once idle at the prompt, beside the live state of the
// session read in one pass. Each of the other kinds of journal in KINDS, of the same size and the same
// turns with more records in them (each tool result stored as a content blob that its reference names,
// 256 blobs on disk that the references take in turn; the same with a blob of its own for each reference;
// a sub-agent branch forked, ended and merged in each turn; or an audited context checkpoint every tenth
// turn), is resumed by the REPL in rounds taken in turn with the plain one, with its time to the prompt,
// its processor time until it is idle there and its idle memory beside the plain journal's (and, with a
// second build, that build's resumes of both in the same rounds). Last, for
// each size and kind, the processor time the REPL spends on its first prompt before the prompt's request
// reaches the model server, after resuming the stored session beside a fresh session's. The memory the
// session read in one pass holds is measured in a process of its own started for it. With a second build
// (an older one, say), that build resumes each plain journal too, taking its turn in every round. A
// benchmark, never run as a test.
//
// For the first prompt, also its wall time from the prompt's line to its request after the resume, and
// the second build's in the same rounds; ONLY "first-prompt" measures nothing else, and MIRVAK_BENCH_COLD=1
// (as root) empties the page cache before each first prompt. MIRVAK_BENCH_PERF=FILE records this build's
// processor samples over each resumed first prompt with perf, in FILE.ROUND.
//
// Usage: session_replay_bench [MIRVAK] [ROUNDS] [SIZES, e.g. 10000,100000,1000000]
//                             [KINDS, e.g. plain,blobs,distinct-blobs,branches,checkpoints] [BASELINE] [ONLY]
#include <fcntl.h>
#include <malloc.h>
#include <mimalloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/fs_content_blob.hpp"
#include "adapters/fs_event_store.hpp"
#include "adapters/fs_wal.hpp"
#include "app/compose/reopened_session.hpp"
#include "cli/allocator.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/model/sub_agent.hpp"
#include "kernel/ports/content_blob.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"
#include "process_cpu.hpp"
#include "support/model_server.hpp"

namespace engine = mirvak::kernel::engine;
namespace model = mirvak::kernel::model;
namespace json = mirvak::kernel::json;
namespace util = mirvak::kernel::util;
namespace ts = mirvak::test_support;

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

/// The kinds of journal the resumes compare.
enum class Kind { Plain, Blobs, DistinctBlobs, Branches, Checkpoints };
constexpr const char* kKindNames[] = {"plain", "blobs", "distinct-blobs", "branches", "checkpoints"};
constexpr const char* kKindTexts[] = {"the plain journal", "with content blob references",
                                      "with a content blob of its own for each reference", "with sub-agent branches",
                                      "with context checkpoints"};

/// The session id every stored session of this run has: a branch's fork names it as its parent.
const std::string& bench_session_id() {
  static const std::string id = util::random_uuid_v4();
  return id;
}

/// Makes the turns of a journal of one kind, one after the other. Each turn: user prompt, turn start,
/// then per tool call an assistant message, a preparation and a terminal record with its result;
/// closing answer, usage and turn end. With blob references, each terminal's result is preceded by the
/// record of its content stored as a blob; with branches, the first call of each turn forks a
/// sub-agent that ends and is merged before its terminal; with checkpoints, every tenth turn ends with
/// an epoch checkpoint replacing the messages since the last one, and its audit, made by a live
/// session that applies every entry as it is made.
class JournalMaker {
 public:
  /// With blob references, the blobs are stored under `blobs` (a session's "content-blobs").
  explicit JournalMaker(Kind kind, const std::filesystem::path& blobs = {}) : kind_(kind) {
    if (stores_blobs()) {
      auto store = mirvak::adapters::FsContentBlobStore::open(blobs, 67108864, 65536);
      if (!store) {
        std::fprintf(stderr, "blob store: %s\n", store.error().to_string().c_str());
        std::exit(1);
      }
      store_ = std::make_unique<mirvak::adapters::FsContentBlobStore>(std::move(*store));
    }
    if (kind_ == Kind::Checkpoints) {
      live_ = std::make_shared<engine::Session>(
          engine::Session::new_with_max(bench_session_id(), "/work", engine::TaskStore::empty(bench_session_id()), true,
                                        engine::kResumedSessionMaxMessages));
      subscriber_ = std::make_unique<engine::SessionSubscriber>(live_);
    }
    if (kind_ == Kind::Branches) {
      grant_.tool_names = {"bash", "read_file"};
      grant_.workspace_scope_digest = std::string(64, 'c');
      grant_.reasoning_policy_digest = std::string(64, 'd');
      grant_digest_ = *mirvak::kernel::ports::SubAgentAuthorityGrant::digest(grant_);
    }
  }

  /// Appends turn `turn`'s entries to `out`.
  void turn(std::vector<model::JournalEntryFull>& out, std::uint32_t turn) {
    out_ = &out;
    model::StatsDelta turn_stats;
    turn_stats.turns = 1;
    push(model::JournalMetaFull(model::meta::TurnStart{turn, 1000 + turn}));
    push(model::Message::user(text(300, turn)), turn_stats, /*message=*/true);
    for (int k = 0; k < 3; ++k) {
      const std::string call_id = "call-" + std::to_string(turn) + "-" + std::to_string(k);
      push(model::Message::assistant(text(120, k), {{call_id, "function", {"bash", R"({"command":"ls -la"})"}}}),
           std::nullopt, true);
      model::meta::ToolExecutionPrepared p{
          util::random_uuid_v4(), turn,       call_id, "bash", std::nullopt, std::nullopt, std::string(64, 'a'),
          std::string(64, 'b'),   1000 + turn};
      push(model::JournalMetaFull(p));
      if (kind_ == Kind::Branches && k == 0) branch(turn);
      model::AssistantToolCalls t;
      t.call_id = call_id;
      t.name = "bash";
      t.args = nlohmann::json{{"command", "ls -la"}};
      t.result = text(800, turn + k);
      std::optional<mirvak::kernel::ports::ProjectedContent> stored;
      if (stores_blobs()) {
        stored = blob(turn * 3 + static_cast<std::uint32_t>(k));
        t.result = stored->text;
      }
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
      const std::string terminal_txn = util::random_uuid_v4();
      if (stores_blobs()) blob_stored(terminal_txn, *stored, turn);
      model::StatsDelta tool_stats;
      tool_stats.tool_calls = 1;
      push(model::EntryPayload(std::move(t)), tool_stats, false, terminal_txn);
      if (kind_ == Kind::Checkpoints) replaced_.push_back(terminal_txn + ":tool-result");
    }
    push(model::Message::assistant(text(400, turn), {}), std::nullopt, true);
    push(model::JournalMetaFull(model::meta::TokenUsage{turn, 4000, 300, 100, 1000 + turn}));
    push(model::JournalMetaFull(model::meta::TurnEnd{turn, 900, 1000 + turn}));
    if (kind_ == Kind::Checkpoints && turn % 10 == 0) checkpoint(turn);
  }

 private:
  bool stores_blobs() const { return kind_ == Kind::Blobs || kind_ == Kind::DistinctBlobs; }

  void push(model::EntryPayload payload, std::optional<model::StatsDelta> stats = std::nullopt, bool message = false,
            std::string txn = util::random_uuid_v4()) {
    out_->push_back({txn, stats, std::move(payload)});
    if (message && kind_ == Kind::Checkpoints) replaced_.push_back(txn);
    head_ = std::move(txn);
    if (subscriber_) subscriber_->on_entry(out_->back());
  }

  /// Blob `n % kBlobs` (or `n` itself, each blob distinct) as a tool result stores it: about 20 KB, past
  /// the inline limit, and its projection.
  const mirvak::kernel::ports::ProjectedContent& blob(std::uint32_t n) {
    const std::uint32_t which = kind_ == Kind::DistinctBlobs ? n : n % kBlobs;
    auto& projected = kind_ == Kind::DistinctBlobs ? distinct_ : projections_[which];
    if (kind_ == Kind::DistinctBlobs) projected.reset();
    if (!projected) {
      auto made = mirvak::kernel::ports::project_text_content(
          *store_, text(20000, static_cast<int>(which % 26)) + std::to_string(which),
          mirvak::kernel::ports::kProjectedTextMediaType, mirvak::kernel::ports::kSessionProjectionPolicy);
      if (!made || !made->projection) {
        std::fprintf(stderr, "blob: %s\n", made ? "not projected" : made.error().to_string().c_str());
        std::exit(1);
      }
      projected = std::move(*made);
    }
    return *projected;
  }

  void blob_stored(const std::string& source_txn, const mirvak::kernel::ports::ProjectedContent& stored,
                   std::uint32_t turn) {
    const auto& projection = *stored.projection;
    model::ContextBlobRef ref;
    ref.event_id = util::random_uuid_v4();
    ref.source_txn_id = source_txn;
    ref.source_role = "tool";
    ref.blob_sha256 = projection.blob.sha256;
    ref.media_type = projection.blob.media_type;
    ref.projection_sha256 = util::sha256_hex(stored.text);
    ref.prefix_bytes = projection.prefix.bytes.size();
    ref.suffix_bytes = projection.suffix.bytes.size();
    ref.omitted_bytes = projection.omitted_bytes;
    ref.blob_bytes = projection.blob.bytes;
    const std::string event_id = ref.event_id;
    push(model::JournalMetaFull(model::meta::ContentBlobStored{std::move(ref), 1000 + turn}), std::nullopt, false,
         event_id);
  }

  void branch(std::uint32_t turn) {
    const std::string branch_id = util::random_uuid_v4();
    const std::string child = util::random_uuid_v4();
    const std::string result = util::sha256_hex(child);
    push(model::JournalMetaFull(
        model::meta::SubAgentForkPrepared{branch_id, bench_session_id(), head_, child, grant_, grant_digest_, turn}));
    const std::string child_end = util::random_uuid_v4();
    push(model::JournalMetaFull(model::meta::SubAgentTerminalObserved{
        branch_id, child, grant_digest_, child_end, model::SubAgentTerminalStatus::Completed, result, turn}));
    const std::string merge_id = util::random_uuid_v4();
    push(model::JournalMetaFull(
        model::meta::SubAgentMergePrepared{merge_id, branch_id, head_, child_end, grant_digest_, result, turn}));
    push(model::JournalMetaFull(model::meta::SubAgentMergeCommitted{merge_id, branch_id, head_, result, turn}));
  }

  void checkpoint(std::uint32_t turn) {
    model::ContextCheckpoint c;
    c.strategy_digest = std::string(64, '1');
    c.capability_snapshot_digest = std::string(64, '2');
    c.projection_input_digest = util::sha256_hex(std::to_string(turn));
    c.epoch = ++epoch_;
    if (replaced_.size() > 256) replaced_.erase(replaced_.begin(), replaced_.end() - 256);
    c.source_message_id = replaced_.back();
    c.goal_message_id = replaced_.front();
    c.replacement_message_ids = replaced_;
    model::ContextSemanticState state;
    state.goal = "Keep the bench session going";
    state.current_progress = {"turn " + std::to_string(turn) + " done"};
    state.next_actions = {"run the tests"};
    c.semantic_state = state;
    if (auto sealed = model::ContextCheckpoint::seal(c); !sealed) {
      std::fprintf(stderr, "checkpoint: %s\n", sealed.error().c_str());
      std::exit(1);
    }
    push(model::JournalMetaFull(model::meta::EpochCommitted{c, 1000 + turn}));
    auto audit = live_->build_checkpoint_audit_projection(c, "You are a coding agent.", {}, {});
    if (!audit) {
      std::fprintf(stderr, "checkpoint audit: %s\n", audit.error().c_str());
      std::exit(1);
    }
    push(model::JournalMetaFull(model::meta::ContextCheckpointAudited{std::move(*audit), 1000 + turn}));
    if (auto failure = live_->integrity_failure()) {
      std::fprintf(stderr, "checkpoint refused: %s\n", failure->c_str());
      std::exit(1);
    }
    replaced_.clear();
  }

  static constexpr std::uint32_t kBlobs = 256;
  Kind kind_;
  std::unique_ptr<mirvak::adapters::FsContentBlobStore> store_;
  std::array<std::optional<mirvak::kernel::ports::ProjectedContent>, kBlobs> projections_;
  std::optional<mirvak::kernel::ports::ProjectedContent> distinct_;
  std::vector<model::JournalEntryFull>* out_ = nullptr;
  std::string head_;
  std::vector<std::string> replaced_;  // the message ids since the last checkpoint
  std::uint32_t epoch_ = 0;
  std::shared_ptr<engine::Session> live_;
  std::unique_ptr<engine::SessionSubscriber> subscriber_;
  mirvak::kernel::ports::SubAgentAuthorityGrant grant_;
  std::string grant_digest_;
};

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
  double cpu_s = 0;  // until it is idle at the prompt
  double idle_mib = 0;
  double peak_mib = 0;
};

/// A REPL started in a workspace with a home, its standard input and output as pipes.
class Repl {
 public:
  Repl(const std::string& binary, const std::filesystem::path& workspace, const std::filesystem::path& home) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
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
    in_ = in[1];
    out_ = out[0];
  }

  /// Ends it with "/exit" and waits for it.
  ~Repl() {
    if (pid_ <= 0) return;
    type("/exit\n");
    ::close(in_);
    for (char buf[4096]; ::read(out_, buf, sizeof buf) > 0;) {
    }
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& seen() const { return seen_; }
  void type(std::string_view line) { (void)!::write(in_, line.data(), line.size()); }

  /// Reads its output until `done` holds; false when it ends or stays silent for `silence_s` first.
  template <class Done>
  bool read_until(Done done, int silence_s) {
    while (!done(seen_)) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, silence_s * 1000) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Waits until it used no processor time over three looks 100 ms apart.
  void wait_idle() const {
    long last = cpu_ticks_of(pid_);
    for (int quiet = 0, looks = 0; quiet < 3 && looks < 100; ++looks) {
      ::usleep(100000);
      const long now = cpu_ticks_of(pid_);
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string seen_;
};

bool at_prompt(const std::string& seen, bool resumed) {
  return (!resumed || seen.find("resumed latest session") != std::string::npos) &&
         seen.find("type / for commands") != std::string::npos;
}

/// Starts the REPL in `workspace` with `home`, waits for its prompt line on standard output, then for
/// it to stay idle, takes its memory, and ends it with "/exit".
std::optional<ReplResume> resume_in_repl(const std::string& binary, const std::filesystem::path& workspace,
                                         const std::filesystem::path& home) {
  const auto start = Clock::now();
  Repl repl(binary, workspace, home);
  // A long journal is read in silence: minutes, before this work.
  if (!repl.read_until([](const std::string& seen) { return at_prompt(seen, true); }, 1200)) {
    std::fprintf(stderr, "the REPL did not resume to its prompt:\n%s\n", repl.seen().c_str());
    return std::nullopt;
  }
  ReplResume r;
  r.to_prompt_s = seconds_since(start);
  repl.wait_idle();
  r.cpu_s = process_cpu_ms(repl.pid()) / 1e3;
  r.idle_mib = status_kib_of(repl.pid(), "VmRSS") / 1024.0;
  // The process's own peak: the rusage of a child forked from this big process counts this one's pages.
  r.peak_mib = status_kib_of(repl.pid(), "VmHWM") / 1024.0;
  return r;
}

/// A stored root session of `workspace` in `home`, holding a copy of the journal file `journal` and of the
/// "content-blobs" folder beside it, if any, as a REPL left it.
void store_session(const std::filesystem::path& home, const std::filesystem::path& workspace,
                   const std::filesystem::path& journal) {
  const auto folder = home / "sessions" / bench_session_id();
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
  // A journal with entries beside no event log, or an empty one, is not resumed: the log gets one sealed
  // event of its own.
  {
    auto store = mirvak::adapters::FsEventStore::open(folder);
    if (!store) {
      std::fprintf(stderr, "open the event log of %s\n", folder.c_str());
      std::exit(1);
    }
    boost::asio::io_context ctx;
    auto appended = boost::asio::co_spawn(ctx, (*store)->append(model::events::TurnInput{1, "bench"}),
                                          boost::asio::use_future);
    ctx.run();
    if (!appended.get()) {
      std::fprintf(stderr, "append to the event log of %s\n", folder.c_str());
      std::exit(1);
    }
  }
  std::filesystem::copy_file(journal, folder / "journal.jsonl");
  const auto blobs = journal.parent_path() / (journal.stem().string() + "-content-blobs");
  if (std::filesystem::exists(blobs)) {
    // Linked, not copied: a store never changes a blob in place, and a million references' blobs are
    // gigabytes.
    std::filesystem::copy(blobs, folder / "content-blobs",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links);
  }
  std::filesystem::permissions(folder / "journal.jsonl",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

/// In a process of its own started for it (this one's memory out of the count): the memory the session
/// read in one pass from `folder` holds once reading is over, and the most reading it took, both above
/// what that process held before reading. It frees nothing it held then, so neither figure can go below
/// zero.
std::optional<std::pair<double, double>> one_pass_memory(const std::filesystem::path& folder) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::execl("/proc/self/exe", "session_replay_bench", "--one-pass", folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double held = -1, peak = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(said.c_str(), "%lf %lf", &held, &peak) != 2) {
    return std::nullopt;
  }
  return std::pair{held, peak};
}

/// The other side of `one_pass_memory`, in the process started for it.
int one_pass_here(const std::filesystem::path& folder) {
  mirvak::cli::tune_allocator();
  reset_peak();
  const long start = status_kib("VmRSS");
  auto reopened = mirvak::app::read_stored_session(folder, bench_session_id(), "/work");
  if (!reopened) return 1;
  std::printf("%.3f %.3f\n", (status_kib("VmRSS") - start) / 1024.0, (status_kib("VmHWM") - start) / 1024.0);
  return 0;
}

/// Writes a journal of whole turns of `kind`, at least `entries` entries, to `path` (a turn cut in the
/// middle could leave a tool's outcome unknown, which no resume goes on from); its entries, bytes and
/// the records of its kind (blob references, branches or checkpoints).
struct WrittenJournal {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  std::size_t records = 0;
};
WrittenJournal write_journal(const std::filesystem::path& path, std::size_t entries, Kind kind) {
  std::ofstream out(path, std::ios::binary);
  WrittenJournal w;
  const auto blobs = path.parent_path() / (path.stem().string() + "-content-blobs");
  std::filesystem::remove_all(blobs);
  JournalMaker maker(kind, blobs);
  std::vector<model::JournalEntryFull> turn;
  for (std::uint32_t n = 1; w.entries < entries; ++n) {
    turn.clear();
    maker.turn(turn, n);
    for (const auto& e : turn) {
      const std::string line = *json::to_json(e);
      out << line << '\n';
      w.bytes += line.size() + 1;
      ++w.entries;
      if (const auto* meta = std::get_if<model::JournalMetaFull>(&e.payload)) {
        w.records += std::holds_alternative<model::meta::ContentBlobStored>(*meta) ||
                     std::holds_alternative<model::meta::SubAgentForkPrepared>(*meta) ||
                     std::holds_alternative<model::meta::EpochCommitted>(*meta);
      }
    }
  }
  out.flush();
  if (!out) w.bytes = 0;
  return w;
}

/// The reference: the journal file's lines read one at a time, each entry applied as it is read.
/// Its seconds and the session it made.
std::optional<std::pair<double, std::shared_ptr<engine::Session>>> replay_entry_by_entry(
    const std::filesystem::path& journal) {
  const auto t0 = Clock::now();
  auto session = std::make_shared<engine::Session>(
      engine::Session::new_with_max(bench_session_id(), "/work", engine::TaskStore::empty(bench_session_id()), true,
                                    engine::kResumedSessionMaxMessages));
  engine::SessionSubscriber replayer(session);
  std::ifstream in(journal, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto entry = json::from_json_direct<model::JournalEntryFull>(line);
    if (!entry) return std::nullopt;
    replayer.on_entry(*entry);
  }
  return std::pair{seconds_since(t0), std::move(session)};
}

/// A comma-separated list of entry counts.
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

/// A comma-separated list of kind names; the plain journal is always measured.
std::vector<Kind> kinds_from(std::string_view text) {
  std::vector<Kind> out;
  for (std::size_t k = 1; k < std::size(kKindNames); ++k) {
    const std::string_view name = kKindNames[k];
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
      const bool starts = at == 0 || text[at - 1] == ',';
      const bool ends = at + name.size() == text.size() || text[at + name.size()] == ',';
      if (starts && ends) {
        out.push_back(static_cast<Kind>(k));
        break;
      }
    }
  }
  return out;
}

/// One kind's rounds beside the plain journal of the same size.
struct KindFigures {
  Kind kind = Kind::Plain;
  std::size_t records = 0;
  double journal_mib = 0;
  std::vector<double> repl_s, plain_repl_s, ratio, idle_mib, plain_idle_mib, idle_ratio;
  /// Processor time until idle at the prompt, and its ratio to the plain journal's in the same round; the
  /// same for the second build.
  std::vector<double> cpu_s, plain_cpu_s, cpu_ratio, baseline_cpu_s, baseline_plain_cpu_s, baseline_cpu_ratio;
};

struct SizeFigures {
  std::size_t entries = 0;
  double journal_mib = 0;
  double live_mib = 0;
  std::vector<double> ref_s, repl_s, ratio, idle_mib, peak_mib;
  /// The second build's resumes, and the first build's time over its, round by round.
  std::vector<double> baseline_s, baseline_idle_mib, to_baseline;
  std::vector<KindFigures> kinds;
};

/// Rounds in turn over a journal of `entries` entries: the entry-by-entry replay and the REPL's resume;
/// then, for each other kind, the REPL's resume of that kind's journal beside the plain one's.
std::optional<SizeFigures> resume_rounds(const std::string& binary, const std::string& baseline,
                                         const std::filesystem::path& folder, std::size_t entries, int rounds,
                                         const std::vector<Kind>& kinds) {
  SizeFigures f;
  const auto journal_folder = folder / ("journal-" + std::to_string(entries));
  std::filesystem::create_directories(journal_folder);
  const auto journal = journal_folder / "journal.jsonl";
  const auto written = write_journal(journal, entries, Kind::Plain);
  f.entries = written.entries;
  if (written.bytes == 0) {
    std::fprintf(stderr, "cannot write %s\n", journal.c_str());
    return std::nullopt;
  }
  f.journal_mib = written.bytes / 1048576.0;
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
  const int turns = baseline.empty() ? 2 : 3;
  for (int round = 0; round < rounds; ++round) {
    // Turns taken in an order that moves on each round, so none always runs first.
    double ref = 0;
    std::optional<ReplResume> repl, base;
    for (int k = 0; k < turns; ++k) {
      const int which = (k + round) % turns;
      if (which == 0) {
        auto replayed = replay_entry_by_entry(journal);
        if (!replayed) {
          std::fprintf(stderr, "an entry of %s does not read\n", journal.c_str());
          return std::nullopt;
        }
        ref = replayed->first;
      } else {
        store_session(home, workspace, journal);
        auto& resumed = which == 1 ? repl : base;
        resumed = resume_in_repl(which == 1 ? binary : baseline, workspace, home);
        if (!resumed) return std::nullopt;
      }
    }
    f.ref_s.push_back(ref);
    f.repl_s.push_back(repl->to_prompt_s);
    f.ratio.push_back(repl->to_prompt_s / ref);
    f.idle_mib.push_back(repl->idle_mib);
    f.peak_mib.push_back(repl->peak_mib);
    if (base) {
      f.baseline_s.push_back(base->to_prompt_s);
      f.baseline_idle_mib.push_back(base->idle_mib);
      f.to_baseline.push_back(repl->to_prompt_s / base->to_prompt_s);
    }
  }

  for (const Kind kind : kinds) {
    KindFigures k;
    k.kind = kind;
    const auto kind_journal = journal_folder / (std::string(kKindNames[static_cast<int>(kind)]) + ".jsonl");
    const auto kind_written = write_journal(kind_journal, entries, kind);
    if (kind_written.bytes == 0) {
      std::fprintf(stderr, "cannot write %s\n", kind_journal.c_str());
      return std::nullopt;
    }
    k.records = kind_written.records;
    k.journal_mib = kind_written.bytes / 1048576.0;
    const int kind_turns = baseline.empty() ? 2 : 4;
    for (int round = 0; round < rounds; ++round) {
      std::optional<ReplResume> plain, other, base_plain, base_other;
      for (int turn = 0; turn < kind_turns; ++turn) {
        // Turns in an order that moves on each round: this build's plain and other, then the second's.
        const int which = (turn + round) % kind_turns;
        const bool plain_turn = which % 2 == 0;
        store_session(home, workspace, plain_turn ? journal : kind_journal);
        auto r = resume_in_repl(which < 2 ? binary : baseline, workspace, home);
        if (!r) return std::nullopt;
        if (which < 2) {
          (plain_turn ? plain : other) = r;
        } else {
          (plain_turn ? base_plain : base_other) = r;
        }
      }
      k.cpu_s.push_back(other->cpu_s);
      k.plain_cpu_s.push_back(plain->cpu_s);
      k.cpu_ratio.push_back(other->cpu_s / plain->cpu_s);
      if (base_other) {
        k.baseline_cpu_s.push_back(base_other->cpu_s);
        k.baseline_plain_cpu_s.push_back(base_plain->cpu_s);
        k.baseline_cpu_ratio.push_back(base_other->cpu_s / base_plain->cpu_s);
      }
      k.repl_s.push_back(other->to_prompt_s);
      k.plain_repl_s.push_back(plain->to_prompt_s);
      k.ratio.push_back(other->to_prompt_s / plain->to_prompt_s);
      k.idle_mib.push_back(other->idle_mib);
      k.plain_idle_mib.push_back(plain->idle_mib);
      k.idle_ratio.push_back(other->idle_mib / plain->idle_mib);
    }
    std::filesystem::remove(kind_journal);
    std::filesystem::remove_all(journal_folder / (kind_journal.stem().string() + "-content-blobs"));
    f.kinds.push_back(std::move(k));
  }
  std::filesystem::remove_all(journal_folder);
  std::filesystem::remove_all(home);
  return f;
}

/// The first prompt's processor time before its request, after resuming a stored session of `entries`
/// entries and in a fresh session, in rounds taken in turn; and its wall time from the prompt's line to
/// its request after the resume, with a second build's beside it when one is given.
struct FirstPrompt {
  std::size_t entries = 0;
  Kind kind = Kind::Plain;
  std::vector<double> resumed_ms, fresh_ms, ratio;
  std::vector<double> resumed_wall_s, baseline_wall_s, wall_ratio;
  /// From the prompt's line to the row that tells of the read-back of the resumed session's blobs.
  std::vector<double> resumed_row_s, baseline_row_s;
};

std::optional<FirstPrompt> first_prompt_rounds(const std::string& binary, const std::filesystem::path& folder,
                                               std::size_t entries, int rounds, Kind kind,
                                               const std::string& baseline = "") {
  FirstPrompt f;
  f.kind = kind;
  std::atomic<double> at_request{-1};
  std::atomic<pid_t> watched{0};
  std::atomic<Clock::rep> request_time{0};
  ts::ModelServer server(ts::ModelServerOptions{.on_request = [&](const ts::RecordedRequest& rq) {
    if (rq.path.find("/chat/completions") == std::string::npos) return;
    at_request.store(process_cpu_ms(watched.load()));
    request_time.store(Clock::now().time_since_epoch().count());
  }});
  if (!server.start()) return std::nullopt;
  const auto journal_folder = folder / "first-prompt";
  std::filesystem::create_directories(journal_folder);
  const auto journal = journal_folder / "journal.jsonl";
  const auto written = write_journal(journal, entries, kind);
  if (written.bytes == 0) return std::nullopt;
  f.entries = written.entries;
  const auto config = "[providers.local]\nmodel = \"bench\"\nbase_url = \"" + server.base_url() + "\"\n";
  for (int round = 0; round < rounds; ++round) {
    double resumed = 0, fresh = 0, resumed_wall = 0, baseline_wall = 0, resumed_row = -1, baseline_row = -1;
    // This build resumed, this build fresh, the baseline resumed: each round starts one further on.
    enum Turn { kResumed, kFresh, kBaseline };
    std::vector<Turn> order{kResumed, kFresh};
    if (!baseline.empty()) order.push_back(kBaseline);
    std::rotate(order.begin(), order.begin() + round % static_cast<int>(order.size()), order.end());
    for (const Turn turn : order) {
      const bool baseline_turn = turn == kBaseline;
      const bool resume_turn = turn != kFresh;
      const std::string& program = baseline_turn ? baseline : binary;
      const auto home = folder / "first-prompt-home";
      const auto workspace = folder / "first-prompt-ws";
      std::filesystem::remove_all(home);
      std::filesystem::create_directories(home / "sessions");
      std::filesystem::create_directories(workspace);
      std::ofstream(home / "config.toml") << config;
      if (resume_turn) store_session(home, workspace, journal);
      // The REPL's processor time from its idle prompt until the prompt's request arrives.
      double wall = 0;
      double row = -1;
      const std::optional<double> cpu = [&]() -> std::optional<double> {
        server.push(ts::streamed_text_answer("done", 1));
        Repl repl(program, workspace, home);
        watched.store(repl.pid());  // read by the server's thread when the request arrives
        if (!repl.read_until([&](const std::string& seen) { return at_prompt(seen, resume_turn); }, 1200)) {
          std::fprintf(stderr, "the REPL did not come to its prompt:\n%s\n", repl.seen().c_str());
          return std::nullopt;
        }
        repl.wait_idle();
        // The stored session on the disk, as one written long before is: the prompt's first sync would
        // otherwise write the whole journal just copied.
        ::sync();
        // MIRVAK_BENCH_COLD=1 (as root): the page cache emptied before the prompt, as after a reboot or
        // a long pause, so that the blobs are read back from the disk.
        if (const char* cold = std::getenv("MIRVAK_BENCH_COLD"); cold != nullptr && std::string_view(cold) == "1") {
          std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
        }
        // MIRVAK_BENCH_PERF=FILE: the prompt's processor samples recorded by perf, one file per round.
        pid_t perf = -1;
        if (const char* out = std::getenv("MIRVAK_BENCH_PERF"); out != nullptr && resume_turn && !baseline_turn) {
          const std::string file = std::string(out) + "." + std::to_string(round);
          const std::string pid = std::to_string(repl.pid());
          perf = ::fork();
          if (perf == 0) {
            ::execlp("perf", "perf", "record", "-q", "-F", "4000", "-g", "-p", pid.c_str(), "-o", file.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
          }
          ::usleep(300000);  // perf attached before the line
        }
        at_request.store(-1);
        const std::size_t requests = server.chat_requests().size();
        const double before = process_cpu_ms(repl.pid());
        request_time.store(0);
        const auto typed = Clock::now();
        repl.type("hello\n");
        if (resume_turn && (kind == Kind::Blobs || kind == Kind::DistinctBlobs)) {
          const std::size_t from = repl.seen().size();
          const auto told = [from](const std::string& seen) { return seen.find("checking ", from) != std::string::npos; };
          if (repl.read_until(told, 300)) row = std::chrono::duration<double>(Clock::now() - typed).count();
        }
        if (!server.wait_for_chat_requests(requests + 1, std::chrono::seconds(300))) {
          std::fprintf(stderr, "the prompt's request did not arrive\n");
          return std::nullopt;
        }
        // The request is counted before the server's hook has run.
        for (int i = 0; i < 1000 && (request_time.load() == 0 || at_request.load() < 0); ++i) ::usleep(1000);
        wall = std::chrono::duration<double>(Clock::duration(request_time.load()) - typed.time_since_epoch()).count();
        if (perf > 0) {
          ::kill(perf, SIGINT);
          ::waitpid(perf, nullptr, 0);
        }
        // Its answer read, so that the REPL is back at its prompt before it is told to end.
        (void)repl.read_until([](const std::string& seen) { return seen.find("turn 1 end") != std::string::npos; }, 60);
        return at_request.load() - before;
      }();
      if (!cpu) return std::nullopt;
      if (baseline_turn) {
        baseline_wall = wall;
        baseline_row = row;
      } else if (resume_turn) {
        resumed = *cpu;
        resumed_wall = wall;
        resumed_row = row;
      } else {
        fresh = *cpu;
      }
    }
    f.resumed_ms.push_back(resumed);
    f.fresh_ms.push_back(fresh);
    f.ratio.push_back(resumed / fresh);
    f.resumed_wall_s.push_back(resumed_wall);
    if (resumed_row >= 0) f.resumed_row_s.push_back(resumed_row);
    if (baseline_row >= 0) f.baseline_row_s.push_back(baseline_row);
    if (!baseline.empty()) {
      f.baseline_wall_s.push_back(baseline_wall);
      f.wall_ratio.push_back(resumed_wall / baseline_wall);
    }
  }
  server.stop();
  std::filesystem::remove_all(folder / "first-prompt-home");
  std::filesystem::remove_all(journal_folder);
  return f;
}

/// The first prompt's wall time after a resume, beside the baseline's when there is one.
void print_first_prompt_wall(const FirstPrompt& f, const std::string& baseline) {
  const auto& w = f.resumed_wall_s;
  std::printf("    wall time from the prompt's line to its request: %.3f s (min %.3f max %.3f)", median_of(w),
              *std::min_element(w.begin(), w.end()), *std::max_element(w.begin(), w.end()));
  if (!f.baseline_wall_s.empty()) {
    const auto& b = f.baseline_wall_s;
    const auto& r = f.wall_ratio;
    std::printf("; the baseline (%s): %.3f s (min %.3f max %.3f); this build's over the baseline's: median %.3f "
                "(min %.3f max %.3f)",
                baseline.c_str(), median_of(b), *std::min_element(b.begin(), b.end()),
                *std::max_element(b.begin(), b.end()), median_of(r), *std::min_element(r.begin(), r.end()),
                *std::max_element(r.begin(), r.end()));
  }
  std::printf("\n");
  if (!f.resumed_row_s.empty()) {
    const auto& row = f.resumed_row_s;
    std::printf("    from the line to the row of the blobs' read-back: %.3f s (min %.3f max %.3f)", median_of(row),
                *std::min_element(row.begin(), row.end()), *std::max_element(row.begin(), row.end()));
    if (!f.baseline_row_s.empty()) {
      const auto& b = f.baseline_row_s;
      std::printf("; the baseline's: %.3f s (min %.3f max %.3f)", median_of(b), *std::min_element(b.begin(), b.end()),
                  *std::max_element(b.begin(), b.end()));
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--one-pass") return one_pass_here(argv[2]);
  const std::string binary = std::filesystem::absolute(argc > 1 ? argv[1] : MIRVAK_BENCH_BINARY).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::vector<std::size_t> sizes = sizes_from(argc > 3 ? argv[3] : "10000,100000,1000000");
  const std::vector<Kind> kinds = kinds_from(argc > 4 ? argv[4] : "plain,blobs,branches,checkpoints");
  const std::string baseline = argc > 5 && *argv[5] ? std::filesystem::absolute(argv[5]).string() : "";
  mirvak::cli::tune_allocator();
  if (argc > 6 && std::string_view(argv[6]) == "first-prompt") {
    // Only the first prompts, of the kinds given (the plain journal not added).
    char name[] = "/tmp/mirvak-replay-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    const std::filesystem::path folder = name;
    std::printf("the first prompt after a resume, %d rounds in turn, medians:\n", rounds);
    for (const std::size_t n : sizes) {
      for (const Kind kind : kinds.empty() ? std::vector<Kind>{Kind::Plain} : kinds) {
        auto f = first_prompt_rounds(binary, folder, n, rounds, kind, baseline);
        if (!f) {
          std::filesystem::remove_all(folder);
          return 1;
        }
        std::printf("  after resuming %zu entries (%s): processor time before its request %.1f ms (a fresh "
                    "session's %.1f ms)\n",
                    f->entries, kKindTexts[static_cast<int>(kind)], median_of(f->resumed_ms), median_of(f->fresh_ms));
        print_first_prompt_wall(*f, baseline);
      }
    }
    std::filesystem::remove_all(folder);
    return 0;
  }
  constexpr std::size_t kEntries = 100000;
  std::vector<std::string> lines;
  {
    std::vector<model::JournalEntryFull> entries;
    entries.reserve(kEntries + 16);
    JournalMaker maker(Kind::Plain);
    for (std::uint32_t turn = 1; entries.size() < kEntries; ++turn) maker.turn(entries, turn);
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

  auto session = std::make_shared<engine::Session>(
      engine::Session::new_with_max(bench_session_id(), "/work", engine::TaskStore::empty(bench_session_id()), true,
                                    engine::kResumedSessionMaxMessages));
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
    auto resumed = std::make_shared<engine::Session>(
        engine::Session::new_with_max(bench_session_id(), "/work", engine::TaskStore::empty(bench_session_id()), true,
                                      engine::kResumedSessionMaxMessages));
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
    auto figures = resume_rounds(binary, baseline, folder, n, rounds, kinds);
    if (!figures) {
      std::filesystem::remove_all(folder);
      return 1;
    }
    by_size.push_back(std::move(*figures));
  }
  std::vector<FirstPrompt> first_prompts;
  for (const std::size_t n : sizes) {
    std::vector<Kind> all{Kind::Plain};
    all.insert(all.end(), kinds.begin(), kinds.end());
    for (const Kind kind : all) {
      auto first_prompt = first_prompt_rounds(binary, folder, n, rounds, kind, baseline);
      if (!first_prompt) {
        std::fprintf(stderr, "the first prompt after resuming %zu entries %s failed\n", n,
                     kKindTexts[static_cast<int>(kind)]);
        std::filesystem::remove_all(folder);
        return 1;
      }
      first_prompts.push_back(std::move(*first_prompt));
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
    std::printf(
        "    the REPL to its prompt: %.3f s (min %.3f max %.3f; %.2fx the reference; median of the rounds' ratios "
        "%.2f)\n",
        median_of(f.repl_s), *std::min_element(f.repl_s.begin(), f.repl_s.end()),
        *std::max_element(f.repl_s.begin(), f.repl_s.end()), median_of(f.repl_s) / median_of(f.ref_s),
        median_of(f.ratio));
    std::printf("    peak memory %.1f MiB; idle at the prompt %.1f MiB (the session read in one pass holds %.1f MiB)\n",
                median_of(f.peak_mib), median_of(f.idle_mib), f.live_mib);
    if (!f.baseline_s.empty()) {
      const auto& r = f.to_baseline;
      std::printf(
          "    the baseline (%s) to its prompt: %.3f s (min %.3f max %.3f), idle %.1f MiB; this build's time over "
          "the baseline's: median %.2f (min %.2f max %.2f)\n",
          baseline.c_str(), median_of(f.baseline_s), *std::min_element(f.baseline_s.begin(), f.baseline_s.end()),
          *std::max_element(f.baseline_s.begin(), f.baseline_s.end()), median_of(f.baseline_idle_mib), median_of(r),
          *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
    }
    for (const auto& k : f.kinds) {
      std::printf("    %s (%zu records, %.1f MiB of JSON lines), in turn with the plain journal:\n",
                  kKindTexts[static_cast<int>(k.kind)], k.records, k.journal_mib);
      std::printf("      the REPL to its prompt: %.3f s beside %.3f s (median of the rounds' ratios %.2f)\n",
                  median_of(k.repl_s), median_of(k.plain_repl_s), median_of(k.ratio));
      std::printf("      idle at the prompt: %.1f MiB beside %.1f MiB (median of the rounds' ratios %.2f)\n",
                  median_of(k.idle_mib), median_of(k.plain_idle_mib), median_of(k.idle_ratio));
      const auto print_cpu = [](const char* who, const std::vector<double>& cpu, const std::vector<double>& plain,
                                const std::vector<double>& ratio) {
        std::printf(
            "      %s processor time until idle at the prompt: %.3f s (%.3f-%.3f) beside %.3f s (%.3f-%.3f); "
            "ratio %.2f (%.2f-%.2f)\n",
            who, median_of(cpu), *std::min_element(cpu.begin(), cpu.end()), *std::max_element(cpu.begin(), cpu.end()),
            median_of(plain), *std::min_element(plain.begin(), plain.end()),
            *std::max_element(plain.begin(), plain.end()), median_of(ratio),
            *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
      };
      print_cpu("this build's", k.cpu_s, k.plain_cpu_s, k.cpu_ratio);
      if (!k.baseline_cpu_s.empty()) {
        print_cpu("the baseline's", k.baseline_cpu_s, k.baseline_plain_cpu_s, k.baseline_cpu_ratio);
      }
    }
  }
  if (by_size.size() > 1) {
    const auto& small = by_size.front();
    const auto& large = by_size.back();
    std::printf("  idle at the prompt after %zu entries: %.2fx that after %zu (%.1f MiB beside %.1f MiB)\n",
                large.entries, median_of(large.idle_mib) / median_of(small.idle_mib), small.entries,
                median_of(large.idle_mib), median_of(small.idle_mib));
  }
  std::printf("the first prompt's processor time before its request, %d rounds in turn, medians:\n", rounds);
  for (const auto& first_prompt : first_prompts) {
    const auto& r = first_prompt.ratio;
    std::printf(
        "  after resuming %zu entries (%s): %.1f ms; in a fresh session: %.1f ms (median of the rounds' ratios %.2f, "
        "min %.2f max %.2f)\n",
        first_prompt.entries, kKindTexts[static_cast<int>(first_prompt.kind)], median_of(first_prompt.resumed_ms),
        median_of(first_prompt.fresh_ms), median_of(r), *std::min_element(r.begin(), r.end()),
        *std::max_element(r.begin(), r.end()));
    print_first_prompt_wall(first_prompt, baseline);
  }
  std::printf("session: %zu history entries, %zu messages, %u turns, %u tool calls, gate %s\n", snapshot.history.size(),
              session->snapshot_messages().size(), session->totals().turns, session->totals().tool_calls,
              session->validate_context_projection().value_or("open").c_str());
  return 0;
}
