// Figures for the session stores: forced journal appends, event-log appends, and the processor time to
// open (verify) event logs of each size in LOG_SIZES (10,000, 100,000 and 1,000,000 lines unless given)
// beside sha256sum's over the same file, in ROUNDS rounds taken in turn. The logs hold what a session's
// log holds: a request, streamed answer pieces, a reply, a tool call with its start, end and result.
// Prints figures; never run as a test.
//
// Usage: stores_bench [APPENDS] [LOG_SIZES, e.g. 10000,100000] [ROUNDS]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/fs_event_store.hpp"
#include "adapters/fs_wal.hpp"
#include "audit/hash_chain.hpp"
#include "audit/timestamp.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirvak;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

kernel::model::CoreEvent sample_event(std::uint32_t i) {
  kernel::model::events::ToolResult e;
  e.turn = i;
  e.name = "bash";
  e.result_preview = "total 24\ndrwxr-xr-x  5 user staff 160 src\n-rw-r--r--  1 user staff 812 README.md";
  e.latency_ms = 42;
  return e;
}

// The events of one step of a session, as its log holds them: the request, the answer streamed in
// pieces, the reply, and a tool call with its start, end and result.
std::vector<kernel::model::CoreEvent> step_events(std::uint32_t turn) {
  namespace ev = kernel::model::events;
  std::vector<kernel::model::CoreEvent> out;
  ev::LlmRequest request;
  request.turn = turn;
  request.request_id = request.attempt_id = "423dba4a-182d-4111-8771-e445dfca43ac";
  request.logical_request_id = "c858aad8-d428-4a32-919d-e6b79be15991";
  request.attempt_index = 1;
  request.model = "qwen2.5-coder-32b-instruct";
  request.messages = 2 * turn;
  request.tool_defs = 16;
  request.context_tokens = 642 + turn;
  request.context_window = 65536;
  out.emplace_back(request);
  for (std::uint32_t seq = 0; seq < 24; ++seq) {
    out.emplace_back(ev::AssistantTextDelta{turn, seq % 3 == 0 ? " the" : "tok", seq});
  }
  ev::LlmResponse response;
  response.turn = turn;
  response.request_id = "c858aad8-d428-4a32-919d-e6b79be15991";
  response.content_preview = "I will read the file and then change the parser so that the tests pass.";
  response.tool_calls = 1;
  response.content_chars = 71;
  response.elapsed_ms = 812;
  out.emplace_back(response);
  const nlohmann::json args = {{"path", "src/parser.cpp"}, {"offset", 1}, {"limit", 200}};
  out.emplace_back(ev::ToolCall{turn, "read_file", "call_" + std::to_string(turn), args});
  const std::string correlation = "5f0c6a52-3f7e-4a39-9b1e-" + std::to_string(100000000000ULL + turn);
  out.emplace_back(ev::ToolStarted{turn, correlation, "read_file", args});
  out.emplace_back(
      ev::ToolFinished{turn, correlation, "read_file", kernel::model::ToolOutcomeKind::Ok, 3, false, 812, 812});
  out.emplace_back(sample_event(turn));
  return out;
}

// Writes a sealed log of `lines` lines to `path`.
bool write_log(const fs::path& path, int lines) {
  std::ofstream out(path, std::ios::binary);
  std::string tip(audit::kGenesisHash);
  const std::string ts = audit::rfc3339_utc(std::chrono::system_clock::now());
  std::uint64_t offset = 0;
  for (std::uint32_t turn = 1; offset < static_cast<std::uint64_t>(lines); ++turn) {
    for (const auto& event : step_events(turn)) {
      if (offset == static_cast<std::uint64_t>(lines)) break;
      auto envelope = audit::seal(++offset, ts, event, tip);
      tip = envelope.hash;
      out << kernel::model::to_json_text(envelope) << '\n';
    }
  }
  return static_cast<bool>(out.flush());
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The processor time (user + system) of `sha256sum FILE` as a child; negative when it failed.
double sha256sum_cpu_seconds(const fs::path& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execlp("sha256sum", "sha256sum", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<int> sizes_from(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p) break;
    if (n > 0) out.push_back(static_cast<int>(n));
    if (*end != ',') break;
    p = end + 1;
  }
  return out;
}

template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.restart();
  ctx.run();
  return future.get();
}

}  // namespace

