// Command handling, the projection queue and its acknowledgement for the phone's multi-session protocol.
#include "app/companion/gateway/mobile_gateway.hpp"

#include "app/companion/gateway/error_class.hpp"
#include "app/companion/wire/command_checks.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::companion::gateway {

namespace asio = boost::asio;

namespace {

// Takes decoded phone commands, runs each through the runtime port and turns the results into
// numbered projections that wait in a queue. An ordinary command is admitted, authorized where it
// names a controller, dispatched, finished and answered with a receipt; acknowledgements, replays
// and answers to requests take shorter paths without admission. State shared by these paths sits
// behind one mutex, and the methods ending in _locked expect the caller to hold it. New
// projections pass through queue_locked, which writes a durable one to the log before memory shows
// it. At start the same state is rebuilt from the log.
nlohmann::json gateway_session_header(const std::string& title, const std::string& workspace, const std::string& status,
                                      std::uint64_t epoch) {
  return {{"title", title}, {"workspace", workspace}, {"status", status}, {"epoch", epoch}};
}

// The outcome of a control change names the session but no turn, and its epoch is 0, so the
// receipt built from it shows epoch 0 whatever epoch the session is in.
SessionCommandOutcome gateway_control_outcome(const char* state, const std::string& session_id) {
  return {state, session_id, std::nullopt, 0};
}

}  // namespace

// admit compares this digest with the one stored for the command id to tell a resend from a
// different command that reuses the id. A command without a canonical form fails here, before
// anything is logged.
std::expected<std::string, Error> command_digest(const wire::MirvakAgentWireCommand& command) {
  auto canonical = command.canonical_json();
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return kernel::util::sha256_hex(*canonical);
}

// The log is read before it is moved into the gateway, so a failed read leaves no half-built
// object. Replay only applies facts to memory and calls nothing on the port: a command that was
// accepted but has no logged end is not run again here.
std::expected<std::shared_ptr<MirvakMobileGateway>, Error> MirvakMobileGateway::create(
    std::shared_ptr<MirvakSessionRuntimePort> port, FileMirvakGatewayWal log) {
  auto facts = log.load();
  if (!facts) return std::unexpected(std::move(facts.error()));
  std::shared_ptr<MirvakMobileGateway> gateway(new MirvakMobileGateway(std::move(port), std::move(log)));
  // No lock is needed while the facts are applied, because no other thread can have the pointer
  // yet. They go in file order, the order in which the changes were logged.
  for (const auto& fact : *facts) gateway->state_.apply(fact);
  return gateway;
}

asio::awaitable<std::expected<Projections, Error>> MirvakMobileGateway::handle_command(
    std::string device_id, wire::MirvakAgentWireCommand command) {
  // The device id becomes half of the command key and is written to the log, so it is checked
  // before any kind of command is looked at.
  if (auto valid = wire::validate_id(device_id, "device"); !valid) co_return std::unexpected(valid.error());
  // An acknowledgement is settled from memory and the log alone. It gets no receipt, and success
  // is an empty list.
  if (const auto* ack = std::get_if<wire::ProjectionAck>(&command)) {
    auto acked = acknowledge(ack->projection_id);
    if (!acked) co_return std::unexpected(std::move(acked.error()));
    co_return Projections{};
  }
  // A replay request changes no state, so it too skips admission; the projections found are the
  // direct answer.
  if (const auto* request = std::get_if<wire::ProjectionReplayRequest>(&command)) {
    co_return replay(ReplayWindow{request->session_id, request->after_sequence, request->before_sequence,
                                  request->limit, request->full_snapshot});
  }
  // These three answer a request of the host. They go round admit and finish_command, so a failure
  // comes back as an error of handle_command and not as a failed receipt.
  if (std::holds_alternative<wire::ApprovalDecision>(command) ||
      std::holds_alternative<wire::UserInputResponse>(command) ||
      std::holds_alternative<wire::McpElicitationResponse>(command)) {
    auto responding = run_response(std::move(device_id), std::move(command));
    co_return co_await std::move(responding);
  }
  auto running = run_command(std::move(device_id), std::move(command));
  co_return co_await std::move(running);
}

