// Model-exchange frames, their context and the request frame builder.
#include "kernel/model/model_exchange.hpp"

#include <gtest/gtest.h>

#include "kernel/json/value_tree.hpp"
#include "kernel/ports/model_exchange_recorder.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::model {
namespace {

// Checks how model-exchange frames are built, tagged and read back. request_frame combines an
// exchange id, a context and a raw request into a frame that carries the body as hex with its
// SHA-256; putting a frame into ModelExchangeFrame adds the "kind" tag, which also selects the
// frame type on reading. The remaining tests cover optional keys, defaults for missing parts and
// the refusal of unknown names.
TEST(ModelExchange, RequestFrameOfEmptyBody) {
  ExchangeContext context;
  context.session_id = "s";
  context.request_id = "r";
  context.model = "m";
  RequestFrame frame = ports::request_frame("x1", context, ExchangeRequest{"a", "POST", "e", "c", ""});
  EXPECT_EQ(frame.body_hex, "");
  EXPECT_EQ(frame.body_sha256, util::sha256_hex(""));
  EXPECT_EQ(*json::to_json(ModelExchangeFrame{frame}),
            R"({"kind":"request","schema_version":1,"exchange_id":"x1","context":{"schema_version":1,)"
            R"("session_id":"s","turn":0,"request_id":"r","model":"m","context":{"dropped_group_ids":[],)"
            R"("dropped_unit_ids":[]}},"adapter":"a","method":"POST","endpoint_class":"e",)"
            R"("content_type":"c","body_sha256":")" +
                util::sha256_hex("") + R"(","body_hex":""})");
  // Two bytes give four lower-case digits, and 0x01 keeps its leading zero. The byte 0xff is not
  // valid UTF-8, so hex is what lets such a body go into JSON text.
  RequestFrame hex = ports::request_frame("x", context, ExchangeRequest{"a", "b", "c", "d", "\x01\xff"});
  EXPECT_EQ(hex.body_hex, "01ff");
}

TEST(ModelExchange, CompletedStatusNullAndMissing) {
  // An absent status is written as null, not left out; the read below shows that a missing key is
  // accepted as well and means the same.
  EXPECT_EQ(*json::to_json(ModelExchangeFrame{CompletedFrame{1, "x", std::nullopt, ExchangeOutcome::http_error}}),
            R"({"kind":"completed","schema_version":1,"exchange_id":"x","status":null,)"
            R"("outcome":"http_error"})");
  auto read = json::from_json<ModelExchangeFrame>(
      R"({"kind":"completed","schema_version":1,"exchange_id":"x","outcome":"completed"})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(std::get<CompletedFrame>(*read).status.has_value());
}

TEST(ModelExchange, ContextKeyCountsAndMinimalRead) {
  ExchangeContext context = ExchangeContext::standalone("s", "m");
  // Only the length is checked: 36 characters is the text form of a UUID, 32 digits and 4 hyphens.
  EXPECT_EQ(context.request_id.size(), 36u);
  const std::string six = *json::to_json(context);
  EXPECT_EQ(six.find("parent_session_id"), std::string::npos);
  context.parent_session_id = "p";
  context.logical_request_id = "l";
  context.attempt_id = "a";
  context.attempt_index = 2;
  auto tree = json::to_value(context);
  ASSERT_TRUE(tree.has_value());
  // The six keys of a standalone context are schema_version, session_id, turn, request_id, model
  // and context; the four optional ones set above bring the count to 10.
  EXPECT_EQ(tree->size(), 10u);

  // Leaves out the "context" key, which must then read as a default lineage and not as an error.
  auto minimal = json::from_json<ExchangeContext>(
      R"({"schema_version":1,"session_id":"s","turn":3,"request_id":"r","model":"m"})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_EQ(minimal->context, ContextLineage{});
  auto lineage = json::from_json<ContextLineage>("{}");
  ASSERT_TRUE(lineage.has_value());
  EXPECT_EQ(*lineage, ContextLineage{});
}

TEST(ModelExchange, ReaderRefusals) {
  auto unknown_kind = json::from_json<ModelExchangeFrame>(R"({"kind":"other"})");
  ASSERT_FALSE(unknown_kind.has_value());
  EXPECT_EQ(unknown_kind.error().message.rfind("unknown variant `other`, expected one of `request`, `response_chunk`, "
                                               "`completed`, `failed`",
                                               0),
            0u)
      << unknown_kind.error().message;
  // The other keys are in order, so the refusal must come from the outcome value, and its message
  // has to list the accepted names.
  auto bad_outcome = json::from_json<ModelExchangeFrame>(
      R"({"kind":"failed","schema_version":1,"exchange_id":"x","failure_class":"f","outcome":"x"})");
  ASSERT_FALSE(bad_outcome.has_value());
  EXPECT_NE(bad_outcome.error().message.find("`completed`, `http_error`, `transport_error`, "
                                             "`parse_error`, `cancelled`"),
            std::string::npos)
      << bad_outcome.error().message;
}

}  // namespace
}  // namespace mirvak::kernel::model
