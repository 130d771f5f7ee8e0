// The reasoning filter of assistant text.
#include "frontends/repl/reasoning_filter.hpp"

#include <utility>

#include "kernel/text/whitespace.hpp"

namespace mirvak::frontends::repl {
namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// Whether `tag` may still grow into one of the two reasoning tags.
bool may_become_reasoning_tag(std::string_view tag) { return kOpen.starts_with(tag) || kClose.starts_with(tag); }

}  // namespace

void ReasoningFilter::close_tag(std::string& out) {
  if (tag_ == kOpen) {
    in_reasoning_ = true;
    opening_seen_ = true;
  } else if (tag_ == kClose) {
    in_reasoning_ = false;
    if (!opening_seen_) {
      closing_without_opening_ = true;
      // While the response's start is held, everything before the tag was reasoning, also what
      // this chunk brought.
      if (awaiting_start_) out.clear();
    }
  } else if (!in_reasoning_) {
    out += tag_;
  }
  tag_.clear();
}

std::string ReasoningFilter::filter(std::string_view chunk) {
  std::string out;
  for (const char c : chunk) {
    if (tag_.empty()) {
      if (c == '<')
        tag_ = "<";
      else if (!in_reasoning_)
        out += c;
      continue;
    }
    if (c == '<') {
      if (!in_reasoning_) out += tag_;
      tag_ = "<";
      continue;
    }
    tag_ += c;
    if (c == '>') {
      close_tag(out);
    } else if (!may_become_reasoning_tag(tag_)) {
      // Plain text such as "a < b": shown now rather than held until some later ">".
      if (!in_reasoning_) out += tag_;
      tag_.clear();
    }
  }
  return out;
}

std::string ReasoningFilter::push(std::string_view chunk) {
  std::string out = filter(chunk);
  if (!awaiting_start_) return out;
  if (closing_without_opening_) {
    // What was held was reasoning whose opening tag the model left out.
    awaiting_start_ = false;
    closing_without_opening_ = false;
    holding_.clear();
    return out;
  }
  if (opening_seen_) {
    awaiting_start_ = false;
    out.insert(0, holding_);
    holding_.clear();
    return out;
  }
  holding_ += out;
  // Only blank text, or the start of an opening tag, may still turn out to open reasoning.
  if (kernel::text::is_blank(holding_) && (tag_.empty() || kOpen.starts_with(tag_))) return {};
  awaiting_start_ = false;
  return std::exchange(holding_, {});
}

std::string ReasoningFilter::end_response(bool await_next_start) {
  std::string rest;
  if (closing_without_opening_) {
    holding_.clear();
  } else {
    rest = std::exchange(holding_, {});
  }
  // An unfinished "<..." outside reasoning was text.
  if (!in_reasoning_) rest += tag_;
  tag_.clear();
  in_reasoning_ = false;
  opening_seen_ = false;
  closing_without_opening_ = false;
  awaiting_start_ = await_next_start;
  return rest;
}

}  // namespace mirvak::frontends::repl
