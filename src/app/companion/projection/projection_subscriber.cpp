// Committed journal messages as mobile projections, with the phone input's Committed receipt first.
#include "app/companion/projection/projection_subscriber.hpp"

#include <limits>

#include "app/companion/projection/activity_projection.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/runtime/runtime_live_state.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::companion::session {

namespace mp = frontends::mobile_projection;

// The lock covers the append alone, so pushes from the runtime task and from the attachment's
// tasks keep the order in which they got the mutex.
void ProjectionQueue::push(mp::MobileProjection item) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
}

std::vector<mp::MobileProjection> ProjectionQueue::drain() {
  std::lock_guard lock(mu_);
  // Taking the list and leaving an empty one is a single step under the lock, so an item goes to
  // one drain only and a later push waits for the next.
  return std::exchange(items_, {});
}

void ProjectionQueue::remove_fact(std::string_view fact_txn_id) {
  std::lock_guard lock(mu_);
  std::erase_if(items_, [&](const mp::MobileProjection& item) { return item.fact_txn_id == fact_txn_id; });
}

void ProjectionQueue::replace(std::vector<mp::MobileProjection> items) {
  // The new list overwrites whatever is there. snapshot() and replace() lock separately, so an
  // item pushed between the two calls is gone afterwards.
  std::lock_guard lock(mu_);
  items_ = std::move(items);
}

std::vector<mp::MobileProjection> ProjectionQueue::snapshot() const {
  std::lock_guard lock(mu_);
  return items_;
}

CompanionProjectionSubscriber::CompanionProjectionSubscriber(std::string session_id,
                                                             std::shared_ptr<SharedArbiter> arbiter,
                                                             std::shared_ptr<ProjectionQueue> pending,
                                                             std::shared_ptr<FileCompanionReceiptStore> receipts)
    : session_id_(std::move(session_id)),
      arbiter_(std::move(arbiter)),
      pending_(std::move(pending)),
      receipts_(std::move(receipts)) {}

std::uint64_t CompanionProjectionSubscriber::next_fact_seq() {
  std::lock_guard lock(seq_mu_);
  // The counter starts at 0 and is raised before it is returned, so the first fact gets 1. At the
  // largest value it stays put instead of wrapping to 0, which would make new facts look older
  // than earlier ones.
  if (fact_seq_ != std::numeric_limits<std::uint64_t>::max()) ++fact_seq_;
  return fact_seq_;
}

std::uint64_t CompanionProjectionSubscriber::lease_version() {
  // The arbiter's mutex is not recursive, so no caller may hold it here. That is why on_entry
  // closes its locked blocks before it calls project().
  std::lock_guard lock(arbiter_->mu);
  return arbiter_->arbiter.lease_version();
}

void CompanionProjectionSubscriber::follow_turns(std::shared_ptr<const kernel::runtime::RuntimeLiveState> live) {
  std::lock_guard lock(live_mu_);
  live_ = std::move(live);
}

std::optional<std::uint32_t> CompanionProjectionSubscriber::followed_turn() {
  std::shared_ptr<const kernel::runtime::RuntimeLiveState> live;
  {
    std::lock_guard lock(live_mu_);
    // The shared pointer is copied under the lock, so the live state stays alive while it is read,
    // even if follow_turns swaps it meanwhile, and no lock is held during that read.
    live = live_;
  }
  return live ? live->active_turn() : std::nullopt;
}

void CompanionProjectionSubscriber::queue(std::vector<mp::MobileProjection> items) {
  for (auto& item : items) {
    // The copy goes to produced_ before the item is moved into pending_; the other order would
    // store a moved-from item. Draining pending_ leaves produced_ untouched, so replay() still has
    // it.
    produced_.push(item);
    pending_->push(std::move(item));
  }
}

void CompanionProjectionSubscriber::project(const mp::ProjectionFact& fact, std::optional<std::string> origin) {
  auto items = projector_.project(fact);
  // A fact may give no items; returning here avoids taking the arbiter's mutex for nothing.
  // Otherwise the version is read once, so all items of one fact carry the same lease version.
  if (items.empty()) return;
  const auto version = lease_version();
  for (auto& item : items) {
    item.session_id = session_id_;
    item.lease_version = version;
    item.origin = origin;
  }
  queue(std::move(items));
}

void CompanionProjectionSubscriber::project_session_end(std::uint32_t turns) {
  {
    std::lock_guard lock(end_mu_);
    if (end_held_) {
      // Only one end is kept: a second one arriving during the hold replaces the turns figure of
      // the first.
      held_end_ = turns;
      return;
    }
  }
  // Reached with end_mu_ released, so projecting never runs under it. With turns 7 the fact id is
  // "session-ended-7".
  project(mp::ProjectionFact::status("session-ended-" + std::to_string(turns), next_fact_seq(), "Session finished"));
}

void CompanionProjectionSubscriber::open_card(const std::string& correlation_id) {
  std::lock_guard lock(cards_mu_);
  open_cards_.insert(correlation_id);
}

