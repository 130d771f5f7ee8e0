// Reading UUID fields.
#include "kernel/json/uuid_field.hpp"

namespace mirvak::kernel::json {

bool read_uuid(Reader& r, const Node& n, util::Uuid& out) {
  if (n.kind != NodeKind::kString) return r.invalid_type(n, "a UUID string");
  auto parsed = util::Uuid::parse(n.text);
  if (!parsed) return r.custom("UUID parsing failed: " + parsed.error(), n);
  out = *parsed;
  return true;
}

bool read_uuid_text(Reader& r, const Node& n, std::string& out) {
  // Canonical text reads back as itself: keep it without the parse and print.
  if (n.kind == NodeKind::kString && util::is_canonical_uuid_text(n.text)) {
    out = n.text;
    return true;
  }
  util::Uuid id;
  if (!read_uuid(r, n, id)) return false;
  out = id.to_string();
  return true;
}

DirectRead read_uuid_text_direct(TextCursor& c, std::string& out) {
  if (c.peek() != '"') return DirectRead::kNoMatch;  // not a string: a type error
  out.clear();
  if (!c.string(out)) return DirectRead::kGiveUp;
  if (util::is_canonical_uuid_text(out)) return DirectRead::kRead;
  auto parsed = util::Uuid::parse(out);
  if (!parsed) return DirectRead::kNoMatch;
  out = parsed->to_string();
  return DirectRead::kRead;
}

}  // namespace mirvak::kernel::json
