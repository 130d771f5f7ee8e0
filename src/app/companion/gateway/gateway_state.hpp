// What the mobile gateway remembers: accepted commands, the projection queue with its history and
// acknowledgements, and the bookkeeping that keeps repeated projections from being queued again.
// All of it except the non-durable projections is rebuilt from the gateway log at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/companion/gateway/runtime_port.hpp"
#include "app/companion/projection/tool_target.hpp"
#include "app/companion/wire/gateway_fact.hpp"

namespace mirvak::app::companion::gateway {

/// One command the gateway accepted from a phone.
struct AcceptedCommand {
  /// The command digest: lower-case hexadecimal SHA-256 of the command's canonical form.
  std::string payload_sha256;
  /// None while the command runs, when it failed, or when it never finished before a restart.
  std::optional<SessionCommandOutcome> outcome;
  std::optional<std::string> error_class;
};

/// The bounds of a replay request.
struct ReplayWindow {
  std::optional<std::string> session_id;
  std::uint64_t after_sequence = 0;
  std::optional<std::uint64_t> before_sequence;
  std::uint16_t limit = 0;
  bool full_snapshot = false;
};

/// Not thread-safe: the gateway guards it with its state lock.
struct GatewayState {
  using CommandKey = std::pair<std::string, std::string>;                        // (device id, command id)
  using SideChatMessageKey = std::tuple<std::string, std::string, std::string>;  // (session, side chat, message)

  std::map<CommandKey, AcceptedCommand> accepted;
  /// Each accepted command's latest commandReceipt, by its place in `history`.
  std::map<CommandKey, std::size_t> receipts;
  /// Every durable projection ever queued, in queue order; never pruned.
  std::vector<wire::MirvakAgentProjection> history;
  /// Projection id to its place in `history`, for durable projections not yet acknowledged.
  std::unordered_map<std::string, std::size_t> unacknowledged;
  std::unordered_set<std::string> acknowledged;
  /// Non-durable projections not yet handed to the transport, in queue order.
  std::vector<wire::MirvakAgentProjection> ephemeral;
  /// Session id to the digest of the last interactionState payload queued for it.
  std::map<std::string, std::string, std::less<>> interaction_digests;
  std::set<SideChatMessageKey> side_chat_messages_seen;
  /// (session id, tool call or execution id) to what the tool touches; memory only, so a tool that
  /// finishes after a restart gets no file change summary.
  std::map<std::pair<std::string, std::string>, projection::ToolTarget> tool_targets;
  /// Session id to the controllerVersion of the last controllerState queued for it.
  std::map<std::string, std::uint64_t, std::less<>> controller_versions;
  std::uint64_t last_sequence = 0;

  /// Applies one log fact at start, in file order.
  void apply(const wire::MirvakGatewayFact& fact);

  /// The sequence the next projection gets; it stays at the largest value once reached.
  [[nodiscard]] std::uint64_t next_sequence() const;
  /// Records a durable projection already written to the log.
  void record_durable(wire::MirvakAgentProjection projection);
  /// Records a non-durable projection.
  void record_ephemeral(wire::MirvakAgentProjection projection);

  /// The device's latest receipt of the command; none when it has none yet.
  [[nodiscard]] const wire::MirvakAgentProjection* find_receipt(const CommandKey& key) const;
  /// The last durable projection recorded is the command's latest receipt.
  void remember_receipt(const CommandKey& key);
  /// Unacknowledged durable and unsent non-durable projections, by ascending sequence.
  [[nodiscard]] std::vector<wire::MirvakAgentProjection> pending() const;
  /// A non-durable projection the transport sent leaves the ephemeral list.
  void forget_sent(const wire::MirvakAgentProjection& projection);
  /// Durable projections of the window, unchanged.
  [[nodiscard]] std::vector<wire::MirvakAgentProjection> replay(const ReplayWindow& window) const;

 private:
  void rebuild_bookkeeping(const wire::MirvakAgentProjection& projection);
  /// A receipt replayed from the log belongs to the command that finished just before it was queued.
  void rebuild_receipt(const wire::MirvakAgentProjection& projection);

  std::optional<CommandKey> last_finished_;
};

}  // namespace mirvak::app::companion::gateway
