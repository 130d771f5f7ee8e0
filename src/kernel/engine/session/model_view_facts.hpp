// What the fixed-window cut reads of each message of the context history, kept beside the history as it
// grows, so that a request reads these few bytes per message instead of every message again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/engine/session/session_state.hpp"

namespace mirvak::kernel::engine {

/// One message's facts.
struct MessageFacts {
  MessageEstimateBytes bytes;
  /// The stored message's own reasoning; an assistant message's is replaced by its volatile one.
  std::uint64_t reasoning_bytes = 0;
  /// The volatile reasoning of an assistant message, in the session's map (its values stay where they are).
  const std::string* volatile_reasoning = nullptr;
  bool system = false;
  bool user = false;
  bool assistant = false;
  bool carries_calls = false;
  /// A tool result that answers one of the calls of the message that leads the run of results it follows:
  /// the message before it carries calls, or answers them so.
  bool answers_lead = false;
};

/// Follows the history as `HistoryIndex` does: every append and erase goes through it.
class ModelViewFacts {
 public:
  /// `entry` was appended to `history`.
  /// `history.back()` was appended; `repeated_id` when an entry before it has its id.
  void added(const std::deque<ContextEntry>& history, const std::string* volatile_reasoning, bool repeated_id);
  /// Entries [first, last] of `history` are about to be erased.
  void evicting(const std::deque<ContextEntry>& history, std::size_t first, std::size_t last);
  void reasoning_attached(std::size_t position, const std::string* reasoning) {
    if (!facts_[position].assistant) return;
    facts_[position].volatile_reasoning = reasoning;
    tokens_[position] = kTokensVary;
  }

  [[nodiscard]] std::size_t size() const { return facts_.size(); }
  [[nodiscard]] const MessageFacts& operator[](std::size_t i) const { return facts_[i]; }
  /// Message `i`'s estimate, or kTokensVary for an assistant's whose volatile reasoning may change.
  /// Kept in one block, as the cut reads every message's at every request.
  [[nodiscard]] std::uint64_t tokens(std::size_t i) const { return tokens_[i]; }
  static constexpr std::uint64_t kTokensVary = ~std::uint64_t{0};
  /// The id of the unit message `i` leads when it carries calls (its calls' ids, which its position does
  /// not change), made once: a long session's cut names thousands of them at every request. Else empty.
  [[nodiscard]] const std::string& exchange_id(std::size_t i) const { return exchange_ids_[i]; }
  /// Messages other than an assistant's that carry tool calls: the cut's units may then start where these
  /// facts do not say (a locked message that carries calls leads none).
  [[nodiscard]] std::size_t odd_calls() const { return odd_calls_; }
  /// An id was appended again: a reasoning attached to it may belong to several entries.
  [[nodiscard]] bool ids_repeated() const { return ids_repeated_; }

 private:
  /// The sorted call ids of the message that leads the run the last message is in (none: empty).
  void open_run_of(const std::deque<ContextEntry>& history, std::size_t end);

  std::deque<MessageFacts> facts_;
  std::deque<std::string> exchange_ids_;  // beside facts_, one per message
  std::vector<std::uint64_t> tokens_;      // beside facts_, one per message
  std::vector<std::string> run_ids_;
  std::size_t odd_calls_ = 0;
  bool ids_repeated_ = false;
};

/// The model view of a history that it shows whole (no turn's prompt hidden, no result whose call is
/// gone), read in place with its kept facts.
class KeptModelView {
 public:
  KeptModelView(const std::deque<ContextEntry>& history, const ModelViewFacts& facts)
      : history_(history), facts_(facts) {}
  [[nodiscard]] std::size_t size() const { return history_.size(); }
  [[nodiscard]] const MessageFacts& facts(std::size_t i) const { return facts_[i]; }
  [[nodiscard]] const std::string& exchange_id(std::size_t i) const { return facts_.exchange_id(i); }
  /// Message `i`'s estimate with the reasoning the view gives it.
  [[nodiscard]] std::uint64_t tokens(std::size_t i) const {
    const std::uint64_t kept = facts_.tokens(i);
    return kept != ModelViewFacts::kTokensVary ? kept : estimate_message_tokens(facts_[i].bytes, reasoning_bytes(i));
  }
  /// The bytes of the reasoning the view gives message `i`.
  [[nodiscard]] std::uint64_t reasoning_bytes(std::size_t i) const {
    const MessageFacts& f = facts_[i];
    if (f.assistant) return f.volatile_reasoning ? f.volatile_reasoning->size() : 0;
    return f.reasoning_bytes;
  }
  [[nodiscard]] ModelViewMessage message(std::size_t i) const {
    ModelViewMessage message{&history_[i].message};
    if (facts_[i].assistant) {
      message.reasoning_replaced = true;
      message.reasoning = facts_[i].volatile_reasoning;
    }
    return message;
  }

 private:
  const std::deque<ContextEntry>& history_;
  const ModelViewFacts& facts_;
};

}  // namespace mirvak::kernel::engine
