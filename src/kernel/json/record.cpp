// The runtime side of declared records and unions: one loop per form, driven by the field tables.
#include "kernel/json/record.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace mirvak::kernel::json {

namespace {

// Reads and writes C++ values by walking tables of fields, variants or names; a table that
// contradicts itself or its C++ type aborts the program when the schema is built. Reading has two
// paths. The read methods take a parsed node and report errors through Reader, while the
// read_direct methods consume a TextCursor and answer only with a DirectRead: kNoMatch when the
// value does not fit, kGiveUp when a cursor step fails. A tagged union picks the variant, makes it
// current and lets that variant's RecordSchema handle the members. A rule changed on one path must
// be changed on the other too.
[[noreturn]] void declaration_bug(const std::string& what) {
  std::fprintf(stderr, "json declaration error: %s\n", what.c_str());
  std::abort();
}

std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

bool has_key(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Which fields an object named. Small records are the rule; a byte per field keeps this
// allocation-free for most of them.
class SeenFields {
 public:
  // Up to 64 fields use the inline array; from 65 on the flags live in the vector. Both start at
  // zero, which means not seen.
  explicit SeenFields(std::size_t fields) {
    if (fields > sizeof small_) {
      large_.assign(fields, 0);
      seen_ = large_.data();
    }
  }
  // seen_ may point into this object's own small_, so a member-wise copy would go on using the
  // flags of the object it was copied from.
  SeenFields(const SeenFields&) = delete;
  SeenFields& operator=(const SeenFields&) = delete;
  char& operator[](std::size_t i) { return seen_[i]; }

 private:
  char small_[64] = {};
  std::vector<char> large_;
  char* seen_ = small_;
};

// Records hold few fields; this many object keys are looked at before an untagged union chooses.
constexpr std::size_t kPeekedKeys = 32;

}  // namespace

// The fallback for schemas without a direct reader, such as EnumSchema, and for the forms the
// others do not take from the text: the value becomes a node and goes to the virtual read.
DirectRead Schema::read_direct(TextCursor& c, void* value) const {
  return read_via_node(c, [&](Reader& r, const Node& n) { return read(r, n, value); });
}

Field detail::make_field(std::string_view key, Flags flags, void* (*member)(void*), const FieldOps* ops,
                         bool optional_member) {
  // For a plain member, plain_ops sets absent only when the codec has is_empty, so a null pointer
  // here means omit_empty has nothing to call.
  const bool has_is_empty = ops->absent != nullptr;
  // declaration_bug does not return, so a failed check ends the program and the code below sees
  // only valid combinations.
  const auto bad = [&](const char* why) { declaration_bug("field `" + std::string(key) + "`: " + why); };
  if (optional_member) {
    if (flags.has(defaulted) || flags.has(omit_empty)) bad("defaulted and omit_empty are for non-optional members");
    if (flags.has(null_when_absent) && flags.has(array_required)) bad("null_when_absent already requires the element");
  } else {
    if (flags.has(null_when_absent) || flags.has(null_is_error) || flags.has(array_required)) {
      bad("null_when_absent, null_is_error and array_required are for std::optional members");
    }
    if (flags.has(omit_empty) && !has_is_empty) bad("omit_empty needs an integer, boolean, string, list or map member");
  }
  if (flags.has(deny_unknown_fields) || flags.has(accept_index)) bad("record or union option given to a field");

  Field f;
  f.key = key;
  f.flags = flags;
  f.optional_member = optional_member;
  // Object and array forms have separate rules. An optional key may be missing from an object
  // whatever its flags, yet null_when_absent or array_required makes its array element compulsory.
  // For a plain member, defaulted or omit_empty relaxes both forms at once.
  if (optional_member) {
    f.is_required = false;
    f.may_end_array = !flags.has(null_when_absent) && !flags.has(array_required);
  } else {
    const bool defaults = flags.has(defaulted) || flags.has(omit_empty);
    f.is_required = !defaults;
    f.may_end_array = defaults;
  }
  f.member = member;
  f.ops = ops;
  return f;
}

// ---- records ----

RecordSchema::RecordSchema(std::string expecting, std::vector<Field> fields, Flags flags, void (*reset)(void*))
    : expecting_(std::move(expecting)), fields_(std::move(fields)), flags_(flags), reset_(reset) {
  // keys_ repeats the declared order because unknown_field lists it in its message. It holds
  // views, as the fields do, so the key text must outlive the schema.
  keys_.reserve(fields_.size());
  for (const Field& f : fields_) {
    // The readers take the first field whose key matches, so a second field with the same key
    // could not be filled from an object.
    if (std::find(keys_.begin(), keys_.end(), f.key) != keys_.end()) {
      declaration_bug(expecting_ + " declares `" + std::string(f.key) + "` twice");
    }
    keys_.push_back(f.key);
  }
}

void RecordSchema::write(Writer& w, const void* value) const {
  w.begin_object();
  write_fields(w, value);
  w.end_object();
}

void RecordSchema::write_fields(Writer& w, const void* value) const {
  // Writing never changes the value; the accessor is shared with reading.
  void* obj = const_cast<void*>(value);
  for (const Field& f : fields_) {
    const void* member = f.member(obj);
    // An absent optional is left out whatever its flags, while a plain member is left out only
    // with omit_empty. That flag has to be tested before the call, because ops->absent may be null
    // for other plain members.
    if (f.optional_member ? f.ops->absent(member) : f.flags.has(omit_empty) && f.ops->absent(member)) {
      if (f.optional_member && f.flags.has(null_when_absent)) {
        w.key(f.key);
        w.null();
      }
      continue;
    }
    w.key(f.key);
    f.ops->write(w, member);
  }
}

bool RecordSchema::read(Reader& r, const Node& node, void* value) const {
  // Resetting first gives fields that the input leaves out their defaults and clears what an
  // earlier read stored. A read that fails later leaves the members read so far in place.
  reset_(value);
  if (node.kind == NodeKind::kObject) return read_object(r, node, value);
  if (node.kind == NodeKind::kArray) return read_array(r, node, 0, value, /*variant_style=*/false);
  return r.invalid_type(node, expecting_);
}

// True means that reading is bound to fail; false only means it is worth trying. Arrays give false
// because they may hold the positional form.
bool RecordSchema::cannot_read(const Node& node) const {
  if (node.kind != NodeKind::kObject) return false;
  for (const Field& f : fields_) {
    if (f.is_required && node.find(f.key) == nullptr) return true;
  }
  return false;
}

bool RecordSchema::cannot_read_keys(std::span<const std::string_view> keys) const {
  for (const Field& f : fields_) {
    if (f.is_required && !has_key(keys, f.key)) return true;
  }
  return false;
}

DirectRead RecordSchema::read_direct(TextCursor& c, void* value) const {
  reset_(value);
  const char next = c.peek();
  if (next == '{') return read_object_direct(c, value);
  // The positional form goes through a node and ends in read, which resets the value again.
  if (next == '[') return Schema::read_direct(c, value);
  return DirectRead::kNoMatch;
}

DirectRead RecordSchema::read_member_direct(TextCursor& c, const Field& f, void* value) const {
  void* member = f.member(value);
  // No other JSON value starts with n, so one byte settles it; if the literal then fails to read,
  // the text is malformed and no other reading can help. With null_is_error the null is passed on
  // to the member's own reader.
  if (f.optional_member && !f.flags.has(null_is_error) && c.peek() == 'n') {
    if (!c.null()) return DirectRead::kGiveUp;
    f.ops->clear(member);
    return DirectRead::kRead;
  }
  return f.ops->read_direct(c, member);
}

DirectRead RecordSchema::read_object_direct(TextCursor& c, void* value, std::string_view skip_key,
                                            bool tag_read) const {
  // The same checks as read_object, in the order the members come.
  SeenFields seen(fields_.size());
  bool closed = false;
  // With tag_read the cursor stands just after the tag's value, so a comma or the closing brace
  // comes next. Otherwise the object is still unopened and may turn out to be empty.
  if (tag_read) {
    if (!c.next('}', closed)) return DirectRead::kGiveUp;
  } else {
    if (!c.enter()) return DirectRead::kGiveUp;
    closed = c.empty('}');
  }
  while (!closed) {
    std::string_view key;
    if (!c.key(key)) return DirectRead::kGiveUp;
    // The first tag was consumed before this call, so meeting the key again means a duplicate.
    // read_object skips the key instead, because TaggedUnionSchema::read has already counted the
    // tags.
    if (!skip_key.empty() && key == skip_key) return DirectRead::kNoMatch;
    std::size_t idx = 0;
    while (idx < fields_.size() && fields_[idx].key != key) ++idx;
    if (idx == fields_.size()) {
      if (flags_.has(deny_unknown_fields)) return DirectRead::kNoMatch;
      if (!c.skip_value()) return DirectRead::kGiveUp;
    } else {
      if (seen[idx]) return DirectRead::kNoMatch;
      seen[idx] = 1;
      if (const DirectRead got = read_member_direct(c, fields_[idx], value); got != DirectRead::kRead) return got;
    }
    if (!c.next('}', closed)) return DirectRead::kGiveUp;
  }
  // Pairs with the enter above or, when tag_read is set, with the one in
  // TaggedUnionSchema::read_direct.
  c.leave();
  // Required fields can be checked only after the closing brace, since members may come in any
  // order.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].is_required) return DirectRead::kNoMatch;
  }
  return DirectRead::kRead;
}

