// UUID text forms for record fields: read in any accepted form, held and written as the canonical
// lower-case hyphenated text.
#pragma once

#include "kernel/json/record.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::kernel::json {

using UuidBytes = std::array<std::uint8_t, 16>;

/// Parses the hyphenated (8-4-4-4-12), plain 32-digit, braced ("{...}") and URN ("urn:uuid:...") forms,
/// hexadecimal digits in either case. The error text says what is wrong ("invalid length: ...",
/// "invalid character: ...", "invalid group count: ...", "invalid group length in group N: ...").
[[nodiscard]] std::expected<UuidBytes, std::string> parse_uuid(std::string_view text);

/// The canonical form: 36 characters, lower-case hex groups of 8, 4, 4, 4 and 12 joined by "-".
[[nodiscard]] std::string format_uuid(const UuidBytes& bytes);

/// Reads a UUID text node into its canonical text; wrong type "expected a UUID string", bad text
/// "UUID parsing failed: ...".
[[nodiscard]] bool read_uuid_text(Reader& r, const Node& n, std::string& out);

/// A field whose member (std::string or std::optional<std::string>) holds a UUID in canonical text.
template <auto M>
Field uuid_field(std::string_view key, Flags flags = {}) {
  using V = typename detail::MemberPointer<decltype(M)>::Value;
  using C = typename detail::MemberPointer<decltype(M)>::Class;
  static_assert(std::is_same_v<V, std::string> || std::is_same_v<V, std::optional<std::string>>,
                "uuid_field needs a std::string or std::optional<std::string> member");
  Field f = field<M>(key, flags);
  f.read = [](Reader& r, const Node& n, void* obj) {
    auto& member = static_cast<C*>(obj)->*M;
    if constexpr (std::is_same_v<V, std::string>) {
      return read_uuid_text(r, n, member);
    } else {
      member.emplace();
      return read_uuid_text(r, n, *member);
    }
  };
  return f;
}

}  // namespace mirvak::kernel::json
