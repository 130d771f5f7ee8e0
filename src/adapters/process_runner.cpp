// Child processes on Linux: started into a process group of their own with a parent-death signal
// and no descriptor of ours (detail/child_start), pipes read by two pump tasks, a wait on a
// process descriptor (or a short poll where there is none), and the tree signalling of
// process_tree. Every tree is noted as owned while it runs (owned_processes.hpp has the whole
// rule of how background children are stopped).
#include "adapters/process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/detail/child_start.hpp"
#include "adapters/detail/posix_file.hpp"
#include "adapters/owned_processes.hpp"

extern char** environ;

namespace mirvak::adapters {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using kernel::ports::SubprocessError;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 8192;
constexpr const char* kSessionVariable = "MIRVAK_SESSION_ID";
// How long a session's clean-up waits, at most, for what it killed to have ended.
constexpr auto kEndPoll = std::chrono::milliseconds(10);
constexpr int kEndPasses = 500;

// Arms SIGKILL to the whole tree until the run decides the tree may live on. The tree is noted as
// owned for as long as the guard holds it, so that every way out of the program can end it.
class ScopeGuard {
 public:
  explicit ScopeGuard(ProcessScope scope) : scope_(std::move(scope)) { own_scope(*scope_); }
  ~ScopeGuard() { release(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  [[nodiscard]] bool armed() const { return scope_.has_value() && scope_->group_id != 0; }
  [[nodiscard]] ProcessScope* scope() { return scope_ ? &*scope_ : nullptr; }
  void leader_reaped() {
    scope_->leader_reaped = true;
    own_scope(*scope_);
  }
  void disarm() {
    if (scope_) disown_scope(scope_->group_id);
    scope_.reset();
  }
  /// The tree lives on under the runner's registry; it stays owned.
  ProcessScope hand_over() {
    ProcessScope scope = std::move(*scope_);
    scope_.reset();
    own_scope(scope);
    return scope;
  }
  void release() {
    if (armed()) scope_->signal_tree(SIGKILL);
    disarm();
  }

 private:
  std::optional<ProcessScope> scope_;
};

// The direct child until it is reaped. Declared before the guard, so on an abandoned run the
// tree is killed first and the child reaped after.
class ChildHandle {
 public:
  ChildHandle(pid_t pid, bool kill_on_drop) : pid_(pid), kill_on_drop_(kill_on_drop) {}
  ~ChildHandle() {
    if (reaped_ || pid_ <= 0) return;
    if (kill_on_drop_) signal_process(pid_, SIGKILL);
    // Reap what died, briefly; a child that lives on stays unreaped rather than block here.
    for (int i = 0; i < 50; ++i) {
      pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        forget_direct_child(pid_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void mark_reaped() {
    reaped_ = true;
    forget_direct_child(pid_);
  }

 private:
  pid_t pid_;
  bool kill_on_drop_;
  bool reaped_ = false;
};

struct OutputBuffer {
  std::mutex mutex;
  std::string bytes;
};

// Shared between the run and its pumps; the descriptors belong to the strand.
struct PumpState {
  explicit PumpState(asio::strand<asio::any_io_executor> s) : strand(s), out(s), err(s), done(s, 2) {}
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  OutputBuffer out_buf;
  OutputBuffer err_buf;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

// The pipe and the buffer live in the PumpState that the spawned pump's completion handler holds.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<void> pump(asio::posix::stream_descriptor& pipe, OutputBuffer& buffer, std::size_t cap) {
  char chunk[kChunk];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kTuple);
    if (n > 0) {
      std::lock_guard lock(buffer.mutex);
      std::size_t room = cap > buffer.bytes.size() ? cap - buffer.bytes.size() : 0;
      buffer.bytes.append(chunk, std::min(room, n));
    }
    if (ec) co_return;  // end of input or a read error: either ends the pump
  }
}

struct Spawned {
  pid_t pid = 0;
  detail::Fd out;
  detail::Fd err;
  detail::Fd in;  // write end of a piped standard input
};

std::vector<std::string> child_environment(const ChildRequest& request) {
  std::set<std::string, std::less<>> removed(request.env_remove.begin(), request.env_remove.end());
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (removed.contains(name) || request.env.contains(std::string(name))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : request.env) {
    if (!removed.contains(name)) out.push_back(name + "=" + value);
  }
  return out;
}

std::expected<Spawned, SubprocessError> spawn_child(const ChildRequest& request) {
  auto fail = [&](int err) {
    return std::unexpected(SubprocessError::spawn(request.program + ": " + detail::os_text(err)));
  };
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
  detail::Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
  detail::Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  detail::Fd in_r, in_w;
  if (request.stdin_mode == ChildStdin::Piped) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno);
    in_r = detail::Fd(in_pipe[0]);
    in_w = detail::Fd(in_pipe[1]);
  }

  detail::ChildStart start;
  start.program = request.program;
  start.args = request.args;
  start.cwd = request.cwd;
  start.env = child_environment(request);
  switch (request.stdin_mode) {
    case ChildStdin::Null:
      start.stdin_fd = detail::kNullStdin;
      break;
    case ChildStdin::Piped:
      start.stdin_fd = in_r.get();
      break;
    case ChildStdin::Inherit:
      start.stdin_fd = detail::kInheritStdin;
      break;
  }
  start.stdout_fd = out_w.get();
  start.stderr_fd = err_w.get();
  auto pid = detail::start_child(start);
  if (!pid) return fail(pid.error());
  return Spawned{*pid, std::move(out_r), std::move(err_r), std::move(in_w)};
}

// A descriptor that becomes readable when the process ends, where the system offers one.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

struct WaitResult {
  enum class Kind { Exited, TimedOut, Failed } kind;
  int status = 0;  // Exited: the wait status; Failed: errno
};

// Waits for the child to end, up to `deadline` when given. Reaps it on exit. Awaited at once by the run
// that owns the child.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<WaitResult> wait_child(ChildHandle& child, asio::posix::stream_descriptor* pidfd,
                                       std::optional<Clock::time_point> deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child.pid(), &status, WNOHANG);
    if (r == child.pid()) {
      child.mark_reaped();
      co_return WaitResult{WaitResult::Kind::Exited, status};
    }
    if (r < 0 && errno != EINTR) co_return WaitResult{WaitResult::Kind::Failed, errno};
    auto now = Clock::now();
    if (deadline && now >= *deadline) co_return WaitResult{WaitResult::Kind::TimedOut, 0};
    // With a process descriptor the timer is only a safety net; without one it is the poll.
    auto step = pidfd != nullptr ? std::chrono::milliseconds(500) : std::chrono::milliseconds(5);
    auto next = now + step;
    if (deadline && *deadline < next) next = *deadline;
    timer.expires_at(next);
    if (pidfd != nullptr) {
      co_await (pidfd->async_wait(asio::posix::stream_descriptor::wait_read, kTuple) || timer.async_wait(kTuple));
    } else {
      co_await timer.async_wait(kTuple);
    }
  }
}

