// Default operations of the model port.
#include "kernel/ports/llm_provider.hpp"

#include "kernel/json/record.hpp"

namespace mirvak::kernel::ports {

// Supplies the behaviour a model provider inherits when it overrides nothing: an identity without
// digests, unknown limits and no profile at hand. A stream call with a prepared profile falls
// through to the provider's own context-only call. The text names of profile resolutions and the
// JSON schema of the identity are defined here too.
std::string_view profile_resolution_name(ProfileResolution resolution) {
  switch (resolution) {
    case ProfileResolution::default_:
      return "default";
    case ProfileResolution::declared:
      return "declared";
    case ProfileResolution::absent:
      return "absent";
    case ProfileResolution::unavailable:
      return "unavailable";
    case ProfileResolution::invalid:
      return "invalid";
  }
  // Reached only by a value outside the five enumerators, such as a byte 5 cast to the type.
  return "default";
}

ProviderContextIdentity LlmProvider::context_identity() const {
  // Filled by position, so the order must follow the struct's fields. The id call is virtual: an
  // adapter can rename itself without overriding this method.
  return ProviderContextIdentity{default_adapter_id(), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

GenerationLimits LlmProvider::generation_limits() const { return {}; }

std::optional<ModelContextProfile> LlmProvider::ready_model_profile(std::string_view) const { return std::nullopt; }

boost::asio::awaitable<StreamResult> LlmProvider::chat_stream_prepared_with_context(model::ChatRequest request,
                                                                                    model::ExchangeContext context,
                                                                                    ModelContextProfile) {
  co_return co_await chat_stream_with_context(std::move(request), std::move(context));
}

std::string LlmProvider::default_adapter_id() const { return "mirvakcore_kernel::ports::llm::LlmProvider"; }

MIRVAK_JSON_DECLARE(ProviderContextIdentity) {
  using I = ProviderContextIdentity;
  // Built once, on the first call, and shared by later ones.
  static const auto schema = json::record<I>(
      "ProviderContextIdentity",
      {json::field<&I::adapter_id>("adapter_id"),
       json::field<&I::endpoint_class_digest>("endpoint_class_digest", json::null_when_absent),
       json::field<&I::request_options_digest>("request_options_digest", json::null_when_absent),
       json::field<&I::model_artifact_digest>("model_artifact_digest", json::null_when_absent),
       json::field<&I::tokenizer_artifact_digest>("tokenizer_artifact_digest", json::null_when_absent)});
  return schema;
}

}  // namespace mirvak::kernel::ports
