// The reasoning filter and line assembly of assistant text.
#include "frontends/repl/reasoning_filter.hpp"

#include "kernel/text/whitespace.hpp"

namespace mirvak::frontends::repl {
namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// Whether `tag` may still grow into one of the two reasoning tags.
bool may_become_reasoning_tag(std::string_view tag) {
  return kOpen.starts_with(tag) || kClose.starts_with(tag);
}

std::string_view without_line_ends(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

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
      if (c == '<') tag_ = "<";
      else if (!in_reasoning_) out += c;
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

std::vector<std::string> ReasoningFilter::push(std::string_view chunk) {
  std::string out = filter(chunk);
  if (out.empty()) return {};
  if (!awaiting_start_) {
    line_ += out;
  } else if (closing_without_opening_) {
    // What was held was reasoning whose opening tag the model left out.
    awaiting_start_ = false;
    closing_without_opening_ = false;
    holding_.clear();
    line_ += out;
  } else if (opening_seen_) {
    awaiting_start_ = false;
    line_ += holding_;
    line_ += out;
    holding_.clear();
  } else {
    holding_ += out;
    if (holding_.size() > kReasoningHoldLimit) {
      awaiting_start_ = false;
      line_ += holding_;
      holding_.clear();
    }
  }
  return take_lines(/*flush=*/false);
}

std::vector<std::string> ReasoningFilter::end_response(bool await_next_start) {
  if (closing_without_opening_) {
    holding_.clear();
  } else {
    line_ += holding_;
    holding_.clear();
  }
  // An unfinished "<..." outside reasoning was text.
  if (!in_reasoning_) line_ += tag_;
  tag_.clear();
  in_reasoning_ = false;
  opening_seen_ = false;
  closing_without_opening_ = false;
  awaiting_start_ = await_next_start;
  return take_lines(/*flush=*/true);
}

std::vector<std::string> ReasoningFilter::take_lines(bool flush) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = line_.find('\n', start);
    if (end == std::string::npos) break;
    const std::string_view line = without_line_ends(std::string_view(line_).substr(start, end - start));
    if (!kernel::text::is_blank(line)) lines.emplace_back(line);
    start = end + 1;
  }
  line_.erase(0, start);
  if (flush) {
    const std::string_view rest = without_line_ends(line_);
    if (!kernel::text::is_blank(rest)) lines.emplace_back(rest);
    line_.clear();
  }
  return lines;
}

}  // namespace mirvak::frontends::repl
