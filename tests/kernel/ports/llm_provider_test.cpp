// Model errors, provider identity and the reasoning policy.
#include "kernel/ports/llm_provider.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kernel/json/json.hpp"
#include "kernel/ports/reasoning_policy.hpp"
#include "support/bounded_run.hpp"

namespace mirvak::kernel::ports {
namespace {

using namespace std::chrono_literals;

TEST(LlmError, DisplayClassStatusAndAuditSummary) {
  struct Case {
    LlmError error;
    std::string display;
    std::string summary;
    bool retriable;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {LlmError::transient("reset"), "transient: reset",
       "class=provider_transient_failure;status=none;detail_bytes=5", true, "Transient"},
      {LlmError::rate_limit("slow down", std::nullopt), "rate limit (retry_after=None)",
       "class=provider_rate_limit;status=429;detail_bytes=9", true, "RateLimit"},
      {LlmError::rate_limit("", 30s), "rate limit (retry_after=Some(30s))",
       "class=provider_rate_limit;status=429;detail_bytes=0", true, "RateLimit"},
      {LlmError::rate_limit("", 1500ms), "rate limit (retry_after=Some(1.5s))",
       "class=provider_rate_limit;status=429;detail_bytes=0", true, "RateLimit"},
      {LlmError::permanent("twelve bytes", 404), "permanent status 404",
       "class=provider_permanent;status=404;detail_bytes=12", false, "Permanent"},
      {LlmError::schema("bad"), "schema: bad", "class=provider_schema;status=none;detail_bytes=3",
       false, "Schema"},
      {LlmError::cancelled(), "cancelled", "class=cancelled;status=none;detail_bytes=0", false,
       "Cancelled"},
      {LlmError::internal("oops"), "internal: oops",
       "class=agent_internal;status=none;detail_bytes=4", false, "Internal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.audit_summary(), c.summary);
    EXPECT_EQ(c.error.is_retriable(), c.retriable) << c.display;
    EXPECT_EQ(c.error.kind_name(), c.kind);
  }
  EXPECT_EQ(LlmError::permanent("", 404).http_status(), 404);
  EXPECT_EQ(LlmError::rate_limit("", std::nullopt).http_status(), 429);
  EXPECT_FALSE(LlmError::transient("").http_status().has_value());
}

TEST(LlmError, OptionalDurationDebugForm) {
  EXPECT_EQ(optional_duration_debug(std::nullopt), "None");
  EXPECT_EQ(optional_duration_debug(250ms), "Some(250ms)");
}

TEST(ReasoningPolicy, ValidationOrder) {
  struct Case {
    ReasoningPolicy policy;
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
  ReasoningPolicy plaintext{.capture = C::plaintext, .replay = R::volatile_same_process};
  EXPECT_TRUE(plaintext.captures_plaintext());
  EXPECT_TRUE(plaintext.replays_volatile_plaintext());
  EXPECT_EQ(*json::to_json(plaintext),
            R"({"capture":"plaintext","persistence":"none","replay":"volatile_same_process",)"
            R"("ui":"hidden","diagnostic_exchange_capture":"off"})");
}

class StubProvider : public LlmProvider {
 public:
  boost::asio::awaitable<std::expected<ModelContextProfile, LlmError>> prepare_model(
      std::string) override {
    co_return ModelContextProfile{};
  }
  boost::asio::awaitable<ChatResult> chat(model::ChatRequest) override {
    co_return std::unexpected(LlmError::cancelled());
  }
  boost::asio::awaitable<ChatResult> chat_with_context(model::ChatRequest,
                                                       model::ExchangeContext) override {
    co_return std::unexpected(LlmError::cancelled());
  }
  boost::asio::awaitable<StreamResult> chat_stream(model::ChatRequest) override {
    co_return std::unexpected(LlmError::schema("plain"));
  }
  boost::asio::awaitable<StreamResult> chat_stream_with_context(
      model::ChatRequest request, model::ExchangeContext context) override {
    co_return std::unexpected(LlmError::schema(request.model + "/" + context.session_id));
  }
};

TEST(LlmProvider, DefaultsAndPreparedStreamForwarding) {
  StubProvider provider;
  const ProviderContextIdentity identity = provider.context_identity("any-model");
  EXPECT_EQ(*json::to_json(identity),
            R"({"adapter_id":"mirvakcore_kernel::ports::llm::LlmProvider",)"
            R"("endpoint_class_digest":null,"request_options_digest":null,)"
            R"("model_artifact_digest":null,"tokenizer_artifact_digest":null})");
  EXPECT_EQ(provider.generation_limits(), GenerationLimits{});

  boost::asio::io_context io;
  model::ChatRequest request;
  request.model = "m";
  auto result = test_support::run_bounded(
      io, provider.chat_stream_prepared_with_context(request, model::ExchangeContext::standalone("s", "m"),
                                                     ModelContextProfile{}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "schema: m/s");
}

TEST(ModelContextProfile, PreservesReasoningHistory) {
  ModelContextProfile profile;
  EXPECT_FALSE(profile.preserves_reasoning_history());
  profile.reasoning_history = ReasoningHistory::preserve_and_replay;
  EXPECT_TRUE(profile.preserves_reasoning_history());
  EXPECT_EQ(profile_resolution_name(ProfileResolution::default_), "default");
  EXPECT_EQ(profile_resolution_name(ProfileResolution::invalid), "invalid");
}

}  // namespace
}  // namespace mirvak::kernel::ports
