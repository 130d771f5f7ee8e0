// Narrowing requests and stripping replies while a browser repair write is required.
#include "app/sub_agent/browser_constrained_llm.hpp"

#include <utility>

#include "app/sub_agent/browser_action_state.hpp"

namespace mirvak::app::sub_agent {
namespace {

// Content is dropped from every item and any end is reported as cut short, so no prose reaches the
// transcript while the write is pending.
class BrowserStrippedStream final : public kernel::ports::ChatStream {
 public:
  explicit BrowserStrippedStream(std::unique_ptr<kernel::ports::ChatStream> inner) : inner_(std::move(inner)) {}

  // Waits for the inner stream's next item and strips it before handing it on. An exhausted stream
  // or an error item passes through unchanged, so the caller sees the same end and the same
  // failures as without the wrapper.
  boost::asio::awaitable<std::optional<kernel::ports::StreamItem>> next() override {
    auto item = co_await inner_->next();
    co_return strip(std::move(item));
  }
  // An empty outer optional means nothing is at hand yet, while an engaged one holding an empty
  // item means the stream has ended. std::in_place wraps strip's result explicitly, so an ended
  // stream is not mistaken for one that is merely quiet.
  kernel::ports::StreamItemAtHand try_next() override {
    auto item = inner_->try_next();
    if (!item) return std::nullopt;
    return kernel::ports::StreamItemAtHand{std::in_place, strip(std::move(*item))};
  }
  std::function<void()> waker() override { return inner_->waker(); }

 private:
  // Three cases arrive here: no item, an item holding an error, and an item holding a value. Only
  // the last is altered, and only in its content and finish_reason.
  static std::optional<kernel::ports::StreamItem> strip(std::optional<kernel::ports::StreamItem> item) {
    if (item && item->has_value()) {
      (*item)->content.reset();
      // A chunk without a finish reason keeps none, since setting one on every chunk would
      // announce the end in mid-stream.
      if ((*item)->finish_reason) (*item)->finish_reason = "length";
    }
    return item;
  }
  std::unique_ptr<kernel::ports::ChatStream> inner_;
};

// A failed open is returned as it is, because there is no stream to unwrap and the caller needs
// the error.
kernel::ports::StreamResult browser_stripped_stream(kernel::ports::StreamResult opened) {
  if (!opened) return opened;
  return std::unique_ptr<kernel::ports::ChatStream>(std::make_unique<BrowserStrippedStream>(std::move(*opened)));
}

}  // namespace

void strip_constrained_reply(kernel::model::ChatResponse& response) {
  for (auto& choice : response.choices) {
    choice.message.content.reset();
    // An absent list and an empty one both count as no calls.
    const bool has_calls = choice.message.tool_calls && !choice.message.tool_calls->empty();
    // A choice with text and finish reason "stop" ends up without text and with "length"; a choice
    // holding one call keeps the reason it came with.
    if (!has_calls) choice.finish_reason = "length";
  }
}

BrowserConstrainedLlm::BrowserConstrainedLlm(std::shared_ptr<kernel::ports::LlmProvider> inner,
                                             std::shared_ptr<BrowserActionState> browser)
    : inner_(std::move(inner)), browser_(std::move(browser)) {}

std::string BrowserConstrainedLlm::default_adapter_id() const {
  return "mirvakcore_app::sub_agent::BrowserConstrainedLlm";
}

boost::asio::awaitable<std::expected<kernel::ports::ModelContextProfile, kernel::ports::LlmError>>
BrowserConstrainedLlm::prepare_model(std::string model) {
  const auto inner = inner_;  // kept alive across the wait
  co_return co_await inner->prepare_model(std::move(model));
}

std::optional<kernel::ports::ModelContextProfile> BrowserConstrainedLlm::ready_model_profile(
    std::string_view model) const {
  return inner_->ready_model_profile(model);
}

boost::asio::awaitable<kernel::ports::ChatResult> BrowserConstrainedLlm::chat(kernel::model::ChatRequest request) {
  const auto inner = inner_;
  // Must come before the request is moved away. The answer is kept in a local, so the reply is
  // treated by the decision taken at the start even if the browser state changes during the wait.
  const bool constrained = apply_browser_constraint(*browser_, request);
  auto reply = co_await inner->chat(std::move(request));
  // An error carries no response to strip, hence the second test.
  if (constrained && reply) strip_constrained_reply(*reply);
  co_return reply;
}

boost::asio::awaitable<kernel::ports::ChatResult> BrowserConstrainedLlm::chat_with_context(
    kernel::model::ChatRequest request, kernel::model::ExchangeContext context) {
  const auto inner = inner_;
  const bool constrained = apply_browser_constraint(*browser_, request);
  auto reply = co_await inner->chat_with_context(std::move(request), std::move(context));
  if (constrained && reply) strip_constrained_reply(*reply);
  co_return reply;
}

boost::asio::awaitable<kernel::ports::StreamResult> BrowserConstrainedLlm::chat_stream(
    kernel::model::ChatRequest request) {
  const auto inner = inner_;
  const bool constrained = apply_browser_constraint(*browser_, request);
  auto opened = co_await inner->chat_stream(std::move(request));
  // The decision holds for the whole stream: once wrapped, every item up to the end is stripped,
  // whatever happens to the browser state meanwhile.
  co_return constrained ? browser_stripped_stream(std::move(opened)) : std::move(opened);
}

boost::asio::awaitable<kernel::ports::StreamResult> BrowserConstrainedLlm::chat_stream_with_context(
    kernel::model::ChatRequest request, kernel::model::ExchangeContext context) {
  const auto inner = inner_;
  const bool constrained = apply_browser_constraint(*browser_, request);
  auto opened = co_await inner->chat_stream_with_context(std::move(request), std::move(context));
  co_return constrained ? browser_stripped_stream(std::move(opened)) : std::move(opened);
}

}  // namespace mirvak::app::sub_agent
