// UUID text parsing and formatting for record fields.
#include "kernel/json/uuid_field.hpp"

namespace mirvak::kernel::json {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string bad_char(char c, std::size_t index) {
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
         std::string(1, c) + "` at " + std::to_string(index + 1);
}

}  // namespace

std::expected<UuidBytes, std::string> parse_uuid(std::string_view text) {
  std::size_t offset = 0;  // index of `body` in `text`, for error positions
  std::string_view body = text;
  if (body.starts_with("urn:uuid:")) {
    offset = 9;
    body.remove_prefix(9);
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    offset = 1;
    body = body.substr(1, body.size() - 2);
  }

  std::string hex;
  hex.reserve(32);
  if (body.find('-') == std::string_view::npos) {
    if (body.size() != 32) {
      return std::unexpected("invalid length: expected length 32 for simple format, found " +
                             std::to_string(body.size()));
    }
    hex = body;
  } else {
    constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
    std::size_t groups = 1;
    for (const char c : body) groups += c == '-' ? 1 : 0;
    if (groups != 5) {
      return std::unexpected("invalid group count: expected 5, found " + std::to_string(groups));
    }
    std::size_t start = 0;
    for (std::size_t g = 0; g < 5; ++g) {
      const std::size_t end = g < 4 ? body.find('-', start) : body.size();
      if (end - start != kGroupLengths[g]) {
        return std::unexpected("invalid group length in group " + std::to_string(g) + ": expected " +
                               std::to_string(kGroupLengths[g]) + ", found " + std::to_string(end - start));
      }
      hex.append(body.substr(start, end - start));
      start = end + 1;
    }
  }

  UuidBytes out{};
  for (std::size_t i = 0; i < 32; ++i) {
    if (hex_digit(hex[i]) < 0) {
      // Report the position in the original text.
      const std::size_t idx = text.find(hex[i], offset);
      return std::unexpected(bad_char(hex[i], idx == std::string_view::npos ? i : idx));
    }
  }
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
  }
  return out;
}

std::string format_uuid(const UuidBytes& bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

bool read_uuid_text(Reader& r, const Node& n, std::string& out) {
  if (n.kind != NodeKind::kString) return r.invalid_type(n, "a UUID string");
  auto parsed = parse_uuid(n.text);
  if (!parsed) return r.custom("UUID parsing failed: " + parsed.error(), n);
  out = format_uuid(*parsed);
  return true;
}

}  // namespace mirvak::kernel::json
