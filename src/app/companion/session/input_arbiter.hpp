// Decides, for each prompt the desktop or the phone offers, whether it runs now, waits for the turn
// boundary, repeats, conflicts or displaces an uncommitted desktop line.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"

namespace mirvak::app::companion::session {

/// A phone command's identity: the device that sent it and its command id. Two phones may use the
/// same command id; they never share a receipt.
struct CandidateKey {
  std::string origin;
  std::string id;
  friend auto operator<=>(const CandidateKey&, const CandidateKey&) = default;
};

/// One offered prompt.
struct InputCandidate {
  /// The phone's command id, or "local-{}" for a desktop line.
  std::string id;
  std::string prompt;
  /// Lowercase hex SHA-256 of the prompt for phone input; empty for a local line.
  std::string payload_digest;
  /// The phone client id; absent for a local line.
  std::optional<std::string> origin;
  /// The input lease version when offered.
  std::uint64_t lease_version = 0;

  [[nodiscard]] static InputCandidate local(std::string id, std::string prompt);
  [[nodiscard]] static InputCandidate mobile(std::string origin, std::string id, std::string prompt,
                                             std::string digest);
  [[nodiscard]] bool is_local() const { return !origin.has_value(); }
  [[nodiscard]] CandidateKey key() const { return CandidateKey{origin.value_or(std::string()), id}; }
  friend bool operator==(const InputCandidate&, const InputCandidate&) = default;
};

/// What the journal later says about a phone candidate. Without an origin (a receipt line, which
/// names the command alone) it is about the earliest offered candidate of that command id that has
/// no outcome yet.
struct WalObservation {
  enum class Kind { Committed, Failed };
  Kind kind = Kind::Committed;
  std::optional<std::string> origin;
  std::string command_id;
  std::string txn_id;
  std::string digest;
  std::uint64_t seq = 0;
  std::string error;

  [[nodiscard]] static WalObservation committed(std::string command_id, std::string txn_id, std::string digest,
                                                std::uint64_t seq);
  [[nodiscard]] static WalObservation committed(const CandidateKey& key, std::string txn_id, std::string digest,
                                                std::uint64_t seq);
  [[nodiscard]] static WalObservation failed(std::string command_id, std::string error);
  [[nodiscard]] static WalObservation failed(const CandidateKey& key, std::string error);
};

/// The answer to a phone offer.
enum class InputAdmission {
  AcceptedPending,
  QueuedForNextBoundary,
  DuplicatePending,
  ConflictDigest,
  ConflictEpoch,
  /// The phone input displaced a waiting desktop line (audit fact "InputLeasePreempted").
  Preempted,
};

[[nodiscard]] std::string_view admission_name(InputAdmission admission);
inline constexpr const char* kInputLeasePreempted = "InputLeasePreempted";

/// Pending: offered, not handed to the runtime by this attachment; Dispatched: handed to the
/// runtime, its message not yet journaled; then Committed or Failed.
enum class CandidateState { Pending, Dispatched, Committed, Failed };

struct CandidateRecord {
  std::string digest;
  std::string prompt;
  std::uint64_t lease_version = 0;
  CandidateState state = CandidateState::Pending;
  /// The transaction id its message takes in the journal, once it was handed on naming one.
  std::optional<std::string> message_txn;
};

/// Not thread-safe: callers hold the arbiter's mutex around each call and dispatch to the runtime
/// after releasing it.
class SessionInputArbiter {
 public:
  explicit SessionInputArbiter(std::string session_id) : session_id_(std::move(session_id)) {}

  /// Makes the desktop line the pending input, stamped with the current lease version. A waiting
  /// phone input is never displaced: it already has its Pending receipt and its sender an answer,
  /// so the desktop line is refused with "phone input {} is waiting for dispatch".
  [[nodiscard]] std::expected<void, app::Error> offer_local(InputCandidate candidate);
  /// After `Preempted`, `last_displaced_local` names the desktop line the phone input replaced.
  /// Commands are known by device and command id.
  [[nodiscard]] InputAdmission offer_mobile(InputCandidate candidate, std::uint64_t expected_lease_version);
  [[nodiscard]] const std::optional<std::string>& last_displaced_local() const { return displaced_; }
  /// Takes the pending input when no turn runs; the lease version then rises by one. A phone input
  /// taken is Dispatched from then on.
  [[nodiscard]] std::optional<InputCandidate> dispatch_next();
  void begin_turn(std::string turn_id) { active_turn_ = std::move(turn_id); }
  void finish_turn(std::string_view turn_id);
  void observe_wal(const WalObservation& observation);
  /// Clears the pending input when it is this command and forgets the command.
  void rollback_offer(const CandidateKey& key);