int main(int argc, char** argv) {
  const int appends = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::vector<int> log_sizes = sizes_from(argc > 2 ? argv[2] : "10000,100000,1000000");
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::string pattern = (fs::temp_directory_path() / "mirvak-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());

  {
    auto wal = adapters::FsWal::open(root / "wal");
    if (!wal) return 1;
    kernel::model::JournalEntryFull entry;
    entry.stats_delta = kernel::model::StatsDelta{};
    entry.payload = kernel::model::Message::user("Refactor the parser and keep the tests green.");
    const auto start = Clock::now();
    for (int i = 0; i < appends; ++i) {
      entry.txn_id = kernel::util::random_uuid_v4();
      if (!(*wal)->append(entry)) return 1;
    }
    const double s = seconds_since(start);
    std::printf("journal appends (forced to disk): %d in %.3f s = %.0f appends/s\n", appends, s, appends / s);
  }

  boost::asio::io_context ctx;
  {
    auto store = adapters::FsEventStore::open(root / "events");
    if (!store) return 1;
    const auto start = Clock::now();
    for (int i = 0; i < appends; ++i) {
      if (!run(ctx, (*store)->append(sample_event(static_cast<std::uint32_t>(i))))) return 1;
    }
    const double s = seconds_since(start);
    std::printf("event-log appends (sealed, forced to disk): %d in %.3f s = %.0f appends/s\n", appends, s, appends / s);
  }

  for (const int log_lines : log_sizes) {
    // A long log written in one go, then opened (which verifies every envelope) in rounds taken in turn
    // with sha256sum reading and hashing the same bytes once, as a separate program (the reference).
    const fs::path folder = root / ("long-" + std::to_string(log_lines));
    fs::create_directories(folder);
    if (!write_log(folder / "log.jsonl", log_lines)) {
      std::printf("cannot write the %d-line log\n", log_lines);
      return 1;
    }
    std::vector<double> verify_cpu, verify_wall, reference_cpu, ratio;
    for (int round = 0; round < rounds; ++round) {
      double verify = 0;
      double reference = 0;
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == (round % 2 == 0)) {
          const double cpu_start = process_cpu_seconds();
          const auto start = Clock::now();
          auto store = adapters::FsEventStore::open(folder);
          verify_wall.push_back(seconds_since(start));
          verify = process_cpu_seconds() - cpu_start;
          if (!store) {
            std::printf("open failed: %s\n", store.error().to_string().c_str());
            return 1;
          }
        } else {
          reference = sha256sum_cpu_seconds(folder / "log.jsonl");
          if (reference < 0) {
            std::printf("sha256sum failed\n");
            return 1;
          }
        }
      }
      verify_cpu.push_back(verify);
      reference_cpu.push_back(reference);
      ratio.push_back(verify / reference);
    }
    std::error_code size_error;
    const auto size = fs::file_size(folder / "log.jsonl", size_error);
    std::printf("open and verify a %d-line event log (%.1f MiB), medians of %d rounds in turn:\n", log_lines,
                size_error ? 0.0 : size / 1048576.0, rounds);
    std::printf("  processor time %.3f s (%.2f us per envelope; wall %.3f s), beside sha256sum's %.3f s: %.2fx\n",
                median_of(verify_cpu), median_of(verify_cpu) * 1e6 / log_lines, median_of(verify_wall),
                median_of(reference_cpu), median_of(ratio));
    fs::remove_all(folder, size_error);
  }

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
