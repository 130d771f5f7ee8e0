// Wire form of GroupContext and of extension lists.
#include "mobile_protocol/group_context.hpp"

#include <string>

#include "mobile_protocol/tls_codec.hpp"

namespace mirvak::mobile_protocol {

// Writes and reads the group context and the extension lists inside it. The encoded context is
// part of what members sign, so field order and widths must stay identical on both sides. Decoding
// leaves the reader just after the context, which lets a stored group state continue with its
// tree.
void encode_extensions(Writer& w, const std::vector<Extension>& extensions) {
  w.vector([&](Writer& inner) {
    for (const Extension& e : extensions) inner.u16(e.extension_type).opaque(e.extension_data);
  });
}

Result<std::vector<Extension>> decode_extensions(Reader& r) {
  MLS_TRY(list, r.vector());
  std::vector<Extension> out;
  while (!list.empty()) {
    MLS_TRY(type, list.u16());
    MLS_TRY(data, list.opaque_bytes());
    // Compares against the entries already accepted, so types 2, 3, 2 fail at the third; an empty
    // list is valid and skips the loop.
    for (const Extension& e : out) {
      if (e.extension_type == type) {
        return fail(ErrorCode::kMalformed, "extension type " + std::to_string(type) + " appears twice");
      }
    }
    out.push_back({type, std::move(data)});
  }
  return out;
}

void encode_group_context(Writer& w, const GroupContext& c) {
  w.u16(c.version)
      .u16(c.cipher_suite)
      .opaque(c.group_id)
      .u64(c.epoch)
      .opaque(c.tree_hash)
      .opaque(c.confirmed_transcript_hash);
  encode_extensions(w, c.extensions);
}

Bytes encode_group_context(const GroupContext& context) {
  Writer w;
  encode_group_context(w, context);
  return w.take();
}

Result<GroupContext> decode_group_context(Reader& r) {
  GroupContext c;
  MLS_TRY(version, r.u16());
  // Past this check and the suite check below, the defaults in c already equal the values read, so
  // neither is copied.
  if (version != kProtocolVersion)
    return fail(ErrorCode::kMalformed, "unsupported protocol version " + std::to_string(version));
  MLS_TRY(suite, r.u16());
  if (suite != kCipherSuite) return fail(ErrorCode::kMalformed, "unsupported cipher suite " + std::to_string(suite));
  MLS_TRY(group_id, r.opaque_bytes());
  MLS_TRY(epoch, r.u64());
  MLS_TRY(tree_hash, r.opaque_bytes());
  MLS_TRY(confirmed, r.opaque_bytes());
  MLS_TRY(extensions, decode_extensions(r));
  c.group_id = std::move(group_id);
  c.epoch = epoch;
  c.tree_hash = std::move(tree_hash);
  c.confirmed_transcript_hash = std::move(confirmed);
  c.extensions = std::move(extensions);
  return c;
}

}  // namespace mirvak::mobile_protocol
