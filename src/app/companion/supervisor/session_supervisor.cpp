/*
 * Hosts the phone's sessions of one workspace: it lists their folders, starts or reopens their
 * runtimes and turns phone commands into runtime intents. A typical command hosts the session if
 * needed, looks it up in the map under the session mutex, compares the caller's epoch with the
 * lease version, checks the runtime's snapshot and sends one intent. Input and approvals check the
 * controller lease before hosting. A collector drains projections and events and marks sessions
 * whose runtime ended; their entries stay in the map and answer as offline. Shutdown empties the
 * map and sets the flag that later hosting checks.
 */
#include "app/companion/supervisor/session_supervisor.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/mcp/stdio_mcp_client.hpp"
#include "app/compose/session_files.hpp"
#include "kernel/model/envelope.hpp"
#include "kernel/model/event.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::app::companion::supervisor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = kernel::runtime;
using gateway::SessionCommandOutcome;
using kernel::model::GoalStatus;

namespace {

template <class T>
using Result = std::expected<T, std::string>;

Result<SessionCommandOutcome> failed(std::string text) { return std::unexpected(std::move(text)); }

// Turns go to the phone as decimal text; no turn stays no value, so it cannot be mistaken for turn
// 0, which is "0".
std::optional<std::string> turn_text(std::optional<std::uint32_t> turn) {
  if (!turn) return std::nullopt;
  return std::to_string(*turn);
}

/// An unsigned 32-bit decimal number and nothing else ("07" is 7).
std::optional<std::uint32_t> parse_turn(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // `from_chars` stops at the first character it cannot use, so "7a" parses as 7 and is caught by
  // `at != end`; "-1" and "4294967296" fail through `ec`.
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

std::vector<adapters::mcp::StdioMcpServerConfig> mcp_configs(const std::vector<McpServerOpts>& servers,
                                                             const fs::path& workspace) {
  std::vector<adapters::mcp::StdioMcpServerConfig> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    // The values are matched by position, so their order has to follow the configuration type.
    out.push_back({s.id, s.executable, s.args, workspace.string(), s.allow_mobile_elicitation});
  }
  return out;
}

}  // namespace

// Does the work that can fail outside the constructor, so a caller gets either a ready supervisor
// or an error. The workspace is resolved first because the constructor, the hosting check and the
// MCP configuration all use the canonical path.
std::expected<std::shared_ptr<CompanionSessionSupervisor>, Error> CompanionSessionSupervisor::create(Inputs inputs) {
  std::error_code ec;
  // `canonical` needs the path to exist, so a missing workspace ends here with the system's text;
  // an existing path that is no directory is refused by the next check.
  auto canonical = fs::canonical(inputs.options.workspace, ec);
  if (ec) return fail_with(ErrorCode::Io, ec.message());
  if (!fs::is_directory(canonical, ec)) return fail_with(ErrorCode::Failed, kWorkspaceNotDirectory);

  // `inputs` is moved away here, so the code below reads the supervisor's own members; `canonical`
  // is copied because the MCP configuration still needs it.
  auto supervisor =
      std::shared_ptr<CompanionSessionSupervisor>(new CompanionSessionSupervisor(std::move(inputs), canonical));
  auto& s = *supervisor;
  // What kills left in the session folders goes before the phone lists them: this host starts a session
  // only when the phone asks, so otherwise nothing here would sweep them.
  remove_abandoned_session_folders(s.home_ / "sessions");
  // Opened before the MCP client and before any session is hosted, since both are handed this
  // coordinator.
  auto opened = interaction::CompanionInteractionCoordinator::open(s.home_ / kInteractionLogRelativePath);
  if (!opened) return std::unexpected(std::move(opened.error()));
  s.interactions_ = std::move(*opened);

  // The companion table comes from the user's configuration alone, so a cloned project cannot name
  // programs to start here.
  if (s.options_.companion && !s.options_.companion->mcp_servers.empty()) {
    auto client = adapters::mcp::StdioMcpClient::create(mcp_configs(s.options_.companion->mcp_servers, canonical),
                                                        s.interactions_);
    if (!client) return fail_with(ErrorCode::Failed, client.error().to_string());
    s.mcp_ = std::move(*client);
    s.mobile_elicitation_ = s.mcp_->mobile_elicitation_enabled();
  }
  return supervisor;
}

// `display_name_` is computed from `workspace_`, not from the parameter, which has been moved from
// by then. Members are initialised in the order of their declaration, so `workspace_` must stay
// declared before `display_name_`.
CompanionSessionSupervisor::CompanionSessionSupervisor(Inputs inputs, fs::path canonical_workspace)
    : home_(std::move(inputs.home)),
      options_(std::move(inputs.options)),
      workspace_(std::move(canonical_workspace)),
      display_name_(supervisor::workspace_display_name(workspace_)),
      executor_(std::move(inputs.executor)),
      blocking_(std::move(inputs.blocking)) {
  // The options go on to `host_session`, which thus gets the resolved path and not the spelling
  // the user configured.
  options_.workspace = workspace_;
}

CompanionSessionSupervisor::~CompanionSessionSupervisor() = default;