// The node counterpart of read_member_direct; the two must agree on when null clears an optional
// member.
bool RecordSchema::read_member_value(Reader& r, const Field& f, const Node& n, void* value) const {
  void* member = f.member(value);
  if (n.is_null() && f.optional_member && !f.flags.has(null_is_error)) {
    f.ops->clear(member);
    return true;
  }
  return f.ops->read(r, n, member);
}

bool RecordSchema::read_object(Reader& r, const Node& object, void* value, std::string_view skip_key) const {
  SeenFields seen(fields_.size());
  for (const Member& m : object.members) {
    // The union has already used the tag; without this skip, deny_unknown_fields would reject it
    // as an undeclared key.
    if (!skip_key.empty() && m.key == skip_key) continue;
    std::size_t idx = 0;
    while (idx < fields_.size() && fields_[idx].key != m.key) ++idx;
    // Undeclared keys are ignored unless the record denies them, and since they are not tracked,
    // repeating one is no error either.
    if (idx == fields_.size()) {
      if (flags_.has(deny_unknown_fields)) return r.unknown_field(m.key, keys_, m);
      continue;
    }
    if (seen[idx]) return r.duplicate_field(m.key, m);
    seen[idx] = 1;
    if (!read_member_value(r, fields_[idx], m.value, value)) return false;
  }
  // When several required keys are missing, the error names the first in declared order, not in
  // input order.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].is_required) return r.missing_field(fields_[i].key, object);
  }
  return true;
}

