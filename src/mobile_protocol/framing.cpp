// Wire form of senders, content and the MLSMessage envelope.
#include "mobile_protocol/framing.hpp"

#include <string>

#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/group_context.hpp"
#include "mobile_protocol/tls_codec.hpp"

namespace mirvak::mobile_protocol {

// Turns senders, framed content and the MLSMessage envelope into bytes and back. Encoding appends
// to a Writer without checking anything, while decoding range-checks each type byte before casting
// it to an enum and returns the first error. Decoders read fields in the exact order the encoders
// write them, so both sides must change together. The same content encoding also feeds signatures
// and the transcript hash, so a changed byte breaks those too.
Result<ContentType> decode_content_type(std::uint8_t value) {
  if (value < 1 || value > 3) return fail(ErrorCode::kMalformed, "unknown content type " + std::to_string(value));
  return static_cast<ContentType>(value);
}

void encode_sender(Writer& w, const Sender& sender) {
  w.u8(static_cast<std::uint8_t>(sender.type));
  // Only these two sender types carry an index: a member at leaf 5 becomes the byte 1 and then 5
  // as a u32, while a kNewMemberCommit sender is the single byte 4 and its index is dropped.
  if (sender.type == SenderType::kMember || sender.type == SenderType::kExternal) w.u32(sender.index);
}

Result<Sender> decode_sender(Reader& r) {
  MLS_TRY(type, r.u8());
  if (type < 1 || type > 4) return fail(ErrorCode::kMalformed, "unknown sender type " + std::to_string(type));
  Sender sender{static_cast<SenderType>(type), 0};
  if (sender.type == SenderType::kMember || sender.type == SenderType::kExternal) {
    MLS_TRY(index, r.u32());
    sender.index = index;
  }
  return sender;
}

void encode_content_body(Writer& w, ContentType type, ByteView body) {
  if (type == ContentType::kApplication) {
    w.opaque(body);
  } else {
    w.raw(body);
  }
}

Result<Bytes> decode_content_body(Reader& r, ContentType type, const BodyLength& body_length) {
  if (type == ContentType::kApplication) return r.opaque_bytes();
  // An empty callback, the default in decode_framed_content, means that only application content
  // can be read.
  if (!body_length) return fail(ErrorCode::kMalformed, "no decoder for proposal or commit content");
  // Proposals and commits have no length prefix, so the callback measures the body from the bytes
  // ahead and raw then takes exactly that many.
  MLS_TRY(length, body_length(type, r.peek()));
  MLS_TRY(body, r.raw(length));
  return to_bytes(body);
}

void encode_framed_content(Writer& w, const FramedContent& c) {
  w.opaque(c.group_id).u64(c.epoch);
  encode_sender(w, c.sender);
  w.opaque(c.authenticated_data).u8(static_cast<std::uint8_t>(c.content_type));
  encode_content_body(w, c.content_type, c.body);
}

Bytes encode_framed_content(const FramedContent& content) {
  Writer w;
  encode_framed_content(w, content);
  return w.take();
}

Result<FramedContent> decode_framed_content(Reader& r, const BodyLength& body_length) {
  FramedContent c;
  MLS_TRY(group_id, r.opaque_bytes());
  MLS_TRY(epoch, r.u64());
  MLS_TRY(sender, decode_sender(r));
  MLS_TRY(authenticated_data, r.opaque_bytes());
  MLS_TRY(type_byte, r.u8());
  MLS_TRY(type, decode_content_type(type_byte));
  MLS_TRY(body, decode_content_body(r, type, body_length));
  c.group_id = std::move(group_id);
  c.epoch = epoch;
  c.sender = sender;
  c.authenticated_data = std::move(authenticated_data);
  c.content_type = type;
  c.body = std::move(body);
  return c;
}

Bytes encode_framed_content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext* context) {
  Writer w;
  // Signing the version and wire format ties the signature to one framing, so it does not verify
  // for the same content sent in another.
  w.u16(kProtocolVersion).u16(static_cast<std::uint16_t>(wire_format));
  encode_framed_content(w, content);
  // Signer and verifier must agree on whether a context is present and on its epoch; the commit
  // that adds the peer is signed over the epoch 0 context, not the one it leads to.
  if (context != nullptr) encode_group_context(w, *context);
  return w.take();
}

Bytes encode_mls_message(WireFormat wire_format, ByteView body) {
  Writer w;
  w.u16(kProtocolVersion).u16(static_cast<std::uint16_t>(wire_format)).raw(body);
  return w.take();
}

Result<MlsMessage> decode_mls_message(ByteView bytes) {
  Reader r(bytes);
  MLS_TRY(version, r.u16());
  if (version != kProtocolVersion) {
    return fail(ErrorCode::kMalformed, "unsupported protocol version " + std::to_string(version));
  }
  MLS_TRY(format, r.u16());
  if (format < 1 || format > 5) return fail(ErrorCode::kMalformed, "unknown wire format " + std::to_string(format));
  // The body is not decoded here and has no length of its own, so trailing bytes stay in it for
  // the decoder of that format to handle; input that ends after the wire format gives an empty
  // body.
  return MlsMessage{static_cast<WireFormat>(format), to_bytes(r.rest())};
}

}  // namespace mirvak::mobile_protocol
