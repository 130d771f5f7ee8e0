// Figures for a long torn last line: a journal and an event log that end in a line a kill cut short
// while a long reply was written (TAIL_MIB mebibytes of it, 8 and 64 unless given), each read as a
// start reads it and then appended to, which sets the line aside. Each step runs in a child process
// of its own; its wall time, processor time and peak resident size are printed. Prints figures; never
// run as a test.
//
// Usage: torn_tail_bench [TAIL_MIB, e.g. 8,64]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/fs_event_store.hpp"
#include "adapters/fs_wal.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirvak;

struct Figures {
  double wall = 0;
  double cpu = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs `step` in a child (standard error to /dev/null: the notices) and measures it.
Figures in_child(const std::function<bool()>& step) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  Figures out;
  if (::wait4(pid, &status, 0, &usage) != pid) return out;
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  out.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  out.peak_kib = usage.ru_maxrss;
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

kernel::model::JournalEntryFull entry_of(std::string text) {
  return {kernel::util::random_uuid_v4(), std::nullopt, kernel::model::EntryPayload(kernel::model::Message::user(std::move(text)))};
}

// A few whole lines, then the first `tail` bytes of a line holding a long answer.
void write_torn(const fs::path& file, const std::vector<std::string>& whole, const std::string& cut_from, std::size_t tail) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& line : whole) out << line << "\n";
  out << cut_from.substr(0, tail);
}

std::vector<std::size_t> sizes_from(const char* text) {
  std::vector<std::size_t> out;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p) break;
    if (n > 0) out.push_back(static_cast<std::size_t>(n));
    if (*end != ',') break;
    p = end + 1;
  }
  return out;
}

template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return future.get();
}

// A journal and an event log of ten whole lines each, then the first `tail` bytes of a line that
// holds a long answer.
bool make_stores(const fs::path& journal, const fs::path& events, std::size_t tail) {
  const std::string long_answer(tail + 1024, 'x');
  std::vector<std::string> journal_lines;
  for (int i = 0; i < 10; ++i) journal_lines.push_back(*kernel::json::to_json(entry_of("line " + std::to_string(i))));
  fs::create_directories(journal);
  write_torn(journal / "journal.jsonl", journal_lines, *kernel::json::to_json(entry_of(long_answer)), tail);

  // The event log's whole lines are sealed by the store itself.
  {
    auto store = adapters::FsEventStore::open(events);
    if (!store) return false;
    boost::asio::io_context ctx;
    for (std::uint32_t i = 1; i <= 10; ++i) {
      if (!run(ctx, (*store)->append(kernel::model::events::TurnInput{i, "input"}))) return false;
      ctx.restart();
    }
  }
  std::vector<std::string> log_lines;
  std::ifstream in(events / "log.jsonl");
  for (std::string line; std::getline(in, line);) log_lines.push_back(line);
  const std::string log_cut = "{\"offset\":11,\"ts\":\"2025-03-01T09:15:02+00:00\",\"event\":{\"type\":"
                              "\"assistant_text_delta\",\"turn\":1,\"delta\":\"" + long_answer;
  write_torn(events / "log.jsonl", log_lines, log_cut, tail);
  return true;
}

void print(const char* store, const char* step, std::size_t mib, const Figures& f) {
  std::printf("  %-9s %-24s %3zu MiB tail: wall %7.3f s, processor %7.3f s, peak %7.1f MiB%s\n", store, step, mib,
              f.wall, f.cpu, f.peak_kib / 1024.0, f.ok ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = sizes_from(argc > 1 ? argv[1] : "8,64");
  std::string pattern = (fs::temp_directory_path() / "mirvak-torn-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const Figures baseline = in_child([] { return true; });
  std::printf("a child that does nothing: peak %.1f MiB\n", baseline.peak_kib / 1024.0);

  for (const std::size_t mib : sizes) {
    const std::size_t tail = mib << 20;
    const fs::path journal = root / ("journal-" + std::to_string(mib));
    const fs::path events = root / ("events-" + std::to_string(mib));
    // The stores are written by a child, so that no figure below counts the text they were made from.
    if (!in_child([&] { return make_stores(journal, events, tail); }).ok) return 1;
    print("journal", "read (resume)", mib, in_child([&] {
            std::size_t n = 0;
            return adapters::FsWal::read_entries(journal, 256, [&](auto batch) { n += batch.size(); }).has_value() &&
                   n == 10;
          }));
    print("journal", "append (set aside)", mib, in_child([&] {
            auto wal = adapters::FsWal::open(journal);
            return wal && (*wal)->append(entry_of("after")).has_value();
          }));

    print("event log", "verify (open)", mib, in_child([&] { return adapters::read_tip(events / "log.jsonl").has_value(); }));
    print("event log", "open, append (set aside)", mib, in_child([&] {
            auto store = adapters::FsEventStore::open(events);
            if (!store) return false;
            boost::asio::io_context ctx;
            return run(ctx, (*store)->append(kernel::model::events::TurnInput{11, "after"})).has_value();
          }));
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
