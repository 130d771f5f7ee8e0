// The strict TLS presentation codec: varint headers, minimal form, trailing bytes, truncation, limits.
#include <gtest/gtest.h>

#include "mobile_protocol/framing.hpp"
#include "mobile_protocol/private_message.hpp"
#include "mobile_protocol/tls_codec.hpp"
#include "mobile_protocol/welcome.hpp"
#include "vectors.hpp"

namespace mirvak::mobile_protocol {
namespace {

using testing::from_hex;
using testing::hex;
using testing::to_hex;

// Each length is checked in both directions. The call to finish then shows that the decoder
// consumed the whole header and nothing was left over.
TEST(TlsCodec, VarintHeadersMatchVectors) {
  for (const auto& c : testing::load_vectors("deserialization")) {
    const auto length = c["length"].get<std::uint32_t>();
    EXPECT_EQ(to_hex(encode_varint(length)), c["vlbytes_header"].get<std::string>());
    Bytes header = hex(c["vlbytes_header"]);
    Reader r(header);
    auto decoded = r.varint();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, length);
    EXPECT_TRUE(r.finish());
  }
}

TEST(TlsCodec, RefusesBadVarints) {
  struct Case {
    const char* bytes;
    const char* why;
  };
  // The top two bits of the first byte give the size of the header: 40 starts two bytes, 80 starts
  // four and c0 is reserved. In 403f the remaining bits hold 63, which fits in one byte, so the
  // longer form is refused. Accepting it would give one length several encodings.
  for (const Case& c :
       {Case{"4000", "non-minimal two-byte zero"}, Case{"403f", "63 in two bytes"},
        Case{"80000000", "zero in four bytes"}, Case{"80003fff", "16383 in four bytes"}, Case{"c0", "reserved prefix"},
        Case{"ffffffff", "reserved prefix"}, Case{"40", "truncated two-byte form"},
        Case{"80ffff", "truncated four-byte form"}, Case{"", "empty"}}) {
    SCOPED_TRACE(c.why);
    Bytes b = from_hex(c.bytes);
    Reader r(b);
    auto v = r.varint();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, ErrorCode::kMalformed);
  }
}

TEST(TlsCodec, FixedIntegersAndVectorsRoundTrip) {
  Writer w;
  // Nothing in the output marks the types, so the reads below must follow the same order as these
  // writes. The 70 bytes exceed 63, the most a one-byte length header can hold, so a two-byte
  // header is covered too.
  w.u8(0xab).u16(0x1234).u32(0xdeadbeef).u64(0x0102030405060708ull).opaque(Bytes(70, 7));
  w.vector([](Writer& inner) { inner.u16(1).u16(2); });
  w.optional(std::optional<std::uint32_t>(5), [](Writer& o, std::uint32_t v) { o.u32(v); });
  // An absent value is written as a single zero byte and the callback does not run. The present
  // one above is a byte of 1 followed by its four bytes.
  w.optional(std::optional<std::uint32_t>(), [](Writer& o, std::uint32_t v) { o.u32(v); });
  Bytes b = w.take();
  Reader r(b);
  EXPECT_EQ(*r.u8(), 0xab);
  EXPECT_EQ(*r.u16(), 0x1234);
  EXPECT_EQ(*r.u32(), 0xdeadbeefu);
  EXPECT_EQ(*r.u64(), 0x0102030405060708ull);
  EXPECT_EQ(to_bytes(*r.opaque()), Bytes(70, 7));
  // The returned reader covers only the vector's four bytes. Its finish checks that inner end,
  // while the outer reader has already moved on to the presence byte.
  auto inner = r.vector();
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner->u16(), 1);
  EXPECT_EQ(*inner->u16(), 2);
  EXPECT_TRUE(inner->finish());
  EXPECT_TRUE(*r.presence());
  EXPECT_EQ(*r.u32(), 5u);
  EXPECT_FALSE(*r.presence());
  EXPECT_TRUE(r.finish());
}

TEST(TlsCodec, PresenceByteOtherThanZeroOrOneRefused) {
  // Treating 2 as present would give the same value more than one encoding.
  Bytes b{2};
  Reader r(b);
  EXPECT_FALSE(r.presence());
}

