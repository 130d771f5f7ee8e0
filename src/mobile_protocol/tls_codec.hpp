// TLS presentation language as MLS uses it: big-endian fixed-width integers, vectors with a
// variable-length (1, 2 or 4 byte) length prefix in minimal form, optional values.
// The reader is strict: no trailing bytes, bounded vector length and nesting depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"

namespace mirvak::mobile_protocol {

/// Largest value the MLS variable-length integer can carry (30 bits).
inline constexpr std::uint32_t kMaxVarint = (1u << 30) - 1;

struct CodecLimits {
  std::size_t max_vector_length = 1u << 20;  // bytes in one vector
  std::size_t max_depth = 16;                // nested vectors
};

/// Encoder. Encodings often hold secrets (group secrets, plaintexts being signed), so the writer
/// wipes every buffer it lets go of: the old one when it grows, its own when destroyed.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;
  ~Writer() { wipe(out_); }

  Writer& u8(std::uint8_t value);
  Writer& u16(std::uint16_t value);
  Writer& u32(std::uint32_t value);
  Writer& u64(std::uint64_t value);
  /// Appends bytes with no length prefix (fixed-size fields, already-encoded structures).
  Writer& raw(ByteView bytes);
  /// Minimal-form variable-length integer; asserts value <= kMaxVarint.
  Writer& varint(std::uint32_t value);
  /// opaque data<V>: length prefix, then the bytes.
  Writer& opaque(ByteView bytes);
  /// A vector whose elements `fill` writes; the length prefix is computed afterwards.
  template <class Fill>
  Writer& vector(Fill&& fill) {
    Writer inner;
    fill(inner);
    return opaque(inner.bytes());
  }
  /// optional<T>: a presence byte, then the value when present.
  template <class T, class Fill>
  Writer& optional(const std::optional<T>& value, Fill&& fill) {
    u8(value ? 1 : 0);
    if (value) fill(*this, *value);
    return *this;
  }

  [[nodiscard]] const Bytes& bytes() const { return out_; }
  [[nodiscard]] Bytes take() { return std::move(out_); }
  /// Wipes the buffer (for encodings that held secrets).
  void wipe_buffer() { wipe(out_); }

 private:
  void make_room(std::size_t extra);
  Bytes out_;
};

/// Encodes a minimal-form varint on its own (used for vector headers).
[[nodiscard]] Bytes encode_varint(std::uint32_t value);

class Reader {
 public:
  explicit Reader(ByteView input, CodecLimits limits = {}) : Reader(input, limits, 0) {}

  [[nodiscard]] Result<std::uint8_t> u8();
  [[nodiscard]] Result<std::uint16_t> u16();
  [[nodiscard]] Result<std::uint32_t> u32();
  [[nodiscard]] Result<std::uint64_t> u64();
  /// Exactly `size` bytes with no prefix.
  [[nodiscard]] Result<ByteView> raw(std::size_t size);
  /// A variable-length integer; refuses the reserved 0b11 prefix and non-minimal forms.
  [[nodiscard]] Result<std::uint32_t> varint();
  /// opaque data<V>.
  [[nodiscard]] Result<ByteView> opaque();
  /// opaque data<V> copied out.
  [[nodiscard]] Result<Bytes> opaque_bytes();
  /// A nested reader over the body of a vector; its elements are read from it, then finish() it.
  [[nodiscard]] Result<Reader> vector();
  /// The presence byte of optional<T>: 0 absent, 1 present, anything else refused.
  [[nodiscard]] Result<bool> presence();
  /// Everything not read yet, left unread.
  [[nodiscard]] ByteView peek() const { return input_.subspan(pos_); }
  /// Everything not read yet, consumed.
  [[nodiscard]] ByteView rest();

  [[nodiscard]] std::size_t remaining() const { return input_.size() - pos_; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] bool empty() const { return remaining() == 0; }
  /// Succeeds only when every byte was consumed.
  [[nodiscard]] Result<void> finish() const;

 private:
  Reader(ByteView input, CodecLimits limits, std::size_t depth) : input_(input), limits_(limits), depth_(depth) {}
  ByteView input_;
  CodecLimits limits_;
  std::size_t depth_;
  std::size_t pos_ = 0;
};

}  // namespace mirvak::mobile_protocol