// Decides whether a command runs. For example, the first "c1" from device A is logged and returns
// an empty Admission, so the caller goes on; the same bytes again return a receipt in repeat; "c1"
// with another digest fails. "c1" from device B has its own key and counts as new.
std::expected<MirvakMobileGateway::Admission, Error> MirvakMobileGateway::admit(const std::string& device_id,
                                                                                const std::string& command_id,
                                                                                const std::string& digest) {
  // Lookup, log and record under one hold of the state lock: two deliveries of one command at the same
  // time must not both run it.
  std::lock_guard lock(mutex_);
  GatewayState::CommandKey key{device_id, command_id};
  if (auto it = state_.accepted.find(key); it != state_.accepted.end()) {
    if (it->second.payload_sha256 != digest) {
      return fail_with(ErrorCode::Failed, "mobile command id was reused with different bytes");
    }
    // This device's own receipt: another phone may have used the same command id.
    if (const auto* receipt = state_.find_receipt(key)) return Admission{Projections{*receipt}};
    // The entry can exist without a receipt, for example when finish_command succeeded but
    // queueing the receipt failed. The receipt is then built from the stored outcome and the port
    // is not called again. The _locked variant is required because this thread already holds the
    // mutex, which is not recursive.
    auto queued = queue_receipt_locked(key, it->second.outcome, it->second.error_class);
    if (!queued) return std::unexpected(std::move(queued.error()));
    return Admission{Projections{std::move(*queued)}};
  }
  // The log comes before memory: if the append fails, the command stays unknown and a resend is
  // treated as new.
  if (auto logged = log_.append(wire::CommandAccepted{device_id, command_id, digest}); !logged) {
    return std::unexpected(std::move(logged.error()));
  }
  // Outcome and error class stay empty until finish_command fills them in.
  state_.accepted.emplace(std::move(key), AcceptedCommand{digest, std::nullopt, std::nullopt});
  return Admission{};
}

// Runs an ordinary command from admission to receipt. Errors up to and including admission go
// straight back to the caller; after it, failures of the port become part of the command's result,
// and only logging or queueing failures are returned as errors.
asio::awaitable<std::expected<Projections, Error>> MirvakMobileGateway::run_command(
    std::string device_id, wire::MirvakAgentWireCommand command) {
  auto command_id_view = command.command_id();
  if (!command_id_view) co_return fail_with(ErrorCode::Failed, "mobile command identity is missing");
  const std::string command_id(*command_id_view);
  auto digest = command_digest(command);
  if (!digest) co_return std::unexpected(std::move(digest.error()));

  // This must come before any call on the port. Once it returns without a repeat, the command is
  // on record, and a second delivery of it will not reach the port.
  auto admission = admit(device_id, command_id, *digest);
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  if (admission->repeat) co_return std::move(*admission->repeat);

  std::expected<SessionCommandOutcome, std::string> result = std::unexpected(std::string());
  std::optional<std::string> refusal;
  // Only commands that name a controlled session need the device to hold control, at the version
  // the phone believes is current. The others go directly to dispatch.
  if (auto controlled = command.controlled_session()) {
    std::string session_id(controlled->session_id);
    auto authorizing = port_->authorize_controller(device_id, std::move(session_id), controlled->controller_version);
    auto authorized = co_await std::move(authorizing);
    if (!authorized) refusal = std::move(authorized.error());
  }
  // A refused controller does not return early: the command is already accepted, so it still has
  // to be finished and answered with a receipt, like one the port rejected.
  if (refusal) {
    result = std::unexpected(std::move(*refusal));
  } else {
    auto dispatching = dispatch(device_id, command);
    result = co_await std::move(dispatching);
  }

  // Exactly one of these two is set below: the outcome on success, the error class on failure. The
  // log line and the receipt are both built from this pair.
  std::optional<SessionCommandOutcome> outcome;
  std::optional<std::string> error_class;
  if (result) {
    outcome = std::move(*result);
  } else {
    // The host's text stays on this side; the phone learns only the class.
    error_class = classify_error(result.error());
  }
  // The end is recorded before the receipt is queued. If queueing then fails, admit still finds
  // the stored result and can make the receipt when the phone repeats the command.
  if (auto finished = finish_command(device_id, command_id, outcome, error_class); !finished) {
    co_return std::unexpected(std::move(finished.error()));
  }
  auto receipt = queue_command_receipt(device_id, command_id, outcome, error_class);
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
  co_return Projections{std::move(*receipt)};
}

