// The process runner's scope of a child's tree while the program is the subreaper of its descendants:
// judged by this process's own tree, which then holds every process of it, not by every process of the
// machine.
#include "adapters/owned_processes.hpp"
#include "adapters/process_runner.hpp"
#include "adapters/process_tree.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "run_async.hpp"
#include "temp_dir.hpp"
#include "support/process_state.hpp"

namespace mirvak::adapters {
namespace {

using namespace std::chrono_literals;
using test_support::gone_within;
using test_support::pid_alive;
using testing::run_async;

ChildRequest session_shell(std::string script, std::string session) {
  ChildRequest r;
  r.program = "sh";
  r.args = {"-c", std::move(script)};
  r.cwd = "/";
  r.session_id = std::move(session);
  return r;
}

bool has_row(const std::vector<ProcessRow>& rows, pid_t pid) {
  return std::any_of(rows.begin(), rows.end(), [&](const ProcessRow& row) { return row.pid == pid; });
}

// What a command leaves running is found once it ended, handed to the program as an orphan, and ended by
// the session's clean-up; the rows it is judged by are the program's own descendants and the ids asked
// for, never the machine's other processes.
TEST(ProcessScopeUnderSubreaper, WhatACommandLeftIsFoundInThisProcesssOwnTree) {
  ASSERT_TRUE(become_child_subreaper());
  AsyncProcessRunner runner;
  // The background process's own child, two levels below the command; the command ends once the
  // background process has named it, however long that takes to start.
  testing::TempDir dir;
  const std::string named = (dir.path() / "pid").string();
  auto out = run_async(runner.run_child(session_shell(
      "sh -c 'sleep 300 & echo $! > " + named + ".part && mv " + named + ".part " + named + "; wait' & until [ -e " +
          named + " ]; do sleep 0.01; done; cat " + named,
      "s-tree")));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  const pid_t grandchild = static_cast<pid_t>(std::stol(out->stdout_bytes));
  EXPECT_TRUE(pid_alive(grandchild));
  EXPECT_EQ(runner.registered_scopes("s-tree"), 1u) << "what the command left was found";

  const pid_t outsider = ::getppid();
  const auto rows = read_descendant_rows({});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(has_row(*rows, grandchild));
  EXPECT_FALSE(has_row(*rows, outsider));
  EXPECT_FALSE(has_row(*rows, 1));
  const pid_t asked[] = {outsider};
  const auto with_asked = read_descendant_rows(asked);
  ASSERT_TRUE(with_asked);
  EXPECT_TRUE(has_row(*with_asked, outsider));

  run_async(runner.cleanup_session("s-tree"));
  EXPECT_TRUE(gone_within(grandchild, 30s));
  EXPECT_EQ(runner.registered_scopes("s-tree"), 0u);
}

// A command that leaves nothing is disowned at its end, and an id reused by another process is not
// taken for the child's group.
TEST(ProcessScopeUnderSubreaper, NothingLeftAndReusedIdsAreNotTheTrees) {
  ASSERT_TRUE(become_child_subreaper());
  AsyncProcessRunner runner;
  auto out = run_async(runner.run_child(session_shell("exit 0", "s-none")));
  ASSERT_TRUE(out);
  EXPECT_EQ(runner.registered_scopes("s-none"), 0u);

  ProcessScope scope = ProcessScope::for_child(::getppid());  // a live id that is no child of ours
  scope.identity[scope.group_id] = 0;                         // not the start time it has: reused
  scope.leader_reaped = true;
  EXPECT_FALSE(scope.probe_alive());
}

}  // namespace
}  // namespace mirvak::adapters
