// The C-callable functions over MlsEndpoint: buffer conversion, reference-counted handles, and every
// failure turned into a status record at the boundary.
#include "mobile_protocol/c_interface.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mobile_protocol/endpoint.hpp"

#include <sodium.h>

namespace mirvak::mobile_protocol {
namespace {

// Method calls wrap the handle in ConsumedReference and any argument in ConsumedBuffer before
// entering guarded, so both are given up on every way out. Inside, read_byte_vector strips the
// argument's length prefix, MlsEndpoint does the work, and to_result or to_handle turns the
// outcome into a framed buffer, a new handle or an error in the status record. Success writes
// nothing to the status, which is why the caller must pass it zeroed.
constexpr std::int8_t kSuccess = 0;
constexpr std::int8_t kEndpointError = 1;
constexpr std::int8_t kInternalFailure = 2;

// Counts EndpointHandle objects, not references: cloning a handle leaves it unchanged, and only
// the last drop lowers it.
std::atomic<std::size_t> g_live_handles{0};

struct EndpointHandle {
  explicit EndpointHandle(std::unique_ptr<MlsEndpoint> e) : endpoint(std::move(e)) { ++g_live_handles; }
  ~EndpointHandle() { --g_live_handles; }
  // Starts at one: that reference belongs to whoever receives the pointer from to_handle.
  std::atomic<std::uint64_t> references{1};
  std::unique_ptr<MlsEndpoint> endpoint;
};

MobileProtocolBuffer empty_buffer() { return MobileProtocolBuffer{0, 0, nullptr}; }

// The memory comes from malloc because release gives it back with free. Empty input yields the
// null buffer, so malloc is not asked for zero bytes.
MobileProtocolBuffer allocate(ByteView bytes) {
  if (bytes.empty()) return empty_buffer();
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, bytes.data(), bytes.size());
  return MobileProtocolBuffer{bytes.size(), bytes.size(), data};
}

// A null pointer is ignored. Otherwise the wipe covers the whole capacity, not just the length, so
// bytes beyond the used part are zeroed too.
void release(MobileProtocolBuffer buffer) {
  if (buffer.data == nullptr) return;
  // Arguments carry plaintexts, snapshots and keys: nothing of them stays behind in freed memory.
  sodium_memzero(buffer.data, buffer.capacity);
  std::free(buffer.data);
}

ByteView view_of(const MobileProtocolBuffer& buffer) {
  // A null pointer reads as empty even if the length is not zero; callers that must tell the two
  // apart test the buffer themselves.
  if (buffer.data == nullptr) return {};
  return {buffer.data, static_cast<std::size_t>(buffer.length)};
}

// Three bytes of payload become seven: 00 00 00 03, then the payload. An empty payload still gives
// four zero bytes, which keeps an empty result distinct from the null buffer returned on failure.
MobileProtocolBuffer byte_vector(ByteView bytes) {
  Bytes framed(4 + bytes.size());
  auto length = static_cast<std::uint32_t>(bytes.size());
  framed[0] = static_cast<std::uint8_t>(length >> 24);
  framed[1] = static_cast<std::uint8_t>(length >> 16);
  framed[2] = static_cast<std::uint8_t>(length >> 8);
  framed[3] = static_cast<std::uint8_t>(length);
  std::copy(bytes.begin(), bytes.end(), framed.begin() + 4);
  MobileProtocolBuffer out = allocate(framed);
  // This is a second copy of what may be a decrypted plaintext or a snapshot, so it is wiped
  // before the vector frees it.
  wipe(framed);
  return out;
}

void set_status(MobileProtocolCallStatus* status, std::int8_t code, MobileProtocolBuffer error) {
  // With no status record nobody could take the error buffer, so it is released here. Otherwise
  // its ownership passes to the caller.
  if (status == nullptr) {
    release(error);
    return;
  }
  status->code = code;
  status->error_buf = error;
}

void set_endpoint_error(MobileProtocolCallStatus* status, MlsEndpointError kind) {
  // Big-endian, with one added to the kind: an enum value of 1 is sent as 00 00 00 02.
  std::uint8_t payload[4] = {0, 0, 0, static_cast<std::uint8_t>(static_cast<int>(kind) + 1)};
  set_status(status, kEndpointError, allocate(payload));
}

void set_internal_failure(MobileProtocolCallStatus* status, std::string_view message) {
  // Copying the message can itself fail when memory is short. The code is then still reported,
  // with an empty text, and no exception leaves this function.
  try {
    set_status(status, kInternalFailure, allocate(as_bytes(message)));
  } catch (...) {
    set_status(status, kInternalFailure, empty_buffer());
  }
}

// Runs `body`, turning any exception into code 2 with its text.
template <class T, class Body>
T guarded(MobileProtocolCallStatus* status, T fallback, Body&& body) {
  // C callers cannot handle a C++ exception, so none may pass this point. A body that sets the
  // status itself returns normally, and its own return value is used.
  try {
    return body();
  } catch (const std::exception& e) {
    set_internal_failure(status, e.what());
  } catch (...) {
    set_internal_failure(status, "Unknown panic!");
  }
  // Reached only after one of the handlers above has filled in the status.
  return fallback;
}

std::optional<Bytes> read_byte_vector(const MobileProtocolBuffer& buffer, std::string& why) {
  ByteView bytes = view_of(buffer);
  // Must come before the size check: view_of shows such a buffer as empty, and the error would
  // then wrongly speak of a missing prefix.
  if (buffer.data == nullptr && buffer.length != 0) {
    why = "buffer has a length but no data";
    return std::nullopt;
  }
  if (bytes.size() < 4) {
    why = "buffer of " + std::to_string(bytes.size()) + " bytes has no 4-byte length prefix";
    return std::nullopt;
  }
  // Each byte is widened to unsigned 32 bits first, as shifting a promoted int by 24 could reach
  // its sign bit. 00 00 01 02 gives 258, while FF FF FF FF gives -1 and is refused below.
  std::int32_t length = static_cast<std::int32_t>((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                                  (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]});
  if (length < 0) {
    why = "negative length " + std::to_string(length);
    return std::nullopt;
  }
  // The match must be exact: a 10-byte buffer needs a prefix of 6, so both truncated data and
  // trailing bytes are refused. The subtraction cannot wrap, since at least four bytes are
  // present.
  if (static_cast<std::size_t>(length) != bytes.size() - 4) {
    why = "length prefix " + std::to_string(length) + " does not match the " + std::to_string(bytes.size() - 4) +
          " bytes that follow";
    return std::nullopt;
  }
  // A prefix of zero is valid and gives an empty vector, which differs from the nullopt of a
  // failed conversion.
  return to_bytes(bytes.subspan(4));
}

// Rebuilds each code point from its lead byte and continuation bytes, then checks its range. C3 A9
// gives 3 shifted left by 6, plus 0x29, which is 0xE9. Empty input is valid.
bool valid_utf8(ByteView bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t b = bytes[i];
    std::size_t extra;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so that index must lie inside the input before
    // the loop reads it.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // Refuses code points written with more bytes than they need, those above 0x10FFFF, and
    // surrogates. For example, C0 AF decodes to 0x2F, which is below 0x80 and so belongs in one
    // byte.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Owns the argument buffer for the length of a call: it is consumed whatever happens.
class ConsumedBuffer {
 public:
  explicit ConsumedBuffer(MobileProtocolBuffer buffer) : buffer_(buffer) {}
  ~ConsumedBuffer() { release(buffer_); }
  // A copy would release the same memory twice.
  ConsumedBuffer(const ConsumedBuffer&) = delete;
  ConsumedBuffer& operator=(const ConsumedBuffer&) = delete;
  [[nodiscard]] const MobileProtocolBuffer& get() const { return buffer_; }

 private:
  MobileProtocolBuffer buffer_;
};

void drop_reference(EndpointHandle* handle) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order lets the deleting thread see what other holders wrote before they let
  // go. Null is accepted because ConsumedReference may wrap a null handle.
  if (handle != nullptr && handle->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
}

// Holds the one reference a method call consumes, dropping it on every way out.
class ConsumedReference {
 public:
  // Takes over the reference the caller gives up; it does not add one.
  explicit ConsumedReference(void* handle) : handle_(static_cast<EndpointHandle*>(handle)) {}
  ~ConsumedReference() { drop_reference(handle_); }
  ConsumedReference(const ConsumedReference&) = delete;
  ConsumedReference& operator=(const ConsumedReference&) = delete;
  [[nodiscard]] EndpointHandle* get() const { return handle_; }

 private:
  EndpointHandle* handle_;
};

void* to_handle(MobileProtocolCallStatus* status, EndpointResult<std::unique_ptr<MlsEndpoint>> endpoint) {
  if (!endpoint) {
    set_endpoint_error(status, endpoint.error());
    return nullptr;
  }
  return new EndpointHandle(std::move(*endpoint));
}

MobileProtocolBuffer to_result(MobileProtocolCallStatus* status, EndpointResult<Bytes> result) {
  if (!result) {
    set_endpoint_error(status, result.error());
    return empty_buffer();
  }
  MobileProtocolBuffer out = byte_vector(*result);
  // The result of open is a plaintext, so the vector is wiped once its framed copy exists.
  wipe(*result);
  return out;
}

// A method with one byte-vector argument: convert it, call, drop the reference.
template <class Call>
MobileProtocolBuffer method_with_argument(void* handle, MobileProtocolBuffer argument, const char* name,
                                          MobileProtocolCallStatus* status, Call&& call) {
  // Both owners stand outside guarded, so they still act when the body throws. The reference is
  // declared first and therefore dropped last, after the argument has been released.
  ConsumedReference reference(handle);
  ConsumedBuffer consumed(argument);
  return guarded(status, empty_buffer(), [&]() -> MobileProtocolBuffer {
    if (reference.get() == nullptr) throw std::invalid_argument("null endpoint handle");
    std::string why;
    auto bytes = read_byte_vector(consumed.get(), why);
    if (!bytes) {
      // A bad argument is reported here and the endpoint is never called, so its state is
      // untouched. The caller's reference is consumed all the same.
      set_internal_failure(status, std::string("Failed to convert arg '") + name + "':\n" + why);
      return empty_buffer();
    }
    auto result = call(*reference.get()->endpoint, *bytes);
    // Wipes the unframed copy; the caller's original buffer is wiped separately when consumed goes
    // out of scope.
    wipe(*bytes);
    return to_result(status, std::move(result));
  });
}

}  // namespace

std::size_t live_endpoint_handles() { return g_live_handles.load(); }

}  // namespace mirvak::mobile_protocol

