// Strict encoder and decoder for the TLS presentation language with MLS varints.
#include "mobile_protocol/tls_codec.hpp"

#include <algorithm>
#include <cassert>
#include <string>

namespace mirvak::mobile_protocol {
namespace {

Error truncated(std::size_t want, std::size_t have) {
  return Error{ErrorCode::kMalformed,
               "truncated: need " + std::to_string(want) + " bytes, " + std::to_string(have) + " left"};
}

}  // namespace

// Grows the buffer by hand, because std::vector would free the old block with its contents still
// in it, and the writer also carries secrets. Each write must therefore call this before
// appending. The first write reserves at least 64 bytes; later growth at least doubles the
// capacity.
void Writer::make_room(std::size_t extra) {
  if (out_.size() + extra <= out_.capacity()) return;
  Bytes bigger;
  bigger.reserve(std::max({out_.capacity() * 2, out_.size() + extra, std::size_t{64}}));
  bigger.assign(out_.begin(), out_.end());
  wipe(out_);
  out_.swap(bigger);
}

Writer& Writer::u8(std::uint8_t value) {
  make_room(1);
  out_.push_back(value);
  return *this;
}

// Integers go out with the high byte first: 0x1234 becomes 12 34.
Writer& Writer::u16(std::uint16_t value) {
  make_room(2);
  out_.push_back(static_cast<std::uint8_t>(value >> 8));
  out_.push_back(static_cast<std::uint8_t>(value));
  return *this;
}

Writer& Writer::u32(std::uint32_t value) {
  make_room(4);
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  make_room(8);
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
  return *this;
}

// Adds no length, so the reader has to know the size; opaque is the prefixed form.
Writer& Writer::raw(ByteView bytes) {
  make_room(bytes.size());
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

// The top two bits of the first byte give the size, and the shortest form is chosen, as
// Reader::varint demands. 37 becomes 25, 300 becomes 41 2c and 20000 becomes 80 00 4e 20 in hex.
Writer& Writer::varint(std::uint32_t value) {
  assert(value <= kMaxVarint && "varint out of range");
  if (value < (1u << 6)) return u8(static_cast<std::uint8_t>(value));
  if (value < (1u << 14)) return u16(static_cast<std::uint16_t>(value | 0x4000u));
  return u32(value | 0x80000000u);
}

Writer& Writer::opaque(ByteView bytes) {
  assert(bytes.size() <= kMaxVarint && "vector too long");
  varint(static_cast<std::uint32_t>(bytes.size()));
  return raw(bytes);
}

Bytes encode_varint(std::uint32_t value) {
  Writer w;
  w.varint(value);
  return w.take();
}

// Returns a view into the input without copying, so the input must outlive it. On failure the
// position stays where it was.
Result<ByteView> Reader::raw(std::size_t size) {
  if (remaining() < size) return std::unexpected(truncated(size, remaining()));
  ByteView out = input_.subspan(pos_, size);
  pos_ += size;
  return out;
}

Result<std::uint8_t> Reader::u8() {
  MLS_TRY(b, raw(1));
  return b[0];
}

Result<std::uint16_t> Reader::u16() {
  MLS_TRY(b, raw(2));
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

Result<std::uint32_t> Reader::u32() {
  MLS_TRY(b, raw(4));
  // The bytes are widened before shifting, since a plain uint8_t would promote to int, where a
  // high byte shifted by 24 could overflow.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

Result<std::uint64_t> Reader::u64() {
  MLS_TRY(b, raw(8));
  std::uint64_t v = 0;
  for (std::uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

Result<std::uint32_t> Reader::varint() {
  if (empty()) return std::unexpected(truncated(1, 0));
  std::uint8_t prefix = input_[pos_] >> 6;
  if (prefix == 3) return fail(ErrorCode::kMalformed, "invalid varint prefix 0b11");
  // Prefixes 0, 1 and 2 stand for 1, 2 and 4 bytes.
  std::size_t size = std::size_t{1} << prefix;
  MLS_TRY(b, raw(size));
  std::uint32_t v = b[0] & 0x3f;
  for (std::size_t i = 1; i < size; ++i) v = (v << 8) | b[i];
  // Each value has just one accepted encoding: 40 25 in hex would also read as 37, but one byte is
  // enough for that, so it is refused.
  if ((size == 2 && v < (1u << 6)) || (size == 4 && v < (1u << 14))) {
    return fail(ErrorCode::kMalformed, "varint not in minimal form");
  }
  return v;
}

Result<ByteView> Reader::opaque() {
  MLS_TRY(length, varint());
  if (length > limits_.max_vector_length) {
    return fail(ErrorCode::kMalformed, "vector of " + std::to_string(length) + " bytes exceeds the limit of " +
                                           std::to_string(limits_.max_vector_length));
  }
  return raw(length);
}

// Copies the bytes, for values that must outlive the input.
Result<Bytes> Reader::opaque_bytes() {
  MLS_TRY(view, opaque());
  return to_bytes(view);
}

// Moves this reader past the whole body and returns a second reader confined to it, so elements
// cannot run into what follows. The new reader carries the same limits, one level deeper.
Result<Reader> Reader::vector() {
  if (depth_ + 1 > limits_.max_depth) return fail(ErrorCode::kMalformed, "vectors nested too deeply");
  MLS_TRY(body, opaque());
  return Reader(body, limits_, depth_ + 1);
}

Result<bool> Reader::presence() {
  MLS_TRY(flag, u8());
  // Accepting other non-zero bytes would give a present value several encodings.
  if (flag > 1) return fail(ErrorCode::kMalformed, "optional presence byte is " + std::to_string(flag));
  return flag == 1;
}

ByteView Reader::rest() {
  ByteView out = input_.subspan(pos_);
  pos_ = input_.size();
  return out;
}

// Reading stops wherever the caller stops, so the caller has to ask here whether input is left
// over.
Result<void> Reader::finish() const {
  if (!empty()) return fail(ErrorCode::kMalformed, std::to_string(remaining()) + " trailing bytes");
  return {};
}

}  // namespace mirvak::mobile_protocol