TEST(TlsCodec, LengthAndDepthLimits) {
  Writer w;
  w.opaque(Bytes(100, 1));
  Bytes b = w.take();
  // The limit is inclusive: 100 bytes are refused with a maximum of 99 and accepted with a maximum
  // of 100.
  Reader small(b, {.max_vector_length = 99, .max_depth = 4});
  EXPECT_FALSE(small.opaque());
  Reader enough(b, {.max_vector_length = 100, .max_depth = 4});
  EXPECT_TRUE(enough.opaque());

  // Vectors nested five deep, read by a reader allowing four.
  Bytes nested{0x00};
  for (int i = 0; i < 4; ++i) {
    Writer outer;
    outer.opaque(nested);
    nested = outer.take();
  }
  Reader r(nested, {.max_vector_length = 1000, .max_depth = 4});
  std::optional<Reader> level(r);
  std::optional<Error> error;
  for (int i = 0; i < 5 && !error; ++i) {
    // Each reader is made from the one before, so the depth has to be carried into it. If it
    // started again at zero, the limit would never be reached.
    auto next = level->vector();
    if (!next)
      error = next.error();
    else
      level.emplace(*next);
  }
  ASSERT_TRUE(error);
  // The text is checked so that a truncation or length error cannot pass for the depth limit.
  EXPECT_NE(error->message.find("nested"), std::string::npos);
}

TEST(TlsCodec, VectorLongerThanInputRefused) {
  Bytes b = from_hex("0a0102");  // claims 10 bytes, has 2
  Reader r(b);
  auto v = r.opaque();
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message.find("truncated"), std::string::npos);
}

// Every decoder of a whole message: each strict prefix and an appended byte are refused.
TEST(TlsCodec, EveryTruncationAndTrailingByteOfValidMessagesRefused) {
  // The decodes callback returns true only when the whole input was valid and used up, which is
  // what lets one loop test both truncation and trailing bytes.
  struct Decoder {
    const char* name;
    Bytes message;
    std::function<bool(ByteView)> decodes;
  };
  // Strips the outer message framing, since the private message and welcome decoders take only the
  // body.
  auto body = [](const nlohmann::json& hexed) { return decode_mls_message(hex(hexed))->body; };
  const auto protection = testing::load_vectors("message-protection")[0];
  const auto welcome = testing::load_vectors("welcome")[0];
  const auto transcript = testing::load_vectors("transcript-hashes")[0];
  const auto schedule = testing::load_vectors("key-schedule")[0];
  std::vector<Decoder> decoders = {
      {"private message", body(protection["application_priv"]),
       [](ByteView b) { return decode_private_message(b).has_value(); }},
      {"welcome", body(welcome["welcome"]), [](ByteView b) { return decode_welcome(b).has_value(); }},
      {"group context", hex(schedule["epochs"][0]["group_context"]),
       [](ByteView b) {
         // This decoder reads from a shared Reader and may leave bytes behind, so the appended
         // byte is caught only by the call to finish.
         Reader r(b);
         return decode_group_context(r).has_value() && r.finish().has_value();
       }},
      {"framed content",
       [&] {
         // Only the first 20 bytes of the vector are used, as application data. The group id,
         // epoch 9 and sender 3 are set by hand.
         Bytes a = hex(transcript["authenticated_content"]);
         // An application FramedContent built from the commit's header: group, epoch, sender, no data.
         FramedContent c{Bytes{'g'},
                         9,
                         Sender{SenderType::kMember, 3},
                         Bytes{1, 2},
                         ContentType::kApplication,
                         Bytes(a.begin(), a.begin() + 20)};
         return encode_framed_content(c);
       }(),
       [](ByteView b) {
         Reader r(b);
         return decode_framed_content(r).has_value() && r.finish().has_value();
       }},
  };
  for (const Decoder& d : decoders) {
    SCOPED_TRACE(d.name);
    // The intact message has to decode first, otherwise the refusals below would prove nothing.
    ASSERT_TRUE(d.decodes(d.message));
    for (std::size_t n = 0; n < d.message.size(); ++n) {
      EXPECT_FALSE(d.decodes(ByteView(d.message).first(n))) << "prefix of " << n << " bytes";
    }
    Bytes longer = d.message;
    longer.push_back(0);
    EXPECT_FALSE(d.decodes(longer));
  }
}

}  // namespace
}  // namespace mirvak::mobile_protocol