  /// Restores an input: a phone input from its Pending receipt, as an accepted offer at the
  /// receipt's version; a phone input still pending then had been dispatched before this one was
  /// offered and is kept among the stranded ones. A desktop line is only made pending again.
  void restore_pending(InputCandidate candidate);
  /// The restored phone inputs that had been dispatched before a stop and never reached the journal,
  /// in receipt order, now Dispatched again; taken once.
  [[nodiscard]] std::vector<InputCandidate> take_stranded();
  /// The phone input is handed on now, its message to take `message_txn` in the journal.
  void note_message_txn(const CandidateKey& key, std::string message_txn);
  /// Restores a Dispatched receipt: the input was handed to the runtime when `after_txn` was the
  /// journal's last entry (none: before the first), so its message can only follow that entry, and
  /// it is the entry of `message_txn` where the receipt names one.
  void restore_dispatched(const CandidateKey& key, std::optional<std::string> after_txn,
                          std::optional<std::string> message_txn = std::nullopt);
  /// Replaying the journal, once the entry `txn_id` has been replayed (none: before the first): the
  /// restored inputs handed on right after it are Dispatched from then on, so the next message with
  /// their words is theirs (`find_candidate`). An earlier message with the same words never is.
  void replayed_past(std::optional<std::string_view> txn_id);
  /// Ends the replay: a restored input the journal committed no longer waits, and the lease version
  /// rises by one as for its Committed receipt. The others are handed on again as before.
  void end_replay();
  /// Clears the pending input when it is this command; with `advance`, the lease version rises by one.
  void clear_pending(const CandidateKey& key, bool advance);

  [[nodiscard]] const std::string& session_id() const { return session_id_; }
  [[nodiscard]] const std::optional<InputCandidate>& pending() const { return pending_; }
  [[nodiscard]] const std::optional<std::string>& active_turn() const { return active_turn_; }
  [[nodiscard]] std::uint64_t lease_version() const { return lease_version_; }
  [[nodiscard]] const std::map<CandidateKey, CandidateRecord>& candidates() const { return candidates_; }
  /// The lease version a known phone command was offered at.
  [[nodiscard]] std::optional<std::uint64_t> offered_version(const CandidateKey& key) const;
  /// The phone command a journaled user message belongs to, by identity only: the one committed in
  /// `txn_id`, else the one handed on to take `txn_id`; only an input whose receipt named no
  /// transaction (written before inputs named it) is the earliest one handed to the runtime
  /// (Dispatched) with this prompt and digest. A command that was only offered never matches,
  /// whatever its text: another message with the same words is not its message.
  [[nodiscard]] std::optional<CandidateKey> find_candidate(std::string_view prompt, std::string_view digest,
                                                           std::string_view txn_id) const;
  [[nodiscard]] std::optional<std::string> committed_txn(const CandidateKey& key) const;
  /// The command a receipt line names: the earliest offered one of that id without an outcome, else
  /// the latest offered one of that id.
  [[nodiscard]] std::optional<CandidateKey> resolve(std::string_view command_id) const;

 private:
  void register_candidate(const InputCandidate& candidate);
  void advance_version();
  [[nodiscard]] std::optional<CandidateKey> key_of(const WalObservation& observation) const;

  std::string session_id_;
  std::optional<InputCandidate> pending_;
  std::optional<std::string> active_turn_;
  std::map<CandidateKey, CandidateRecord> candidates_;
  std::vector<CandidateKey> offer_order_;
  std::map<CandidateKey, std::string> committed_;
  std::vector<InputCandidate> stranded_;
  /// Restored inputs handed on before a stop, by the journal entry they were handed on after.
  std::map<CandidateKey, std::optional<std::string>> handed_on_after_;
  std::uint64_t lease_version_ = 0;
  std::optional<std::string> displaced_;
};

}  // namespace mirvak::app::companion::session