bool RecordSchema::read_array(Reader& r, const Node& array, std::size_t first, void* value, bool variant_style) const {
  // first must not exceed the number of items or this unsigned subtraction wraps. Records pass 0;
  // the union passes 1 after checking that the array is not empty.
  const std::size_t count = array.items.size() - first;
  // Each missing field is checked, not just the first. With three fields of which only the second
  // may end the array, one element passes field 1 and then fails at field 2 with "invalid length
  // 2", since i counts from 0.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i < count) {
      if (!read_member_value(r, fields_[i], array.items[first + i], value)) return false;
    } else if (!fields_[i].may_end_array) {
      return r.invalid_length(i, expecting_ + " with " + elements(fields_.size()), array);
    }
  }
  // Surplus elements are reported last, so a bad value among the declared fields is named before
  // the length.
  if (count > fields_.size()) {
    return r.invalid_length(
        count, variant_style ? elements(fields_.size()) + " in sequence" : "fewer elements in array", array);
  }
  return true;
}

// ---- tagged unions ----

TaggedUnionSchema::TaggedUnionSchema(std::string name, std::string_view tag_key, std::vector<Variant> variants,
                                     Flags flags, std::vector<VariantOps> ops, std::size_t (*index)(const void*))
    : name_(std::move(name)),
      expecting_("internally tagged enum " + name_),
      tag_key_(tag_key),
      variants_(std::move(variants)),
      flags_(flags),
      ops_(std::move(ops)),
      index_(index) {
  // variants_ and ops_ are used with the same index from here on, so they must have equal length
  // and, as checked below, equal types in equal order. A mismatch would let field accessors cast
  // an alternative to the wrong class.
  if (variants_.size() != ops_.size()) {
    declaration_bug(name_ + " declares " + std::to_string(variants_.size()) + " variants for a std::variant of " +
                    std::to_string(ops_.size()));
  }
  for (std::size_t i = 0; i < variants_.size(); ++i) {
    Variant& v = variants_[i];
    if (v.type != ops_[i].type) {
      declaration_bug(name_ + "::" + std::string(v.name) + " is not alternative " + std::to_string(i) +
                      " of the std::variant");
    }
    // Both are null when the type has a declared schema that is not a RecordSchema, because the
    // cast in variant then yields null.
    if (v.own == nullptr && v.shared == nullptr) {
      declaration_bug(name_ + "::" + std::string(v.name) + " is not a declared record");
    }
    // Only an inline schema is renamed; a shared one belongs to its record type and keeps the name
    // it has outside this union.
    if (v.own) v.own->set_expecting("struct variant " + name_ + "::" + std::string(v.name));
    // Each variant lists its names in byte order, aliases included (as the original reader did).
    std::vector<std::string_view> names = v.aliases;
    // Sorting is within one variant, while the variants keep declared order: tag "b" with alias
    // "a", followed by tag "A", is listed as a, b, A.
    names.push_back(v.tag);
    std::sort(names.begin(), names.end());
    accepted_.insert(accepted_.end(), names.begin(), names.end());
  }
}