// Stops in two passes: every runtime is first told to finish, then all are waited for against one
// shared deadline, so the total wait does not grow with the number of sessions. Setting `stopped_`
// and emptying the map happen in one locked step, so a command that takes the mutex afterwards
// finds no session and sees the flag.
asio::awaitable<void> CompanionSessionSupervisor::shutdown() {
  std::map<std::string, std::unique_ptr<Hosted>> stopping;
  {
    auto locking = sessions_mu_.acquire();
    auto permit = co_await std::move(locking);
    stopped_ = true;
    // Moving the sessions out lets the long wait below run without the mutex; commands arriving
    // meanwhile are answered instead of blocked.
    stopping.swap(sessions_);
  }
  for (auto& [id, hosted] : stopping) {
    hosted->cancel.cancel();
    if (hosted->runtime) (void)hosted->runtime->send(rt::intent::Finish{});
    // Destroying the attachment aborts its tasks, so nothing is projected for this session from
    // here on, even while its runtime is still finishing.
    hosted->attachment.reset();
  }
  // Polled rather than raced: a stopping runtime is left to end on its own, never cancelled from here.
  const auto until = std::chrono::steady_clock::now() + host::kStopWait;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (auto& [id, hosted] : stopping) {
    // The deadline is tested before each sleep: if the first session uses up the whole wait, the
    // next ones are not slept for and go straight to the release of their locks.
    while (hosted->task && !hosted->task->is_finished() && std::chrono::steady_clock::now() < until) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::use_awaitable);
    }
    auto releasing = hosted->release_lock();
    co_await std::move(releasing);
  }
  // Whatever did not end in time is aborted as the sessions are dropped here.
}

// Needs no session mutex: one coordinator serves all hosted sessions and keeps their requests
// apart by session id.
std::vector<interaction::InteractionProjectionItem> CompanionSessionSupervisor::drain_interaction_projections() {
  return interactions_->drain_projections();
}

// Gathers for each live session what is new since the last call: lease snapshot, projections and
// events. Draining consumes them, so the caller must deliver what it gets; a later call does not
// return it again. Both mutexes are held to the end, the sessions' one taken first, and code that
// needs both must keep that order to avoid a deadlock.
asio::awaitable<std::vector<HostedSessionUpdate>> CompanionSessionSupervisor::collect_session_updates() {
  auto locking = sessions_mu_.acquire();
  auto sessions_permit = co_await std::move(locking);
  auto versioning = versions_mu_.acquire();
  auto versions_permit = co_await std::move(versioning);
  std::vector<HostedSessionUpdate> out;
  // These pointers stay valid until the locks are released below, because the session mutex is
  // held throughout and ended entries are not erased.
  std::vector<Hosted*> ended;
  for (auto& [id, hosted] : sessions_) {
    if (hosted->ended) continue;
    HostedSessionUpdate update;
    update.session_id = id;
    update.controller = hosted->approvals->lease().snapshot();
    update.projections = hosted->attachment->drain_projections();
    if (hosted->events) {
      // Reads until the receiver reports neither an item nor a lag, which means nothing more can
      // be had now.
      for (;;) {
        auto got = hosted->events->try_recv();
        if (got.is_item()) {
          if (got.item && *got.item) {
            // Recorded as events pass by, so that `end_hosted` knows which turn was still open
            // once the runtime is gone.
            note_turn(*hosted, (*got.item)->event);
            update.events.push_back(*got.item);
          }
          continue;
        }
        if (got.is_lagged()) continue;  // the lost events are skipped
        break;
      }
    }
    // The runtime's own last events go out first; the end follows at the next collection, when no
    // event of the runtime is left to read.
    const bool ending = hosted->task && hosted->task->is_finished() && update.events.empty();
    if (ending) {
      end_hosted(*hosted, update);
      ended.push_back(hosted.get());
    }
    // A session not reported before counts as moved, so its first collection yields an update even
    // when nothing else happened. Later a version going from 3 to 4 is enough for an update, while
    // an unchanged version with no projections and no events is skipped.
    auto reported = reported_versions_.find(id);
    const bool moved = reported == reported_versions_.end() || reported->second != update.controller.controller_version;
    if (!ending && !moved && update.projections.empty() && update.events.empty()) continue;
    reported_versions_[id] = update.controller.controller_version;
    out.push_back(std::move(update));
  }
  // An ended session holds its folder for nothing: another process may open it now.
  for (Hosted* hosted : ended) {
    auto releasing = hosted->release_lock();
    co_await std::move(releasing);
  }
  co_return out;
}

// Tracks the turn that has started but not finished. A finish clears it only when the numbers
// match: with turn 4 open, a late finish of turn 3 changes nothing.
void CompanionSessionSupervisor::note_turn(Hosted& hosted, const kernel::model::CoreEvent& event) {
  namespace ev = kernel::model::events;
  if (const auto* started = std::get_if<ev::TurnStarted>(&event.value())) {
    hosted.open_turn = started->turn;
  } else if (const auto* finished = std::get_if<ev::TurnFinished>(&event.value());
             finished != nullptr && hosted.open_turn == finished->turn) {
    hosted.open_turn.reset();
  }
}