// Errors are plain text here because run_command reduces them to a class. That holds for a failed
// projection too: its message takes the same way as an error of the port.
asio::awaitable<std::expected<SessionCommandOutcome, std::string>> MirvakMobileGateway::dispatch(
    std::string device_id, wire::MirvakAgentWireCommand command) {
  using Outcome = std::expected<SessionCommandOutcome, std::string>;
  if (std::holds_alternative<wire::ListSessions>(command)) {
    auto listing = port_->list_sessions();
    auto sessions = co_await std::move(listing);
    if (!sessions) co_return std::unexpected(std::move(sessions.error()));
    // The headers are queued, not returned: the direct answer to the phone is only the receipt,
    // and the headers are picked up through pending_projections. If one fails to queue, the
    // command fails, but the headers queued before it stay.
    for (const auto& s : *sessions) {
      auto queued = queue_projection("sessionHeader", s.session_id, std::nullopt, s.session_id,
                                     gateway_session_header(s.title, s.workspace, s.status, s.epoch),
                                     /*durable=*/true);
      if (!queued) co_return std::unexpected(std::move(queued.error().message()));
    }
    // A listing covers many sessions, so its outcome names none.
    co_return SessionCommandOutcome{"mapped", std::nullopt, std::nullopt, 0};
  }
  if (auto* c = std::get_if<wire::StartSession>(&command)) {
    auto starting = port_->start_session(c->workspace, c->title);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // A header needs a session to belong to, so a start that returns no session id queues none,
    // and the outcome alone tells the phone what happened. A command without a title is shown as
    // "New Session".
    if (started->session_id) {
      auto queued = queue_projection(
          "sessionHeader", started->session_id, std::nullopt, started->session_id,
          gateway_session_header(c->title.value_or(kDefaultSessionTitle), c->workspace, "online", started->epoch),
          /*durable=*/true);
      if (!queued) co_return std::unexpected(std::move(queued.error().message()));
    }
    co_return std::move(*started);
  }
  if (auto* c = std::get_if<wire::RequestControl>(&command)) {
    auto requesting = port_->request_control(device_id, c->session_id, c->expected_controller_version);
    auto lease = co_await std::move(requesting);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    // The new lease is queued before this returns, so the controllerState projection precedes the
    // command's receipt in the queue. If the lease version is already known, nothing is queued and
    // the command still succeeds.
    if (auto ingested = ingest_controller_state(c->session_id, *lease); !ingested) {
      co_return std::unexpected(std::move(ingested.error().message()));
    }
    co_return gateway_control_outcome("controllerGranted", c->session_id);
  }
  if (auto* c = std::get_if<wire::ReleaseControl>(&command)) {
    auto releasing = port_->release_control(device_id, c->session_id, c->controller_version);
    auto lease = co_await std::move(releasing);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    // A release also yields a lease snapshot, and it takes the same path as a grant, so the phone
    // learns of the new holder and version from the same kind of projection.
    if (auto ingested = ingest_controller_state(c->session_id, *lease); !ingested) {
      co_return std::unexpected(std::move(ingested.error().message()));
    }
    co_return gateway_control_outcome("controllerReleased", c->session_id);
  }

  // The rest hand the port's outcome back as it is.
  std::optional<asio::awaitable<Outcome>> call;
  if (auto* c = std::get_if<wire::ResumeSession>(&command)) {
    call.emplace(port_->resume_session(c->session_id, c->expected_epoch));
  } else if (auto* c = std::get_if<wire::Input>(&command)) {
    // Of the calls in this chain, only this one hands over the device id and the phone's command
    // id.
    call.emplace(port_->input(device_id, c->command_id, c->session_id, c->prompt, c->payload_sha256, c->expected_epoch,
                              c->controller_version));
  } else if (auto* c = std::get_if<wire::SetGoal>(&command)) {
    call.emplace(port_->set_goal(c->session_id, c->expected_epoch, c->goal_id, c->objective, c->token_budget));
  } else if (auto* c = std::get_if<wire::PauseGoal>(&command)) {
    call.emplace(port_->pause_goal(c->session_id, c->expected_epoch, c->goal_id));
  } else if (auto* c = std::get_if<wire::ResumeGoal>(&command)) {
    call.emplace(port_->resume_goal(c->session_id, c->expected_epoch, c->goal_id));
  } else if (auto* c = std::get_if<wire::ClearGoal>(&command)) {
    call.emplace(port_->clear_goal(c->session_id, c->expected_epoch, c->goal_id));
  } else if (auto* c = std::get_if<wire::Steer>(&command)) {
    call.emplace(port_->steer(c->session_id, c->turn_id, c->prompt, c->payload_sha256, c->expected_epoch));
  } else if (auto* c = std::get_if<wire::OpenSideChat>(&command)) {
    call.emplace(port_->open_side_chat(c->session_id, c->expected_epoch));
  } else if (auto* c = std::get_if<wire::SelectSideChat>(&command)) {
    call.emplace(port_->select_side_chat(c->session_id, c->expected_epoch, c->side_chat_id, c->selected));
  } else if (auto* c = std::get_if<wire::SideChatMessage>(&command)) {
    // The prompt's digest was checked on decoding and is not passed on.
    call.emplace(port_->side_chat_message(c->session_id, c->side_chat_id, c->prompt, c->expected_epoch));
  } else if (auto* c = std::get_if<wire::CloseSideChat>(&command)) {
    call.emplace(port_->close_side_chat(c->session_id, c->expected_epoch, c->side_chat_id));
  } else if (auto* c = std::get_if<wire::Interrupt>(&command)) {
    call.emplace(port_->interrupt(c->session_id, c->expected_epoch, c->turn_id));
  } else if (auto* c = std::get_if<wire::Retry>(&command)) {
    call.emplace(port_->retry(c->session_id, c->expected_epoch, c->source_command_id));
  }
  // Reached by a command type that has no branch above. The text goes back like an error of the
  // port, so the accepted command ends as failed with a receipt.
  if (!call) co_return std::unexpected(std::string("command cannot be dispatched as a runtime operation"));
  co_return co_await std::move(*call);
}

