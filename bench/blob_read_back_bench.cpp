// Times the read-back of a session's stored blobs, as the first request after a resume makes it, over a
// blob store of its own: with the threads the program takes, one blob at a time, or sixteen hashing
// threads at once. "make" fills a store with COUNT distinct blobs of BYTES each (20,000 unless given, a
// tool output past the inline limit); "read" reads them all back once and prints its own wall and
// processor time, after emptying the page cache when "cold" is given (as root; a reboot or a long pause
// leaves the blobs on the disk). Timed whole from outside (farm-bench, one form against another) or by
// its own figures. A benchmark, never run as a test.
//
// Usage: blob_read_back_bench make STORE COUNT [BYTES]
//        blob_read_back_bench read STORE program|one|sixteen|HASHING:IN_FLIGHT [cold]
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/fs_content_blob.hpp"
#include "kernel/engine/turn/blob_read_back.hpp"

namespace {

namespace fs = std::filesystem;
using mirvak::adapters::FsContentBlobStore;
using mirvak::kernel::engine::BlobReadBack;
using mirvak::kernel::engine::ReadBackThreads;
using mirvak::kernel::model::ContextBlobRef;

constexpr std::uint64_t kMaxBlob = 67108864;
constexpr std::uint64_t kMaxRange = 65536;
constexpr const char* kMediaType = "text/plain; charset=utf-8";

double process_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int make(const fs::path& root, std::size_t count, std::size_t bytes) {
  fs::create_directories(root);
  auto store = FsContentBlobStore::open(root / "content-blobs", kMaxBlob, kMaxRange);
  if (!store) {
    std::fprintf(stderr, "blob store: %s\n", store.error().to_string().c_str());
    return 1;
  }
  std::ofstream list(root / "blobs.txt");
  std::string text(bytes, 'x');
  for (std::size_t n = 0; n < count; ++n) {
    const std::string tag = "blob " + std::to_string(n) + "\n";
    text.replace(0, tag.size(), tag);
    auto put = store->put(text, kMediaType);
    if (!put) {
      std::fprintf(stderr, "put: %s\n", put.error().to_string().c_str());
      return 1;
    }
    list << put->sha256 << ' ' << put->bytes << '\n';
  }
  return list.flush() ? 0 : 1;
}

int read(const fs::path& root, std::string_view mode, bool cold) {
  std::vector<std::pair<std::uint32_t, ContextBlobRef>> firsts;
  std::ifstream list(root / "blobs.txt");
  for (std::string sha; list >> sha;) {
    ContextBlobRef ref;
    ref.blob_sha256 = sha;
    list >> ref.blob_bytes;
    ref.media_type = kMediaType;
    firsts.emplace_back(static_cast<std::uint32_t>(firsts.size()), std::move(ref));
  }
  auto opened = FsContentBlobStore::open(root / "content-blobs", kMaxBlob, kMaxRange);
  if (!opened || firsts.empty()) {
    std::fprintf(stderr, "no store or no blobs under %s\n", root.c_str());
    return 1;
  }
  auto store = std::make_shared<FsContentBlobStore>(std::move(*opened));
  ReadBackThreads threads = mirvak::kernel::engine::read_back_threads();
  if (mode == "one") threads = {1, 1};
  if (mode == "sixteen") threads = {16, 16};
  if (const auto colon = mode.find(':'); colon != std::string_view::npos) {
    threads = {std::strtoull(std::string(mode.substr(0, colon)).c_str(), nullptr, 10),
               std::strtoull(std::string(mode.substr(colon + 1)).c_str(), nullptr, 10)};
  }
  if (cold) {
    ::sync();
    if (!(std::ofstream("/proc/sys/vm/drop_caches") << "3\n")) {
      std::fprintf(stderr, "cannot empty the page cache (not root?)\n");
      return 1;
    }
  }
  std::mutex mu;
  std::condition_variable done;
  bool ended = false;
  const double cpu = process_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto read_back = BlobReadBack::start(store, std::move(firsts), threads, [&] {
    std::lock_guard lock(mu);
    ended = true;
    done.notify_all();
  });
  {
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return ended; });
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  read_back->forget_end();
  if (read_back->verified_prefix() != read_back->size()) {
    const auto failure = read_back->take_failure();
    std::fprintf(stderr, "read-back failed: %s\n", failure ? failure->text.c_str() : "stopped");
    return 1;
  }
  std::printf("%zu blobs, %zu hashing threads, %zu in flight: %.3f s wall, %.3f s processor\n",
              read_back->size(), threads.hashing, threads.in_flight, wall, process_seconds() - cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "make" && argc >= 4) {
    return make(argv[2], std::strtoull(argv[3], nullptr, 10), argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 20000);
  }
  if (what == "read" && argc >= 4) return read(argv[2], argv[3], argc > 4 && std::string_view(argv[4]) == "cold");
  std::fprintf(stderr,
               "usage: blob_read_back_bench make STORE COUNT [BYTES]\n"
               "       blob_read_back_bench read STORE program|one|sixteen|HASHING:IN_FLIGHT [cold]\n");
  return 2;
}
