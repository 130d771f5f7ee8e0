// One synchronous child with both output streams drained together, so neither pipe can fill and stall it.
#include "app/workflow_run/child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <thread>

#include "adapters/detail/child_start.hpp"
#include "adapters/detail/posix_file.hpp"
#include "adapters/owned_processes.hpp"
#include "adapters/process_tree.hpp"

// POSIX leaves this declaration to the program; child_environment reads the inherited variables
// through it.
extern char** environ;

namespace mirvak::app::workflow_run {

namespace detail = adapters::detail;

// Inherited entries come first, then the ones set by the command. Removal wins over setting: a
// name in both env_unset and env_set does not reach the child. Inherited names that env_set also
// holds are skipped, so the child does not get two entries for one name.
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::set<std::string, std::less<>> removed(command.env_unset.begin(), command.env_unset.end());
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without an equals sign counts as a name in full, because substr accepts npos as its
    // length.
    std::string_view name = entry.substr(0, entry.find('='));
    if (removed.contains(name) || command.env_set.contains(std::string(name))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env_set) {
    if (!removed.contains(name)) out.push_back(name + "=" + value);
  }
  return out;
}

namespace {

// How often a child's run asks whether it was stopped.
constexpr int kStopPollMs = 100;

// Blocks until the child ends and returns the raw wait status, which the caller must decode. Both
// ways out drop the child from the direct-child record, so an id that may be reused is not kept
// there.
std::expected<int, Error> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) break;
    if (got < 0 && errno == EINTR) continue;
    // The error text is taken before the next call, which could overwrite errno.
    const std::string cause = detail::last_os_text();
    adapters::forget_direct_child(pid);
    return fail_with(ErrorCode::Failed, "wait: " + cause);
  }
  adapters::forget_direct_child(pid);
  return status;
}

}  // namespace