// Checks control, passes the answer to the port and, if that settled the request, queues a
// projection saying so. There is no command key in this path, so whether an answer is a repeat is
// for the port to say.
asio::awaitable<std::expected<Projections, Error>> MirvakMobileGateway::run_response(
    std::string device_id, wire::MirvakAgentWireCommand command) {
  auto controlled = command.controlled_session();
  if (!controlled) co_return fail_with(ErrorCode::Failed, "command cannot be dispatched as a runtime operation");
  const std::string session_id(controlled->session_id);
  {
    auto authorizing = port_->authorize_controller(device_id, session_id, controlled->controller_version);
    auto authorized = co_await std::move(authorizing);
    if (!authorized) co_return fail_with(ErrorCode::Failed, std::move(authorized.error()));
  }
  // Stays empty when the port reports that a user input or elicitation answer changed nothing. A
  // successful approval fills it in every case, because that call's result is not examined
  // further.
  std::optional<std::pair<std::string, nlohmann::json>> resolved;  // (request id, payload)
  if (auto* c = std::get_if<wire::ApprovalDecision>(&command)) {
    auto deciding =
        port_->approval(device_id, c->session_id, c->request_id, c->decision_id, c->allow, c->controller_version);
    auto decided = co_await std::move(deciding);
    if (!decided) co_return fail_with(ErrorCode::Failed, std::move(decided.error()));
    resolved.emplace(c->request_id,
                     nlohmann::json{{"requestId", c->request_id}, {"decisionId", c->decision_id}, {"allow", c->allow}});
  } else if (auto* c = std::get_if<wire::UserInputResponse>(&command)) {
    auto answering = port_->user_input(c->session_id, c->request_id, c->response_id, c->answers);
    auto answered = co_await std::move(answering);
    if (!answered) co_return fail_with(ErrorCode::Failed, std::move(answered.error()));
    if (*answered) {
      resolved.emplace(c->request_id, nlohmann::json{{"requestId", c->request_id},
                                                     {"responseId", c->response_id},
                                                     {"responseKind", "structuredUserInput"}});
    }
  } else if (auto* c = std::get_if<wire::McpElicitationResponse>(&command)) {
    auto answering = port_->mcp_elicitation(c->session_id, c->request_id, c->response_id, c->action, c->content);
    auto answered = co_await std::move(answering);
    if (!answered) co_return fail_with(ErrorCode::Failed, std::move(answered.error()));
    if (*answered) {
      resolved.emplace(c->request_id, nlohmann::json{{"requestId", c->request_id},
                                                     {"responseId", c->response_id},
                                                     {"responseKind", "mcpElicitation"},
                                                     {"action", c->action}});
    }
  }
  // A repeated identical answer queues nothing: the phone already has the resolution.
  if (resolved) {
    // The request id serves as the item id, which ties the resolution to the request it closes.
    // The projection waits in the queue, and the direct answer below is empty.
    auto queued = queue_projection("serverRequestResolved", session_id, std::nullopt, resolved->first,
                                   std::move(resolved->second), /*durable=*/true);
    if (!queued) co_return std::unexpected(std::move(queued.error()));
  }
  co_return Projections{};
}

