// The model client: an OpenAI-compatible chat-completions server behind the kernel's model port.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapters/openai_compat/capability.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "kernel/model/message.hpp"
#include "kernel/model/model_exchange.hpp"
#include "kernel/model/llm_error.hpp"
#include "kernel/ports/llm_provider.hpp"
#include "kernel/ports/model_exchange_recorder.hpp"

namespace mirvak::adapters::openai_compat {

class HttpClient;
class RequestBodyWriter;
struct SharedDiscovery;

/// Largest non-streamed reply (and error body) read into memory; more is an error.
inline constexpr std::size_t kMaxReplyBytes = 64u << 20;

/// Makes one attempt per call and never retries. Requests go to "{base}/chat/completions"
/// with a bearer key; replies are one JSON document or an event stream. Remote bodies appear
/// in errors only as "sha256={} bytes={}".
///
/// Thread safety: every operation may run from any task at once; configure it (with_*) before
/// sharing it.
class OpenAiCompatProvider final : public kernel::ports::LlmProvider,
                                   public std::enable_shared_from_this<OpenAiCompatProvider> {
 public:
  /// A zero read limit waits for a slow server without limit once connected. Transfers run on
  /// `pool` (the program's blocking-work pool), or on a pool of this module when none is given.
  [[nodiscard]] static std::expected<std::shared_ptr<OpenAiCompatProvider>, kernel::ports::LlmError> create(
      std::string base_url, std::string api_key, std::chrono::milliseconds read_timeout,
      std::optional<kernel::async::BlockingHandle> pool = std::nullopt);

  OpenAiCompatProvider& with_reasoning_effort(std::optional<std::string> effort);
  OpenAiCompatProvider& with_exchange_recorder(std::shared_ptr<kernel::ports::ModelExchangeRecorder> recorder,
                                               std::string session_id);
  void set_generation_limits(kernel::ports::GenerationLimits limits) { generation_limits_ = limits; }
  /// A client with the same settings on the same connection pool that records no exchanges.
  [[nodiscard]] std::shared_ptr<OpenAiCompatProvider> without_exchange_recorder() const;

  // LlmProvider
  [[nodiscard]] kernel::ports::ProviderContextIdentity context_identity() const override;
  [[nodiscard]] kernel::ports::GenerationLimits generation_limits() const override { return generation_limits_; }
  boost::asio::awaitable<std::expected<ModelContextProfile, kernel::ports::LlmError>> prepare_model(
      std::string model) override;
  [[nodiscard]] std::optional<ModelContextProfile> ready_model_profile(std::string_view model) const override;
  boost::asio::awaitable<kernel::ports::ChatResult> chat(kernel::model::ChatRequest request) override;
  boost::asio::awaitable<kernel::ports::ChatResult> chat_with_context(kernel::model::ChatRequest request,
                                                                      kernel::model::ExchangeContext context) override;
  boost::asio::awaitable<kernel::ports::StreamResult> chat_stream(kernel::model::ChatRequest request) override;
  boost::asio::awaitable<kernel::ports::StreamResult> chat_stream_with_context(
      kernel::model::ChatRequest request, kernel::model::ExchangeContext context) override;
  boost::asio::awaitable<kernel::ports::StreamResult> chat_stream_prepared_with_context(
      kernel::model::ChatRequest request, kernel::model::ExchangeContext context, ModelContextProfile profile) override;

  /// The profile last discovered for `model` whatever its age, else the default; never fetches.
  [[nodiscard]] ModelContextProfile cached_model_context_profile(const std::string& model) const;
  /// The non-streamed body: kernel key order unless the profile preserves reasoning history or an
  /// effort is set, then sorted keys with the extra options.
  [[nodiscard]] std::expected<std::string, kernel::ports::LlmError> serialize_chat_request(
      const kernel::model::ChatRequest& request, const ModelContextProfile& profile) const;
  /// The streamed body: sorted keys, "stream": true and usage requested.
  [[nodiscard]] std::expected<std::string, kernel::ports::LlmError> serialize_stream_chat_request(
      const kernel::model::ChatRequest& request, const ModelContextProfile& profile) const;
  [[nodiscard]] std::string chat_url() const;

 protected:
  [[nodiscard]] std::string default_adapter_id() const override { return "openai_compatible_http_v1"; }

 private:
  OpenAiCompatProvider(std::string base_url, std::string api_key, std::chrono::milliseconds read_timeout,
                       std::shared_ptr<HttpClient> client);

  [[nodiscard]] std::expected<kernel::model::ExchangeContext, kernel::ports::LlmError> standalone_exchange_context(
      const kernel::model::ChatRequest& request) const;
  [[nodiscard]] std::expected<std::string, kernel::ports::LlmError> serialize_value_route(
      const kernel::model::ChatRequest& request, const ModelContextProfile& profile, bool stream) const;
  struct OpenedExchange;
  /// Begins the capture, sends the request and reads the reply head (its status is captured).
  boost::asio::awaitable<std::expected<OpenedExchange, kernel::ports::LlmError>> open_exchange(
      std::string body, kernel::model::ExchangeContext context);
  boost::asio::awaitable<kernel::ports::ChatResult> send_chat_request(kernel::model::ChatRequest request,
                                                                      kernel::model::ExchangeContext context);
  boost::asio::awaitable<kernel::ports::StreamResult> send_stream_request(kernel::model::ChatRequest request,
                                                                          kernel::model::ExchangeContext context,
                                                                          std::optional<ModelContextProfile> profile);
  [[nodiscard]] std::vector<std::string> request_headers(bool json_body) const;
  /// `error` with the setting that mends it when `body_text` refuses a prompt past the server's context.
  [[nodiscard]] kernel::ports::LlmError with_context_size_advice(kernel::ports::LlmError error,
                                                                 std::string_view body_text) const;

  std::string base_url_;
  std::string api_key_;
  std::chrono::milliseconds read_timeout_;
  std::optional<std::string> reasoning_effort_;
  std::optional<std::string> exchange_session_id_;
  kernel::ports::GenerationLimits generation_limits_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<kernel::ports::ModelExchangeRecorder> exchange_recorder_;
  // Remembers the text of the last body's messages; each client has its own.
  std::shared_ptr<RequestBodyWriter> bodies_;

  // Call with `cache_mutex_` held: the model's profile while it is still fresh.
  [[nodiscard]] std::optional<ModelContextProfile> fresh_profile_locked(const std::string& model) const;

  // Capability cache: held only while the maps are read or written.
  mutable std::mutex cache_mutex_;
  std::map<std::string, CapabilityCacheEntry> profiles_;
  std::map<std::string, std::shared_ptr<SharedDiscovery>> in_flight_;
};

}  // namespace mirvak::adapters::openai_compat
