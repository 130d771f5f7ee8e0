// Interaction coordinator: one log, pending requests with their answer channels, and the resolutions.
#include "app/companion/interaction/companion_interaction_coordinator.hpp"

#include <utility>

#include "app/companion/wire/command_checks.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::app::companion::interaction {

using kernel::error::Error;
namespace ports = kernel::ports;

namespace {

// Carries a question from a hosted tool call to the phone and one answer back, logging both the
// request and its outcome. The request entry points validate, then ask logs the request, queues an
// item for the phone and suspends on a one-shot channel; resolve checks the phone's response, logs
// it and sends it through that channel. An id that has left pending_ never returns to it, and one
// mutex guards both maps and the item queue. Calling open comes first, since it rebuilds resolved_
// from the log and closes what an earlier run left open.
constexpr const char* kRestartResponseId = "agent-restart";
constexpr const char* kCancelledResponseId = "agent-cancelled";
// The reason goes both into the logged response and into the item for the phone, while the ids
// above stand where a phone's response id would.
constexpr const char* kRestartReason = "agentRestarted";
constexpr const char* kCancelledReason = "requestCancelled";

std::string response_kind_of(const wire::InteractionRequest& request) {
  return std::holds_alternative<wire::StructuredUserInputInteraction>(request) ? "structuredUserInput"
                                                                               : "mcpElicitation";
}

// The response that ends a request without an answer, with its digest.
struct Abandonment {
  wire::InteractionResponse response;
  std::string digest;
};

// The digest is taken before the response is moved into the result, by the same function resolve
// uses, so abandoned and answered requests are recorded alike.
std::expected<Abandonment, app::Error> abandonment(const char* reason) {
  wire::InteractionResponse response = wire::Abandoned{reason};
  auto digest = wire::response_digest(response);
  if (!digest) return std::unexpected(digest.error());
  return Abandonment{std::move(response), std::move(*digest)};
}

// Whether the response may end the request, and the kernel check of its content.
std::expected<void, app::Error> check_fit(const wire::InteractionRequest& request,
                                          const wire::InteractionResponse& response) {
  const auto mismatch = [] {
    return app::fail_with(app::ErrorCode::Failed, "interaction response kind does not match the request");
  };
  if (const auto* question = std::get_if<wire::StructuredUserInputInteraction>(&request)) {
    // Only answers can end a question form; an Abandoned response is refused here and below, so it
    // cannot enter through resolve.
    const auto* answers = std::get_if<wire::StructuredUserInputAnswers>(&response);
    if (answers == nullptr) return mismatch();
    if (auto ok = ports::StructuredUserInputRequest::validate_answers(question->request, answers->answers); !ok) {
      return app::fail_with(app::ErrorCode::Failed, ok.error().message());
    }
    return {};
  }
  // Whatever is not a question form is taken to be an elicitation, as in response_kind_of;
  // std::get would throw on a third kind of request.
  const auto& elicitation = std::get<wire::McpElicitationInteraction>(request);
  if (const auto* accept = std::get_if<wire::McpAccept>(&response)) {
    if (auto ok = ports::McpElicitationRequest::validate_content(elicitation.request, accept->content); !ok) {
      return app::fail_with(app::ErrorCode::Failed, ok.error().message());
    }
    return {};
  }
  // Neither carries content, so there is nothing to validate.
  if (std::holds_alternative<wire::McpDecline>(response) || std::holds_alternative<wire::McpCancel>(response)) {
    return {};
  }
  return mismatch();
}

}  // namespace

// Abandons its request when the waiting tool call goes away before an answer arrived (its coroutine
// frame is destroyed or unwinds on cancellation). Holds only a weak reference, so a waiting request
// does not keep the coordinator alive.
class CompanionInteractionCoordinator::PendingGuard {
 public:
  PendingGuard(std::string request_id, std::weak_ptr<CompanionInteractionCoordinator> owner)
      : request_id_(std::move(request_id)), owner_(std::move(owner)) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    if (!armed_) return;
    // The shared pointer from lock keeps the coordinator alive for the whole cancel call; if the
    // coordinator is already gone, its pending map went with it and nothing is done.
    if (auto owner = owner_.lock()) {
      try {
        owner->cancel(request_id_);
      } catch (...) {
        // A destructor must not throw; the request then stays pending until the next start.
      }
    }
  }
  void disarm() { armed_ = false; }

 private:
  std::string request_id_;
  std::weak_ptr<CompanionInteractionCoordinator> owner_;
  bool armed_ = true;
};

