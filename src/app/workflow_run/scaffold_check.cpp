// The caller polls the child; two threads drain its pipes so a chatty check never blocks on a full pipe.
#include "app/workflow_run/scaffold_check.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "adapters/detail/child_start.hpp"
#include "adapters/detail/posix_file.hpp"
#include "adapters/owned_processes.hpp"
#include "adapters/process_tree.hpp"
#include "app/workflow_run/child_run.hpp"
#include "app/workflow_run/confined_child.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::app::workflow_run {

namespace detail = adapters::detail;

namespace {

// JSON keeps the word boundaries visible in messages: one argument holding a space reads ["a b"],
// two arguments read ["a","b"]. A vector that cannot be serialized shows as "[]", so the message
// is still produced.
std::string argv_json(const std::vector<std::string>& argv) {
  auto text = kernel::json::value_text(nlohmann::json(argv));
  return text ? *text : "[]";
}

// Reads to end of file or error, keeping at most the first kScaffoldCheckKeptBytes.
std::string drain(detail::Fd fd) {
  std::string kept;
  char block[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, which comes only once every write end of the pipe is closed, in this
    // process and in whatever the check started.
    if (n <= 0) break;
    // Past the cap the loop goes on reading and discards, since stopping would let the pipe fill
    // and block the check. With 4000 bytes kept and a block of 8192 read, min(8192, 4096 - 4000)
    // appends just 96.
    if (kept.size() < kScaffoldCheckKeptBytes) {
      kept.append(block, std::min<std::size_t>(static_cast<std::size_t>(n), kScaffoldCheckKeptBytes - kept.size()));
    }
  }
  return kept;
}

// Joins first, so the future is ready when it is read. An exception from `drain` comes out of
// get() and becomes the `failed` text, so a verdict can still be given. The lossy conversion
// matters because the byte cap can cut a multibyte character in two.
std::string joined_capture(std::future<std::string>& reader, std::thread& thread, const char* failed) {
  thread.join();
  try {
    return kernel::text::utf8_lossy(reader.get());
  } catch (...) {
    return failed;
  }
}

// Empty when the child was reaped; otherwise the cause.
std::string kill_and_reap(pid_t pid) {
  // The kill comes before the wait: the waitpid below has no WNOHANG and would otherwise block for
  // as long as the check runs.
  adapters::signal_group_id(pid, SIGKILL);
  int status = 0;
  std::string cause;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno == EINTR) continue;
    cause = detail::last_os_text();
    break;
  }
  // Reached whether or not the wait succeeded, so the pid is dropped from the records on both
  // paths.
  adapters::forget_direct_child(pid);
  return cause;
}

}  // namespace

