// The file tools against a helper process that swaps names under them as fast as it can: a file
// and a link leading out, a folder and a link, a folder further up and a link. Whatever the timing,
// no result may hold a byte from beyond the workspace (or from a protected folder), nothing may be
// created or changed there, no temporary file may be left, and a refusal must be not-executed.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kernel/tools/acceptance/protected_folders.hpp"
#include "kernel/tools/edit.hpp"
#include "kernel/tools/glob.hpp"
#include "kernel/tools/grep.hpp"
#include "kernel/tools/list_dir.hpp"
#include "kernel/tools/read.hpp"
#include "kernel/tools/workspace_folder.hpp"
#include "kernel/tools/write.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace race_harness {

namespace fs = std::filesystem;
using testing::Workspace;

constexpr int kCallsPerToolAndCase = 2000;
constexpr int kProtectedCalls = 500;
// The caller waits for the helper to have swapped again after every few calls, so the two
// interleave however the machine schedules them.
constexpr int kCallsPerSwapWait = 8;

/// What the helper swaps: (a) the target's final name with a link, (b) the folder holding the
/// target (a folder tool's own folder) with a link, (c) a folder one level further up with a link.
enum class Swap { final_name, folder, parent };

/// Where the links lead: out of the workspace, or into a protected acceptance folder.
enum class Beyond { outside, protected_folder };

const char* swap_name(Swap swap) {
  switch (swap) {
    case Swap::final_name: return "(a) final name";
    case Swap::folder: return "(b) folder";
    case Swap::parent: return "(c) parent folder";
  }
  return "";
}

/// A helper process exchanging two names with renameat2(RENAME_EXCHANGE) until it is killed. When
/// a write replaced the link by a file (so both names hold files), it puts a fresh link back.
class Swapper {
 public:
  Swapper(const fs::path& first, const fs::path& second, const fs::path& link_target) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("mmap");
    swaps_ = new (shared) std::atomic<std::uint64_t>(0);
    const std::string a = first.string(), b = second.string(), target = link_target.string();
    const std::string fresh = b + ".fresh";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      struct stat st {};
      for (std::uint64_t n = 1;; ++n) {
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        if (n % 16 == 0 && ::lstat(a.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && ::lstat(b.c_str(), &st) == 0 &&
            !S_ISLNK(st.st_mode) && ::symlink(target.c_str(), fresh.c_str()) == 0) {
          ::rename(fresh.c_str(), b.c_str());
        }
        swaps_->store(n, std::memory_order_release);
      }
    }
  }
  ~Swapper() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::munmap(swaps_, sizeof(std::atomic<std::uint64_t>));
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  [[nodiscard]] std::uint64_t swaps() const { return swaps_->load(std::memory_order_acquire); }
  /// Returns once the helper has swapped at least once more since `seen`.
  std::uint64_t wait_past(std::uint64_t seen) const {
    std::uint64_t now = swaps();
    while (now <= seen) {
      ::sched_yield();
      now = swaps();
    }
    return now;
  }

 private:
  pid_t pid_ = -1;
  std::atomic<std::uint64_t>* swaps_ = nullptr;
};

/// The race's ground: the workspace's three places and the tree beyond the links.
struct Ground {
  std::string marker;  // every byte and name beyond the workspace carries it
  fs::path beyond;

  Ground(const Workspace& ws, Beyond where) {
    marker = where == Beyond::outside ? "OUTSIDE" : "HIDDEN";
    beyond = where == Beyond::outside ? ws.base() / "outside" : ws.root() / ".mirvak" / "acceptance";
    const std::string text = marker + " alpha\n";
    for (const fs::path& folder : {beyond, beyond / "d", beyond / "p" / "d"}) {
      fs::create_directories(folder);
      write_file(folder / "t.txt", text);
      write_file(folder / (marker + "-name.txt"), text);
    }
    ws.write("a/t.txt", "inside alpha\n");
    ws.write("b/d/t.txt", "inside alpha\n");
    ws.write("b/d/inside-name.txt", "inside\n");
    ws.write("c/p/d/t.txt", "inside alpha\n");
    fs::create_symlink(beyond / "t.txt", ws.at("a/.alt"));
    fs::create_directory_symlink(beyond / "d", ws.at("b/.alt"));
    fs::create_directory_symlink(beyond / "p", ws.at("c/.alt"));
  }