bool CompanionProjectionSubscriber::close_card(const std::string& correlation_id) {
  std::lock_guard lock(cards_mu_);
  // The erase and its answer are one step, so of two callers closing the same card only the first
  // gets true.
  return open_cards_.erase(correlation_id) > 0;
}

void CompanionProjectionSubscriber::hold_session_end() {
  std::lock_guard lock(end_mu_);
  end_held_ = true;
}

void CompanionProjectionSubscriber::release_session_end() {
  std::optional<std::uint32_t> held;
  {
    std::lock_guard lock(end_mu_);
    // The hold is lifted before the kept end is projected, since project_session_end would
    // otherwise keep it back again. It also locks end_mu_ itself, so the call has to come after
    // this block.
    end_held_ = false;
    held = std::exchange(held_end_, std::nullopt);
  }
  if (held) project_session_end(*held);
}

std::optional<std::string> CompanionProjectionSubscriber::last_entry_txn() const {
  std::lock_guard lock(last_entry_mu_);
  return last_entry_txn_;
}

void CompanionProjectionSubscriber::on_entry(const kernel::model::JournalEntryFull& entry) {
  {
    // Noted before any filtering, so last_entry_txn() also names entries that are not projected,
    // such as those without text.
    std::lock_guard lock(last_entry_mu_);
    last_entry_txn_ = entry.txn_id;
  }
  const auto* message = std::get_if<kernel::model::Message>(&entry.payload);
  // Entries that are not messages, and messages without content, leave here without using up a
  // sequence number.
  if (!message || !message->content) return;
  const auto& text = *message->content;
  // The entry is published on the step's own task, so the live state names the step it belongs to.
  if (message->role == "assistant") {
    // Comes before the answer draws its own number, so whatever this call queues stands ahead of
    // the answer.
    if (const auto turn = followed_turn()) project_turn_started(*this, *turn);
  }
  const auto seq = next_fact_seq();
  const auto& txn = entry.txn_id;

  if (message->role == "assistant") {
    project(mp::ProjectionFact::assistant(txn, seq, text));
    return;
  }
  // Messages of other roles are dropped after a number was drawn, so sequence values can have
  // gaps.
  if (message->role != "user") return;

  const auto digest = kernel::util::sha256_hex(text);
  // A phone input is known by its identity only: the transaction its receipt names, or being the
  // input this attachment just handed to the runtime. An earlier message with the same words (a
  // desktop "yes" before a phone "yes") is never taken for it.
  std::optional<CandidateKey> key;
  bool committed = false;
  // The input's own digest: a message known by its transaction is the input whatever the journal
  // keeps of a long text.
  std::string input_digest = digest;
  {
    // The candidate, its committed state and its digest are read under one lock, so they describe
    // the same moment.
    std::lock_guard lock(arbiter_->mu);
    key = arbiter_->arbiter.find_candidate(text, digest, txn);
    if (key) {
      // True when the arbiter already knows a transaction for this input, in which case no second
      // receipt is written and the message is only projected.
      committed = arbiter_->arbiter.committed_txn(*key).has_value();
      if (auto known = arbiter_->arbiter.candidates().find(*key); known != arbiter_->arbiter.candidates().end()) {
        input_digest = known->second.digest;
      }
    }
  }
  if (!key) {
    // Without a matching candidate the text counts as typed locally and is projected with no
    // origin.
    project(mp::ProjectionFact::committed_local_user(txn, seq, text));
    return;
  }
  if (!committed) {
    // The phone must never see an input as committed without its receipt.
    if (!receipts_->append(CompanionReceiptFact{receipt::Committed{key->id, txn, seq}})) return;
    // Locked again only after the receipt was appended, so the file write does not block other
    // users of the arbiter. If the append fails, the arbiter is never told and the input stays
    // uncommitted there.
    std::lock_guard lock(arbiter_->mu);
    arbiter_->arbiter.observe_wal(WalObservation::committed(*key, txn, input_digest, seq));
  }
  project(mp::ProjectionFact::committed_user(txn, key->id, text), key->origin);
}

// Does the stamping itself instead of calling project(), because these items also need the command
// id and a redaction text. For displaced id "d1" the fact id is "input-preempted-d1" and the
// redaction ends in "; displaced=d1".
void CompanionProjectionSubscriber::project_preemption(const std::string& displaced_id, const std::string& command_id) {
  const auto seq = next_fact_seq();
  auto items = projector_.project(mp::ProjectionFact::audit_notice(
      "input-preempted-" + displaced_id, seq, "Mobile input replaced an uncommitted desktop input"));
  if (items.empty()) return;
  const auto version = lease_version();
  for (auto& item : items) {
    item.command_id = command_id;
    item.session_id = session_id_;
    item.lease_version = version;
    item.redaction = std::string(mp::kRedactionLabel) + "; displaced=" + displaced_id;
  }
  queue(std::move(items));
}

// Returns a copy, so the caller can work through it while new projections are still being added.
std::vector<mp::MobileProjection> CompanionProjectionSubscriber::replay() const { return produced_.snapshot(); }

}  // namespace mirvak::app::companion::session
