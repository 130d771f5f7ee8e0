// UTF-8 validation and lossy decoding (maximal-subpart replacement).
#include "kernel/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace mirvak::kernel::text {

// Decodes UTF-8 one scalar at a time and builds validation, lossy repair, counting and cutting by
// scalars on that step. The decoder reads the byte at pos without a check, so callers keep pos
// below the size. It reports a length of at least 1 for ill-formed input too, which keeps the
// loops that advance by it moving. Encoding and cutting by bytes do not use the decoder: they work
// on the bit patterns alone.
DecodedScalar decode_utf8(std::string_view bytes, std::size_t pos) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(pos);
  if (lead < 0x80) return {lead, 1, true};

  // The narrowed bounds hold for the second byte only. E0 80 80 already fails at its second byte,
  // because 80 lies below A0, and so gives length 1.
  int need = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;  // overlong
    if (lead == 0xED) upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;  // overlong
    if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }

  // The byte that fails is not counted, so the next step decodes it afresh. E2 82 AC builds 0x2,
  // 0x82, then 0x20AC; E2 82 41 fails at 41 with length 2, and the 41 is still read as "A".
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= bytes.size()) return {0xFFFD, i - pos, false};
    const unsigned char b = at(i);
    if (b < lower || b > upper) return {0xFFFD, i - pos, false};
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i - pos, true};
}

namespace {

std::size_t ascii_prefix(std::string_view bytes) noexcept {
  // Eight bytes at a time: ASCII runs are the common case, and logs and journals are long.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    std::uint64_t word = 0;
    // Copied rather than read through a cast pointer, since the data may be unaligned. Byte order
    // does not matter, as the mask is the same for each byte.
    std::memcpy(&word, bytes.data() + pos, 8);
    if (word & kHighBits) break;
    pos += 8;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      // The byte at pos is ASCII here, so the prefix is at least 1 long and the loop advances.
      pos += ascii_prefix(bytes.substr(pos));
      continue;
    }
    const DecodedScalar d = decode_utf8(bytes, pos);
    if (!d.valid) return pos;
    pos += d.length;
  }
  return bytes.size();
}

bool is_valid_utf8(std::string_view bytes) noexcept { return first_invalid_utf8(bytes) == bytes.size(); }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 82 AC. A surrogate also lands here: U+D800 gives ED A0 80, which decode_utf8
    // refuses.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::size_t pos = first_invalid_utf8(bytes);
  std::string out(bytes.substr(0, pos));
  if (pos == bytes.size()) return out;
  // One bad byte becomes three, so the result can outgrow the input. The spare 8 bytes cover four
  // such bytes; beyond that the string grows by itself.
  out.reserve(bytes.size() + 8);
  while (pos < bytes.size()) {
    const DecodedScalar d = decode_utf8(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += d.length;
  }
  return out;
}

std::size_t scalar_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_utf8(text, pos).length;
  }
  return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) noexcept {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_scalars && pos < text.size(); ++n) {
    pos += static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : decode_utf8(text, pos).length;
  }
  return text.substr(0, pos);
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) noexcept {
  if (max_bytes >= text.size()) return text;
  // The byte at max_bytes is the first one left out, and it exists because of the check above.
  // With E2 82 AC and a limit of 2, end goes from 2 to 0 and nothing is kept.
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that straddles the limit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace mirvak::kernel::text
