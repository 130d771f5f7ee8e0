// A runtime port for the gateway tests: records every call with its arguments and answers with what
// the test configured.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/companion/gateway/runtime_port.hpp"
#include "kernel/async/async_notify.hpp"

namespace mirvak::app::companion::gateway::test {

/// Thread safety: calls may come from any thread; configure it before the first call.
class FakeRuntimePort : public MirvakSessionRuntimePort {
 public:
  // Empty by default, and returned by copy, so the list stays in place for further calls.
  std::vector<SessionSummary> sessions;
  // The success answer of every operation that returns an outcome, whatever its arguments. The 7
  // is the epoch: the bridge loop test sees the phone take it from the startSession receipt and
  // send it back with its input.
  SessionCommandOutcome outcome{"accepted", "session-1", "3", 7};
  // Returned by all three controller operations. The 2 is the controller version that clients are
  // told and then repeat in controlled commands.
  session::ControllerLeaseSnapshot lease{"mobile", "phone-1", 2};
  /// What `user_input` and `mcp_elicitation` answer: true resolved, false an identical repeat.
  bool resolves = true;
  /// Operation name to the error text it fails with.
  std::map<std::string, std::string> errors;
  /// When set, `input` records its call and then waits for a notification before it answers.
  std::optional<kernel::async::AsyncNotify> input_gate;

  /// Every call so far, as "operation arg arg ...", in call order.
  [[nodiscard]] std::vector<std::string> calls() const {
    // Returns a copy made under the lock, so the caller can go through it while other threads add
    // calls.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  /// The number of calls of one operation.
  [[nodiscard]] std::size_t count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& call : calls_) {
      // The equality covers operations recorded without arguments, such as list_sessions. The
      // added space demands a whole name: count("resume") is 0 even after resume_goal and
      // resume_session calls.
      if (call == operation || call.starts_with(operation + " ")) ++n;
    }
    return n;
  }

