// The desktop binding: argument encoding, a cloned reference per call, result decoding.
#include "mobile_protocol/platform_endpoint.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "mobile_protocol/c_interface.h"

namespace mirvak::mobile_protocol::platform {
namespace {

// Holds one reference to an endpoint and carries byte strings to and from it across the C
// interface. Inputs are packed into a buffer, text as bare bytes and byte strings behind a
// four-byte length. Creating and restoring turn such a buffer into a handle; the other methods run
// on a clone of the handle and unpack the buffer that comes back. An input that cannot be packed
// is reported before the endpoint call is made.
constexpr std::size_t kMaxEncoded = std::size_t{1} << 31;

std::unexpected<std::string> failed(std::string_view text) { return std::unexpected(std::string(text)); }

// Releases the error buffer of a failed call; true when the call succeeded.
bool succeeded(MobileProtocolCallStatus& status) {
  if (status.code == 0) return true;
  MobileProtocolCallStatus ignored{};
  mirvak_mobile_protocol_buffer_free(status.error_buf, &ignored);
  // A failed free brings an error buffer of its own, which is released once; the status of that
  // last call is not examined, so the cleanup cannot go round in circles.
  if (ignored.code != 0) {
    MobileProtocolCallStatus last{};
    mirvak_mobile_protocol_buffer_free(ignored.error_buf, &last);
  }
  return false;
}

Result<MobileProtocolBuffer> to_buffer(const Bytes& encoded) {
  MobileProtocolCallStatus status{};
  MobileProtocolBuffer buffer =
      mirvak_mobile_protocol_buffer_from_bytes(static_cast<std::int32_t>(encoded.size()), encoded.data(), &status);
  if (!succeeded(status)) return failed(kOperationFailed);
  return buffer;
}

Result<MobileProtocolBuffer> encode_text(std::string_view text) {
  if (text.size() >= kMaxEncoded) return failed(kInputTooLarge);
  return to_buffer(to_bytes(as_bytes(text)));
}

Result<MobileProtocolBuffer> encode_byte_vector(ByteView bytes) {
  // The prefix counts toward the limit, so the longest payload accepted is 2^31 - 5 bytes.
  if (bytes.size() + 4 >= kMaxEncoded) return failed(kInputTooLarge);
  Bytes encoded(4 + bytes.size());
  auto length = static_cast<std::uint32_t>(bytes.size());
  // Writes the length with the high byte first: 300 becomes 00 00 01 2C.
  for (int i = 0; i < 4; ++i) encoded[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  std::copy(bytes.begin(), bytes.end(), encoded.begin() + 4);
  auto buffer = to_buffer(encoded);
  // The packed copy may hold plaintext or a state snapshot, so it is wiped whether or not the
  // buffer was made.
  wipe(encoded);
  return buffer;
}

Result<Bytes> decode_byte_vector(MobileProtocolBuffer buffer) {
  // The bytes are copied out before the free below ends their life. A null pointer counts as empty
  // and then fails the size check.
  Bytes copy = buffer.data == nullptr ? Bytes{} : Bytes(buffer.data, buffer.data + buffer.length);
  MobileProtocolCallStatus status{};
  mirvak_mobile_protocol_buffer_free(buffer, &status);
  (void)succeeded(status);
  if (copy.size() < 4) return failed(kOutputInvalid);
  auto length = static_cast<std::int32_t>((std::uint32_t{copy[0]} << 24) | (std::uint32_t{copy[1]} << 16) |
                                          (std::uint32_t{copy[2]} << 8) | std::uint32_t{copy[3]});
  // The prefix must account for exactly the remaining bytes: a prefix of 5 fits 9 bytes in total
  // but not 10. A prefix with its top bit set reads as negative and is refused too.
  if (length < 0 || static_cast<std::size_t>(length) != copy.size() - 4) {
    wipe(copy);
    return failed(kOutputInvalid);
  }
  Bytes out(copy.begin() + 4, copy.end());
  wipe(copy);
  return out;
}

template <class Construct>
Result<void*> construct(Result<MobileProtocolBuffer> argument, Construct&& call) {
  // An encoding error keeps its own text, such as kInputTooLarge, and the call is not made.
  if (!argument) return std::unexpected(std::move(argument.error()));
  MobileProtocolCallStatus status{};
  void* handle = call(*argument, &status);
  // A null handle counts as failure even when the status reports success, because null marks an
  // object that owns nothing.
  if (!succeeded(status) || handle == nullptr) return failed(kOperationFailed);
  return handle;
}

// Clones the handle (each method call consumes one reference) and runs the call on the clone.
// The argument buffer, if any, is consumed either by the call or here when cloning fails.
template <class Call>
Result<Bytes> method(void* handle, std::optional<MobileProtocolBuffer> argument, Call&& call) {
  MobileProtocolCallStatus status{};
  void* clone = mirvak_mobile_protocol_endpoint_clone(handle, &status);
  if (!succeeded(status)) {
    if (argument) {
      MobileProtocolCallStatus ignored{};
      mirvak_mobile_protocol_buffer_free(*argument, &ignored);
      (void)succeeded(ignored);
    }
    return failed(kOperationFailed);
  }
  // The status is cleared so that nothing from cloning can be taken for the outcome of the call.
  status = {};
  // A call without an argument receives an empty buffer here, which its callback ignores, as in
  // export_state.
  MobileProtocolBuffer result = call(clone, argument.value_or(MobileProtocolBuffer{}), &status);
  if (!succeeded(status)) return failed(kOperationFailed);
  return decode_byte_vector(result);
}

}  // namespace

Result<MlsEndpoint> MlsEndpoint::create(std::string_view identity) {
  auto handle = construct(encode_text(identity), [](MobileProtocolBuffer arg, MobileProtocolCallStatus* status) {
    return mirvak_mobile_protocol_endpoint_new(arg, status);
  });
  if (!handle) return std::unexpected(std::move(handle.error()));
  return MlsEndpoint(*handle);
}

Result<MlsEndpoint> MlsEndpoint::restore(ByteView snapshot) {
  auto handle = construct(encode_byte_vector(snapshot), [](MobileProtocolBuffer arg, MobileProtocolCallStatus* status) {
    return mirvak_mobile_protocol_endpoint_restore(arg, status);
  });
  if (!handle) return std::unexpected(std::move(handle.error()));
  return MlsEndpoint(*handle);
}

MlsEndpoint& MlsEndpoint::operator=(MlsEndpoint&& other) noexcept {
  if (this != &other) {
    this->~MlsEndpoint();
    handle_ = other.handle_;
    // Emptying the source leaves one owner, so the reference is not freed twice.
    other.handle_ = nullptr;
  }
  return *this;
}

MlsEndpoint::~MlsEndpoint() {
  // A moved-from object holds null and has nothing to free.
  if (handle_ == nullptr) return;
  MobileProtocolCallStatus status{};
  mirvak_mobile_protocol_endpoint_free(handle_, &status);
  (void)succeeded(status);
  handle_ = nullptr;
}

Result<Bytes> MlsEndpoint::create_group(ByteView member_key_package) const {
  auto argument = encode_byte_vector(member_key_package);
  // Must be checked here, since method takes a finished buffer and sees to its release from then
  // on.
  if (!argument) return std::unexpected(std::move(argument.error()));
  return method(handle_, *argument, [](void* clone, MobileProtocolBuffer arg, MobileProtocolCallStatus* status) {
    return mirvak_mobile_protocol_endpoint_create_group(clone, arg, status);
  });
}

Result<Bytes> MlsEndpoint::export_state() const {
  return method(handle_, std::nullopt, [](void* clone, MobileProtocolBuffer, MobileProtocolCallStatus* status) {
    return mirvak_mobile_protocol_endpoint_export_state(clone, status);
  });
}

Result<Bytes> MlsEndpoint::open(ByteView ciphertext) const {
  auto argument = encode_byte_vector(ciphertext);
  if (!argument) return std::unexpected(std::move(argument.error()));
  return method(handle_, *argument, [](void* clone, MobileProtocolBuffer arg, MobileProtocolCallStatus* status) {
    return mirvak_mobile_protocol_endpoint_open(clone, arg, status);
  });
}

Result<Bytes> MlsEndpoint::seal(ByteView plaintext) const {
  auto argument = encode_byte_vector(plaintext);
  if (!argument) return std::unexpected(std::move(argument.error()));
  return method(handle_, *argument, [](void* clone, MobileProtocolBuffer arg, MobileProtocolCallStatus* status) {
    return mirvak_mobile_protocol_endpoint_seal(clone, arg, status);
  });
}

}  // namespace mirvak::mobile_protocol::platform
