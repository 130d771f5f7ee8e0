// Provider identity and the reasoning policy.
#include "kernel/ports/llm_provider.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kernel/json/json.hpp"
#include "kernel/ports/reasoning_policy.hpp"
#include "support/bounded_run.hpp"

namespace mirvak::kernel::ports {
namespace {

// validate reports one refusal, so the order of its checks is visible to callers. The second row
// sets both durable persistence and durable replay and expects the persistence text; the third
// sets replay alone and gets the replay text.
TEST(ReasoningPolicy, ValidationOrder) {
  struct Case {
    ReasoningPolicy policy;
    // An empty value means that the policy must be accepted.
    std::optional<std::string> refusal;
  };
  using C = ReasoningCapture;
  using R = ReasoningReplay;
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{.persistence = ReasoningPersistence::encrypted_vault, .replay = R::durable_resume},
       "durable reasoning persistence is not implemented"},
      {{.replay = R::durable_resume}, "durable reasoning replay is not implemented"},
      {{.ui = ReasoningUi::raw_session_grant}, "raw reasoning UI grants are not implemented"},
      {{.capture = C::discard, .replay = R::volatile_same_process},
       "volatile reasoning replay requires plaintext capture"},
      {{.capture = C::plaintext, .replay = R::volatile_same_process}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = c.policy.validate();
    if (c.refusal) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.refusal);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }
  // Only capture and replay are set, so the other three JSON values show the defaults: none,
  // hidden and off.
  ReasoningPolicy plaintext{.capture = C::plaintext, .replay = R::volatile_same_process};
  EXPECT_TRUE(plaintext.captures_plaintext());
  EXPECT_TRUE(plaintext.replays_volatile_plaintext());
  EXPECT_EQ(*json::to_json(plaintext),
            R"({"capture":"plaintext","persistence":"none","replay":"volatile_same_process",)"
            R"("ui":"hidden","diagnostic_exchange_capture":"off"})");
}

// Leaves chat_stream_prepared_with_context to the base class, whose default is what the test
// calls. Each streaming override gives a different error text, so the result shows which one the
// default reached.
class StubProvider : public LlmProvider {
 public:
  boost::asio::awaitable<std::expected<ModelContextProfile, LlmError>> prepare_model(std::string) override {
    co_return ModelContextProfile{};
  }
  boost::asio::awaitable<ChatResult> chat(model::ChatRequest) override {
    co_return std::unexpected(LlmError::cancelled());
  }
  boost::asio::awaitable<ChatResult> chat_with_context(model::ChatRequest, model::ExchangeContext) override {
    co_return std::unexpected(LlmError::cancelled());
  }
  boost::asio::awaitable<StreamResult> chat_stream(model::ChatRequest) override {
    co_return std::unexpected(LlmError::schema("plain"));
  }
  boost::asio::awaitable<StreamResult> chat_stream_with_context(model::ChatRequest request,
                                                                model::ExchangeContext context) override {
    // Echoes the model and the session id, which proves that both the request and the context
    // arrive unchanged in those fields.
    co_return std::unexpected(LlmError::schema(request.model + "/" + context.session_id));
  }
};

TEST(LlmProvider, DefaultsAndPreparedStreamForwarding) {
  StubProvider provider;
  // The model name passed in does not show in the identity. A provider that overrides nothing
  // reports the adapter id of the port and null for the four digests.
  const ProviderContextIdentity identity = provider.context_identity("any-model");
  EXPECT_EQ(*json::to_json(identity), R"({"adapter_id":"mirvakcore_kernel::ports::llm::LlmProvider",)"
                                      R"("endpoint_class_digest":null,"request_options_digest":null,)"
                                      R"("model_artifact_digest":null,"tokenizer_artifact_digest":null})");
  EXPECT_EQ(provider.generation_limits(), GenerationLimits{});

  boost::asio::io_context io;
  model::ChatRequest request;
  request.model = "m";
  // The forwarding default must reach the override that takes a context: "m/s" is the model and
  // the session. If it used chat_stream, the text would be "schema: plain" and the session would
  // be lost.
  auto result =
      test_support::run_bounded(io, provider.chat_stream_prepared_with_context(
                                        request, model::ExchangeContext::standalone("s", "m"), ModelContextProfile{}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "schema: m/s");
}

// A fresh profile does not preserve reasoning history; the field has to be set to
// preserve_and_replay first.
TEST(ModelContextProfile, PreservesReasoningHistory) {
  ModelContextProfile profile;
  EXPECT_FALSE(profile.preserves_reasoning_history());
  profile.reasoning_history = ReasoningHistory::preserve_and_replay;
  EXPECT_TRUE(profile.preserves_reasoning_history());
  // The enumerator ends in an underscore because default is a C++ keyword, and the printed name
  // drops it.
  EXPECT_EQ(profile_resolution_name(ProfileResolution::default_), "default");
  EXPECT_EQ(profile_resolution_name(ProfileResolution::invalid), "invalid");
}

}  // namespace
}  // namespace mirvak::kernel::ports
