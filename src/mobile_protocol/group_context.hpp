// GroupContext: the summary of a group's state that every epoch secret and signature is bound to.
#pragma once

#include <cstdint>
#include <vector>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/cipher_suite.hpp"
#include "mobile_protocol/error.hpp"

namespace mirvak::mobile_protocol {

class Reader;
class Writer;

struct Extension {
  std::uint16_t extension_type = 0;
  Bytes extension_data;
  friend bool operator==(const Extension&, const Extension&) = default;
};

void encode_extensions(Writer& w, const std::vector<Extension>& extensions);
/// Refuses a list that names one extension type twice.
[[nodiscard]] Result<std::vector<Extension>> decode_extensions(Reader& r);

struct GroupContext {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  friend bool operator==(const GroupContext&, const GroupContext&) = default;
};

void encode_group_context(Writer& w, const GroupContext& context);
[[nodiscard]] Bytes encode_group_context(const GroupContext& context);
/// Reads a GroupContext; refuses any version or cipher suite other than 1.0 and suite 3.
[[nodiscard]] Result<GroupContext> decode_group_context(Reader& r);

}  // namespace mirvak::mobile_protocol
