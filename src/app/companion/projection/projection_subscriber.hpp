// The hub subscriber that turns a session's committed messages into mobile projections, and the
// shared state it keeps with the runtime attachment.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/companion/session/input_arbiter.hpp"
#include "app/companion/session/receipt_store.hpp"
#include "mobile_projection/mobile_session_projector.hpp"
#include "kernel/engine/events/hub.hpp"

namespace mirvak::kernel::runtime {
class RuntimeLiveState;
}  // namespace mirvak::kernel::runtime

namespace mirvak::app::companion::session {

/// The session's input arbiter behind its mutex; shared by the desktop input path, the companion
/// runtime and the subscriber. Hold `mu` for one call only.
struct SharedArbiter {
  explicit SharedArbiter(std::string session_id) : arbiter(std::move(session_id)) {}
  std::mutex mu;
  SessionInputArbiter arbiter;
  /// The phone command handed to the runtime last; none once a desktop line followed it.
  std::optional<CandidateKey> phone_handed_on;
  /// The session is ending: nothing more is handed to the runtime.
  bool closed = false;
};

/// Projections waiting to be sent. Thread safety: guarded by its own mutex.
class ProjectionQueue {
 public:
  void push(frontends::mobile_projection::MobileProjection item);
  [[nodiscard]] std::vector<frontends::mobile_projection::MobileProjection> drain();
  [[nodiscard]] std::vector<frontends::mobile_projection::MobileProjection> snapshot() const;
  /// Drops every item with this fact transaction id.
  void remove_fact(std::string_view fact_txn_id);
  /// Replaces the whole list.
  void replace(std::vector<frontends::mobile_projection::MobileProjection> items);

 private:
  mutable std::mutex mu_;
  std::vector<frontends::mobile_projection::MobileProjection> items_;
};

/// Thread safety: `on_entry` runs on the session's runtime task, the other calls on the attachment's
/// tasks; every shared piece sits behind its own mutex, held for one step.
class CompanionProjectionSubscriber final : public kernel::engine::Subscriber {
 public:
  CompanionProjectionSubscriber(std::string session_id, std::shared_ptr<SharedArbiter> arbiter,
                                std::shared_ptr<ProjectionQueue> pending,
                                std::shared_ptr<FileCompanionReceiptStore> receipts);

  /// Projects user and assistant messages with text. A phone input's message first gets its
  /// Committed receipt; when that cannot be written the message is not projected. Replaying a
  /// journal commits no input: only messages already named by a Committed receipt are the phone's.
  void on_entry(const kernel::model::JournalEntryFull& entry) override;
  /// From now on an answer journaled during a model step is projected after that step's working
  /// status. The status comes by the event feed, which the journal can overtake: without this the
  /// phone could see a step's answer before, or without, the news that the agent was working.
  void follow_turns(std::shared_ptr<const kernel::runtime::RuntimeLiveState> live);
  /// The audit notice for a desktop line that a phone input displaced.
  void project_preemption(const std::string& displaced_id, const std::string& command_id);
  /// Projects one fact; the item gets the session id, the current input lease version and, for a
  /// phone command's message, the device that sent it.
  void project(const frontends::mobile_projection::ProjectionFact& fact,
               std::optional<std::string> origin = std::nullopt);
  /// The runtime's session end ("Session finished"): projected at once, or kept back while
  /// `hold_session_end` holds it.
  void project_session_end(std::uint32_t turns);
  /// From now on the runtime's session end waits: its owner first lets work that outlives the
  /// runtime (a workflow run the phone started) bring the phone its own end.
  void hold_session_end();
  /// Projects the session end kept back, if any, and lets a later one through at once.
  void release_session_end();
  /// Notes that the phone was shown an approval card for this call.
  void open_card(const std::string& correlation_id);
  /// Whether a card shown for this call was still open; it is closed from now on.
  [[nodiscard]] bool close_card(const std::string& correlation_id);
  /// The transaction of the last journal entry handed to `on_entry`; none before the first.
  [[nodiscard]] std::optional<std::string> last_entry_txn() const;
  /// The next fact sequence value (saturating).
  [[nodiscard]] std::uint64_t next_fact_seq();
  /// Every projection produced, for replays.
  [[nodiscard]] std::vector<frontends::mobile_projection::MobileProjection> replay() const;
  [[nodiscard]] frontends::mobile_projection::MobileSessionProjector& projector() { return projector_; }

 private:
  [[nodiscard]] std::uint64_t lease_version();
  [[nodiscard]] std::optional<std::uint32_t> followed_turn();
  void queue(std::vector<frontends::mobile_projection::MobileProjection> items);

  std::string session_id_;
  std::shared_ptr<SharedArbiter> arbiter_;
  std::shared_ptr<ProjectionQueue> pending_;
  ProjectionQueue produced_;
  std::shared_ptr<FileCompanionReceiptStore> receipts_;
  frontends::mobile_projection::MobileSessionProjector projector_;
  std::mutex seq_mu_;
  std::uint64_t fact_seq_ = 0;
  mutable std::mutex last_entry_mu_;
  std::optional<std::string> last_entry_txn_;
  std::mutex live_mu_;
  std::shared_ptr<const kernel::runtime::RuntimeLiveState> live_;
  std::mutex end_mu_;
  bool end_held_ = false;
  std::optional<std::uint32_t> held_end_;  // the turns figure of a session end kept back
  std::mutex cards_mu_;
  std::set<std::string> open_cards_;  // calls whose approval card waits for a decision
};

}  // namespace mirvak::app::companion::session
