// The facts of each message, taken once as it is appended.
#include "kernel/engine/session/model_view_facts.hpp"

#include <algorithm>
#include <string_view>

#include "kernel/engine/context/context_pack.hpp"

namespace mirvak::kernel::engine {

namespace {

bool carries_calls(const model::Message& message) { return message.tool_calls && !message.tool_calls->empty(); }

std::vector<std::string> sorted_call_ids(const model::Message& lead) {
  std::vector<std::string> ids;
  for (const auto& call : *lead.tool_calls) ids.push_back(call.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

void ModelViewFacts::added(const std::deque<ContextEntry>& history, const std::string* volatile_reasoning,
                           bool repeated_id) {
  ids_repeated_ = ids_repeated_ || repeated_id;
  const model::Message& message = history.back().message;
  const std::string_view role = message.role;
  MessageFacts facts;
  facts.bytes = message_estimate_bytes(message);
  facts.reasoning_bytes = message.reasoning_content ? message.reasoning_content->size() : 0;
  facts.system = role == "system";
  facts.user = role == "user";
  facts.assistant = role == "assistant";
  facts.carries_calls = carries_calls(message);
  if (facts.assistant) facts.volatile_reasoning = volatile_reasoning;
  // The run goes on while each result answers a call of the message that leads it.
  facts.answers_lead = facts.bytes.tool && message.tool_call_id && !run_ids_.empty() &&
                       std::binary_search(run_ids_.begin(), run_ids_.end(), *message.tool_call_id);
  if (facts.carries_calls && !facts.assistant) ++odd_calls_;
  if (facts.answers_lead) {
    // the run goes on with the same lead
  } else if (facts.carries_calls) {
    run_ids_ = sorted_call_ids(message);
  } else {
    run_ids_.clear();
  }
  facts_.push_back(facts);
  exchange_ids_.push_back(facts.carries_calls ? context_unit_id(message, history.size() - 1) : std::string());
  // An assistant's reasoning is the volatile one, which may be attached or replaced later.
  tokens_.push_back(facts.assistant && volatile_reasoning ? kTokensVary
                    : facts.assistant                     ? estimate_message_tokens(facts.bytes, 0)
                                                          : estimate_message_tokens(facts.bytes, facts.reasoning_bytes));
}

void ModelViewFacts::evicting(const std::deque<ContextEntry>& history, std::size_t first, std::size_t last) {
  for (std::size_t p = first; p <= last; ++p) {
    if (facts_[p].carries_calls && !facts_[p].assistant) --odd_calls_;
  }
  facts_.erase(facts_.begin() + static_cast<std::ptrdiff_t>(first),
               facts_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  exchange_ids_.erase(exchange_ids_.begin() + static_cast<std::ptrdiff_t>(first),
                      exchange_ids_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(first),
                tokens_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  // What follows the erased messages is read as it was appended: a run of results is erased whole with its
  // lead. Only when the last message goes does the run the next one may join change.
  if (last + 1 == history.size()) open_run_of(history, first);
}

void ModelViewFacts::open_run_of(const std::deque<ContextEntry>& history, std::size_t end) {
  run_ids_.clear();
  std::size_t p = end;
  while (p > 0 && facts_[p - 1].answers_lead) --p;
  if (p == 0) return;
  const model::Message& lead = history[p - 1].message;
  if (carries_calls(lead)) run_ids_ = sorted_call_ids(lead);
}

}  // namespace mirvak::kernel::engine
