// Think-tag splitting and the reasoning normalisers.
#include "adapters/openai_compat/reasoning.hpp"

namespace mirvak::adapters::openai_compat {

namespace ports = kernel::ports;
namespace model = kernel::model;

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// Serves servers that send reasoning in its own field when the caller doesn't want it. Errors and
// the end of the stream pass through untouched, and a chunk left with nothing after the reset is
// still delivered.
class StripReasoningStream final : public ports::ChatStream {
 public:
  explicit StripReasoningStream(std::unique_ptr<ports::ChatStream> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::optional<ports::StreamItem>> next() override {
    auto item = co_await inner_->next();
    co_return strip(std::move(item));
  }
  ports::StreamItemAtHand try_next() override {
    auto item = inner_->try_next();
    if (!item) return std::nullopt;
    // The outer optional says whether an item is at hand and the inner one whether the stream has
    // ended. Building in place keeps an ended stream from looking like one that has nothing yet.
    return ports::StreamItemAtHand{std::in_place, strip(std::move(*item))};
  }
  std::function<void()> waker() override { return inner_->waker(); }

 private:
  static std::optional<ports::StreamItem> strip(std::optional<ports::StreamItem> item) {
    if (item && item->has_value()) (*item)->reasoning_content.reset();
    return item;
  }
  std::unique_ptr<ports::ChatStream> inner_;
};

// Moves text between think tags out of each chunk's content. `splitter_` carries state from chunk
// to chunk, since a tag may be cut anywhere, so `next` and `try_next` both pass every item through
// `split` in arrival order.
class TaggedReasoningStream final : public ports::ChatStream {
 public:
  TaggedReasoningStream(std::unique_ptr<ports::ChatStream> inner, bool keep) : inner_(std::move(inner)), keep_(keep) {}

  boost::asio::awaitable<std::optional<ports::StreamItem>> next() override {
    // Once `split` has seen the end or an error, the inner stream is not asked again. This matters
    // after a final flush, when the caller still has to call once more to learn of the end.
    if (finished_) co_return std::nullopt;
    auto item = co_await inner_->next();
    co_return split(std::move(item));
  }
  ports::StreamItemAtHand try_next() override {
    if (finished_) return ports::StreamItemAtHand{std::in_place};
    auto item = inner_->try_next();
    if (!item) return std::nullopt;
    return ports::StreamItemAtHand{std::in_place, split(std::move(*item))};
  }
  std::function<void()> waker() override { return inner_->waker(); }

 private:
  std::optional<ports::StreamItem> split(std::optional<ports::StreamItem> item) {
    if (!item) {
      finished_ = true;
      // The inner stream is over, so text held back as a possible tag must be settled now. After
      // "hello <th", the "<th" still held comes out as reasoning: one last chunk if `keep_` is
      // set, otherwise the end is reported at once.
      auto [content, reasoning] = finish_reasoning_tags(splitter_);
      if (content.empty() && !(keep_ && !reasoning.empty())) return std::nullopt;
      ports::StreamChunk flush;
      if (!content.empty()) flush.content = std::move(content);
      if (keep_ && !reasoning.empty()) flush.reasoning_content = std::move(reasoning);
      return ports::StreamItem{std::move(flush)};
    }
    if (!item->has_value()) {
      // An error is the last item: it is passed on, later calls report the end, and held back text
      // is not delivered.
      finished_ = true;
      return item;
    }
    ports::StreamChunk& chunk = **item;
    if (chunk.content) {
      auto [content, reasoning] = split_reasoning_tags(splitter_, *chunk.content);
      // Content that was all tag, reasoning or held back text becomes absent rather than empty.
      // The chunk itself still goes out, so its other fields are not lost.
      if (content.empty())
        chunk.content.reset();
      else
        chunk.content = std::move(content);
      // Appending keeps reasoning the server already put in the chunk's own field, with the tagged
      // text after it.
      if (keep_)
        append_optional_text(chunk.reasoning_content, reasoning);
      else
        chunk.reasoning_content.reset();
    } else if (!keep_) {
      chunk.reasoning_content.reset();
    }
    return item;
  }