std::optional<int> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace

AsyncProcessRunner::AsyncProcessRunner() : AsyncProcessRunner(Options{}) {}
AsyncProcessRunner::AsyncProcessRunner(Options options) : options_(options) {}

std::size_t AsyncProcessRunner::registered_scopes(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = registry_.find(session_id);
  return it == registry_.end() ? 0 : it->second.size();
}

asio::awaitable<std::expected<ChildOutput, SubprocessError>> AsyncProcessRunner::run_child(ChildRequest request) {
  std::optional<std::string> key = request.session_id;
  if (!key) {
    if (auto it = request.env.find(kSessionVariable); it != request.env.end()) key = it->second;
  }

  auto spawned = spawn_child(request);
  if (!spawned) co_return std::unexpected(spawned.error());

  auto executor = co_await asio::this_coro::executor;
  ChildHandle child(spawned->pid, request.kill_on_drop);
  ScopeGuard guard(ProcessScope::for_child(spawned->pid));
  if (key) {
    // What the session's commands left, naming no session, started at or after its first command.
    const auto& identity = guard.scope()->identity;
    if (auto started = identity.find(spawned->pid); started != identity.end()) {
      std::lock_guard lock(mutex_);
      auto [first, added] = first_started_.try_emplace(*key, started->second);
      if (!added) first->second = std::min(first->second, started->second);
    }
  }

  auto state = std::make_shared<PumpState>(asio::make_strand(executor));
  state->out.assign(spawned->out.release());
  state->err.assign(spawned->err.release());
  const std::size_t cap = options_.max_output_bytes;
  auto on_done = [state](std::exception_ptr) { state->done.try_send(boost::system::error_code{}); };
  asio::co_spawn(state->strand, pump(state->out, state->out_buf, cap), on_done);
  asio::co_spawn(state->strand, pump(state->err, state->err_buf, cap), on_done);

  std::optional<asio::posix::stream_descriptor> pidfd;
  if (int fd = open_pidfd(child.pid()); fd >= 0) pidfd.emplace(executor, fd);

  spawned->in.reset();  // a piped standard input reads end of input from here on
  auto limit = request.timeout.value_or(options_.default_timeout);
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  WaitResult waited = co_await wait_child(child, pidfd ? &*pidfd : nullptr, deadline);

  ChildOutput output;
  if (waited.kind == WaitResult::Kind::Failed) {
    co_return std::unexpected(SubprocessError::io("wait: " + detail::os_text(waited.status)));
  }
  if (waited.kind == WaitResult::Kind::Exited) {
    guard.leader_reaped();
    output.exit_code = exit_code_of(waited.status);
    // Leftovers: processes still alive after the child ended.
    if (guard.armed()) {
      bool alive = guard.scope()->probe_alive();
      if (alive && key) {
        ProcessScope scope = guard.hand_over();
        std::lock_guard lock(mutex_);
        registry_[*key].push_back(std::move(scope));
      } else if (!alive) {
        guard.disarm();
      }
    }
  } else {
    output.timed_out = true;
    guard.scope()->signal_tree(SIGTERM);
    auto grace = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.term_grace);
    WaitResult second = co_await wait_child(child, pidfd ? &*pidfd : nullptr, grace);
    if (second.kind == WaitResult::Kind::TimedOut) {
      guard.scope()->signal_group(SIGKILL);
      second = co_await wait_child(child, pidfd ? &*pidfd : nullptr, std::nullopt);
    }
    if (second.kind == WaitResult::Kind::Exited) guard.leader_reaped();
    if (guard.armed()) {
      if (guard.scope()->probe_alive()) {
        guard.scope()->signal_tree(SIGKILL);
      } else {
        guard.disarm();
      }
    }
    output.exit_code.reset();
  }

  // Pump join: both pumps, or give up after a short while (a background process may hold the
  // pipes open).
  {
    // The channel completes on the pumps' strand, so it is not raced against a timer of this
    // executor (a cancellation emitted from one thread while the other completes). The timer posts
    // into the channel instead: the pumps send at most two, so its message either fits or the two
    // pump messages are already waiting.
    asio::steady_timer timer(executor);
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(options_.pump_join));
    timer.async_wait([state](boost::system::error_code ec) {
      if (!ec) state->done.try_send(asio::error::timed_out);
    });
    int ended = 0;
    bool expired = false;
    while (ended < 2 && !expired) {
      auto [ec] = co_await state->done.async_receive(kTuple);
      if (!ec) {
        ++ended;
      } else {
        expired = true;
      }
    }
    timer.cancel();
    if (ended < 2) {
      asio::post(state->strand, [state] {
        boost::system::error_code ignored;
        state->out.close(ignored);
        state->err.close(ignored);
      });
      if (guard.armed()) guard.scope()->signal_tree(SIGTERM);
    }
  }

  {
    std::lock_guard lock(state->out_buf.mutex);
    output.stdout_bytes = state->out_buf.bytes;
  }
  {
    std::lock_guard lock(state->err_buf.mutex);
    output.stderr_bytes = state->err_buf.bytes;
  }
  guard.release();
  reap_adopted_orphans();
  co_return output;
}