void TaggedUnionSchema::write(Writer& w, const void* value) const {
  const std::size_t idx = index_(value);
  w.begin_object();
  // The tag goes first because read_direct takes its fast path only when it is the object's first
  // key.
  w.key(tag_key_);
  w.string(variants_[idx].tag);
  variants_[idx].schema().write_fields(w, ops_[idx].get(value));
  w.end_object();
}

bool TaggedUnionSchema::select(Reader& r, const Node& tag, std::size_t& which) const {
  if (tag.kind == NodeKind::kString) {
    for (std::size_t i = 0; i < variants_.size(); ++i) {
      const Variant& v = variants_[i];
      // Aliases are accepted on reading only; write uses the tag, so a value read under an alias
      // is written back under its tag.
      if (v.tag == tag.text || std::find(v.aliases.begin(), v.aliases.end(), tag.text) != v.aliases.end()) {
        which = i;
        return true;
      }
    }
    return r.unknown_variant(tag.text, accepted_, tag);
  }
  if (flags_.has(accept_index) && tag.kind == NodeKind::kUnsigned) {
    if (tag.u < variants_.size()) {
      which = static_cast<std::size_t>(tag.u);
      return true;
    }
    return r.invalid_value(tag, "variant index 0 <= i < " + std::to_string(variants_.size()));
  }
  return r.invalid_type(tag, "variant identifier");
}

bool TaggedUnionSchema::read(Reader& r, const Node& node, void* value) const {
  std::size_t which = 0;
  if (node.kind == NodeKind::kObject) {
    bool found = false;
    // All members are looked at before the value is touched, so the tag may stand anywhere, a
    // second tag is caught, and a bad tag leaves the value as it was.
    for (const Member& m : node.members) {
      if (m.key != tag_key_) continue;
      if (found) return r.duplicate_field(tag_key_, m);
      found = true;
      if (!select(r, m.value, which)) return false;
    }
    if (!found) return r.missing_field(tag_key_, node);
    // From here on the old alternative is gone, and a failure in the members leaves the new one
    // partly filled.
    void* alt = ops_[which].emplace(value);
    return variants_[which].schema().read_object(r, node, alt, tag_key_);
  }
  if (node.kind == NodeKind::kArray) {
    if (node.items.empty()) return r.missing_field(tag_key_, node);
    if (!select(r, node.items[0], which)) return false;
    void* alt = ops_[which].emplace(value);
    // Element 0 holds the tag, so the variant's fields start at element 1.
    return variants_[which].schema().read_array(r, node, 1, alt, /*variant_style=*/true);
  }
  return r.invalid_type(node, expecting_);
}

bool TaggedUnionSchema::cannot_read(const Node& node) const {
  return node.kind == NodeKind::kObject && node.find(tag_key_) == nullptr;
}

bool TaggedUnionSchema::cannot_read_keys(std::span<const std::string_view> keys) const {
  return !has_key(keys, tag_key_);
}

DirectRead TaggedUnionSchema::read_direct(TextCursor& c, void* value) const {
  if (c.peek() != '{') return Schema::read_direct(c, value);
  // Taken before the object is opened, so that the fallback can hand the whole value to the node
  // reader.
  const TextCursor::Mark start = c.mark();
  if (!c.enter()) return DirectRead::kGiveUp;
  std::string_view key;
  if (c.empty('}') || !c.key(key) || key != tag_key_) {
    // The tag elsewhere (or no tag, or a malformed text): the node reader settles it.
    c.rewind(start);
    return Schema::read_direct(c, value);
  }
  Node tag;
  if (!c.node(tag)) return DirectRead::kGiveUp;
  // A throwaway Reader: this path has no way to return a message, so any failure to select becomes
  // kNoMatch.
  Reader trial;
  std::size_t which = 0;
  if (!select(trial, tag, which)) return DirectRead::kNoMatch;
  void* alt = ops_[which].emplace(value);
  return variants_[which].schema().read_object_direct(c, alt, tag_key_, /*tag_read=*/true);
}