  PortResult<std::vector<SessionSummary>> list_sessions() override {
    // The pattern of every operation here: the call is recorded first, so one that is set to fail
    // still appears in calls().
    if (auto e = record("list_sessions", {})) co_return std::unexpected(*e);
    co_return sessions;
  }
  PortResult<SessionCommandOutcome> start_session(std::string workspace, std::optional<std::string> title) override {
    if (auto e = record("start_session", {workspace, title.value_or("<none>")})) co_return std::unexpected(*e);
    co_return outcome;
  }
  PortResult<session::ControllerLeaseSnapshot> request_control(std::string client_id, std::string session_id,
                                                               std::uint64_t expected) override {
    // The expected version is recorded but not compared with the lease, so a version conflict has
    // to be set up through `errors`.
    if (auto e = record("request_control", {client_id, session_id, std::to_string(expected)})) {
      co_return std::unexpected(*e);
    }
    co_return lease;
  }
  PortResult<session::ControllerLeaseSnapshot> release_control(std::string client_id, std::string session_id,
                                                               std::uint64_t version) override {
    // The lease is not changed by a release; the same snapshot comes back.
    if (auto e = record("release_control", {client_id, session_id, std::to_string(version)})) {
      co_return std::unexpected(*e);
    }
    co_return lease;
  }
  PortResult<session::ControllerLeaseSnapshot> authorize_controller(std::string client_id, std::string session_id,
                                                                    std::uint64_t version) override {
    // Any client and version are authorized unless an error is configured; client_id is not
    // compared with the lease's holder.
    if (auto e = record("authorize_controller", {client_id, session_id, std::to_string(version)})) {
      co_return std::unexpected(*e);
    }
    co_return lease;
  }
  PortResult<SessionCommandOutcome> resume_session(std::string session_id, std::uint64_t epoch) override {
    co_return answer("resume_session", {session_id, std::to_string(epoch)});
  }
  PortResult<SessionCommandOutcome> input(std::string origin, std::string command_id, std::string session_id,
                                          std::string prompt, std::string digest, std::uint64_t epoch,
                                          std::uint64_t version) override {
    // Recorded before the gate below, so a test can see the call in calls() while its answer is
    // held back. Only the first 8 characters of the digest are kept. Example: "input mob-1
    // cmd-input session-1 hello ", the 8 characters, then " 7 2" for epoch and version.
    auto answered = answer("input", {origin, command_id, session_id, prompt, digest.substr(0, 8), std::to_string(epoch),
                                     std::to_string(version)});
    // The answer was already fixed above, so a configured error also waits here, and changing
    // `outcome` during the wait has no effect on this call.
    if (input_gate) co_await input_gate->wait();
    co_return answered;
  }
  PortResult<SessionCommandOutcome> set_goal(std::string session_id, std::uint64_t epoch,
                                             std::optional<std::string> goal_id, std::string objective,
                                             std::optional<std::uint64_t> budget) override {
    co_return answer("set_goal", {session_id, std::to_string(epoch), goal_id.value_or("<none>"), objective,
                                  budget ? std::to_string(*budget) : "<none>"});
  }
  PortResult<SessionCommandOutcome> pause_goal(std::string session_id, std::uint64_t epoch,
                                               std::string goal_id) override {
    co_return answer("pause_goal", {session_id, std::to_string(epoch), goal_id});
  }
  PortResult<SessionCommandOutcome> resume_goal(std::string session_id, std::uint64_t epoch,
                                                std::string goal_id) override {
    co_return answer("resume_goal", {session_id, std::to_string(epoch), goal_id});
  }
  PortResult<SessionCommandOutcome> clear_goal(std::string session_id, std::uint64_t epoch,
                                               std::string goal_id) override {
    co_return answer("clear_goal", {session_id, std::to_string(epoch), goal_id});
  }
  PortResult<SessionCommandOutcome> steer(std::string session_id, std::string turn_id, std::string prompt,
                                          std::string digest, std::uint64_t epoch) override {
    // The arguments follow the parameter order, so here the epoch comes last, while in most
    // session operations it follows the session id.
    co_return answer("steer", {session_id, turn_id, prompt, digest.substr(0, 8), std::to_string(epoch)});
  }
  PortResult<SessionCommandOutcome> open_side_chat(std::string session_id, std::uint64_t epoch) override {
    co_return answer("open_side_chat", {session_id, std::to_string(epoch)});
  }
  PortResult<SessionCommandOutcome> select_side_chat(std::string session_id, std::uint64_t epoch,
                                                     std::string side_chat_id, bool selected) override {
    // The flag is spelled out as text, so selecting and deselecting give different entries under
    // the same operation name.
    co_return answer("select_side_chat",
                     {session_id, std::to_string(epoch), side_chat_id, selected ? "true" : "false"});
  }
  PortResult<SessionCommandOutcome> side_chat_message(std::string session_id, std::string side_chat_id,
                                                      std::string prompt, std::uint64_t epoch) override {
    co_return answer("side_chat_message", {session_id, side_chat_id, prompt, std::to_string(epoch)});
  }
  PortResult<SessionCommandOutcome> close_side_chat(std::string session_id, std::uint64_t epoch,
                                                    std::string side_chat_id) override {
    co_return answer("close_side_chat", {session_id, std::to_string(epoch), side_chat_id});
  }
  PortResult<std::vector<SessionInteractionSnapshot>> interaction_snapshots() override {
    if (auto e = record("interaction_snapshots", {})) co_return std::unexpected(*e);
    // Always empty on success; the loop tests supply their snapshots through the hosted feed
    // instead.
    co_return std::vector<SessionInteractionSnapshot>{};
  }
  PortResult<SessionCommandOutcome> interrupt(std::string session_id, std::uint64_t epoch,
                                              std::optional<std::string> turn_id) override {
    co_return answer("interrupt", {session_id, std::to_string(epoch), turn_id.value_or("<none>")});
  }
  PortResult<SessionCommandOutcome> retry(std::string session_id, std::uint64_t epoch,
                                          std::optional<std::string> source) override {
    co_return answer("retry", {session_id, std::to_string(epoch), source.value_or("<none>")});
  }
  PortResult<void> approval(std::string client_id, std::string session_id, std::string request_id,
                            std::string decision_id, bool allow, std::uint64_t version) override {
    // The decision is recorded as "allow" or "deny" between the decision id and the version.
    if (auto e = record("approval", {client_id, session_id, request_id, decision_id, allow ? "allow" : "deny",
                                     std::to_string(version)})) {
      co_return std::unexpected(*e);
    }
    // Success carries no value here, so neither `outcome` nor `resolves` plays a part.
    co_return std::expected<void, std::string>{};
  }
  PortResult<bool> user_input(std::string session_id, std::string request_id, std::string response_id,
                              nlohmann::json answers) override {
    // The answers are recorded as compact JSON, for example "user_input session-1 interaction-1
    // response-1 {"q1":["main"]}".
    if (auto e = record("user_input", {session_id, request_id, response_id, answers.dump()})) {
      co_return std::unexpected(*e);
    }
    // Repeats are not detected: the same response id sent twice gets the same value, so a test of
    // a repeat sets `resolves` to false.
    co_return resolves;
  }
  PortResult<bool> mcp_elicitation(std::string session_id, std::string request_id, std::string response_id,
                                   std::string action, std::optional<nlohmann::json> content) override {
    if (auto e = record("mcp_elicitation",
                        {session_id, request_id, response_id, action, content ? content->dump() : "<none>"})) {
      co_return std::unexpected(*e);
    }
    co_return resolves;
  }

 private:
  // Records the call; the configured error for the operation, if any.
  std::optional<std::string> record(const std::string& operation, const std::vector<std::string>& args) {
    std::string call = operation;
    // Arguments are joined by single spaces without quoting, so an entry whose prompt contains
    // spaces can be compared as a whole but not split back into its arguments.
    for (const auto& arg : args) call += " " + arg;
    // Taken after the text is built, to hold it briefly. It does not protect `errors` from a test
    // that writes the map directly, which is why configuration must come before the first call.
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // The whole operation name is looked up, so an error under "input" does not touch user_input.
    // It stays in the map and fails every later call too.
    auto it = errors.find(operation);
    if (it == errors.end()) return std::nullopt;
    return it->second;
  }
  std::expected<SessionCommandOutcome, std::string> answer(const std::string& operation,
                                                           const std::vector<std::string>& args) {
    // Recording comes first here as well, so operations that go through this helper leave an entry
    // whether they succeed or fail.
    if (auto e = record(operation, args)) return std::unexpected(*e);
    return outcome;
  }

  // Mutable so that the const readers calls() and count() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace mirvak::app::companion::gateway::test
