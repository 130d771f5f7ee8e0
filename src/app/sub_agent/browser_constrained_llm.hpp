// The model client of a browser-policy child: while a repair write is required, each request is
// narrowed to one write and the reply's text is stripped.
#pragma once

#include <memory>

#include "kernel/ports/llm_provider.hpp"

namespace mirvak::app::sub_agent {

class BrowserActionState;

/// Stateless apart from the shared browser state, which is read once when a call starts.
class BrowserConstrainedLlm final : public kernel::ports::LlmProvider {
 public:
  BrowserConstrainedLlm(std::shared_ptr<kernel::ports::LlmProvider> inner, std::shared_ptr<BrowserActionState> browser);

  [[nodiscard]] boost::asio::awaitable<std::expected<kernel::ports::ModelContextProfile, kernel::ports::LlmError>>
  prepare_model(std::string model) override;
  [[nodiscard]] std::optional<kernel::ports::ModelContextProfile> ready_model_profile(
      std::string_view model) const override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::ChatResult> chat(kernel::model::ChatRequest request) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::ChatResult> chat_with_context(
      kernel::model::ChatRequest request, kernel::model::ExchangeContext context) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::StreamResult> chat_stream(
      kernel::model::ChatRequest request) override;
  [[nodiscard]] boost::asio::awaitable<kernel::ports::StreamResult> chat_stream_with_context(
      kernel::model::ChatRequest request, kernel::model::ExchangeContext context) override;

 protected:
  [[nodiscard]] std::string default_adapter_id() const override;

 private:
  std::shared_ptr<kernel::ports::LlmProvider> inner_;
  std::shared_ptr<BrowserActionState> browser_;
};

/// Every choice loses its content; a choice without tool calls gets finish_reason "length".
void strip_constrained_reply(kernel::model::ChatResponse& response);

}  // namespace mirvak::app::sub_agent