  std::unique_ptr<ports::ChatStream> inner_;
  bool keep_;
  bool finished_ = false;
  ReasoningTagSplitter splitter_;
};

}  // namespace

SplitText split_reasoning_tags(ReasoningTagSplitter& splitter, std::string_view text) {
  SplitText out;
  splitter.buffer.append(text);
  for (;;) {
    // Only the tag that would end the current state is searched for, so a second "<think>" inside
    // a section, or a "</think>" outside one, stays as plain text. "a<think>b</think>c" gives
    // content "ac" and reasoning "b".
    const std::string_view tag = splitter.in_reasoning ? kClose : kOpen;
    const auto at = splitter.buffer.find(tag);
    if (at == std::string::npos) break;
    (splitter.in_reasoning ? out.second : out.first).append(splitter.buffer, 0, at);
    splitter.buffer.erase(0, at + tag.size());
    splitter.in_reasoning = !splitter.in_reasoning;
  }
  const std::string_view tag = splitter.in_reasoning ? kClose : kOpen;
  std::size_t hold = 0;
  // Finds the longest end of the buffer that could begin the awaited tag. It starts one short of
  // the full tag because the loop above has already consumed every complete one. With "x<thi",
  // `hold` is 4, so "x" is emitted and "<thi" waits for the next call.
  for (std::size_t k = tag.size() - 1; k >= 1; --k) {
    if (std::string_view(splitter.buffer).ends_with(tag.substr(0, k))) {
      hold = k;
      break;
    }
  }
  const std::size_t emit = splitter.buffer.size() - hold;
  (splitter.in_reasoning ? out.second : out.first).append(splitter.buffer, 0, emit);
  splitter.buffer.erase(0, emit);
  return out;
}

SplitText finish_reasoning_tags(ReasoningTagSplitter& splitter) {
  std::string rest = std::move(splitter.buffer);
  // A moved-from string has no specified content, so it is cleared explicitly.
  splitter.buffer.clear();
  if (splitter.in_reasoning || kOpen.starts_with(rest)) return {std::string(), std::move(rest)};
  return {std::move(rest), std::string()};
}

void append_optional_text(std::optional<std::string>& target, std::string_view text) {
  if (text.empty()) return;
  if (target)
    target->append(text);
  else
    target = std::string(text);
}

// With structured fields the content is left alone. Otherwise each choice is split as one piece:
// "<think>plan</think>ok" leaves content "ok" and, with `keep`, adds "plan" to the reasoning.
void normalize_buffered_reasoning(model::ChatResponse& response, const ports::ModelContextProfile& profile, bool keep) {
  for (model::Choice& choice : response.choices) {
    model::ResponseMessage& message = choice.message;
    if (profile.reasoning_wire_format == ports::ReasoningWireFormat::structured_fields) {
      if (!keep) message.reasoning_content.reset();
      continue;
    }
    // A new splitter for each choice keeps an unclosed section in one from turning the next one's
    // answer into reasoning.
    ReasoningTagSplitter splitter;
    auto [content, reasoning] = split_reasoning_tags(splitter, message.content.value_or(""));
    // Both halves are needed: a reply ending in a partial tag leaves text in the splitter that the
    // first call does not return.
    auto [content_rest, reasoning_rest] = finish_reasoning_tags(splitter);
    content += content_rest;
    reasoning += reasoning_rest;
    if (content.empty())
      message.content.reset();
    else
      message.content = std::move(content);
    if (keep)
      append_optional_text(message.reasoning_content, reasoning);
    else
      message.reasoning_content.reset();
  }
}

std::unique_ptr<ports::ChatStream> normalize_reasoning_stream(std::unique_ptr<ports::ChatStream> inner,
                                                              const ports::ModelContextProfile& profile, bool keep) {
  if (profile.reasoning_wire_format == ports::ReasoningWireFormat::structured_fields) {
    // Nothing needs changing here, so the caller gets its own stream back without a wrapper.
    if (keep) return inner;
    return std::make_unique<StripReasoningStream>(std::move(inner));
  }
  return std::make_unique<TaggedReasoningStream>(std::move(inner), keep);
}

}  // namespace mirvak::adapters::openai_compat