// Marks the session as ended and, when its runtime failed, adds to the update what the runtime
// could no longer report: the end of the open turn and the final projections. It then tells the
// desktop on stderr. Because `ended` is set first and the collector skips ended sessions, this
// runs once for each session.
void CompanionSessionSupervisor::end_hosted(Hosted& hosted, HostedSessionUpdate& update) {
  hosted.ended = true;
  // Without a result to take there is no reason to report, so the session ends with no closing
  // event and no notice.
  auto joined = hosted.task->try_take();
  if (!joined) return;
  const auto outcome = host::map_runtime_result(*joined);
  // A runtime that ended with its statistics closed its records; its session-end event said so.
  if (outcome) return;
  session::RuntimeEnd end;
  end.open_turn = hosted.open_turn;
  // The cancel flag tells a requested stop from a failure: the open turn is reported as cancelled
  // in the first case and as a tool error in the second.
  end.turn_status =
      hosted.cancel.is_cancelled() ? kernel::model::TurnStatus::Cancelled : kernel::model::TurnStatus::ToolError;
  end.awaiting_reconciliation = hosted.session && hosted.session->has_unresolved_tool_executions();
  // The attachment gives an event only when a turn was open. That event did not come from the
  // feed, so it needs an envelope made here to travel with the update's other events.
  if (auto turn_end = hosted.attachment->runtime_ended(end)) {
    update.events.push_back(std::make_shared<const kernel::model::Envelope>(
        kernel::model::Envelope{0, std::string(), std::move(*turn_end), std::string(), std::string()}));
  }
  // `runtime_ended` makes new projections after the collector has already drained the attachment.
  // They must go out with this update, since an ended session is not collected again.
  for (auto& item : hosted.attachment->drain_projections()) update.projections.push_back(std::move(item));

  // With turn 4 open and a failed runtime, the notice reads "[mirvak] session ID: turn 4 failed;
  // stopped: REASON; the phone can start a new session".
  std::string text = "[mirvak] session " + hosted.session_id + ": ";
  if (end.open_turn) {
    text += "turn " + std::to_string(*end.open_turn) +
            (end.turn_status == kernel::model::TurnStatus::Cancelled ? " cancelled; " : " failed; ");
  }
  text += end.awaiting_reconciliation ? "awaiting reconciliation: " : "stopped: ";
  // The reason may quote what a model or a process said.
  text += kernel::ports::sanitize_terminal_text(outcome.error().message(), /*keep_line_feeds=*/false);
  text += "; the phone can start a new session\n";
  kernel::ports::write_stderr_notice(text);
}

// The caller must hold `sessions_mu_`. An unknown id, an entry without runtime or attachment and
// an ended session all give the same offline text, so callers need not tell them apart.
std::expected<host::HostedCompanionSession*, std::string> CompanionSessionSupervisor::hosted_locked(
    const std::string& session_id) {
  auto found = sessions_.find(session_id);
  if (found == sessions_.end() || !found->second->runtime || !found->second->attachment || found->second->ended) {
    return std::unexpected(std::string(kSessionOffline));
  }
  return found->second.get();
}

// Makes sure the map has an entry for the session, hosting it if necessary. The map is checked
// twice: once to answer quickly, and again after the wait for the hosting mutex, since another
// command may have hosted the session meanwhile. An entry suffices even if its runtime has ended,
// so success does not promise a usable session; callers that need the runtime go on to
// `hosted_locked`.
asio::awaitable<std::expected<void, std::string>> CompanionSessionSupervisor::ensure_session_hosted(
    std::string session_id) {
  // The id is validated before it becomes part of a folder path.
  if (auto valid = host::validate_session_id(session_id); !valid) co_return std::unexpected(valid.error().message());
  {
    auto locking = sessions_mu_.acquire();
    auto permit = co_await std::move(locking);
    if (sessions_.contains(session_id)) co_return std::expected<void, std::string>{};
  }
  // One hosting at a time, so a second command for the same session waits for the first hosting
  // instead of failing on the session lock it holds.
  auto hosting_lock = hosting_mu_.acquire();
  auto hosting_permit = co_await std::move(hosting_lock);
  {
    auto locking = sessions_mu_.acquire();
    auto permit = co_await std::move(locking);
    if (sessions_.contains(session_id)) co_return std::expected<void, std::string>{};
    // Tested under the same lock as the map: after a shutdown the map is empty, and without this
    // test the session would be hosted anew.
    if (stopped_) co_return std::unexpected(std::string(kSessionOffline));
  }
  const fs::path folder = host::companion_session_folder(home_, session_id);
  if (auto hostable = check_hostable_folder(folder, session_id, workspace_, display_name_); !hostable) {
    co_return std::unexpected(hostable.error().message());
  }
  // Runs under the hosting mutex but without the session mutex, so commands for sessions already
  // hosted go on while this one is being opened.
  auto hosting = host::host_session(options_, home_, session_id, interactions_, mcp_, executor_, blocking_);
  auto hosted = co_await std::move(hosting);
  if (!hosted) {
    // The phone learns only that it was refused; the desktop is told why (a damaged journal's file and
    // line, say), once for each cause.
    if (refusals_told_.emplace(session_id, hosted.error().message()).second) {
      kernel::ports::write_stderr_notice(
          "[mirvak] session " + session_id + " cannot be hosted: " +
          kernel::ports::sanitize_terminal_text(hosted.error().message(), /*keep_line_feeds=*/false) +
          "; the phone can start a new session\n");
    }
    co_return std::unexpected(hosted.error().message());
  }
  auto locking = sessions_mu_.acquire();
  auto permit = co_await std::move(locking);
  sessions_.emplace(session_id, std::move(*hosted));
  co_return std::expected<void, std::string>{};
}

// The common opening of commands that carry an epoch. After the optional hosting it compares that
// epoch with the current lease version: a command made at version 3 is refused once the version is
// 4, because control changed after the phone last looked. Without `host`, a session that is not in
// the map is simply offline. The pointer returned belongs to the map's entry; the caller does not
// own it.
asio::awaitable<std::expected<host::HostedCompanionSession*, std::string>> CompanionSessionSupervisor::prepare(
    std::string session_id, std::uint64_t expected_epoch, bool host) {
  if (host) {
    auto ensuring = ensure_session_hosted(session_id);
    if (auto ensured = co_await std::move(ensuring); !ensured) co_return std::unexpected(std::move(ensured.error()));
  }
  auto locking = sessions_mu_.acquire();
  auto permit = co_await std::move(locking);
  auto hosted = hosted_locked(session_id);
  if (!hosted) co_return std::unexpected(std::move(hosted.error()));
  if ((*hosted)->attachment->lease_version() != expected_epoch) {
    co_return std::unexpected(std::string(kSessionEpochConflict));
  }
  co_return *hosted;
}