namespace {

// Starts the child, feeds it, drains its output and reaps it. The scope is handed back through
// `started` rather than the result, so the caller can clean up after failures too.
std::expected<ChildResult, Error> run_started_child(const ChildCommand& command, adapters::ProcessScope& started) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps these ends out of other children started meanwhile; a stray copy of a
  // write end would hold back the end of the stream.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_with(ErrorCode::Failed, detail::last_os_text());
  detail::Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail_with(ErrorCode::Failed, detail::last_os_text());
  detail::Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  detail::Fd in_r, in_w;
  if (command.stdin_bytes) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail_with(ErrorCode::Failed, detail::last_os_text());
    in_r = detail::Fd(in_pipe[0]);
    in_w = detail::Fd(in_pipe[1]);
  }

  detail::ChildStart start;
  start.program = command.program;
  start.args = command.args;
  start.cwd = command.cwd.string();
  start.env = child_environment(command);
  start.stdin_fd = command.stdin_bytes ? in_r.get() : detail::kNullStdin;
  start.stdout_fd = out_w.get();
  start.stderr_fd = err_w.get();
  auto pid = detail::start_child(start);
  if (!pid) return fail_with(ErrorCode::Failed, detail::os_text(pid.error()));
  // Recorded straight after the start, before any later step can return an error.
  if (command.end_left_behind) started = adapters::ProcessScope::for_child(*pid);
  // The parent's copies must go now: while a write end is open here, reading the pipes would not
  // reach their end. Closing in_r likewise lets a write fail once the child's side has no reader.
  out_w = detail::Fd();
  err_w = detail::Fd();
  in_r = detail::Fd();

  std::string feed_error;
  if (command.stdin_bytes) {
    // A child that exits without reading must not end us with SIGPIPE: block it on this thread only
    // and take back a signal the write raised.
    sigset_t pipe_set, previous;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
    if (!detail::write_all(in_w.get(), *command.stdin_bytes)) {
      // Saved before sigtimedwait can change errno. The failure is reported only after the child
      // has been waited for, so it does not leave a zombie.
      feed_error = detail::last_os_text();
      const timespec none{0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Closing the write end is what tells the child that its input is complete.
    in_w = detail::Fd();
  }

  ChildResult result;
  const bool limited = command.limit.has_value();
  // Without a limit the deadline is the largest time point, so the comparison in the wait loop
  // below does not come true.
  const auto deadline =
      limited ? std::chrono::steady_clock::now() + *command.limit : std::chrono::steady_clock::time_point::max();
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  int open_streams = 2;
  char block[8192];
  while (open_streams > 0) {
    int wait_ms = -1;
    if (command.stop && command.stop()) {
      result.stopped = true;
      adapters::signal_group_id(*pid, SIGKILL);
      break;
    }
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // The group goes too: a grandchild holding the pipes would keep them open for ever.
        result.timed_out = true;
        adapters::signal_group_id(*pid, SIGKILL);
        break;
      }
      // The added millisecond makes up for rounding down: 1.9 ms left counts as 1 and waits 2,
      // instead of waking early. The cap keeps the value within an int; a five-minute limit simply
      // wakes each minute and computes the rest again.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
    }
    // The unlimited value -1 needs its own case, since a plain minimum would keep it and the stop
    // request would go unnoticed.
    if (command.stop) wait_ms = wait_ms < 0 ? kStopPollMs : std::min(wait_ms, kStopPollMs);
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      const std::string cause = detail::last_os_text();
      ::kill(*pid, SIGKILL);
      (void)wait_child(*pid);
      return fail_with(ErrorCode::Failed, "poll: " + cause);
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN, because a hang-up may be reported alone and
      // the read then returns 0. A finished stream has fd -1, which poll ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, block, sizeof block);
      if (n > 0) {
        // With keep_bytes 10 and 8 already held, a block of 5 adds 2 bytes. Output past the limit
        // is still read and dropped, so the child does not stall on a full pipe. The inner minimum
        // keeps the unsigned subtraction from wrapping.
        const std::size_t room = command.keep_bytes - std::min(command.keep_bytes, sinks[i]->size());
        sinks[i]->append(block, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Both streams may close while the child still runs (it closed them itself): the limit holds for the
  // wait too.
  while ((limited || command.stop) && !result.timed_out && !result.stopped) {
    if (command.stop && command.stop()) {
      result.stopped = true;
      break;
    }
    int raw = 0;
    // WNOHANG lets the loop return to the stop request and the deadline every 25 ms, which a
    // blocking wait could not do.
    const pid_t got = ::waitpid(*pid, &raw, WNOHANG);
    if (got == *pid) {
      adapters::forget_direct_child(*pid);
      if (!feed_error.empty()) return fail_with(ErrorCode::Failed, "write standard input: " + feed_error);
      // A child ended by a signal has no exit status, so exit_code keeps its initial value.
      if (WIFEXITED(raw)) result.exit_code = WEXITSTATUS(raw);
      return result;
    }
    if (got < 0 && errno != EINTR) {
      const std::string cause = detail::last_os_text();
      adapters::forget_direct_child(*pid);
      return fail_with(ErrorCode::Failed, "wait: " + cause);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (result.timed_out || result.stopped) {
    // The child has not been reaped yet, so its id still belongs to it. After a break from the
    // drain loop this repeats the signal; after the wait loop it is the first. The kill also keeps
    // the blocking wait that follows short.
    adapters::signal_group_id(*pid, SIGKILL);
    (void)wait_child(*pid);
    return result;
  }
  // Reached only with neither a limit nor a stop request, so waiting without end is acceptable
  // here.
  auto status = wait_child(*pid);
  if (!status) return std::unexpected(status.error());
  if (!feed_error.empty()) return fail_with(ErrorCode::Failed, "write standard input: " + feed_error);
  if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  return result;
}

}  // namespace

// Wraps the run so that processes left in the child's group are ended on success and failure
// alike. The group id is filled in only when end_left_behind is set and the child did start.
std::expected<ChildResult, Error> run_child_to_end(const ChildCommand& command) {
  adapters::ProcessScope started;
  auto result = run_started_child(command, started);
  if (started.group_id > 0) {
    // Waited for by now, or taken by another: its id may be anyone's.
    started.leader_reaped = true;
    adapters::end_left_behind(std::move(started));
  }
  return result;
}

}  // namespace mirvak::app::workflow_run
