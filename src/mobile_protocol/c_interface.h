/* The MLS endpoint's C-callable interface: byte buffers passed by value, a status record with every
 * call, and reference-counted endpoint handles. The phone app and the desktop both use the endpoint
 * through these ten functions, the only symbols the shared library exports. */
#ifndef MIRVAK_MOBILE_PROTOCOL_C_INTERFACE_H
#define MIRVAK_MOBILE_PROTOCOL_C_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MIRVAK_MOBILE_PROTOCOL_EXPORT __attribute__((visibility("default")))
#else
#define MIRVAK_MOBILE_PROTOCOL_EXPORT
#endif

/* Allocated by the component; released with mirvak_mobile_protocol_buffer_free. Capacity 0, length 0
 * and a null pointer is the empty buffer. */
typedef struct MobileProtocolBuffer {
  uint64_t capacity;
  uint64_t length;
  uint8_t* data;
} MobileProtocolBuffer;

/* Passed zeroed with every call. code 0: success; 1: an endpoint error, error_buf holds the kind
 * number plus one as a 4-byte big-endian integer (1 InvalidInput, 2 UnusableState, 3 CryptoFailure);
 * 2: an internal failure, error_buf holds its UTF-8 text. The caller frees error_buf. */
typedef struct MobileProtocolCallStatus {
  int8_t code;
  MobileProtocolBuffer error_buf;
} MobileProtocolCallStatus;

/* Byte-vector arguments and results are a 4-byte big-endian signed length and exactly that many
 * bytes; the identity is its raw UTF-8 bytes. Argument buffers are consumed by the call. Every method
 * call consumes one reference of its handle, as free does: clone before a call to keep the handle. */

MIRVAK_MOBILE_PROTOCOL_EXPORT MobileProtocolBuffer
mirvak_mobile_protocol_buffer_from_bytes(int32_t length, const uint8_t* data, MobileProtocolCallStatus* status);
MIRVAK_MOBILE_PROTOCOL_EXPORT void mirvak_mobile_protocol_buffer_free(MobileProtocolBuffer buffer,
                                                                      MobileProtocolCallStatus* status);
MIRVAK_MOBILE_PROTOCOL_EXPORT void* mirvak_mobile_protocol_endpoint_clone(void* handle,
                                                                          MobileProtocolCallStatus* status);
MIRVAK_MOBILE_PROTOCOL_EXPORT void mirvak_mobile_protocol_endpoint_free(void* handle, MobileProtocolCallStatus* status);
MIRVAK_MOBILE_PROTOCOL_EXPORT void* mirvak_mobile_protocol_endpoint_new(MobileProtocolBuffer identity,
                                                                        MobileProtocolCallStatus* status);
MIRVAK_MOBILE_PROTOCOL_EXPORT void* mirvak_mobile_protocol_endpoint_restore(MobileProtocolBuffer snapshot,
                                                                            MobileProtocolCallStatus* status);
MIRVAK_MOBILE_PROTOCOL_EXPORT MobileProtocolBuffer mirvak_mobile_protocol_endpoint_create_group(
    void* handle, MobileProtocolBuffer member_key_package, MobileProtocolCallStatus* status);
MIRVAK_MOBILE_PROTOCOL_EXPORT MobileProtocolBuffer
mirvak_mobile_protocol_endpoint_export_state(void* handle, MobileProtocolCallStatus* status);
MIRVAK_MOBILE_PROTOCOL_EXPORT MobileProtocolBuffer
mirvak_mobile_protocol_endpoint_open(void* handle, MobileProtocolBuffer ciphertext, MobileProtocolCallStatus* status);
MIRVAK_MOBILE_PROTOCOL_EXPORT MobileProtocolBuffer
mirvak_mobile_protocol_endpoint_seal(void* handle, MobileProtocolBuffer plaintext, MobileProtocolCallStatus* status);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>

namespace mirvak::mobile_protocol {
/// Endpoints created through the interface and not yet destroyed (for tests of the reference counts).
std::size_t live_endpoint_handles();
}  // namespace mirvak::mobile_protocol
#endif

#endif /* MIRVAK_MOBILE_PROTOCOL_C_INTERFACE_H */