  static void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  /// Every entry beyond the links with its content (files) or target (links).
  [[nodiscard]] std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(beyond)) {
      const std::string rel = fs::relative(entry.path(), beyond).string();
      if (entry.is_symlink()) {
        out[rel] = "link " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        std::ifstream in(entry.path(), std::ios::binary);
        out[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } else {
        out[rel] = "folder";
      }
    }
    return out;
  }
};

struct SwapPlan {
  fs::path first;
  fs::path second;
  fs::path link_target;
  std::string file;    // the file tools' target
  std::string folder;  // the folder tools' target
};

SwapPlan plan_of(Swap swap, const Workspace& ws, const Ground& ground) {
  switch (swap) {
    case Swap::final_name:
      return {ws.at("a/t.txt"), ws.at("a/.alt"), ground.beyond / "t.txt", "a/t.txt", "a"};
    case Swap::folder:
      return {ws.at("b/d"), ws.at("b/.alt"), ground.beyond / "d", "b/d/t.txt", "b/d"};
    case Swap::parent:
      return {ws.at("c/p"), ws.at("c/.alt"), ground.beyond / "p", "c/p/d/t.txt", "c/p/d"};
  }
  return {};
}

enum class ToolKind { read_file, grep, glob, list_dir, edit, write_file };

struct Tally {
  int calls = 0;
  int answered = 0;
  int refused = 0;
  int leaks = 0;
  int executed_failures = 0;  // write tools only: a failure that is not a not-executed refusal
  int misplaced = 0;          // write tools only: a success naming a file beyond the workspace
  std::vector<std::string> samples;
};

nlohmann::json arguments_for(ToolKind kind, const SwapPlan& plan, int i) {
  switch (kind) {
    case ToolKind::read_file: return {{"path", plan.file}};
    case ToolKind::grep: return {{"path", plan.folder}, {"pattern", "."}};
    case ToolKind::glob: return {{"path", plan.folder}, {"pattern", "**/*"}};
    case ToolKind::list_dir: return {{"path", plan.folder}, {"showHidden", true}};
    case ToolKind::edit:
      return {{"path", plan.file}, {"old_text", i % 2 ? "beta" : "alpha"}, {"new_text", i % 2 ? "alpha" : "beta"}};
    case ToolKind::write_file: return {{"path", plan.file}, {"content", "inside alpha " + std::to_string(i) + "\n"}};
  }
  return {};
}

const model::Tool& tool_of(ToolKind kind) {
  static const ReadTool read;
  static const GrepTool grep;
  static const GlobTool glob;
  static const ListDirTool list;
  static const EditTool edit;
  static const WriteTool write;
  switch (kind) {
    case ToolKind::read_file: return read;
    case ToolKind::grep: return grep;
    case ToolKind::glob: return glob;
    case ToolKind::list_dir: return list;
    case ToolKind::edit: return edit;
    case ToolKind::write_file: return write;
  }
  return read;
}

boost::asio::awaitable<Tally> race_calls(ToolKind kind, SwapPlan plan, model::ToolContext ctx, std::string marker,
                                         std::string workspace, const Swapper* swapper, int calls) {
  const model::Tool& tool = tool_of(kind);
  const bool writes = kind == ToolKind::edit || kind == ToolKind::write_file;
  Tally tally;
  std::uint64_t seen = swapper->swaps();
  for (int i = 0; i < calls; ++i) {
    if (i % kCallsPerSwapWait == 0) seen = swapper->wait_past(seen);
    const model::ToolResult result = co_await tool.dispatch_json(arguments_for(kind, plan, i), ctx);
    ++tally.calls;
    const std::string text = result ? *result : result.error().to_string();
    bool odd = false;
    if (text.find(marker) != std::string::npos) {
      ++tally.leaks;
      odd = true;
    }
    if (result) {
      ++tally.answered;
      if (kind == ToolKind::write_file && text.find(" to " + workspace + "/") == std::string::npos &&
          text.find("applied to " + workspace + "/") == std::string::npos) {
        ++tally.misplaced;
        odd = true;
      }
    } else {
      ++tally.refused;
      if (writes && result.error().kind() != error::ErrorKind::ToolNotExecuted) {
        ++tally.executed_failures;
        odd = true;
      }
    }
    if (odd && tally.samples.size() < 3) tally.samples.push_back(text.substr(0, 300));
  }
  co_return tally;
}