// ---- untagged unions ----

UntaggedUnionSchema::UntaggedUnionSchema(std::string name, std::vector<Alternative> alternatives,
                                         std::size_t (*index)(const void*))
    : name_(std::move(name)), alternatives_(std::move(alternatives)), index_(index) {}

void UntaggedUnionSchema::write(Writer& w, const void* value) const { alternatives_[index_(value)].write(w, value); }

bool UntaggedUnionSchema::read(Reader& r, const Node& node, void* value) const {
  // The first alternative that reads wins, so one with few required keys hides later, stricter
  // ones that would also fit.
  for (const Alternative& alt : alternatives_) {
    if (alt.cannot_read(node)) continue;
    // The errors of alternatives that do not read are dropped, so they are not given positions.
    Reader trial;
    // try_read fills a separate candidate and stores it only on success, so a failed attempt
    // leaves the value unchanged for the next one.
    if (alt.try_read(trial, node, value)) return true;
  }
  return r.custom("data did not match any variant of untagged enum " + name_, node);
}

DirectRead UntaggedUnionSchema::read_direct(TextCursor& c, void* value) const {
  c.skip_ws();
  const TextCursor::Mark start = c.mark();
  std::array<std::string_view, kPeekedKeys> room;
  std::size_t count = 0;
  // The keys serve only to rule out alternatives early. When they are not known, each alternative
  // is tried in full.
  const bool keys_known = c.peek_keys(room, count);
  const std::span<const std::string_view> keys(room.data(), count);
  for (const Alternative& alt : alternatives_) {
    if (keys_known && alt.cannot_read_keys(keys)) continue;
    // An earlier attempt may have stopped midway through the value, so each one starts again from
    // the mark.
    c.rewind(start);
    // Only kNoMatch moves on to the next alternative; kGiveUp ends the search just as a successful
    // read does.
    if (const DirectRead got = alt.try_read_direct(c, value); got != DirectRead::kNoMatch) return got;
  }
  return DirectRead::kNoMatch;
}

// ---- enumerations ----

EnumSchema::EnumSchema(std::string name, std::vector<std::string_view> names, Flags flags, int (*get)(const void*),
                       void (*set)(void*, int))
    : name_(std::move(name)),
      expecting_("string or map"),
      names_(std::move(names)),
      flags_(flags),
      get_(get),
      set_(set) {}

int EnumSchema::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// The enumerator itself is the index into names_ and is not checked, so the enumeration must count
// from 0 without gaps and the value must be one of those declared.
void EnumSchema::write(Writer& w, const void* value) const { w.string(names_[static_cast<std::size_t>(get_(value))]); }

bool EnumSchema::read(Reader& r, const Node& node, void* value) const {
  if (node.kind == NodeKind::kString) {
    const int idx = index_of(node.text);
    if (idx < 0) return r.unknown_variant(node.text, names_, node);
    set_(value, idx);
    return true;
  }
  if (node.kind == NodeKind::kObject) {
    // The externally tagged form of a unit variant: {"name": null}.
    if (node.members.size() != 1) return r.invalid_value(node, "map with a single key");
    const Member& m = node.members[0];
    const int idx = index_of(m.key);
    // The name is a key here, so the error is placed at the end of that key rather than at the end
    // of the object.
    if (idx < 0) return r.unknown_variant(m.key, names_, m.key_end);
    if (!m.value.is_null()) return r.invalid_type(m.value, "unit");
    set_(value, idx);
    return true;
  }
  if (flags_.has(accept_index) && node.kind == NodeKind::kUnsigned) {
    // Checked before the cast to int, so a huge number cannot be narrowed into an index that looks
    // valid. With five names, 4 is the last index accepted.
    if (node.u >= names_.size()) {
      return r.invalid_value(node, "variant index 0 <= i < " + std::to_string(names_.size()));
    }
    set_(value, static_cast<int>(node.u));
    return true;
  }
  return r.invalid_type(node, expecting_);
}

}  // namespace mirvak::kernel::json