// Sends the intent, if there is one, and builds the answer from the state right after it.
// "accepted" means that the runtime took the intent, not that it has acted on it. With no intent
// nothing is sent and the answer is the same, which suits a command whose goal is already met.
Result<SessionCommandOutcome> CompanionSessionSupervisor::send_accepted(Hosted& hosted,
                                                                        std::optional<rt::RuntimeIntent> intent) {
  if (intent) {
    if (auto sent = hosted.runtime->send(std::move(*intent)); !sent) {
      return std::unexpected(std::string(rt::to_string(sent.error())));
    }
  }
  return SessionCommandOutcome{"accepted", hosted.session_id, turn_text(hosted.runtime->active_turn()),
                               hosted.attachment->lease_version()};
}

// The list comes from the folders on disk, so sessions nobody hosts appear too; the map adds only
// the status and the epoch. A sessions folder that does not exist yet gives an empty list, not an
// error.
gateway::PortResult<std::vector<gateway::SessionSummary>> CompanionSessionSupervisor::list_sessions() {
  std::vector<gateway::SessionSummary> out;
  const fs::path sessions = home_ / "sessions";
  std::error_code ec;
  if (!fs::exists(sessions, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) co_return std::unexpected(ec.message());
    co_return out;
  }
  auto locking = sessions_mu_.acquire();
  auto permit = co_await std::move(locking);
  fs::directory_iterator it(sessions, ec);
  if (ec) co_return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) co_return std::unexpected(ec.message());
    std::error_code type_ec;
    // An entry whose type cannot be read is left out, so one bad entry does not cost the phone the
    // whole list.
    if (!it->is_directory(type_ec) || type_ec) continue;
    const std::string id = it->path().filename().string();
    if (!host::validate_session_id(id)) continue;  // dotted, non-ASCII and overlong names included
    gateway::SessionSummary summary;
    summary.session_id = id;
    const auto metadata = read_listed_metadata(it->path(), id);
    // Without a usable record the title is made from the first eight characters of the id:
    // "mobile-1a2b" becomes "Session mobile-1".
    summary.title = metadata ? metadata->title : "Session " + id.substr(0, 8);
    summary.workspace = display_name_;
    // Only a session counted as online gets an epoch; an ended one is still in the map but is
    // listed as idle.
    if (auto hosted = sessions_.find(id);
        hosted != sessions_.end() && hosted->second->attachment && !hosted->second->ended) {
      summary.status = "online";
      summary.epoch = hosted->second->attachment->lease_version();
    } else {
      summary.status = "idle";
    }
    out.push_back(std::move(summary));
  }
  // Directory iteration has no defined order, so sorting by id keeps the list the same from one
  // call to the next.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  co_return out;
}

// Creates a new session: the record is written first, then the session is hosted, then it enters
// the map. The record has to come first because it is what lets `check_hostable_folder` accept the
// folder later if the first hosting stops before its markers are written.
gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::start_session(std::string workspace,
                                                                                     std::optional<std::string> title) {
  // The phone may name the workspace by its display name or by its full path: for "/srv/demo" both
  // "demo" and "/srv/demo" are accepted.
  if (workspace != display_name_ && workspace != kernel::text::utf8_lossy(workspace_.string())) {
    co_return failed(kWorkspaceNotAdmitted);
  }
  {
    auto locking = sessions_mu_.acquire();
    auto permit = co_await std::move(locking);
    if (stopped_) co_return failed(kSessionOffline);
  }
  // The id is freshly generated, so unlike `ensure_session_hosted` this needs no search of the map
  // and no hosting mutex.
  const std::string session_id = "mobile-" + kernel::util::uuid_v4();
  const fs::path metadata_path = host::companion_session_folder(home_, session_id) / session::kSessionMetadataFileName;
  const session::SessionMetadata metadata{1, session_id, session_title(title), display_name_};
  if (auto written = write_session_metadata(metadata_path, metadata); !written) {
    co_return failed(written.error().message());
  }
  auto hosting = host::host_session(options_, home_, session_id, interactions_, mcp_, executor_, blocking_);
  auto hosted = co_await std::move(hosting);
  if (!hosted) {
    std::error_code ignored;
    // Without markers and without this record the folder no longer counts as hostable. An error
    // from the removal is dropped, because the phone should learn why the hosting failed.
    fs::remove(metadata_path, ignored);
    co_return failed(hosted.error().message());
  }
  // Read now, because the session is moved into the map below and `hosted` no longer holds it
  // after that.
  const std::uint64_t epoch = (*hosted)->attachment->lease_version();
  auto locking = sessions_mu_.acquire();
  auto permit = co_await std::move(locking);
  sessions_.emplace(session_id, std::move(*hosted));
  co_return SessionCommandOutcome{"mapped", session_id, std::nullopt, epoch};
}

