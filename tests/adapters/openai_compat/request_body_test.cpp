// The two routes to a request body: kernel key order, or sorted keys with the extra options.
#include <cmath>

#include <gtest/gtest.h>

#include "provider_fixture.hpp"

namespace mirvak::adapters::openai_compat::testing {
namespace {

TEST(RequestBody, DirectAndValueRoutes) {
  auto provider = make_provider("http://127.0.0.1:9/v1");
  auto request = hi_request();
  request.temperature = 0.2f;
  const ModelContextProfile legacy;
  EXPECT_EQ(provider->serialize_chat_request(request, legacy).value(),
            R"({"model":"m","messages":[{"role":"user","content":"Hi"}],"temperature":0.2})");

  ModelContextProfile preserving;
  preserving.reasoning_history = kernel::ports::ReasoningHistory::preserve_and_replay;
  EXPECT_EQ(provider->serialize_chat_request(request, preserving).value(),
            R"({"drop_thinking":true,"messages":[{"content":"Hi","role":"user"}],"model":"m",)"
            R"("temperature":0.20000000298023224})");

  provider->with_reasoning_effort("low");
  EXPECT_EQ(provider->serialize_chat_request(request, legacy).value(),
            R"({"messages":[{"content":"Hi","role":"user"}],"model":"m","reasoning_effort":"low",)"
            R"("temperature":0.20000000298023224})");

  request.temperature = std::nanf("");
  EXPECT_EQ(provider->serialize_stream_chat_request(request, legacy).value(),
            R"({"messages":[{"content":"Hi","role":"user"}],"model":"m","reasoning_effort":"low",)"
            R"("stream":true,"stream_options":{"include_usage":true},"temperature":null})");
  EXPECT_EQ(provider->chat_url(), "http://127.0.0.1:9/v1/chat/completions");
}

}  // namespace
}  // namespace mirvak::adapters::openai_compat::testing