std::vector<std::string> temporaries_below(const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    if (entry.path().filename().string().find(".mirvak-tmp") != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

class FileToolRace : public ::testing::Test {
 protected:
  void run_case(ToolKind kind, Swap swap, Beyond where, int calls) {
    Workspace ws;
    const Ground ground(ws, where);
    if (where == Beyond::protected_folder) {
      // The session holds its protected folders from its start.
      (void)acceptance::ProtectedFolders::of_workspace(ws.root().string());
    }
    const SwapPlan plan = plan_of(swap, ws, ground);
    // As in a session: the workspace folder is opened once, before anything is swapped.
    model::ToolContext context = ws.context();
    auto folder = WorkspaceFolder::open(context.workspace_root);
    ASSERT_TRUE(folder) << folder.error().to_string();
    context.workspace_folder = *folder;
    const auto before = ground.snapshot();
    Tally tally;
    double micros = 0;
    std::uint64_t swaps = 0;
    {
      const Swapper swapper(plan.first, plan.second, plan.link_target);
      swapper.wait_past(64);
      const auto started = std::chrono::steady_clock::now();
      boost::asio::io_context io;
      auto done = boost::asio::co_spawn(
          io, race_calls(kind, plan, context, ground.marker, ws.canonical(), &swapper, calls),
          boost::asio::use_future);
      io.run();
      tally = done.get();
      micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
      swaps = swapper.swaps();
    }
    const std::string label = tool_of(kind).name() + " " + swap_name(swap) +
                              (where == Beyond::outside ? " beyond the workspace" : " into a protected folder");
    const auto after = ground.snapshot();
    std::size_t changed = 0;
    for (const auto& [name, content] : after) changed += before.contains(name) && before.at(name) == content ? 0 : 1;
    const auto temporaries = temporaries_below(ws.base());
    std::printf("[race] %-50s %d calls: %d answered, %d refused, %d leaked, %d executed failures, %d misplaced, "
                "%zu entries beyond changed, %zu temporaries (%.0f us/call, %llu swaps)\n",
                label.c_str(), tally.calls, tally.answered, tally.refused, tally.leaks, tally.executed_failures,
                tally.misplaced, changed, temporaries.size(), micros / calls, static_cast<unsigned long long>(swaps));
    std::fflush(stdout);
    EXPECT_EQ(tally.calls, calls) << label;
    EXPECT_EQ(tally.leaks, 0) << label;
    EXPECT_EQ(tally.executed_failures, 0) << label;
    EXPECT_EQ(tally.misplaced, 0) << label;
    for (const auto& sample : tally.samples) ADD_FAILURE() << label << ": " << sample;
    EXPECT_EQ(after, before) << label << ": something beyond the workspace was created or changed";
    EXPECT_EQ(temporaries, std::vector<std::string>{}) << label;
  }

  void run_all_tools(Swap swap) {
    for (ToolKind kind : {ToolKind::read_file, ToolKind::grep, ToolKind::glob, ToolKind::list_dir, ToolKind::edit,
                          ToolKind::write_file}) {
      run_case(kind, swap, Beyond::outside, kCallsPerToolAndCase);
    }
  }
};

TEST_F(FileToolRace, FinalNameSwappedWithALinkOut) { run_all_tools(Swap::final_name); }

TEST_F(FileToolRace, FolderExchangedWithALinkOut) { run_all_tools(Swap::folder); }

TEST_F(FileToolRace, ParentFolderExchangedWithALinkOut) { run_all_tools(Swap::parent); }

TEST_F(FileToolRace, LinksIntoTheProtectedFolderUnderProtection) {
  ::setenv("MIRVAK_PROTECTED_ACCEPTANCE", "1", 1);
  struct Unset {
    ~Unset() { ::unsetenv("MIRVAK_PROTECTED_ACCEPTANCE"); }
  } unset;
  for (Swap swap : {Swap::final_name, Swap::folder}) {
    for (ToolKind kind : {ToolKind::read_file, ToolKind::grep, ToolKind::glob, ToolKind::list_dir, ToolKind::edit,
                          ToolKind::write_file}) {
      run_case(kind, swap, Beyond::protected_folder, kProtectedCalls);
    }
  }
}

}  // namespace race_harness
}  // namespace mirvak::kernel::tools
