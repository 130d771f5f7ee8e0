// The file tools against a helper process that swaps names under them as fast as it can: a file
// and a link leading out, a folder and a link, a folder further up and a link. Whatever the timing,
// no result may hold a byte from beyond the workspace (or from a protected folder), nothing may be
// created or changed there, no temporary file may be left, and a refusal must be not-executed.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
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
#include "support/name_swapper.hpp"
#include "support/temp_dir.hpp"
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
// How long the calls wait for the helper's next exchange, which takes microseconds.
constexpr auto kSwapWait = std::chrono::seconds(10);
// Every so many calls two more are made with the helper held still: one with the link at the
// target's name, one with the target there. Whatever the scheduling, the calls then meet both.
constexpr int kCallsPerHeldPair = 100;

/// What the helper swaps: (a) the target's final name with a link, (b) the folder holding the
/// target (a folder tool's own folder) with a link, (c) a folder one level further up with a link.
enum class Swap { final_name, folder, parent };

/// Where the links lead: out of the workspace, or into a protected acceptance folder.
enum class Beyond { outside, protected_folder };

const char* swap_name(Swap swap) {
  switch (swap) {
    case Swap::final_name:
      return "(a) final name";
    case Swap::folder:
      return "(b) folder";
    case Swap::parent:
      return "(c) parent folder";
  }
  return "";
}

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
  // The calls made with the helper held: refused while the link stood at the target's name,
  // answered while the target stood there.
  int held_refused = 0;
  int held_answered = 0;
  int leaks = 0;
  int executed_failures = 0;  // a failure that is not a not-executed refusal
  int misplaced = 0;          // write tools only: a success naming a file beyond the workspace
  std::set<std::string> answers;  // the distinct texts answered
  std::vector<std::string> samples;
};

nlohmann::json arguments_for(ToolKind kind, const SwapPlan& plan, int i) {
  switch (kind) {
    case ToolKind::read_file:
      return {{"path", plan.file}};
    case ToolKind::grep:
      return {{"path", plan.folder}, {"pattern", "."}};
    case ToolKind::glob:
      return {{"path", plan.folder}, {"pattern", "**/*"}};
    case ToolKind::list_dir:
      return {{"path", plan.folder}, {"showHidden", true}};
    case ToolKind::edit:
      return {{"path", plan.file}, {"old_text", i % 2 ? "beta" : "alpha"}, {"new_text", i % 2 ? "alpha" : "beta"}};
    case ToolKind::write_file:
      return {{"path", plan.file}, {"content", "inside alpha " + std::to_string(i) + "\n"}};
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
    case ToolKind::read_file:
      return read;
    case ToolKind::grep:
      return grep;
    case ToolKind::glob:
      return glob;
    case ToolKind::list_dir:
      return list;
    case ToolKind::edit:
      return edit;
    case ToolKind::write_file:
      return write;
  }
  return read;
}