// Judges a lease operation on the stored lease of a session that is not in the map, without
// starting anything. An error refuses the operation. An empty value means the session is in the
// map, so nothing was judged and the live lease has to decide. A snapshot means the stored lease
// allows it. A request is checked by the rule for requests; release and authorize both require
// that the client already holds the lease.
asio::awaitable<std::expected<std::optional<session::ControllerLeaseSnapshot>, std::string>>
CompanionSessionSupervisor::check_unhosted_lease(LeaseOp op, std::string client_id, std::string session_id,
                                                 std::uint64_t version) {
  using Checked = std::expected<std::optional<session::ControllerLeaseSnapshot>, std::string>;
  if (auto valid = host::validate_session_id(session_id); !valid) co_return std::unexpected(valid.error().message());
  {
    auto locking = sessions_mu_.acquire();
    auto permit = co_await std::move(locking);
    if (sessions_.contains(session_id)) co_return Checked{std::nullopt};
  }
  const fs::path folder = host::companion_session_folder(home_, session_id);
  if (auto hostable = check_hostable_folder(folder, session_id, workspace_, display_name_); !hostable) {
    co_return std::unexpected(hostable.error().message());
  }
  auto stored = session::ControllerLeaseAuthority::peek(folder);
  if (!stored) co_return std::unexpected(stored.error().message());
  auto allowed = op == LeaseOp::Request
                     ? session::ControllerLeaseAuthority::check_request_mobile(*stored, client_id, version)
                     : session::ControllerLeaseAuthority::check_holds_mobile(*stored, client_id, version);
  if (!allowed) co_return std::unexpected(allowed.error().message());
  co_return Checked{std::move(*stored)};
}

// Runs the three lease operations. The stored lease is checked first, so a client that would be
// refused does not cause a session to be hosted. After the hosting the operation runs on the live
// lease, which judges client and version itself, since the earlier check does not cover a session
// that was already hosted.
asio::awaitable<std::expected<session::ControllerLeaseSnapshot, std::string>> CompanionSessionSupervisor::on_lease(
    LeaseOp op, std::string client_id, std::string session_id, std::uint64_t version) {
  auto checking = check_unhosted_lease(op, client_id, session_id, version);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // A phone that holds the lease of a session nobody hosts acts on it through the operation that
  // follows, which hosts it when it must; the check alone starts nothing.
  if (op == LeaseOp::Authorize && *checked) co_return std::move(**checked);
  auto ensuring = ensure_session_hosted(session_id);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return std::unexpected(std::move(ensured.error()));
  auto locking = sessions_mu_.acquire();
  auto permit = co_await std::move(locking);
  auto hosted = hosted_locked(session_id);
  if (!hosted) co_return std::unexpected(std::move(hosted.error()));
  auto& lease = (*hosted)->approvals->lease();
  const auto as_text = [](std::expected<session::ControllerLeaseSnapshot, app::Error> changed)
      -> std::expected<session::ControllerLeaseSnapshot, std::string> {
    if (!changed) return std::unexpected(changed.error().message());
    return std::move(*changed);
  };
  switch (op) {
    case LeaseOp::Request:
      co_return as_text(lease.request_mobile(client_id, version));
    case LeaseOp::Release:
      co_return as_text(lease.release_mobile(client_id, version));
    case LeaseOp::Authorize:
      co_return as_text(lease.authorize_mobile(client_id, version));
  }
  // Reached only when `op` holds none of the three named values, as each case returns.
  co_return std::unexpected(std::string(kSessionOffline));
}

// Not a coroutine itself: it passes on the awaitable of `on_lease`, whose body starts only when
// the caller awaits it.
gateway::PortResult<session::ControllerLeaseSnapshot> CompanionSessionSupervisor::request_control(
    std::string client_id, std::string session_id, std::uint64_t expected_controller_version) {
  return on_lease(LeaseOp::Request, std::move(client_id), std::move(session_id), expected_controller_version);
}

// Releasing changes the live lease, so a session that is not hosted gets hosted for it once the
// stored lease shows the client as holder.
gateway::PortResult<session::ControllerLeaseSnapshot> CompanionSessionSupervisor::release_control(
    std::string client_id, std::string session_id, std::uint64_t controller_version) {
  return on_lease(LeaseOp::Release, std::move(client_id), std::move(session_id), controller_version);
}

gateway::PortResult<session::ControllerLeaseSnapshot> CompanionSessionSupervisor::authorize_controller(
    std::string client_id, std::string session_id, std::uint64_t controller_version) {
  return on_lease(LeaseOp::Authorize, std::move(client_id), std::move(session_id), controller_version);
}

// Sends no intent: hosting the session is the whole effect. If it is hosted already, the call only
// checks the epoch and reports the current turn and version.
gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::resume_session(std::string session_id,
                                                                                      std::uint64_t expected_epoch) {
  auto preparing = prepare(session_id, expected_epoch, /*host=*/true);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  const auto& attachment = *(*hosted)->attachment;
  co_return SessionCommandOutcome{"mapped", session_id, attachment.active_turn(), attachment.lease_version()};
}

