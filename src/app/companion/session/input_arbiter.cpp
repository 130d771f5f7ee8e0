// The input arbiter's admissions, dispatch and journal observations.
#include "app/companion/session/input_arbiter.hpp"

#include <algorithm>
#include <limits>

namespace mirvak::app::companion::session {

// Admits prompts into a single pending slot and follows each phone prompt from offer to outcome.
// An offer fills the slot, dispatch empties it when no turn runs and raises the lease version, and
// journal observations then mark the phone command committed or failed. Phone commands stay in a
// map by device and command id after leaving the slot, so a repeat is told from new input. After a
// restart, receipts are restored first, then the journal is replayed and the replay ended;
// stranded inputs are taken last, because observations remove those that turn out to have an
// outcome.
InputCandidate InputCandidate::local(std::string id, std::string prompt) {
  return InputCandidate{std::move(id), std::move(prompt), {}, std::nullopt, 0};
}

InputCandidate InputCandidate::mobile(std::string origin, std::string id, std::string prompt, std::string digest) {
  return InputCandidate{std::move(id), std::move(prompt), std::move(digest), std::move(origin), 0};
}

WalObservation WalObservation::committed(std::string command_id, std::string txn_id, std::string digest,
                                         std::uint64_t seq) {
  WalObservation o;
  o.kind = Kind::Committed;
  o.command_id = std::move(command_id);
  o.txn_id = std::move(txn_id);
  o.digest = std::move(digest);
  o.seq = seq;
  return o;
}

// Sets the origin, so key_of uses this exact key and does not have to resolve the command id among
// several phones.
WalObservation WalObservation::committed(const CandidateKey& key, std::string txn_id, std::string digest,
                                         std::uint64_t seq) {
  auto o = committed(key.id, std::move(txn_id), std::move(digest), seq);
  o.origin = key.origin;
  return o;
}

WalObservation WalObservation::failed(std::string command_id, std::string error) {
  WalObservation o;
  o.kind = Kind::Failed;
  o.command_id = std::move(command_id);
  o.error = std::move(error);
  return o;
}

WalObservation WalObservation::failed(const CandidateKey& key, std::string error) {
  auto o = failed(key.id, std::move(error));
  o.origin = key.origin;
  return o;
}

std::string_view admission_name(InputAdmission admission) {
  switch (admission) {
    case InputAdmission::AcceptedPending:
      return "AcceptedPending";
    case InputAdmission::QueuedForNextBoundary:
      return "QueuedForNextBoundary";
    case InputAdmission::DuplicatePending:
      return "DuplicatePending";
    case InputAdmission::ConflictDigest:
      return "ConflictDigest";
    case InputAdmission::ConflictEpoch:
      return "ConflictEpoch";
    case InputAdmission::Preempted:
      return "Preempted";
  }
  // Reached only by a value outside the enumerators; each named one returns above.
  return "AcceptedPending";
}

std::expected<void, app::Error> SessionInputArbiter::offer_local(InputCandidate candidate) {
  if (pending_ && !pending_->is_local()) {
    return fail_with(ErrorCode::Failed, "phone input " + pending_->id + " is waiting for dispatch");
  }
  // The stamp is what a later phone offer is compared with before it may displace this line. An
  // earlier desktop line still waiting is simply replaced.
  candidate.lease_version = lease_version_;
  pending_ = std::move(candidate);
  return {};
}

// Keeps offer_order_ and the map in step: each key in the map stands in the order exactly once.
// Registering a known key resets its record to Pending without a message transaction but keeps its
// original place.
void SessionInputArbiter::register_candidate(const InputCandidate& candidate) {
  const auto key = candidate.key();
  const bool fresh = !candidates_.contains(key);
  candidates_[key] =
      CandidateRecord{candidate.payload_digest, candidate.prompt, candidate.lease_version, CandidateState::Pending};
  if (fresh) offer_order_.push_back(key);
}

InputAdmission SessionInputArbiter::offer_mobile(InputCandidate candidate, std::uint64_t expected_lease_version) {
  const auto key = candidate.key();
  // Checked before the version, and for a command in any state, so a phone repeating a command
  // that has already run gets DuplicatePending and not ConflictEpoch. The same id with another
  // digest is a conflict.
  if (auto known = candidates_.find(key); known != candidates_.end()) {
    return known->second.digest == candidate.payload_digest ? InputAdmission::DuplicatePending
                                                            : InputAdmission::ConflictDigest;
  }
  if (!pending_) {
    if (expected_lease_version != lease_version_) return InputAdmission::ConflictEpoch;
    candidate.lease_version = lease_version_;
    register_candidate(candidate);
    pending_ = std::move(candidate);
    // The slot is filled either way; the answer only tells the phone whether a running turn must
    // finish first.
    return active_turn_ ? InputAdmission::QueuedForNextBoundary : InputAdmission::AcceptedPending;
  }
  if (!pending_->is_local() && pending_->key() == key) {
    return pending_->payload_digest == candidate.payload_digest ? InputAdmission::DuplicatePending
                                                                : InputAdmission::ConflictDigest;
  }
  // A desktop line offered at version 4 gives way to a phone that saw 4, but not to one that saw
  // 3. Only a dispatch raises the version, not this displacement.
  if (pending_->is_local() && expected_lease_version == pending_->lease_version) {
    candidate.lease_version = pending_->lease_version;
    displaced_ = pending_->id;
    register_candidate(candidate);
    pending_ = std::move(candidate);
    return InputAdmission::Preempted;
  }
  // Left over are another phone's waiting input and a desktop line stamped with a different
  // version.
  return InputAdmission::ConflictEpoch;
}

void SessionInputArbiter::advance_version() {
  // Stays at the maximum instead of wrapping to 0, where old versions would match again.
  if (lease_version_ != std::numeric_limits<std::uint64_t>::max()) ++lease_version_;
}

std::optional<InputCandidate> SessionInputArbiter::dispatch_next() {
  // This does not mark a turn as running. The caller must follow with begin_turn, or the next call
  // hands out another input during the turn.
  if (active_turn_ || !pending_) return std::nullopt;
  auto taken = std::move(*pending_);
  // Moving the value out leaves the optional engaged, so it has to be emptied explicitly.
  pending_.reset();
  // Rises for desktop lines too: after a dispatch at 4 the version is 5, and a new phone command
  // still carrying 4 gets ConflictEpoch.
  advance_version();
  if (!taken.is_local()) {
    if (auto known = candidates_.find(taken.key());
        known != candidates_.end() && known->second.state == CandidateState::Pending) {
      known->second.state = CandidateState::Dispatched;
    }
  }
  return taken;
}

void SessionInputArbiter::finish_turn(std::string_view turn_id) {
  // A late finish for another turn leaves the running one in place.
  if (active_turn_ && *active_turn_ == turn_id) active_turn_.reset();
}

std::optional<CandidateKey> SessionInputArbiter::key_of(const WalObservation& observation) const {
  if (observation.origin) return CandidateKey{*observation.origin, observation.command_id};
  return resolve(observation.command_id);
}

void SessionInputArbiter::observe_wal(const WalObservation& observation) {
  const auto key = key_of(observation);
  if (!key) return;
  auto known = candidates_.find(*key);
  if (known == candidates_.end()) return;
  switch (observation.kind) {
    case WalObservation::Kind::Committed:
      // A different digest means the entry is not this command's message, so neither its state nor
      // the stranded list changes.
      if (known->second.digest != observation.digest) return;
      known->second.state = CandidateState::Committed;
      committed_[*key] = observation.txn_id;
      break;
    case WalObservation::Kind::Failed:
      known->second.state = CandidateState::Failed;
      break;
  }
  // An input with an outcome must not be handed on again by take_stranded. The pending slot is
  // left alone here; clear_pending and end_replay empty it.
  std::erase_if(stranded_, [&](const InputCandidate& c) { return c.key() == *key; });
}

void SessionInputArbiter::rollback_offer(const CandidateKey& key) {
  if (pending_ && !pending_->is_local() && pending_->key() == key) pending_.reset();
  // Erased from the map and the order together, since lookups by order dereference the map entry
  // unchecked. Once forgotten, the same command can be offered again as new.
  candidates_.erase(key);
  std::erase(offer_order_, key);
}

void SessionInputArbiter::restore_pending(InputCandidate candidate) {
  if (candidate.is_local()) {
    pending_ = std::move(candidate);
    return;
  }
  // One phone input waits at a time: one still waiting here was handed on before the next was offered.
  if (pending_ && !pending_->is_local()) stranded_.push_back(std::move(*pending_));
  // Receipts at versions 3 and then 5 leave the version at 5; a lower one never takes it back.
  lease_version_ = std::max(lease_version_, candidate.lease_version);
  register_candidate(candidate);
  pending_ = std::move(candidate);
}

std::vector<InputCandidate> SessionInputArbiter::take_stranded() {
  // Leaves the list empty, so a second call returns nothing and no input is handed on twice.
  auto taken = std::exchange(stranded_, {});
  for (const auto& candidate : taken) {
    if (auto known = candidates_.find(candidate.key());
        known != candidates_.end() && known->second.state == CandidateState::Pending) {
      known->second.state = CandidateState::Dispatched;
    }
  }
  return taken;
}

void SessionInputArbiter::note_message_txn(const CandidateKey& key, std::string message_txn) {
  if (auto known = candidates_.find(key); known != candidates_.end())
    known->second.message_txn = std::move(message_txn);
}

void SessionInputArbiter::restore_dispatched(const CandidateKey& key, std::optional<std::string> after_txn,
                                             std::optional<std::string> message_txn) {
  auto known = candidates_.find(key);
  if (known == candidates_.end()) return;
  // The state stays Pending until replayed_past meets this entry. Marking it Dispatched now would
  // let an earlier message with the same words be matched to it.
  handed_on_after_[key] = std::move(after_txn);
  // Handed on again: the later receipt names the message it was handed on to become.
  if (message_txn) known->second.message_txn = std::move(message_txn);
}

void SessionInputArbiter::replayed_past(std::optional<std::string_view> txn_id) {
  for (auto it = handed_on_after_.begin(); it != handed_on_after_.end();) {
    // Two empty optionals compare equal, so the call made before the first entry releases the
    // inputs handed on before it. An input handed on after "t2" is released once "t2" has been
    // replayed, in time for "t3".
    if (it->second != txn_id) {
      ++it;
      continue;
    }
    if (auto known = candidates_.find(it->first);
        known != candidates_.end() && known->second.state == CandidateState::Pending) {
      known->second.state = CandidateState::Dispatched;
    }
    it = handed_on_after_.erase(it);
  }
}

void SessionInputArbiter::end_replay() {
  // An entry never met is one the journal does not hold: nothing after it can be the input's.
  handed_on_after_.clear();
  if (!pending_ || pending_->is_local()) return;
  const auto key = pending_->key();
  if (auto known = candidates_.find(key);
      known != candidates_.end() && known->second.state == CandidateState::Committed) {
    // A restored input offered at 5 that the journal committed leaves the slot and moves the
    // version to 6, unless that version was already higher.
    clear_pending(key, /*advance=*/true);
  }
}

void SessionInputArbiter::clear_pending(const CandidateKey& key, bool advance) {
  // A late outcome for one command thus cannot clear another that has since taken the slot, nor
  // raise the version.
  if (!pending_ || pending_->is_local() || pending_->key() != key) return;
  pending_.reset();
  if (advance) advance_version();
}

std::optional<std::uint64_t> SessionInputArbiter::offered_version(const CandidateKey& key) const {
  if (auto known = candidates_.find(key); known != candidates_.end()) return known->second.lease_version;
  return std::nullopt;
}

std::optional<CandidateKey> SessionInputArbiter::find_candidate(std::string_view prompt, std::string_view digest,
                                                                std::string_view txn_id) const {
  // Three passes, strongest evidence first. The map is keyed by command, so finding a transaction
  // means going through its values.
  for (const auto& [key, txn] : committed_) {
    if (txn == txn_id) return key;
  }
  for (const auto& key : offer_order_) {
    const auto& record = candidates_.find(key)->second;
    // A named transaction identifies the message by itself, so a Pending input matches as well,
    // and the text is not compared.
    if (record.message_txn && *record.message_txn == txn_id &&
        (record.state == CandidateState::Pending || record.state == CandidateState::Dispatched)) {
      return key;
    }
  }
  for (const auto& key : offer_order_) {
    const auto& record = candidates_.find(key)->second;
    // Words are compared only for inputs without a named transaction. Of two dispatched prompts
    // "yes" the earlier offered one matches; once it is observed as Committed it no longer
    // qualifies, and the next "yes" goes to the second.
    if (!record.message_txn && record.state == CandidateState::Dispatched && record.prompt == prompt &&
        record.digest == digest) {
      return key;
    }
  }
  return std::nullopt;
}

std::optional<std::string> SessionInputArbiter::committed_txn(const CandidateKey& key) const {
  if (auto found = committed_.find(key); found != committed_.end()) return found->second;
  return std::nullopt;
}

std::optional<CandidateKey> SessionInputArbiter::resolve(std::string_view command_id) const {
  std::optional<CandidateKey> latest;
  for (const auto& key : offer_order_) {
    if (key.id != command_id) continue;
    const auto state = candidates_.find(key)->second.state;
    // If two phones both used id "7" and the first has committed, a receipt for "7" goes to the
    // second. With outcomes on both, the loop runs out and the later offered one is returned.
    if (state == CandidateState::Pending || state == CandidateState::Dispatched) return key;
    latest = key;
  }
  return latest;
}

}  // namespace mirvak::app::companion::session