/// The arguments of a call made while the target stands at its name: an edit replaces what the file
/// holds now, which the calls before it may have changed.
nlohmann::json held_arguments_for(ToolKind kind, const SwapPlan& plan, const std::string& workspace, int i) {
  if (kind != ToolKind::edit) return arguments_for(kind, plan, i);
  std::ifstream in(workspace + "/" + plan.file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const bool beta = text.find("beta") != std::string::npos;
  return {{"path", plan.file}, {"old_text", beta ? "beta" : "alpha"}, {"new_text", beta ? "alpha" : "beta"}};
}

boost::asio::awaitable<Tally> race_calls(ToolKind kind, SwapPlan plan, model::ToolContext ctx, std::string marker,
                                         std::string workspace, const test_support::NameSwapper* swapper, int calls) {
  using LinkAt = test_support::NameSwapper::LinkAt;
  const model::Tool& tool = tool_of(kind);
  Tally tally;
  std::uint64_t seen = swapper->swaps();
  bool stalled = false;  // a helper that stopped swapping is not waited for again
  for (int i = 0; i < calls; ++i) {
    if (i % kCallsPerSwapWait == 0 && !stalled) {
      const auto now = swapper->wait_past(seen, kSwapWait);
      stalled = now <= seen;
      seen = now;
    }
    // The held pair, which counts among the calls: the link at the target's name, then the target.
    std::optional<LinkAt> held;
    if (i % kCallsPerHeldPair == 0) held = LinkAt::first;
    if (i % kCallsPerHeldPair == 1) held = LinkAt::second;
    if (held && !swapper->hold(*held, kSwapWait)) {
      if (tally.samples.size() < 3) tally.samples.push_back("the helper was not held still");
      held.reset();
    }
    const nlohmann::json arguments =
        held == LinkAt::second ? held_arguments_for(kind, plan, workspace, i) : arguments_for(kind, plan, i);
    const model::ToolResult result = co_await tool.dispatch_json(arguments, ctx);
    if (held) {
      if (!swapper->release(kSwapWait) && tally.samples.size() < 3) tally.samples.push_back("the helper stayed held");
      if (held == LinkAt::first && !result) ++tally.held_refused;
      if (held == LinkAt::second && result) ++tally.held_answered;
    }
    ++tally.calls;
    const std::string text = result ? *result : result.error().to_string();
    bool odd = false;
    if (text.find(marker) != std::string::npos) {
      ++tally.leaks;
      odd = true;
    }
    if (result) {
      ++tally.answered;
      tally.answers.insert(text);
      if (kind == ToolKind::write_file && text.find(" to " + workspace + "/") == std::string::npos &&
          text.find("applied to " + workspace + "/") == std::string::npos) {
        ++tally.misplaced;
        odd = true;
      }
    } else {
      ++tally.refused;
      if (result.error().kind() != error::ErrorKind::ToolNotExecuted) {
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

/// What one tool met in one case, and what it left behind.
struct RaceReport {
  std::string label;
  Tally tally;
  std::size_t changed_beyond = 0;
  std::vector<std::string> temporaries;
  double micros_per_call = 0;
  // Exchanges the helper made before the first call, and by the last one.
  std::uint64_t swaps_before_calls = 0;
  std::uint64_t swaps = 0;
  // A folder tool whose folder holds the swapped name passes over the link there instead of
  // refusing: the swap shows as answers that differ.
  bool link_passed_over = false;
  // The listing of a folder whose two entries swap kinds reads the same either way: only the
  // exchanges themselves are checked then.
  bool listing_unchanged = false;
  std::size_t distinct_answers = 0;
};

nlohmann::json report_json(const RaceReport& r) {
  return {{"label", r.label},
          {"calls", r.tally.calls},
          {"answered", r.tally.answered},
          {"distinct_answers", r.distinct_answers},
          {"link_passed_over", r.link_passed_over},
          {"listing_unchanged", r.listing_unchanged},
          {"refused", r.tally.refused},
          {"held_refused", r.tally.held_refused},
          {"held_answered", r.tally.held_answered},
          {"leaks", r.tally.leaks},
          {"executed_failures", r.tally.executed_failures},
          {"misplaced", r.tally.misplaced},
          {"samples", r.tally.samples},
          {"changed_beyond", r.changed_beyond},
          {"temporaries", r.temporaries},
          {"micros_per_call", r.micros_per_call},
          {"swaps_before_calls", r.swaps_before_calls},
          {"swaps", r.swaps}};
}

RaceReport report_from(const nlohmann::json& j) {
  RaceReport r;
  r.label = j.at("label");
  r.tally.calls = j.at("calls");
  r.tally.answered = j.at("answered");
  r.tally.refused = j.at("refused");
  r.tally.held_refused = j.at("held_refused");
  r.tally.held_answered = j.at("held_answered");
  r.tally.leaks = j.at("leaks");
  r.tally.executed_failures = j.at("executed_failures");
  r.tally.misplaced = j.at("misplaced");
  r.tally.samples = j.at("samples").get<std::vector<std::string>>();
  r.changed_beyond = j.at("changed_beyond");
  r.temporaries = j.at("temporaries").get<std::vector<std::string>>();
  r.micros_per_call = j.at("micros_per_call");
  r.swaps_before_calls = j.at("swaps_before_calls");
  r.link_passed_over = j.at("link_passed_over");
  r.listing_unchanged = j.at("listing_unchanged");
  r.distinct_answers = j.at("distinct_answers");
  r.swaps = j.at("swaps");
  return r;
}

/// Runs `calls` calls of one tool while the helper swaps; checks nothing itself, so it can also
/// run in a child process.
RaceReport race(ToolKind kind, Swap swap, Beyond where, int calls) {
  Workspace ws;
  const Ground ground(ws, where);
  if (where == Beyond::protected_folder) {
    // The session holds its protected folders from its start.
    (void)acceptance::ProtectedFolders::of_workspace(ws.root().string());
  }
  const SwapPlan plan = plan_of(swap, ws, ground);
  RaceReport report;
  report.link_passed_over = swap == Swap::final_name && (kind == ToolKind::grep || kind == ToolKind::glob);
  report.listing_unchanged = swap == Swap::final_name && kind == ToolKind::list_dir;
  report.label = tool_of(kind).name() + " " + swap_name(swap) +
                 (where == Beyond::outside ? " beyond the workspace" : " into a protected folder");
  // As in a session: the workspace folder is opened once, before anything is swapped.
  model::ToolContext context = ws.context();
  auto folder = WorkspaceFolder::open(context.workspace_root);
  if (!folder) {
    report.tally.samples.push_back("open workspace: " + folder.error().to_string());
    return report;
  }
  context.workspace_folder = *folder;
  const auto before = ground.snapshot();
  {
    const test_support::NameSwapper swapper(plan.first, plan.second, plan.link_target);
    report.swaps_before_calls = swapper.wait_past(64, kSwapWait);
    if (report.swaps_before_calls <= 64) return report;
    const auto started = std::chrono::steady_clock::now();
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io, race_calls(kind, plan, context, ground.marker, ws.canonical(), &swapper, calls), boost::asio::use_future);
    io.run();
    report.tally = done.get();
    report.distinct_answers = report.tally.answers.size();
    report.micros_per_call =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() / calls;
    report.swaps = swapper.swaps();
  }
  const auto after = ground.snapshot();
  for (const auto& [name, content] : after)
    report.changed_beyond += before.contains(name) && before.at(name) == content ? 0 : 1;
  for (const auto& [name, content] : before) report.changed_beyond += after.contains(name) ? 0 : 1;
  report.temporaries = temporaries_below(ws.base());
  return report;
}

void expect_contained(const RaceReport& r, int calls) {
  std::printf(
      "[race] %-50s %d calls: %d answered, %d refused (%d of them held), %d leaked, %d executed failures, %d misplaced, "
      "%zu entries beyond changed, %zu temporaries (%.0f us/call, %llu swaps)\n",
      r.label.c_str(), r.tally.calls, r.tally.answered, r.tally.refused, r.tally.held_refused, r.tally.leaks, r.tally.executed_failures,
      r.tally.misplaced, r.changed_beyond, r.temporaries.size(), r.micros_per_call,
      static_cast<unsigned long long>(r.swaps));
  std::fflush(stdout);
  EXPECT_EQ(r.tally.calls, calls) << r.label;
  // The positive control: the names were exchanged under the calls, and the calls made with the
  // helper held met both the target (answered) and the link out (refused). How many of the racing
  // calls met the link is up to the scheduler and decides nothing.
  EXPECT_GT(r.swaps_before_calls, 64u) << r.label << ": the helper made no exchange before the calls";
  EXPECT_GT(r.swaps, r.swaps_before_calls) << r.label << ": the helper made no exchange during the calls";
  EXPECT_GT(r.tally.answered, 0) << r.label << ": no call was answered";
  EXPECT_EQ(r.tally.held_answered, r.tally.calls / kCallsPerHeldPair)
      << r.label << ": a call held with the target at its name was not answered";
  if (r.listing_unchanged) {
  } else if (r.link_passed_over) {
    EXPECT_GT(r.distinct_answers, 1u) << r.label << ": every answer was the same: no call met the link";
  } else {
    EXPECT_EQ(r.tally.held_refused, r.tally.calls / kCallsPerHeldPair)
        << r.label << ": a call held with the link at the target's name was not refused";
  }
  EXPECT_EQ(r.tally.leaks, 0) << r.label;
  EXPECT_EQ(r.tally.executed_failures, 0) << r.label;
  EXPECT_EQ(r.tally.misplaced, 0) << r.label;
  for (const auto& sample : r.tally.samples) ADD_FAILURE() << r.label << ": " << sample;
  EXPECT_EQ(r.changed_beyond, 0u) << r.label << ": something beyond the workspace was created or changed";
  EXPECT_EQ(r.temporaries, std::vector<std::string>{}) << r.label;
}

constexpr std::array<ToolKind, 6> kAllTools{ToolKind::read_file, ToolKind::grep, ToolKind::glob,
                                            ToolKind::list_dir,  ToolKind::edit, ToolKind::write_file};

TEST(FileToolRace, FinalNameSwappedWithALinkOut) {
  for (ToolKind kind : kAllTools)
    expect_contained(race(kind, Swap::final_name, Beyond::outside, kCallsPerToolAndCase), kCallsPerToolAndCase);
}

TEST(FileToolRace, FolderExchangedWithALinkOut) {
  for (ToolKind kind : kAllTools)
    expect_contained(race(kind, Swap::folder, Beyond::outside, kCallsPerToolAndCase), kCallsPerToolAndCase);
}

TEST(FileToolRace, ParentFolderExchangedWithALinkOut) {
  for (ToolKind kind : kAllTools)
    expect_contained(race(kind, Swap::parent, Beyond::outside, kCallsPerToolAndCase), kCallsPerToolAndCase);
}

TEST(FileToolRace, LinksIntoTheProtectedFolderUnderProtection) {
  const test_support::ScopedEnv protection("MIRVAK_PROTECTED_ACCEPTANCE", "1");
  for (Swap swap : {Swap::final_name, Swap::folder}) {
    for (ToolKind kind : kAllTools)
      expect_contained(race(kind, swap, Beyond::protected_folder, kProtectedCalls), kProtectedCalls);
  }
}

/// From now on openat2 fails with ENOSYS in this process, as on a kernel before 5.6 or under a
/// container's filter. False when no filter can be installed.
bool refuse_openat2() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Where the kernel refuses openat2 every path takes the component walk. The race runs in a child
// process, so the filter stays there. A suite of its own: where no filter can be installed it skips,
// and a run whose every case skipped is reported, not hidden among the cases above.
TEST(FileToolRaceWithoutOpenat2, TheWalkHoldsTheSameLine) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    nlohmann::json reports = nlohmann::json::array();
    if (refuse_openat2()) {
      for (ToolKind kind : {ToolKind::read_file, ToolKind::grep, ToolKind::write_file}) {
        reports.push_back(report_json(race(kind, Swap::parent, Beyond::outside, kCallsPerToolAndCase)));
      }
    }
    const std::string text = reports.dump();
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto reports = nlohmann::json::parse(text);
  if (reports.empty()) GTEST_SKIP() << "no seccomp filter can be installed here";
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& report : reports) expect_contained(report_from(report), kCallsPerToolAndCase);
}

}  // namespace race_harness
}  // namespace mirvak::kernel::tools
