// Capability discovery: the listing's capability object, the cache and the shared discovery.
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kernel/json/value_tree.hpp"
#include "kernel/util/sha256.hpp"
#include "provider_fixture.hpp"

namespace mirvak::adapters::openai_compat::testing {
namespace {

using namespace std::chrono_literals;
using test_support::ModelServer;
using test_support::Reply;
using R = ProfileResolution;

// Checks how a model listing becomes a context profile, and how the provider fetches, caches and
// shares that profile. The document tests feed listings straight to the parser; the fixture tests
// serve them from a local server and count the requests for the model list. That count is the main
// evidence, since a cached or shared discovery shows as a number that stays at one. The listing
// made here puts another model first, so the profile has to be found by its id and not by
// position.
nlohmann::json listing_with(nlohmann::json caps) {
  return {{"data", {{{"id", "other"}}, {{"id", "m"}, {"mirvak_capabilities", std::move(caps)}}}}};
}

TEST(CapabilityDocument, ProfilesFromListings) {
  const std::string upper(64, 'A');
  struct Case {
    const char* name;
    nlohmann::json listing;
    R resolution;
    bool preserve;
    kernel::ports::ReasoningWireFormat wire;
    // The version is kept even when it makes the profile invalid: schema 2 gives invalid with
    // version 2, while the text "1" gives no version at all.
    std::optional<std::uint32_t> schema_version;
  };
  using W = kernel::ports::ReasoningWireFormat;
  const nlohmann::json base = {{"schema_version", 1}, {"reasoning_history", "preserve_and_replay"}};
  // Changes one member of a valid capability object, so the case's result hangs on that member.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json caps = base;
    caps[key] = std::move(value);
    return listing_with(caps);
  };
  // A member of the wrong type is not treated alike everywhere: a numeric wire format is passed
  // over and the profile stays declared, but a null artifact digest makes it invalid. A listing
  // without data is invalid, while one that has data but no capabilities for the model is absent.
  const std::vector<Case> cases = {
      {"minimal", listing_with(base), R::declared, true, W::structured_fields, 1},
      {"tagged", with("reasoning_wire_format", "tagged_content"), R::declared, true, W::tagged_content, 1},
      {"unknown format", with("reasoning_wire_format", "xml"), R::invalid, false, W::structured_fields, 1},
      {"format number", with("reasoning_wire_format", 5), R::declared, true, W::structured_fields, 1},
      {"schema 2", with("schema_version", 2), R::invalid, false, W::structured_fields, 2},
      {"schema text", with("schema_version", "1"), R::invalid, false, W::structured_fields, std::nullopt},
      {"artifact 63", with("model_artifact_sha256", std::string(63, 'a')), R::invalid, false, W::structured_fields, 1},
      {"artifact null", with("model_artifact_sha256", nullptr), R::invalid, false, W::structured_fields, 1},
      {"artifact upper", with("tokenizer_artifact_sha256", upper), R::declared, true, W::structured_fields, 1},
      {"no data", nlohmann::json{{"object", "list"}}, R::invalid, false, W::structured_fields, std::nullopt},
      {"empty data", nlohmann::json{{"data", nlohmann::json::array()}}, R::absent, false, W::structured_fields,
       std::nullopt},
      {"no caps", nlohmann::json{{"data", {{{"id", "m"}}}}}, R::absent, false, W::structured_fields, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = model_context_profile_from_document("m", c.listing);
    EXPECT_EQ(p.resolution, c.resolution);
    EXPECT_EQ(p.preserves_reasoning_history(), c.preserve);
    EXPECT_EQ(p.reasoning_wire_format, c.wire);
    EXPECT_EQ(p.schema_version, c.schema_version);
  }
  const auto up = model_context_profile_from_document("m", with("tokenizer_artifact_sha256", upper));
  ASSERT_TRUE(up.tokenizer_artifact_digest);
  // Two upper-case hex digits make one byte, so "AA" reads as 0xAA.
  EXPECT_EQ((*up.tokenizer_artifact_digest)[0], 0xAA);
}

TEST(CapabilityDocument, DigestIgnoresKeyOrderOfTheServer) {
  // Both documents hold the same members in a different order at three levels: the model entry,
  // the capability object and the nested x.
  auto a = kernel::json::parse_value(
      R"({"data":[{"id":"m","mirvak_capabilities":{"schema_version":1,"reasoning_history":"preserve_and_replay","x":{"b":1,"a":2}}}]})");
  auto b = kernel::json::parse_value(
      R"({"data":[{"mirvak_capabilities":{"x":{"a":2,"b":1},"reasoning_history":"preserve_and_replay","schema_version":1},"id":"m"}]})");
  ASSERT_TRUE(a && b);
  const auto pa = model_context_profile_from_document("m", *a);
  const auto pb = model_context_profile_from_document("m", *b);
  // Without this check two missing digests would compare equal and the test would pass for
  // nothing.
  ASSERT_TRUE(pa.capability_document_digest);
  EXPECT_EQ(pa.capability_document_digest, pb.capability_document_digest);
}

TEST(CapabilityDocument, FreshnessAndIdentity) {
  // Freshness is a function of the entry and a given time, so the limits are tested by adding to
  // t0 instead of waiting.
  const auto t0 = std::chrono::steady_clock::now();
  CapabilityCacheEntry declared{profile_with_resolution(R::declared), t0};
  CapabilityCacheEntry other{profile_with_resolution(R::unavailable), t0};
  EXPECT_TRUE(capability_cache_entry_is_fresh(declared, t0 + 299s));
  // The limit itself is already stale: a declared profile lasts while its age is below 300
  // seconds, an unavailable one below 30.
  EXPECT_FALSE(capability_cache_entry_is_fresh(declared, t0 + 300s));
  EXPECT_TRUE(capability_cache_entry_is_fresh(other, t0 + 29s));
  EXPECT_FALSE(capability_cache_entry_is_fresh(other, t0 + 30s));
  // An entry stamped later than the time asked about counts as fresh; its age is negative here,
  // minus 10 seconds.
  EXPECT_TRUE(capability_cache_entry_is_fresh(other, t0 - 10s));

  auto a = OpenAiCompatProvider::create("http://h/v1", "k1", {});
  // The two providers differ in trailing slashes and in the key, and neither difference may show
  // in the context identity.
  auto b = OpenAiCompatProvider::create("http://h/v1//", "k2", {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->context_identity(), (*b)->context_identity());
  EXPECT_EQ((*a)->context_identity().adapter_id, "openai_compatible_http_v1");
  EXPECT_EQ((*a)->context_identity().request_options_digest,
            kernel::util::tagged_digest("mirvak/openai-compatible-request-options/v1", "null"));
  (*b)->with_reasoning_effort("high");
  EXPECT_EQ((*b)->context_identity().request_options_digest,
            kernel::util::tagged_digest("mirvak/openai-compatible-request-options/v1", "\"high\""));
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that did not start.
  void SetUp() override { ASSERT_TRUE(server.start()); }
  // Counts by exact path, so chat requests do not disturb the number and a doubled slash in the
  // path would not be counted.
  std::size_t model_gets() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/v1/models" ? 1 : 0;
    return n;
  }
  ModelServer server;
};

TEST_F(DiscoveryTest, DeclaredProfileIsCachedAndSentWithTheBearerKey) {
  server.set_models(listing_with({{"schema_version", 1}, {"reasoning_history", "preserve_and_replay"}}));
  // The extra slash must be dropped when the path is joined, or the request would miss /v1/models.
  auto provider = make_provider(server.base_url() + "/");
  EXPECT_FALSE(provider->ready_model_profile("m")) << "nothing is held before the first discovery";
  auto first = run_coro(provider->prepare_model("m"));
  auto second = run_coro(provider->prepare_model("m"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->resolution, R::declared);
  EXPECT_EQ(*first, *second);
  // Two preparations and one request: the second profile came from the cache.
  EXPECT_EQ(model_gets(), 1u);
  EXPECT_EQ(server.requests().at(0).method, "GET");
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(provider->cached_model_context_profile("m"), *first);
  EXPECT_EQ(provider->ready_model_profile("m"), *first);
  EXPECT_FALSE(provider->ready_model_profile("n"));
  // For a model that was never asked about, the ready profile is empty, while the cached lookup
  // falls back to a profile with the default resolution.
  EXPECT_EQ(provider->cached_model_context_profile("n").resolution, R::default_);
}

TEST_F(DiscoveryTest, FailuresBecomeResolutions) {
  auto provider = make_provider(server.base_url());
  server.set_models_reply(Reply::error(404, "no"));
  EXPECT_EQ(run_coro(provider->prepare_model("a"))->resolution, R::unavailable);
  // A successful status with an unreadable body is invalid, whereas the 404 above is unavailable.
  // The models have different names because a result is held per model and "a" would be answered
  // from the cache.
  server.set_models_reply(Reply::body(200, "not json", "text/plain"));
  EXPECT_EQ(run_coro(provider->prepare_model("b"))->resolution, R::invalid);
  // The unavailable result is still fresh: no new request for "a".
  const std::size_t before = model_gets();
  EXPECT_EQ(run_coro(provider->prepare_model("a"))->resolution, R::unavailable);
  EXPECT_EQ(model_gets(), before);
}

TEST_F(DiscoveryTest, SilentServerIsUnavailableAfterFiveSeconds) {
  server.set_models_reply(Reply::hang());
  auto provider = make_provider(server.base_url());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_coro(provider->prepare_model("m"))->resolution, R::unavailable);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the wait really ran into the time limit and did not fail at once;
  // half a second is left as slack.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 60s);  // without the limit the wait never ends
}

TEST_F(DiscoveryTest, ConcurrentDiscoveriesMakeOneRequest) {
  // The delay of 300 ms holds the first discovery open long enough for the second call to meet it
  // still running.
  server.set_models_reply(
      Reply::json(listing_with({{"schema_version", 1}, {"reasoning_history", "preserve_and_replay"}})).after(300ms));
  auto provider = make_provider(server.base_url());
  using namespace boost::asio::experimental::awaitable_operators;
  // The provider comes in as a parameter because the coroutine's frame keeps its parameters, while
  // a capture would live in the temporary lambda object.
  auto both = run_coro([](std::shared_ptr<OpenAiCompatProvider> p) -> boost::asio::awaitable<std::pair<R, R>> {
    // The operator starts both preparations and resumes when both have finished.
    auto [a, b] = co_await (p->prepare_model("m") && p->prepare_model("m"));
    co_return std::pair{a->resolution, b->resolution};
  }(provider));
  EXPECT_EQ(both.first, R::declared);
  EXPECT_EQ(both.second, R::declared);
  EXPECT_EQ(model_gets(), 1u);
}

TEST_F(DiscoveryTest, ADiscoveryEndingAfterItsWaitersSchedulerIsGoneIsStillKept) {
  // A run that ends (an interrupt, an early error) while the profile is asked for: the waiter's scheduler
  // is destroyed with the wait, and the answer arrives afterwards on the discovery's own thread.
  server.set_models_reply(
      Reply::json(listing_with({{"schema_version", 1}, {"reasoning_history", "preserve_and_replay"}})).after(300ms));
  auto provider = make_provider(server.base_url());
  {
    // The scheduler lives in this inner scope, so leaving the scope destroys it together with the
    // suspended wait.
    boost::asio::io_context io;
    boost::asio::co_spawn(io, provider->prepare_model("m"), boost::asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (model_gets() == 0 && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
    // The request must have reached the server before the scheduler goes away; otherwise the test
    // would not cover a discovery already under way.
    ASSERT_EQ(model_gets(), 1u);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Nothing signals the late arrival to this thread, so the cache is polled, with a deadline that
  // turns a lost result into a failure instead of a hang.
  while (provider->cached_model_context_profile("m").resolution != R::declared &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(provider->cached_model_context_profile("m").resolution, R::declared);
  EXPECT_EQ(run_coro(provider->prepare_model("m"))->resolution, R::declared);
  // The later preparation, on a new scheduler, used the kept result and sent no request of its
  // own.
  EXPECT_EQ(model_gets(), 1u);
}

}  // namespace
}  // namespace mirvak::adapters::openai_compat::testing