// Replays the log into a fresh coordinator, then abandons the requests that have no resolution. No
// lock is taken because nobody else holds the coordinator until it is returned.
std::expected<std::shared_ptr<CompanionInteractionCoordinator>, app::Error> CompanionInteractionCoordinator::open(
    const std::filesystem::path& log_path) {
  auto wal = InteractionWal::open(log_path);
  if (!wal) return std::unexpected(wal.error());
  auto facts = wal->load();
  if (!facts) return std::unexpected(facts.error());

  // The constructor is private, so make_shared cannot reach it; ownership by shared_ptr is needed
  // for the weak_from_this call in ask.
  std::shared_ptr<CompanionInteractionCoordinator> coordinator(new CompanionInteractionCoordinator(std::move(*wal)));
  struct Open {
    std::string request_id;
    std::string session_id;
    wire::InteractionRequest request;
  };
  std::vector<Open> open;  // in the order they were opened
  // An opening adds a request and a resolution removes it: for opened A, opened B, resolved A, the
  // list ends as just B, and B is abandoned below. A repeated opening of the same id replaces the
  // earlier one and moves to the end.
  for (auto& fact : *facts) {
    if (auto* opened = std::get_if<wire::RequestOpened>(&fact)) {
      std::erase_if(open, [&](const Open& o) { return o.request_id == opened->request_id; });
      open.push_back({opened->request_id, opened->session_id, std::move(opened->request)});
      continue;
    }
    auto& resolved = std::get<wire::RequestResolved>(fact);
    std::erase_if(open, [&](const Open& o) { return o.request_id == resolved.request_id; });
    // Kept so that a phone repeating its answer after a restart is still recognised by resolve.
    coordinator->resolved_[resolved.request_id] =
        Resolved{resolved.session_id, resolved.response_id, resolved.payload_sha256};
  }

  // No one waits for these any more: the run that asked has ended.
  for (Open& o : open) {
    auto abandoned = abandonment(kRestartReason);
    if (!abandoned) return std::unexpected(abandoned.error());
    wire::InteractionFact fact =
        wire::RequestResolved{o.session_id, o.request_id, kRestartResponseId, abandoned->digest, abandoned->response};
    // Logged before it is recorded in memory. A failed append makes the whole open fail, and the
    // requests already abandoned in this loop have their resolutions in the log, so the next open
    // does not abandon them again.
    if (auto ok = coordinator->wal_.append(fact); !ok) return std::unexpected(ok.error());
    coordinator->resolved_[o.request_id] = Resolved{o.session_id, kRestartResponseId, abandoned->digest};
    coordinator->items_.push_back(
        InteractionAbandonedItem{o.session_id, o.request_id, response_kind_of(o.request), kRestartReason});
  }
  return coordinator;
}

boost::asio::awaitable<std::expected<nlohmann::json, Error>> CompanionInteractionCoordinator::request_user_input(
    std::string session_id, ports::StructuredUserInputRequest request) {
  // Checked before ask, so an invalid form is neither logged nor offered to the phone.
  if (auto ok = ports::StructuredUserInputRequest::validate(request); !ok) co_return std::unexpected(ok.error());
  // Named before the co_await (CONTRIBUTING.md).
  wire::InteractionRequest asked = wire::StructuredUserInputInteraction{std::move(request)};
  auto asking = ask(std::move(session_id), std::move(asked));
  auto response = co_await std::move(asking);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (auto* answers = std::get_if<wire::StructuredUserInputAnswers>(&*response)) co_return std::move(answers->answers);
  if (auto* abandoned = std::get_if<wire::Abandoned>(&*response)) {
    co_return std::unexpected(Error::tool("structured user input abandoned: " + abandoned->reason));
  }
  co_return std::unexpected(Error::tool("structured user input received an invalid response"));
}