// Takes a phone prompt through lease check, offer to the arbiter, pending receipt and delivery.
// The receipt is written before the delivery, so an input is on record before the runtime can see
// it; if it cannot be written, the offer is undone and nothing is sent. Answers "accepted" also
// for an input that is only queued or is a repeat of a pending one.
gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::input(std::string origin, std::string command_id,
                                                                             std::string session_id, std::string prompt,
                                                                             std::string payload_sha256,
                                                                             std::uint64_t expected_epoch,
                                                                             std::uint64_t controller_version) {
  // The origin also serves as the client id in both lease checks below.
  if (origin.empty()) co_return failed("mobile input requires a mobile origin");
  {
    // Comes before the hosting, so a phone without the lease of an unhosted session is refused
    // before any runtime starts.
    auto checking = check_unhosted_lease(LeaseOp::Authorize, origin, session_id, controller_version);
    if (auto checked = co_await std::move(checking); !checked) co_return failed(std::move(checked.error()));
  }
  auto ensuring = ensure_session_hosted(session_id);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return failed(std::move(ensured.error()));
  // Held to the end: the offer, its receipt and the dispatch form one step per session.
  auto locking = sessions_mu_.acquire();
  auto permit = co_await std::move(locking);
  auto found = hosted_locked(session_id);
  if (!found) co_return failed(std::move(found.error()));
  Hosted& hosted = **found;
  // For a session already in the map the first check passes without judging the lease, so this one
  // on the live lease decides.
  if (auto held = hosted.approvals->lease().authorize_mobile(origin, controller_version); !held) {
    co_return failed(held.error().message());
  }

  const auto delivery = hosted.attachment->input_handle();
  auto& shared = *delivery.arbiter;
  const auto candidate = session::InputCandidate::mobile(origin, command_id, prompt, payload_sha256);
  std::optional<session::InputCandidate> remembered_local;
  std::optional<std::string> displaced;
  std::uint64_t offered_version = 0;
  session::InputAdmission admission{};
  {
    // The arbiter's mutex is taken for short steps only, never across the receipt write or an
    // await. The displaced prompt and the offered version are read under the same lock as the
    // offer, so they belong to this offer and not to one made in between.
    std::lock_guard lock(shared.mu);
    auto& arbiter = shared.arbiter;
    // Copied before the offer, which may push a waiting local prompt out; the copy is what the
    // failure path below puts back.
    if (arbiter.pending() && arbiter.pending()->is_local()) remembered_local = arbiter.pending();
    admission = arbiter.offer_mobile(candidate, expected_epoch);
    if (admission == session::InputAdmission::Preempted) displaced = arbiter.last_displaced_local();
    offered_version = arbiter.offered_version(candidate.key()).value_or(0);
  }
  // Returns before a receipt is written, so a conflicting offer adds nothing to the record.
  if (admission == session::InputAdmission::ConflictDigest || admission == session::InputAdmission::ConflictEpoch) {
    co_return failed("Session input conflict: " + std::string(session::admission_name(admission)));
  }
  // A repeat of an input that is still pending writes no second receipt and triggers no second
  // dispatch; it just gets the normal answer.
  if (admission != session::InputAdmission::DuplicatePending) {
    session::receipt::Pending pending{origin, command_id, payload_sha256, prompt, offered_version, displaced};
    if (auto appended = hosted.attachment->receipts()->append(session::CompanionReceiptFact{std::move(pending)});
        !appended) {
      std::lock_guard lock(shared.mu);
      // The offer is withdrawn before the pending slot is examined, so the local prompt returns
      // only if the slot is then empty and cannot overwrite another input.
      shared.arbiter.rollback_offer(candidate.key());
      if (remembered_local && !shared.arbiter.pending()) shared.arbiter.restore_pending(std::move(*remembered_local));
      co_return failed(appended.error().message());
    }
    // Projected only once the receipt is stored; earlier, the phone could be told of a
    // displacement that the failure path then undoes.
    if (displaced) hosted.attachment->subscriber()->project_preemption(*displaced, command_id);
    // An input queued for the next boundary keeps its receipt and waits in the arbiter; it is not
    // dispatched from here.
    if (admission != session::InputAdmission::QueuedForNextBoundary) {
      std::optional<session::InputCandidate> taken;
      {
        std::lock_guard lock(shared.mu);
        // The candidate is taken under the lock but handed on after it is released, because the
        // delivery is awaited. When the arbiter has nothing to dispatch, the command still
        // succeeds.
        taken = shared.arbiter.dispatch_next();
      }
      if (taken) {
        // A failure is recorded with the input.
        auto delivering = session::hand_on(delivery, hosted.attachment->receipts(), hosted.attachment->subscriber(),
                                           std::move(*taken));
        auto delivered = co_await std::move(delivering);
        if (!delivered) co_return failed(delivered.error().message());
      }
    }
  }
  co_return SessionCommandOutcome{"accepted", session_id, hosted.attachment->active_turn(),
                                  hosted.attachment->lease_version()};
}

gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::set_goal(
    std::string session_id, std::uint64_t expected_epoch, std::optional<std::string> goal_id, std::string objective,
    std::optional<std::uint64_t> token_budget) {
  auto preparing = prepare(session_id, expected_epoch, /*host=*/true);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  const auto goal = (*hosted)->runtime->goal_snapshot();
  // With an id the command changes an existing goal, which must be that goal and not complete.
  // Without an id it sets a new one, which is allowed only when there is no goal or the last one
  // is complete. This keeps a phone with an outdated view from replacing a goal it has not seen.
  const bool identity_ok = goal_id ? (goal && goal->goal_id == *goal_id && goal->status != GoalStatus::Complete)
                                   : (!goal || goal->status == GoalStatus::Complete);
  if (!identity_ok) co_return failed("goal identity conflict");
  // The budget must be strictly larger than what is used: with 5000 tokens used, 5000 is refused
  // and 5001 passes. Without a budget in the command nothing is compared.
  if (token_budget && goal && goal->tokens_used >= *token_budget) {
    co_return failed("goal token budget must exceed tokens already used");
  }
  co_return send_accepted(**hosted, rt::intent::Goal{rt::goal_intent::Set{std::move(objective), token_budget}});
}

gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::pause_goal(std::string session_id,
                                                                                  std::uint64_t expected_epoch,
                                                                                  std::string goal_id) {
  auto preparing = prepare(session_id, expected_epoch, /*host=*/true);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  const auto goal = (*hosted)->runtime->goal_snapshot();
  if (!goal) co_return failed("goal is unavailable");
  // Only an active goal can be paused, so a second pause of the same goal is answered with a
  // conflict once the first has taken effect.
  if (goal->goal_id != goal_id || goal->status != GoalStatus::Active) {
    co_return failed("goal identity or status conflict");
  }
  co_return send_accepted(**hosted, rt::intent::Goal{rt::goal_intent::Pause{}});
}

gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::resume_goal(std::string session_id,
                                                                                   std::uint64_t expected_epoch,
                                                                                   std::string goal_id) {
  auto preparing = prepare(session_id, expected_epoch, /*host=*/true);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  const auto goal = (*hosted)->runtime->goal_snapshot();
  if (!goal) co_return failed("goal is unavailable");
  // A goal stopped by its budget can resume only when there is room again: 900 used of 1000
  // qualifies, 900 of 900 does not, and neither does one without a budget. Paused and blocked
  // goals are not held to the budget here.
  const bool resumable =
      goal->status == GoalStatus::Paused || goal->status == GoalStatus::Blocked ||
      (goal->status == GoalStatus::BudgetLimited && goal->token_budget && *goal->token_budget > goal->tokens_used);
  if (goal->goal_id != goal_id || !resumable) co_return failed("goal identity, status, or budget conflict");
  co_return send_accepted(**hosted, rt::intent::Goal{rt::goal_intent::Resume{}});
}

gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::clear_goal(std::string session_id,
                                                                                  std::uint64_t expected_epoch,
                                                                                  std::string goal_id) {
  auto preparing = prepare(session_id, expected_epoch, /*host=*/true);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  const auto goal = (*hosted)->runtime->goal_snapshot();
  // Clearing depends on the identity alone, so a goal can be cleared in any status, a complete one
  // included.
  if (!goal || goal->goal_id != goal_id) co_return failed("goal identity conflict");
  co_return send_accepted(**hosted, rt::intent::Goal{rt::goal_intent::Clear{}});
}

gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::steer(std::string session_id,
                                                                             std::string turn_id, std::string prompt,
                                                                             std::string payload_sha256,
                                                                             std::uint64_t expected_epoch) {
  auto preparing = prepare(session_id, expected_epoch, /*host=*/true);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  // The turn is compared as a number, not as text, so "07" matches turn 7; text that is no plain
  // number gets its own error.
  const auto turn = parse_turn(turn_id);
  if (!turn) co_return failed("invalid numeric turn id");
  const auto running = (*hosted)->runtime->active_turn();
  // Steering is meant for the turn the phone sees running. If that turn has ended or another has
  // begun, the text is refused instead of reaching the wrong turn.
  if (!running || *running != *turn) co_return failed("turn identity conflict");
  co_return send_accepted(**hosted, rt::intent::SteerTurn{*turn, std::move(payload_sha256), std::move(prompt)});
}

gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::open_side_chat(std::string session_id,
                                                                                      std::uint64_t expected_epoch) {
  auto preparing = prepare(session_id, expected_epoch, /*host=*/true);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  const auto side = (*hosted)->runtime->side_chat_snapshot();
  // A missing snapshot and a closed side chat both allow a new one; only one can be open at a
  // time.
  if (side && side->open) co_return failed("a side chat is already open");
  co_return send_accepted(**hosted, rt::intent::SideChat{rt::side_chat_intent::Open{std::nullopt}});
}

gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::select_side_chat(std::string session_id,
                                                                                        std::uint64_t expected_epoch,
                                                                                        std::string side_chat_id,
                                                                                        bool selected) {
  auto preparing = prepare(session_id, expected_epoch, /*host=*/true);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  const auto side = (*hosted)->runtime->side_chat_snapshot();
  if (!side || !side->open || side->side_chat_id != side_chat_id) co_return failed("side chat identity conflict");
  // Stays empty when the wanted selection is already in force. `send_accepted` then sends nothing
  // and still answers "accepted", so repeating the command does no harm.
  std::optional<rt::RuntimeIntent> intent;
  if (side->selected != selected) {
    intent = selected ? rt::intent::SideChat{rt::side_chat_intent::SelectSide{}}
                      : rt::intent::SideChat{rt::side_chat_intent::SelectMain{}};
  }
  co_return send_accepted(**hosted, std::move(intent));
}

gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::side_chat_message(std::string session_id,
                                                                                         std::string side_chat_id,
                                                                                         std::string prompt,
                                                                                         std::uint64_t expected_epoch) {
  auto preparing = prepare(session_id, expected_epoch, /*host=*/true);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  const auto side = (*hosted)->runtime->side_chat_snapshot();
  // A message needs the side chat to be open, selected and the one named; otherwise the prompt
  // could land in a conversation the phone is not showing.
  if (!side || !side->open || !side->selected || side->side_chat_id != side_chat_id) {
    co_return failed("side chat identity or selection conflict");
  }
  // One request at a time: a second prompt is refused, not queued, until the first is done.
  if (side->request_active) co_return failed("a side chat request is already active");
  co_return send_accepted(**hosted, rt::intent::SideChat{rt::side_chat_intent::Prompt{std::move(prompt)}});
}

gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::close_side_chat(std::string session_id,
                                                                                       std::uint64_t expected_epoch,
                                                                                       std::string side_chat_id) {
  auto preparing = prepare(session_id, expected_epoch, /*host=*/true);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  const auto side = (*hosted)->runtime->side_chat_snapshot();
  // Unlike a message, closing requires neither that the side chat is selected nor that it is idle.
  if (!side || !side->open || side->side_chat_id != side_chat_id) co_return failed("side chat identity conflict");
  co_return send_accepted(**hosted, rt::intent::SideChat{rt::side_chat_intent::Close{}});
}

