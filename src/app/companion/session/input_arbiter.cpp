// The input arbiter's admissions, dispatch and journal observations.
#include "app/companion/session/input_arbiter.hpp"

#include <algorithm>
#include <limits>

namespace mirvak::app::companion::session {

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

WalObservation WalObservation::failed(std::string command_id, std::string error) {
  WalObservation o;
  o.kind = Kind::Failed;
  o.command_id = std::move(command_id);
  o.error = std::move(error);
  return o;
}

std::string_view admission_name(InputAdmission admission) {
  switch (admission) {
    case InputAdmission::AcceptedPending: return "AcceptedPending";
    case InputAdmission::QueuedForNextBoundary: return "QueuedForNextBoundary";
    case InputAdmission::DuplicatePending: return "DuplicatePending";
    case InputAdmission::ConflictDigest: return "ConflictDigest";
    case InputAdmission::ConflictEpoch: return "ConflictEpoch";
    case InputAdmission::Preempted: return "Preempted";
  }
  return "AcceptedPending";
}

std::expected<void, std::string> SessionInputArbiter::offer_local(InputCandidate candidate) {
  if (pending_ && !pending_->is_local()) {
    return std::unexpected("phone input " + pending_->id + " is waiting for dispatch");
  }
  candidate.lease_version = lease_version_;
  pending_ = std::move(candidate);
  return {};
}

void SessionInputArbiter::register_candidate(const InputCandidate& candidate) {
  candidates_[candidate.id] = CandidateRecord{candidate.payload_digest, candidate.prompt, candidate.lease_version,
                                              CandidateState::Pending};
  if (offered_ids_.insert(candidate.id).second) offer_order_.push_back(candidate.id);
}

InputAdmission SessionInputArbiter::offer_mobile(InputCandidate candidate, std::uint64_t expected_lease_version) {
  if (auto known = candidates_.find(candidate.id); known != candidates_.end()) {
    return known->second.digest == candidate.payload_digest ? InputAdmission::DuplicatePending
                                                            : InputAdmission::ConflictDigest;
  }
  if (!pending_) {
    if (expected_lease_version != lease_version_) return InputAdmission::ConflictEpoch;
    candidate.lease_version = lease_version_;
    register_candidate(candidate);
    pending_ = std::move(candidate);
    return active_turn_ ? InputAdmission::QueuedForNextBoundary : InputAdmission::AcceptedPending;
  }
  if (pending_->id == candidate.id) {
    return pending_->payload_digest == candidate.payload_digest ? InputAdmission::DuplicatePending
                                                                : InputAdmission::ConflictDigest;
  }
  if (pending_->is_local() && expected_lease_version == pending_->lease_version) {
    candidate.lease_version = pending_->lease_version;
    displaced_ = pending_->id;
    register_candidate(candidate);
    pending_ = std::move(candidate);
    return InputAdmission::Preempted;
  }
  return InputAdmission::ConflictEpoch;
}

void SessionInputArbiter::advance_version() {
  if (lease_version_ != std::numeric_limits<std::uint64_t>::max()) ++lease_version_;
}

std::optional<InputCandidate> SessionInputArbiter::dispatch_next() {
  if (active_turn_ || !pending_) return std::nullopt;
  auto taken = std::move(*pending_);
  pending_.reset();
  advance_version();
  return taken;
}

void SessionInputArbiter::finish_turn(std::string_view turn_id) {
  if (active_turn_ && *active_turn_ == turn_id) active_turn_.reset();
}

void SessionInputArbiter::observe_wal(const WalObservation& observation) {
  auto known = candidates_.find(observation.command_id);
  if (known == candidates_.end()) return;
  switch (observation.kind) {
    case WalObservation::Kind::Committed:
      if (known->second.digest != observation.digest) return;
      known->second.state = CandidateState::Committed;
      committed_[observation.command_id] = observation.txn_id;
      return;
    case WalObservation::Kind::Failed:
      known->second.state = CandidateState::Failed;
      return;
  }
}

void SessionInputArbiter::rollback_offer(std::string_view command_id) {
  if (pending_ && pending_->id == command_id) pending_.reset();
  if (auto known = candidates_.find(command_id); known != candidates_.end()) candidates_.erase(known);
  if (auto id = offered_ids_.find(command_id); id != offered_ids_.end()) offered_ids_.erase(id);
  std::erase(offer_order_, command_id);
}

void SessionInputArbiter::restore_pending(InputCandidate candidate) {
  lease_version_ = std::max(lease_version_, candidate.lease_version);
  register_candidate(candidate);
  pending_ = std::move(candidate);
}

void SessionInputArbiter::clear_pending(std::string_view command_id, bool advance) {
  if (!pending_ || pending_->id != command_id) return;
  pending_.reset();
  if (advance) advance_version();
}

std::optional<std::string> SessionInputArbiter::find_candidate(std::string_view prompt, std::string_view digest,
                                                                std::string_view txn_id) const {
  std::optional<std::string> waiting;
  for (const auto& id : offer_order_) {
    const auto& record = candidates_.find(id)->second;
    if (record.state == CandidateState::Failed || record.prompt != prompt || record.digest != digest) continue;
    if (record.state == CandidateState::Committed) {
      if (committed_txn(id) == txn_id) return id;
    } else if (!waiting) {
      waiting = id;
    }
  }
  return waiting;
}

std::optional<std::string> SessionInputArbiter::committed_txn(std::string_view command_id) const {
  if (auto found = committed_.find(command_id); found != committed_.end()) return found->second;
  return std::nullopt;
}

}  // namespace mirvak::app::companion::session