// Entry for callers that do not hold the state lock. Code already holding it must call
// queue_locked, because locking the mutex twice on one thread is not allowed.
std::expected<wire::MirvakAgentProjection, Error> MirvakMobileGateway::queue_projection(
    std::string kind, std::optional<std::string> session_id, std::optional<std::string> turn_id,
    std::optional<std::string> item_id, nlohmann::json payload, bool durable) {
  std::lock_guard lock(mutex_);
  return queue_locked(std::move(kind), std::move(session_id), std::move(turn_id), std::move(item_id),
                      std::move(payload), durable);
}

// The caller must hold mutex_ from before the sequence is taken until the projection is recorded;
// otherwise two projections could be logged or recorded out of order.
std::expected<wire::MirvakAgentProjection, Error> MirvakMobileGateway::queue_locked(
    std::string kind, std::optional<std::string> session_id, std::optional<std::string> turn_id,
    std::optional<std::string> item_id, nlohmann::json payload, bool durable) {
  // The sequence also forms the id: sequence 42 gives "projection-42", the text a phone sends back
  // to acknowledge it.
  const std::uint64_t sequence = state_.next_sequence();
  wire::MirvakAgentProjection projection;
  projection.schema_version = 2;
  projection.projection_id = "projection-" + std::to_string(sequence);
  projection.kind = std::move(kind);
  projection.session_id = std::move(session_id);
  projection.turn_id = std::move(turn_id);
  projection.item_id = std::move(item_id);
  projection.sequence = sequence;
  projection.durable = durable;
  projection.payload = std::move(payload);
  // The encoded text is not used here. The step proves that the projection can be encoded before
  // it reaches the log or the queue, where it would fail only later, on sending.
  if (auto encoded = projection.encode(); !encoded) return std::unexpected(std::move(encoded.error()));
  if (durable) {
    // Logged with the state lock held, so sequences reach the log in the order they were handed out.
    if (auto logged = log_.append(wire::ProjectionQueued{projection}); !logged) {
      return std::unexpected(std::move(logged.error()));
    }
    // Reached only after the append succeeded, so a durable projection in memory is also in the
    // log.
    state_.record_durable(projection);
  } else {
    // A non-durable projection is not logged. It lives in memory until mark_projection_sent
    // removes it, and a restart loses it.
    state_.record_ephemeral(projection);
  }
  return projection;
}