// Covers only sessions in the map, in id order. An ended session is still included while its
// runtime handle is there, as the loop does not look at `ended`.
gateway::PortResult<std::vector<gateway::SessionInteractionSnapshot>>
CompanionSessionSupervisor::interaction_snapshots() {
  auto locking = sessions_mu_.acquire();
  auto permit = co_await std::move(locking);
  std::vector<gateway::SessionInteractionSnapshot> out;
  for (const auto& [id, hosted] : sessions_) {
    if (!hosted->runtime) continue;
    auto projection = hosted->runtime->interaction_snapshot();
    out.push_back({id, std::move(projection.goal), std::move(projection.side_chat), std::move(projection.failure)});
  }
  co_return out;
}

// Cancels the current turn of a hosted session. For one that is not hosted, `prepare` answers
// offline.
gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::interrupt(std::string session_id,
                                                                                 std::uint64_t expected_epoch,
                                                                                 std::optional<std::string> turn_id) {
  // Stopping a session nobody hosts means nothing: it is never hosted for this.
  auto preparing = prepare(session_id, expected_epoch, /*host=*/false);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  const auto running = turn_text((*hosted)->runtime->active_turn());
  // A conflict needs both ids: with turn 5 running, a request to stop turn 4 is refused. With no
  // turn running, or none named, the cancel is sent all the same.
  if (turn_id && running && *running != *turn_id) co_return failed("turn identity conflict");
  auto sent = send_accepted(**hosted, rt::intent::CancelCurrentTurn{});
  if (!sent) co_return sent;
  // The answer names the turn the phone asked to stop, or none if it named none, in place of the
  // one `send_accepted` read from the runtime.
  sent->turn_id = std::move(turn_id);
  co_return sent;
}

// The last parameter is unnamed because it is not used: the intent retries the last turn,
// whichever id the phone sent.
gateway::PortResult<SessionCommandOutcome> CompanionSessionSupervisor::retry(std::string session_id,
                                                                             std::uint64_t expected_epoch,
                                                                             std::optional<std::string>) {
  auto preparing = prepare(session_id, expected_epoch, /*host=*/true);
  auto hosted = co_await std::move(preparing);
  if (!hosted) co_return failed(std::move(hosted.error()));
  auto sent = send_accepted(**hosted, rt::intent::RetryLastTurn{});
  if (!sent) co_return sent;
  // The turn `send_accepted` read need not be the one the retry will run, so the answer names
  // none.
  sent->turn_id.reset();
  co_return sent;
}

// Delivers the phone's decision on an approval request. As with input, the stored lease is checked
// before hosting; for a hosted session the client and version are passed on to the coordinator
// together with the decision.
gateway::PortResult<void> CompanionSessionSupervisor::approval(std::string client_id, std::string session_id,
                                                               std::string request_id, std::string decision_id,
                                                               bool allow, std::uint64_t controller_version) {
  {
    auto checking = check_unhosted_lease(LeaseOp::Authorize, client_id, session_id, controller_version);
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  }
  auto ensuring = ensure_session_hosted(session_id);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return std::unexpected(std::move(ensured.error()));
  std::shared_ptr<session::CompanionApprovalCoordinator> approvals;
  {
    auto locking = sessions_mu_.acquire();
    auto permit = co_await std::move(locking);
    auto hosted = hosted_locked(session_id);
    if (!hosted) co_return std::unexpected(std::move(hosted.error()));
    // The shared pointer is copied so that the decision is made without the session mutex, and the
    // coordinator stays alive even if the session is dropped meanwhile.
    approvals = (*hosted)->approvals;
  }
  // The coordinator answers only yes or no, so every refusal reaches the phone as the same
  // stale-approval text.
  if (!approvals->decide_mobile(client_id, controller_version, request_id, decision_id, allow)) {
    co_return std::unexpected(std::string(kApprovalStale));
  }
  co_return std::expected<void, std::string>{};
}

// The answer goes to the shared interaction coordinator, which finds the request by session and
// request id, and not through the runtime handle. The session is hosted first; an entry in the map
// is enough, so `hosted_locked` is not called. The coordinator's flag is passed back unchanged.
gateway::PortResult<bool> CompanionSessionSupervisor::user_input(std::string session_id, std::string request_id,
                                                                 std::string response_id, nlohmann::json answers) {
  auto ensuring = ensure_session_hosted(session_id);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return std::unexpected(std::move(ensured.error()));
  auto resolved = interactions_->resolve_user_input(session_id, request_id, response_id, std::move(answers));
  if (!resolved) co_return std::unexpected(resolved.error().message());
  co_return *resolved;
}

// Follows the same path as `user_input`. The action text and the optional content are handed on as
// they came; judging them is left to the coordinator, whose error text goes back to the phone.
gateway::PortResult<bool> CompanionSessionSupervisor::mcp_elicitation(std::string session_id, std::string request_id,
                                                                      std::string response_id, std::string action,
                                                                      std::optional<nlohmann::json> content) {
  auto ensuring = ensure_session_hosted(session_id);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return std::unexpected(std::move(ensured.error()));
  auto resolved =
      interactions_->resolve_mcp_elicitation(session_id, request_id, response_id, action, std::move(content));
  if (!resolved) co_return std::unexpected(resolved.error().message());
  co_return *resolved;
}

}  // namespace mirvak::app::companion::supervisor
