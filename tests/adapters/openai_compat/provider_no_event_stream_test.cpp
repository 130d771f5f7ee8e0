// The model client when a 2xx streamed answer holds no event-stream payload at all: a permanent
// error that names what came back (content type and size, never the body), while a stream that
// delivered payloads may still end without "[DONE]".
#include <gtest/gtest.h>

#include "provider_fixture.hpp"

namespace mirvak::adapters::openai_compat::testing {
namespace {

using test_support::ModelServer;
using test_support::Reply;
using test_support::SseStream;

class ProviderNoEventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }
  ModelServer server;
};

TEST_F(ProviderNoEventStreamTest, BodiesWithoutAnyPayloadArePermanentErrorsNamingWhatCameBack) {
  struct Case {
    std::string name;
    Reply reply;
    std::string named;
  };
  const std::string page = "<html><body>secret page text</body></html>";
  const std::vector<Case> cases = {
      {"web page", Reply::body(200, page, "text/html"),
       "content type \"text/html\", " + std::to_string(page.size()) + " bytes"},
      {"empty body", Reply::body(200, "", "text/event-stream"), "content type \"text/event-stream\", 0 bytes"},
      {"comments only", Reply::stream(SseStream().comment("keep-alive").comment("keep-alive")),
       "content type \"text/event-stream\", 26 bytes"},
  };
  auto provider = make_provider(server.base_url());
  for (const auto& c : cases) {
    server.push(c.reply);
    const Collected got = stream_all(provider, hi_request());
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_EQ(got.error->kind(), ports::LlmError::Kind::Permanent) << c.name;
    EXPECT_EQ(got.error->http_status(), 200) << c.name;
    EXPECT_EQ(got.error->detail(), "the model server's reply holds no event stream (" + c.named +
                                       "); check that base_url names the API root")
        << c.name;
    EXPECT_TRUE(got.chunks.empty()) << c.name;
  }
}

TEST_F(ProviderNoEventStreamTest, StreamsWithPayloadsKeepTheirNormalEnd) {
  auto provider = make_provider(server.base_url());
  // Chunks, then the end of the body without "[DONE]".
  server.push(Reply::stream(SseStream().role().text("Hel").text("lo")));
  Collected got = stream_all(provider, hi_request());
  EXPECT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.content(), "Hello");
  // Nothing but "[DONE]": an empty answer, as the server said.
  server.push(Reply::stream(SseStream().done()));
  got = stream_all(provider, hi_request());
  EXPECT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.content(), "");
}

}  // namespace
}  // namespace mirvak::adapters::openai_compat::testing
