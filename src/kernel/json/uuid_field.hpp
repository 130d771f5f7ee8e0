// UUIDs in records: read in any accepted text form, written as the canonical lower-case hyphenated text.
#pragma once

#include "kernel/json/record.hpp"
#include "kernel/util/uuid.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::kernel::json {

/// Reads a UUID text node (the forms of util::Uuid::parse). Wrong type: "invalid type: ..., expected a
/// UUID string"; bad text: "UUID parsing failed: ...".
[[nodiscard]] bool read_uuid(Reader& r, const Node& n, util::Uuid& out);
/// As `read_uuid`, storing the canonical text.
[[nodiscard]] bool read_uuid_text(Reader& r, const Node& n, std::string& out);
/// As `read_uuid_text`, straight from the text.
[[nodiscard]] DirectRead read_uuid_text_direct(TextCursor& c, std::string& out);

/// util::Uuid members are fields like any other.
template <>
struct Codec<util::Uuid> {
  static void write(Writer& w, const util::Uuid& v) { w.string(v.to_string()); }
  static bool read(Reader& r, const Node& n, util::Uuid& out) { return read_uuid(r, n, out); }
  static std::string_view expecting() { return "a UUID string"; }
};

/// A field whose member (std::string or std::optional<std::string>) holds a UUID as canonical text:
/// any accepted form is read and stored canonical; the stored text is written as it is.
template <auto M>
Field uuid_field(std::string_view key, Flags flags = {}) {
  using V = typename detail::MemberPointer<decltype(M)>::Value;
  static_assert(std::is_same_v<V, std::string> || std::is_same_v<V, std::optional<std::string>>,
                "uuid_field needs a std::string or std::optional<std::string> member");
  return field_with<M, &read_uuid_text, &read_uuid_text_direct>(key, flags);
}

}  // namespace mirvak::kernel::json
