// Transcript hash chaining over framed commits.
#include "mobile_protocol/transcript_hash.hpp"

#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/hkdf.hpp"
#include "mobile_protocol/tls_codec.hpp"

namespace mirvak::mobile_protocol {

// Chains commits together. The confirmed hash covers the previous interim hash plus the framed
// commit and its signature, the tag is a MAC over that confirmed hash, and the interim hash folds
// the tag in to become the input for the next commit.
Bytes confirmed_transcript_hash(ByteView interim_before, std::uint16_t wire_format, ByteView framed_content,
                                ByteView signature) {
  Writer w;
  // Only the signature gets a length prefix: 64 bytes go in behind the two bytes 0x40 0x40.
  w.raw(interim_before).u16(wire_format).raw(framed_content).opaque(signature);
  return sha256(w.bytes());
}

Bytes interim_transcript_hash(ByteView confirmed_transcript_hash, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed_transcript_hash).opaque(confirmation_tag);
  return sha256(w.bytes());
}

Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return to_bytes(suite_mac(confirmation_key, confirmed_transcript_hash));
}

Result<void> verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash, ByteView tag) {
  auto ok = verify_mac(confirmation_key, confirmed_transcript_hash, tag);
  if (!ok) return fail(ErrorCode::kAuthenticationFailed, "confirmation tag does not verify");
  return {};
}

}  // namespace mirvak::mobile_protocol