std::expected<wire::MirvakAgentProjection, Error> MirvakMobileGateway::queue_command_receipt(
    const std::string& device_id, const std::string& command_id, const std::optional<SessionCommandOutcome>& outcome,
    const std::optional<std::string>& error_class) {
  std::lock_guard lock(mutex_);
  return queue_receipt_locked(GatewayState::CommandKey{device_id, command_id}, outcome, error_class);
}

// Needs mutex_ held, as both callers ensure. Without an outcome the receipt reads state "failed",
// epoch 0, no session and no turn; with one, those values are copied from it. The command id is
// both the item id and commandId in the payload.
std::expected<wire::MirvakAgentProjection, Error> MirvakMobileGateway::queue_receipt_locked(
    const GatewayState::CommandKey& key, const std::optional<SessionCommandOutcome>& outcome,
    const std::optional<std::string>& error_class) {
  nlohmann::json payload = {
      {"commandId", key.second},
      {"state", outcome ? outcome->state : std::string("failed")},
      {"epoch", outcome ? outcome->epoch : 0},
      {"errorClass", error_class ? nlohmann::json(*error_class) : nlohmann::json(nullptr)},
  };
  auto queued = queue_locked("commandReceipt", outcome ? outcome->session_id : std::nullopt,
                             outcome ? outcome->turn_id : std::nullopt, key.second, std::move(payload),
                             /*durable=*/true);
  // Remembered only once it is queued, so after a failure admit finds no receipt and tries again
  // on the next repeat.
  if (queued) state_.remember_receipt(key);
  return queued;
}

std::expected<void, Error> MirvakMobileGateway::finish_command(const std::string& device_id,
                                                               const std::string& command_id,
                                                               const std::optional<SessionCommandOutcome>& outcome,
                                                               const std::optional<std::string>& error_class) {
  const GatewayState::CommandKey key{device_id, command_id};
  const auto disappeared = [] { return fail_with(ErrorCode::Failed, "accepted command disappeared"); };
  {
    // A command the gateway never accepted gets no commandFinished line either.
    std::lock_guard lock(mutex_);
    if (!state_.accepted.contains(key)) return disappeared();
  }
  // The same fallbacks as in queue_receipt_locked: a missing outcome is logged as "failed" with
  // epoch 0, so log and receipt agree on how the command ended.
  wire::CommandFinished fact{device_id,
                             command_id,
                             outcome ? outcome->state : std::string("failed"),
                             outcome ? outcome->session_id : std::nullopt,
                             outcome ? outcome->turn_id : std::nullopt,
                             outcome ? outcome->epoch : 0,
                             error_class};
  if (auto logged = log_.append(fact); !logged) return std::unexpected(std::move(logged.error()));
  // The state lock was released for the append, so the entry is looked up afresh and no iterator
  // is carried over from the first check.
  std::lock_guard lock(mutex_);
  auto it = state_.accepted.find(key);
  if (it == state_.accepted.end()) return disappeared();
  // From here on, admit can answer a repeat with the real result, even before a receipt exists.
  it->second.outcome = outcome;
  it->second.error_class = error_class;
  return {};
}