boost::asio::awaitable<std::expected<ports::McpElicitationResponse, Error>>
CompanionInteractionCoordinator::request_mcp_elicitation(std::string session_id, ports::McpElicitationRequest request) {
  if (auto ok = ports::McpElicitationRequest::validate(request); !ok) co_return std::unexpected(ok.error());
  wire::InteractionRequest asked = wire::McpElicitationInteraction{std::move(request)};
  auto asking = ask(std::move(session_id), std::move(asked));
  auto response = co_await std::move(asking);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (auto* accept = std::get_if<wire::McpAccept>(&*response)) {
    co_return ports::McpElicitationAccept{std::move(accept->content)};
  }
  // Declining and cancelling are successful results, not errors; the caller has to tell them apart
  // from an accept.
  if (std::holds_alternative<wire::McpDecline>(*response)) co_return ports::McpElicitationDecline{};
  if (std::holds_alternative<wire::McpCancel>(*response)) co_return ports::McpElicitationCancel{};
  if (auto* abandoned = std::get_if<wire::Abandoned>(&*response)) {
    co_return std::unexpected(Error::tool("MCP elicitation abandoned: " + abandoned->reason));
  }
  co_return std::unexpected(Error::tool("MCP elicitation received an invalid response"));
}

boost::asio::awaitable<std::expected<wire::InteractionResponse, Error>> CompanionInteractionCoordinator::ask(
    std::string session_id, wire::InteractionRequest request) {
  if (!wire::is_valid_id(session_id)) co_return std::unexpected(Error::tool("interaction Session identity is invalid"));
  // Random rather than clock-based: two questions asked in the same instant must not share an id.
  std::string request_id = "interaction-" + kernel::util::random_uuid_v4();
  // The sender goes into the pending entry and the receiver stays in this coroutine's frame, so
  // destroying the entry closes the channel and wakes the waiter without a value.
  auto channel = kernel::async::make_oneshot<wire::InteractionResponse>();

  // Logged before it becomes pending, so every request the phone can answer is on disk.
  const wire::InteractionFact opened = wire::RequestOpened{session_id, request_id, request};
  if (auto ok = wal_.append(opened); !ok) co_return std::unexpected(Error::other(ok.error().message()));
  {
    // The item and the pending entry appear under one lock, so a drained item never names a
    // request that resolve does not know yet. The block ends before the co_await: resolve needs
    // this mutex to deliver the answer.
    std::lock_guard lock(mutex_);
    // Copied here and moved on the next line, so the order of the two matters.
    items_.push_back(InteractionOpenedItem{session_id, request_id, request});
    pending_.emplace(request_id, Pending{session_id, std::move(request), std::move(channel.first)});
  }

  // Armed only once the entry is pending, as cancel finds its request there. Its destructor takes
  // the mutex, which is not recursive, so the guard must not be destroyed while this thread holds
  // it.
  PendingGuard guard(request_id, weak_from_this());
  auto receiving = channel.second.recv();
  std::optional<wire::InteractionResponse> response = co_await std::move(receiving);
  // The wait has ended, with a value or with a closed channel, and either way the entry has left
  // pending_, so there is nothing to cancel.
  guard.disarm();
  if (!response) co_return std::unexpected(Error::tool("interaction response channel closed"));
  co_return std::move(*response);
}

std::expected<bool, app::Error> CompanionInteractionCoordinator::resolve_user_input(const std::string& session_id,
                                                                                    const std::string& request_id,
                                                                                    const std::string& response_id,
                                                                                    nlohmann::json answers) {
  return resolve(session_id, request_id, response_id, wire::StructuredUserInputAnswers{std::move(answers)});
}