GateVerdict run_scaffold_check(const ScaffoldCheck& check, std::chrono::milliseconds limit,
                               const std::function<bool()>& stop) {
  // The child line below takes front() and begin() + 1, which need at least one word.
  if (check.argv.empty()) return GateVerdict::error("scaffold operation '" + check.id + "' has empty argv");
  const std::string argv_text = argv_json(check.argv);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of other programs this process starts; a stray copy of a
  // write end would hold back the readers' end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return GateVerdict::error("capture scaffold check stdout");
  detail::Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return GateVerdict::error("capture scaffold check stderr");
  detail::Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  // The check is the project's own program: confined like a bash command while protection or capture
  // is on. The messages keep naming the declared argv.
  auto line = confined_child_line(check.workspace.empty() ? check.cwd : check.workspace, check.cwd,
                                  ChildLine{check.argv.front(), {check.argv.begin() + 1, check.argv.end()}});
  if (!line) {
    return GateVerdict::error("scaffold check '" + check.id + "' failed to start: argv=" + argv_text +
                              " cwd=" + check.declared_cwd + " error=" + line.error().message());
  }
  detail::ChildStart start;
  start.program = std::move(line->program);
  start.args = std::move(line->args);
  start.cwd = check.cwd.string();
  // Serves only to carry the variables to unset into child_environment; this command is never run.
  ChildCommand environment;
  environment.env_unset = capture_variables();
  start.env = child_environment(environment);
  start.stdin_fd = detail::kNullStdin;
  start.stdout_fd = out_w.get();
  start.stderr_fd = err_w.get();
  auto pid = detail::start_child(start);
  if (!pid) {
    return GateVerdict::error("scaffold check '" + check.id + "' failed to start: argv=" + argv_text +
                              " cwd=" + check.declared_cwd + " error=" + detail::os_text(pid.error()));
  }
  // The parent gives up its own write ends once the child has them. Kept open, they would leave
  // both readers waiting for an end of file that never comes, and the joins below would hang.
  out_w = detail::Fd();
  err_w = detail::Fd();

  // A packaged task stores an exception from `drain` in its future; thrown straight out of a
  // thread function it would terminate the process.
  std::packaged_task<std::string(detail::Fd)> out_task(drain), err_task(drain);
  auto out_future = out_task.get_future();
  auto err_future = err_task.get_future();
  std::thread out_thread(std::move(out_task), std::move(out_r));
  std::thread err_thread(std::move(err_task), std::move(err_r));

  const auto started = std::chrono::steady_clock::now();
  bool timed_out = false;
  bool stopped = false;
  int status = 0;
  std::string observation_error;
  std::string reap_error;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which falls through to the stop and time
    // checks. The child's pid means this call has reaped it, so that branch only forgets it.
    const pid_t got = ::waitpid(*pid, &status, WNOHANG);
    if (got == *pid) {
      adapters::forget_direct_child(*pid);
      break;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      // The cause is taken before kill_and_reap, whose own system calls may overwrite errno.
      observation_error = detail::last_os_text();
      (void)kill_and_reap(*pid);
      break;
    }
    // Asked before the limit, so a check that is both stopped and overdue at the same poll counts
    // as stopped. The first test guards the default empty function, which would throw when called.
    if (stop && stop()) {
      stopped = true;
      reap_error = kill_and_reap(*pid);
      break;
    }
    // The limit is looked at once per poll, so a check may overrun it by about 25 ms. With a limit
    // of zero, a child not yet finished at the first poll is killed at once.
    if (std::chrono::steady_clock::now() - started < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      continue;
    }
    timed_out = true;
    reap_error = kill_and_reap(*pid);
    break;
  }
  // What the check left running in its group would hold the pipes open and stall the readers.
  adapters::signal_group_id(*pid, SIGKILL);

  // Both threads are joined before any return below, because destroying a std::thread that is
  // still joinable terminates the process.
  const std::string out = joined_capture(out_future, out_thread, "[stdout reader failed]");
  const std::string err = joined_capture(err_future, err_thread, "[stderr reader failed]");

  if (!observation_error.empty()) {
    return GateVerdict::error("scaffold check '" + check.id + "' process observation failed: " + observation_error);
  }
  // Tested before `reap_error`, which the stop path can set too: the reap message speaks of a
  // timed-out check and must not describe a stopped one.
  if (stopped) return GateVerdict::error("scaffold check '" + check.id + "' stopped");
  if (!reap_error.empty()) return GateVerdict::error("reap timed-out scaffold check: " + reap_error);
  if (timed_out) {
    return GateVerdict::error("scaffold check '" + check.id + "' timed out: argv=" + argv_text +
                              " cwd=" + check.declared_cwd + " timeout_ms=" + std::to_string(limit.count()) +
                              "\nstdout:\n" + out + "\nstderr:\n" + err);
  }
  // `status` is meaningful only here, where the polling loop itself reaped the child; the returns
  // above have taken the other endings.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return GateVerdict::pass();
  const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return GateVerdict::fail("scaffold check '" + check.id + "' exited nonzero: argv=" + argv_text +
                           " cwd=" + check.declared_cwd + " exit=" + std::to_string(exit) + "\nstdout:\n" + out +
                           "\nstderr:\n" + err);
}

}  // namespace mirvak::app::workflow_run
