// Confirmed and interim transcript hashes, and the confirmation tag that binds a commit to them.
#pragma once

#include <cstdint>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"

namespace mirvak::mobile_protocol {

/// Hash(interim_before || ConfirmedTranscriptHashInput), where the input is
/// wire_format || FramedContent (already encoded) || signature<V>.
[[nodiscard]] Bytes confirmed_transcript_hash(ByteView interim_before, std::uint16_t wire_format,
                                              ByteView framed_content, ByteView signature);

/// Hash(confirmed || InterimTranscriptHashInput), the input being confirmation_tag<V>.
[[nodiscard]] Bytes interim_transcript_hash(ByteView confirmed_transcript_hash, ByteView confirmation_tag);

/// MAC(confirmation_key, confirmed_transcript_hash).
[[nodiscard]] Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);

/// Constant-time check of a received confirmation tag.
[[nodiscard]] Result<void> verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash,
                                                   ByteView tag);

}  // namespace mirvak::mobile_protocol
