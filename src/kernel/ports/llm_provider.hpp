// The port through which the engine reaches the model, with what a provider reports about
// itself and the items of a streamed reply.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/json/fwd.hpp"
#include "kernel/model/message.hpp"
#include "kernel/model/model_exchange.hpp"
#include "kernel/model/llm_error.hpp"

namespace mirvak::kernel::ports {

/// What a provider reports about itself for context digests. Written with every key, null
/// for an absent digest.
struct ProviderContextIdentity {
  std::string adapter_id;
  std::optional<std::string> endpoint_class_digest;
  std::optional<std::string> request_options_digest;
  std::optional<std::string> model_artifact_digest;
  std::optional<std::string> tokenizer_artifact_digest;

  friend bool operator==(const ProviderContextIdentity&, const ProviderContextIdentity&) = default;
};

MIRVAK_JSON_DECLARE(ProviderContextIdentity);

/// What a provider knows of the model's limits.
struct GenerationLimits {
  std::optional<std::uint32_t> context_window_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  friend bool operator==(const GenerationLimits&, const GenerationLimits&) = default;
};

enum class ReasoningHistory { legacy, preserve_and_replay };
enum class ReasoningWireFormat { structured_fields, tagged_content };
/// How a profile was resolved; the byte values are 0 to 4 in this order.
enum class ProfileResolution : std::uint8_t { default_, declared, absent, unavailable, invalid };
/// "default", "declared", "absent", "unavailable", "invalid".
[[nodiscard]] std::string_view profile_resolution_name(ProfileResolution resolution);

/// The model's resolved context profile; the model client fills it from the model server's
/// capability document.
struct ModelContextProfile {
  std::optional<std::uint32_t> schema_version;
  ReasoningHistory reasoning_history = ReasoningHistory::legacy;
  ReasoningWireFormat reasoning_wire_format = ReasoningWireFormat::structured_fields;
  std::optional<std::array<std::uint8_t, 32>> capability_document_digest;
  std::optional<std::array<std::uint8_t, 32>> model_artifact_digest;
  std::optional<std::array<std::uint8_t, 32>> tokenizer_artifact_digest;
  ProfileResolution resolution = ProfileResolution::default_;

  /// True when the model keeps its earlier reasoning in its context.
  [[nodiscard]] bool preserves_reasoning_history() const {
    return reasoning_history == ReasoningHistory::preserve_and_replay;
  }
  friend bool operator==(const ModelContextProfile&, const ModelContextProfile&) = default;
};

struct ToolCallFunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  friend bool operator==(const ToolCallFunctionDelta&, const ToolCallFunctionDelta&) = default;
};

/// A fragment of one tool call; fragments with the same index are merged.
struct ToolCallDelta {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<ToolCallFunctionDelta> function;
  friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
};

/// One item of a streamed reply.
struct ResponseDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCallDelta>> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<model::TokenUsage> usage;
  friend bool operator==(const ResponseDelta&, const ResponseDelta&) = default;
};
/// The model client's name for a stream item.
using StreamChunk = ResponseDelta;

using StreamItem = std::expected<ResponseDelta, LlmError>;
/// What a stream holds without waiting: none when it would have to wait; else the item, or an empty
/// inner value at the end of the stream.
using StreamItemAtHand = std::optional<std::optional<StreamItem>>;

/// A streamed reply. Destroying it abandons the transfer.
class ChatStream {
 public:
  virtual ~ChatStream() = default;
  /// The next delta or error item; none at the end of the stream.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
  /// What `next` would give when it is already at hand, without waiting; the default never has
  /// anything at hand.
  [[nodiscard]] virtual StreamItemAtHand try_next() { return std::nullopt; }
  /// A call that ends a pending or later `next` soon, with a cancellation error, instead of waiting
  /// for the server: for a cancellation to wake the reader without a race around every wait. It
  /// may be made from any thread, any number of times, even once the stream is gone. Empty (the
  /// default) when the stream cannot be woken so.
  [[nodiscard]] virtual std::function<void()> waker() { return {}; }
};

using ChatResult = std::expected<model::ChatResponse, LlmError>;
using StreamResult = std::expected<std::unique_ptr<ChatStream>, LlmError>;

/// The model port. One attempt per call, no retries. Implementations may be shared by tasks.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  /// Default: adapter id `default_adapter_id()`, the four digests absent.
  [[nodiscard]] virtual ProviderContextIdentity context_identity() const;
  /// The model is not part of a provider's identity; this form serves callers that pass it.
  [[nodiscard]] ProviderContextIdentity context_identity(std::string_view /*model*/) const {
    return context_identity();
  }
  /// Default: both limits absent.
  [[nodiscard]] virtual GenerationLimits generation_limits() const;
  [[nodiscard]] GenerationLimits generation_limits(std::string_view /*model*/) const { return generation_limits(); }
  /// The profile of the named model. A provider that cannot fail always returns a value.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<ModelContextProfile, LlmError>> prepare_model(
      std::string model) = 0;
  /// What `prepare_model` would return at once, without waiting, when the provider already holds it;
  /// otherwise none. Default: none.
  [[nodiscard]] virtual std::optional<ModelContextProfile> ready_model_profile(std::string_view model) const;
  [[nodiscard]] virtual boost::asio::awaitable<ChatResult> chat(model::ChatRequest request) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<ChatResult> chat_with_context(model::ChatRequest request,
                                                                             model::ExchangeContext context) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<StreamResult> chat_stream(model::ChatRequest request) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<StreamResult> chat_stream_with_context(
      model::ChatRequest request, model::ExchangeContext context) = 0;
  /// Default: `chat_stream_with_context`; the profile is dropped.
  [[nodiscard]] virtual boost::asio::awaitable<StreamResult> chat_stream_prepared_with_context(
      model::ChatRequest request, model::ExchangeContext context, ModelContextProfile profile);

 protected:
  /// The adapter id of the default identity; C++ has no portable type name, so each adapter
  /// names itself. The base name is used by providers that declare none.
  [[nodiscard]] virtual std::string default_adapter_id() const;
};

}  // namespace mirvak::kernel::ports