std::expected<bool, app::Error> CompanionInteractionCoordinator::resolve_mcp_elicitation(
    const std::string& session_id, const std::string& request_id, const std::string& response_id,
    const std::string& action, std::optional<nlohmann::json> content) {
  wire::InteractionResponse response;
  // Action and content must agree: "accept" without content, or "decline" with it, is refused
  // before the request is looked up, which leaves it pending.
  if (action == "accept" && content) {
    response = wire::McpAccept{std::move(*content)};
  } else if (action == "decline" && !content) {
    response = wire::McpDecline{};
  } else if (action == "cancel" && !content) {
    response = wire::McpCancel{};
  } else {
    return app::fail_with(app::ErrorCode::Failed, "MCP elicitation response is invalid");
  }
  return resolve(session_id, request_id, response_id, std::move(response));
}

std::expected<bool, app::Error> CompanionInteractionCoordinator::resolve(const std::string& session_id,
                                                                         const std::string& request_id,
                                                                         const std::string& response_id,
                                                                         wire::InteractionResponse response) {
  // Computed before the lock is taken, since it depends on the response alone, and needed even for
  // a repeat, which is recognised by it.
  auto digest = wire::response_digest(response);
  if (!digest) return std::unexpected(digest.error());

  std::lock_guard lock(mutex_);
  // Looked up before pending_, because a resolved request is no longer there and a harmless retry
  // would be refused. After response "r1" is recorded, "r1" with the same payload returns false,
  // while "r2", or "r1" with other answers, is an error.
  if (auto done = resolved_.find(request_id); done != resolved_.end()) {
    const Resolved& r = done->second;
    if (r.session_id == session_id && r.response_id == response_id && r.digest == *digest) return false;
    return app::fail_with(app::ErrorCode::Failed, "interaction request already has a different winner");
  }
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return app::fail_with(app::ErrorCode::Failed, "interaction request is not pending");
  if (it->second.session_id != session_id) {
    return app::fail_with(app::ErrorCode::Failed, "interaction request belongs to another Session");
  }
  // A response that does not fit leaves the request pending, so a corrected one can still be sent.
  if (auto ok = check_fit(it->second.request, response); !ok) return std::unexpected(ok.error());

  // The append comes before the entry is removed: if it fails, the request stays pending and can
  // be answered again. The response is copied into the record because the waiter still has to
  // receive it.
  if (auto ok = wal_.append(wire::RequestResolved{session_id, request_id, response_id, *digest, response}); !ok) {
    return std::unexpected(ok.error());
  }
  // Extracting instead of erasing keeps the sender alive until the answer has been sent.
  auto node = pending_.extract(request_id);
  if (node.empty()) return app::fail_with(app::ErrorCode::Failed, "interaction request disappeared");
  resolved_[request_id] = Resolved{session_id, response_id, std::move(*digest)};
  // A waiter that went away meanwhile is no concern: the resolution is recorded.
  (void)node.mapped().answer.send(std::move(response));
  return true;
}

// Reached from the guard when a waiting call goes away. If resolve took the lock first, the entry
// is gone and the recorded answer stands; if this runs first, a later answer is refused.
void CompanionInteractionCoordinator::cancel(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  auto node = pending_.extract(request_id);
  if (node.empty()) return;
  Pending& entry = node.mapped();
  auto abandoned = abandonment(kCancelledReason);
  if (!abandoned) return;
  if (!wal_.append(wire::RequestResolved{entry.session_id, request_id, kCancelledResponseId, abandoned->digest,
                                         abandoned->response})) {
    // Neither pending nor resolved now; the next start finds it open in the log and abandons it.
    return;
  }
  resolved_[request_id] = Resolved{entry.session_id, kCancelledResponseId, abandoned->digest};
  items_.push_back(
      InteractionAbandonedItem{entry.session_id, request_id, response_kind_of(entry.request), kCancelledReason});
}

std::vector<InteractionProjectionItem> CompanionInteractionCoordinator::drain_projections() {
  std::lock_guard lock(mutex_);
  // The swap happens under the lock, so each item goes to one caller even when several drain at
  // once.
  return std::exchange(items_, {});
}

}  // namespace mirvak::app::companion::interaction