asio::awaitable<std::expected<kernel::ports::RunOutcome, SubprocessError>> AsyncProcessRunner::run(
    kernel::ports::RunRequest request) {
  ChildRequest child;
  child.program = std::move(request.program);
  child.args = std::move(request.args);
  child.cwd = std::move(request.cwd);
  // A request's own environment may still set them.
  for (const auto& [name, value] : kernel::ports::kUnattendedEnvironment) child.env.emplace(name, value);
  for (auto& [name, value] : request.env) {
    std::erase(child.env_remove, name);
    if (value) {
      child.env[name] = std::move(*value);
    } else {
      child.env.erase(name);
      child.env_remove.push_back(name);
    }
  }
  child.session_id = std::move(request.session_id);
  if (request.timeout) child.timeout = *request.timeout;
  child.kill_on_drop = true;
  child.stdin_mode = ChildStdin::Null;
  auto out = co_await run_child(std::move(child));
  if (!out) co_return std::unexpected(out.error());
  co_return kernel::ports::RunOutcome{std::move(out->stdout_bytes), std::move(out->stderr_bytes), out->exit_code,
                                      out->timed_out};
}

asio::awaitable<void> AsyncProcessRunner::cleanup(std::string session_id) {
  co_await cleanup_session(std::move(session_id));
}