// Comparing, queueing and remembering the version happen under one hold of the lock, so two
// threads that bring the same snapshot queue it once.
std::expected<void, Error> MirvakMobileGateway::ingest_controller_state(
    const std::string& session_id, const session::ControllerLeaseSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  auto known = state_.controller_versions.find(session_id);
  // The test is for equality, not order. With 7 as the last version, another 7 is dropped, while 8
  // is queued, and so is 6.
  if (known != state_.controller_versions.end() && known->second == snapshot.controller_version) return {};
  nlohmann::json payload = {{"holderKind", snapshot.holder_kind},
                            {"holderClientId", snapshot.holder_client_id},
                            {"controllerVersion", snapshot.controller_version}};
  // The item id is the fixed text "controller", so successive lease states of a session share one
  // item.
  auto queued = queue_locked("controllerState", session_id, std::nullopt, "controller", std::move(payload),
                             /*durable=*/true);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // Stored only after queueing succeeded; a failed snapshot is therefore not mistaken for a known
  // one when it comes again.
  state_.controller_versions[session_id] = snapshot.controller_version;
  return {};
}

// The list is returned by value, so the caller can send it without holding the state lock. Reading
// it removes nothing: without mark_projection_sent or acknowledge, the next call returns the same
// projections again.
Projections MirvakMobileGateway::pending_projections() const {
  std::lock_guard lock(mutex_);
  return state_.pending();
}

void MirvakMobileGateway::mark_projection_sent(const wire::MirvakAgentProjection& projection) {
  // Sending does not prove arrival, so a durable projection is left alone here; only acknowledge
  // takes it off the unacknowledged list.
  if (projection.durable) return;
  std::lock_guard lock(mutex_);
  state_.forget_sent(projection);
}

std::expected<void, Error> MirvakMobileGateway::acknowledge(std::string_view projection_id) {
  std::lock_guard lock(mutex_);
  const std::string id(projection_id);
  // Checked first because an acknowledged id is no longer in unacknowledged and would otherwise be
  // reported as unknown. A repeat writes no second log line.
  if (state_.acknowledged.contains(id)) return {};
  if (!state_.unacknowledged.contains(id)) {
    return fail_with(ErrorCode::Failed, "projection acknowledgement is unknown");
  }
  // If this append fails, the projection stays unacknowledged, so it remains pending and the phone
  // can acknowledge it again.
  if (auto logged = log_.append(wire::ProjectionAcknowledged{id}); !logged) {
    return std::unexpected(std::move(logged.error()));
  }
  state_.unacknowledged.erase(id);
  state_.acknowledged.insert(id);
  return {};
}

// The lock is held for the whole selection, so the window shows one consistent state even while
// other threads queue or acknowledge.
Projections MirvakMobileGateway::replay(const ReplayWindow& window) const {
  std::lock_guard lock(mutex_);
  return state_.replay(window);
}

std::optional<std::string> MirvakMobileGateway::interaction_digest(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = state_.interaction_digests.find(session_id);
  if (it == state_.interaction_digests.end()) return std::nullopt;
  // Returns a copy, since a reference into the map could be changed by another thread once the
  // lock is gone.
  return it->second;
}

bool MirvakMobileGateway::side_chat_message_seen(const std::string& session_id, const std::string& side_chat_id,
                                                 const std::string& message_id) const {
  std::lock_guard lock(mutex_);
  // The key has all three parts: the same message id in another side chat or session counts as not
  // seen.
  return state_.side_chat_messages_seen.contains({session_id, side_chat_id, message_id});
}

std::optional<std::uint64_t> MirvakMobileGateway::controller_version(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = state_.controller_versions.find(session_id);
  // An empty result means no version is recorded for the session, which differs from a recorded
  // version 0.
  if (it == state_.controller_versions.end()) return std::nullopt;
  return it->second;
}

// The value may be out of date as soon as the lock is released, so it must not be used to predict
// the next projection's number.
std::uint64_t MirvakMobileGateway::last_sequence() const {
  std::lock_guard lock(mutex_);
  return state_.last_sequence;
}

}  // namespace mirvak::app::companion::gateway
