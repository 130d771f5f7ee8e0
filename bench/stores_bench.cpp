// Figures for the session stores: forced journal appends, event-log appends, and the time to open
// (verify) a long event log. Prints figures; never run as a test.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
  const int log_lines = argc > 2 ? std::atoi(argv[2]) : 100000;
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

  {
    // A long log written in one go, then opened (which verifies every envelope).
    const fs::path folder = root / "long";
    fs::create_directories(folder);
    std::ofstream out(folder / "log.jsonl", std::ios::binary);
    std::string tip(audit::kGenesisHash);
    const std::string ts = audit::rfc3339_utc(std::chrono::system_clock::now());
    for (int i = 1; i <= log_lines; ++i) {
      auto envelope = audit::seal(static_cast<std::uint64_t>(i), ts, sample_event(static_cast<std::uint32_t>(i)), tip);
      tip = envelope.hash;
      out << kernel::model::to_json_text(envelope) << '\n';
    }
    out.close();
    const auto start = Clock::now();
    auto store = adapters::FsEventStore::open(folder);
    const double s = seconds_since(start);
    if (!store) {
      std::printf("open failed: %s\n", store.error().to_string().c_str());
      return 1;
    }
    std::printf("open and verify a %d-line event log: %.3f s (%.1f us per envelope)\n", log_lines, s,
                s * 1e6 / log_lines);
    // The reference: reading and hashing the same bytes once, as a separate program.
    const std::string command = "sha256sum '" + (folder / "log.jsonl").string() + "' >/dev/null";
    const auto ref_start = Clock::now();
    const int status = std::system(command.c_str());
    const double ref = seconds_since(ref_start);
    std::error_code size_error;
    const auto size = fs::file_size(folder / "log.jsonl", size_error);
    std::printf("  beside: sha256sum over the same %.1f MiB: %.3f s%s\n", size_error ? 0.0 : size / 1048576.0, ref,
                status == 0 ? "" : " (sha256sum failed)");
  }

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