asio::awaitable<void> AsyncProcessRunner::cleanup_session(std::string session_id) {
  std::vector<ProcessScope> scopes;
  std::optional<std::uint64_t> since;
  {
    std::lock_guard lock(mutex_);
    if (auto it = registry_.find(session_id); it != registry_.end()) {
      scopes = std::move(it->second);
      registry_.erase(it);
    }
    if (auto first = first_started_.find(session_id); first != first_started_.end()) {
      since = first->second;
      first_started_.erase(first);
    }
  }
  // What left the tree (setsid, a double fork) was reparented to us: by the session its environment
  // names, or, when it names none (`env -i`), by starting since the session's first command.
  const std::size_t registered = scopes.size();
  for (auto& orphan : adopted_orphans(session_id, since)) scopes.push_back(std::move(orphan));
  if (scopes.empty()) co_return;
  for (auto& scope : scopes) scope.signal_tree(SIGTERM);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<Clock::duration>(options_.cleanup_grace));
  co_await timer.async_wait(kTuple);
  for (auto& scope : scopes) {
    if (scope.probe_alive()) scope.signal_tree(SIGKILL);
  }
  // Nothing of the session runs on once this returns (a workflow's gate may run next): what escaped
  // meanwhile goes too, and the killed are waited for until they have ended.
  for (int pass = 0; pass < kEndPasses; ++pass) {
    auto late = adopted_orphans(session_id, since);
    for (auto& orphan : late) {
      orphan.signal_tree(SIGKILL);
      scopes.push_back(std::move(orphan));
    }
    bool running = false;
    for (auto& scope : scopes) {
      if (!scope.probe_alive()) continue;
      scope.signal_tree(SIGKILL);  // what it started since the last signal too
      running = true;
    }
    if (!running && late.empty()) break;
    timer.expires_after(kEndPoll);
    co_await timer.async_wait(kTuple);
  }
  for (std::size_t i = 0; i < registered; ++i) disown_scope(scopes[i].group_id);
  reap_adopted_orphans();
}

}  // namespace mirvak::adapters