using namespace mirvak::mobile_protocol;  // NOLINT: the C functions below are thin wrappers

extern "C" {

MobileProtocolBuffer mirvak_mobile_protocol_buffer_from_bytes(int32_t length, const uint8_t* data,
                                                              MobileProtocolCallStatus* status) {
  return guarded(status, empty_buffer(), [&]() -> MobileProtocolBuffer {
    // A null pointer is fine with length zero and gives the empty buffer. The bytes are copied as
    // they are, with no length prefix added.
    if (length < 0 || (length > 0 && data == nullptr)) {
      throw std::invalid_argument("buffer_from_bytes: invalid length or null data");
    }
    return allocate(ByteView(data, static_cast<std::size_t>(length)));
  });
}

void mirvak_mobile_protocol_buffer_free(MobileProtocolBuffer buffer, MobileProtocolCallStatus* status) {
  // The returned zero has no meaning; guarded just needs a value to return.
  guarded(status, 0, [&] {
    release(buffer);
    return 0;
  });
}

void* mirvak_mobile_protocol_endpoint_clone(void* handle, MobileProtocolCallStatus* status) {
  return guarded(status, static_cast<void*>(nullptr), [&]() -> void* {
    if (handle == nullptr) throw std::invalid_argument("null endpoint handle");
    // Relaxed order is enough, because the caller already holds a reference that keeps the object
    // alive. The same pointer comes back, so each clone is matched by one later free or method
    // call.
    static_cast<EndpointHandle*>(handle)->references.fetch_add(1, std::memory_order_relaxed);
    return handle;
  });
}

void mirvak_mobile_protocol_endpoint_free(void* handle, MobileProtocolCallStatus* status) {
  guarded(status, 0, [&] {
    if (handle == nullptr) throw std::invalid_argument("null endpoint handle");
    drop_reference(static_cast<EndpointHandle*>(handle));
    return 0;
  });
}

void* mirvak_mobile_protocol_endpoint_new(MobileProtocolBuffer identity, MobileProtocolCallStatus* status) {
  ConsumedBuffer consumed(identity);
  return guarded(status, static_cast<void*>(nullptr), [&]() -> void* {
    ByteView bytes = view_of(consumed.get());
    // The null test is needed because view_of turns such a buffer into an empty view, which
    // valid_utf8 accepts. Length limits and blank names are left to MlsEndpoint::create.
    if ((consumed.get().data == nullptr && consumed.get().length != 0) || !valid_utf8(bytes)) {
      set_internal_failure(status, "Failed to convert arg 'identity':\ninvalid UTF-8");
      return nullptr;
    }
    // The text points into the consumed buffer, which stays alive until this function returns.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return to_handle(status, MlsEndpoint::create(text));
  });
}

void* mirvak_mobile_protocol_endpoint_restore(MobileProtocolBuffer snapshot, MobileProtocolCallStatus* status) {
  ConsumedBuffer consumed(snapshot);
  return guarded(status, static_cast<void*>(nullptr), [&]() -> void* {
    std::string why;
    auto bytes = read_byte_vector(consumed.get(), why);
    if (!bytes) {
      set_internal_failure(status, "Failed to convert arg 'snapshot':\n" + why);
      return nullptr;
    }
    auto endpoint = MlsEndpoint::restore(*bytes);
    // A snapshot carries the signing seed, so this copy is wiped whether or not the restore
    // succeeded.
    wipe(*bytes);
    return to_handle(status, std::move(endpoint));
  });
}

MobileProtocolBuffer mirvak_mobile_protocol_endpoint_create_group(void* handle, MobileProtocolBuffer member_key_package,
                                                                  MobileProtocolCallStatus* status) {
  return method_with_argument(handle, member_key_package, "member_key_package", status,
                              [](MlsEndpoint& e, const Bytes& arg) { return e.create_group(arg); });
}

MobileProtocolBuffer mirvak_mobile_protocol_endpoint_export_state(void* handle, MobileProtocolCallStatus* status) {
  // Without an argument to convert, this does the reference handling of method_with_argument
  // itself.
  ConsumedReference reference(handle);
  return guarded(status, empty_buffer(), [&]() -> MobileProtocolBuffer {
    if (reference.get() == nullptr) throw std::invalid_argument("null endpoint handle");
    return to_result(status, reference.get()->endpoint->export_state());
  });
}

MobileProtocolBuffer mirvak_mobile_protocol_endpoint_open(void* handle, MobileProtocolBuffer ciphertext,
                                                          MobileProtocolCallStatus* status) {
  return method_with_argument(handle, ciphertext, "ciphertext", status,
                              [](MlsEndpoint& e, const Bytes& arg) { return e.open(arg); });
}

MobileProtocolBuffer mirvak_mobile_protocol_endpoint_seal(void* handle, MobileProtocolBuffer plaintext,
                                                          MobileProtocolCallStatus* status) {
  return method_with_argument(handle, plaintext, "plaintext", status,
                              [](MlsEndpoint& e, const Bytes& arg) { return e.seal(arg); });
}

}  // extern "C"
