// Message framing: wire formats, senders, FramedContent and the MLSMessage envelope.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"

namespace mirvak::mobile_protocol {

class Reader;
class Writer;
struct GroupContext;

enum class WireFormat : std::uint16_t {
  kPublicMessage = 1,
  kPrivateMessage = 2,
  kWelcome = 3,
  kGroupInfo = 4,
  kKeyPackage = 5,
};

enum class ContentType : std::uint8_t { kApplication = 1, kProposal = 2, kCommit = 3 };

enum class SenderType : std::uint8_t { kMember = 1, kExternal = 2, kNewMemberProposal = 3, kNewMemberCommit = 4 };

struct Sender {
  SenderType type = SenderType::kMember;
  std::uint32_t index = 0;  // leaf index of a member, sender index of an external sender, else unused
  friend bool operator==(const Sender&, const Sender&) = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  ContentType content_type = ContentType::kApplication;
  /// Application: the application data. Proposal and commit: their encoded structure, as is.
  Bytes body;
};

/// Tells where an encoded proposal or commit ends: given the content type and the bytes from the
/// start of the body, returns the body's length. Application data needs none (it is length-prefixed).
using BodyLength = std::function<Result<std::size_t>(ContentType, ByteView)>;

[[nodiscard]] Result<ContentType> decode_content_type(std::uint8_t value);

void encode_sender(Writer& w, const Sender& sender);
[[nodiscard]] Result<Sender> decode_sender(Reader& r);

void encode_content_body(Writer& w, ContentType type, ByteView body);
/// Reads the body of the given type; proposals and commits need `body_length`.
[[nodiscard]] Result<Bytes> decode_content_body(Reader& r, ContentType type, const BodyLength& body_length);

void encode_framed_content(Writer& w, const FramedContent& content);
[[nodiscard]] Bytes encode_framed_content(const FramedContent& content);
[[nodiscard]] Result<FramedContent> decode_framed_content(Reader& r, const BodyLength& body_length = {});

/// FramedContentTBS: what a sender signs; the group context is included for member senders.
[[nodiscard]] Bytes encode_framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                              const GroupContext* context);

/// The MLSMessage envelope: version 1.0, a wire format and the message in that format.
struct MlsMessage {
  WireFormat wire_format = WireFormat::kPrivateMessage;
  Bytes body;
};
[[nodiscard]] Bytes encode_mls_message(WireFormat wire_format, ByteView body);
/// Checks the version and the wire format; the body is everything after them.
[[nodiscard]] Result<MlsMessage> decode_mls_message(ByteView bytes);

}  // namespace mirvak::mobile_protocol
