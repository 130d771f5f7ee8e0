// Declaring records, tagged unions, untagged unions and enumerations. Include this in the .cpp that
// defines a schema (MIRVAK_JSON_DECLARE); headers that only declare records need "kernel/json/fwd.hpp".
#pragma once

#include "kernel/json/codec.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace mirvak::kernel::json {

/// Options of a field, record, union or enumeration; combine with `|`.
struct Flags {
  unsigned bits = 0;
  constexpr Flags operator|(Flags o) const { return {bits | o.bits}; }
  [[nodiscard]] constexpr bool has(Flags o) const { return (bits & o.bits) == o.bits && o.bits != 0; }
};

// Field options.
/// A key that is absent reads as the member's default (its initializer in the struct). Null is still a
/// type error, as for any non-optional field. The positional form may end before this field.
inline constexpr Flags defaulted{1u << 0};
/// An absent `std::optional` member is written as null instead of being left out. The positional form
/// must still carry the element (null for absent).
inline constexpr Flags null_when_absent{1u << 1};
/// Written only when not zero / false / empty (integers, booleans, strings, lists, maps); reads as the
/// member's default when absent.
inline constexpr Flags omit_empty{1u << 2};
/// For a `std::optional` member: null is a type error instead of reading as absent.
inline constexpr Flags null_is_error{1u << 3};
/// For a `std::optional` member left out when absent: the positional form must still carry it.
inline constexpr Flags array_required{1u << 4};
// Record options.
/// Keys the record does not declare fail with "unknown field `x`, expected ...".
inline constexpr Flags deny_unknown_fields{1u << 8};
// Union and enumeration options.
/// A whole number is accepted in place of a tag or name, as the variant's declaration index;
/// out of range: "invalid value: integer `7`, expected variant index 0 <= i < 5".
inline constexpr Flags accept_index{1u << 9};

/// How values of one C++ type are handled inside a field. One instance per type, shared by every
/// field of that type, so a field declaration costs one tiny accessor function to compile.
struct FieldOps {
  // Whether the member holds nothing to write (absent optional; zero / false / empty for omit_empty).
  bool (*absent)(const void* member) = nullptr;
  void (*write)(Writer& w, const void* member) = nullptr;
  // Reads a node into the member (an optional member is made present first).
  bool (*read)(Reader& r, const Node& n, void* member) = nullptr;
  void (*clear)(void* member) = nullptr;  // resets an optional member to absent
  // As `read`, straight from the text.
  DirectRead (*read_direct)(TextCursor& c, void* member) = nullptr;
};

/// One declared field: key, policies, member accessor and the operations of its type. Made by
/// `field<&T::member>(key, flags)`.
struct Field {
  std::string_view key;
  Flags flags;
  bool optional_member = false;  // the member is a std::optional
  bool is_required = false;      // absence fails with "missing field"
  bool may_end_array = false;    // the positional form may stop before this field
  void* (*member)(void* obj) = nullptr;
  const FieldOps* ops = nullptr;
};

namespace detail {

template <class>
struct MemberPointer;
template <class C, class V>
struct MemberPointer<V C::*> {
  using Class = C;
  using Value = V;
};

template <class>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {
  using Inner = V;
  using type = V;
};

template <class V>
concept HasIsEmpty = requires(const V& v) {
  { Codec<V>::is_empty(v) } -> std::same_as<bool>;
};

template <class V, auto Read>
bool read_plain(Reader& r, const Node& n, void* m) {
  return Read(r, n, *static_cast<V*>(m));
}

template <class V, auto Read>
bool read_optional(Reader& r, const Node& n, void* m) {
  auto& opt = *static_cast<std::optional<V>*>(m);
  opt.emplace();
  return Read(r, n, *opt);
}

template <class V, auto Direct>
DirectRead read_plain_direct(TextCursor& c, void* m) {
  return Direct(c, *static_cast<V*>(m));
}

template <class V, auto Direct>
DirectRead read_optional_direct(TextCursor& c, void* m) {
  auto& opt = *static_cast<std::optional<V>*>(m);
  opt.emplace();
  return Direct(c, *opt);
}

template <class V>
bool codec_read(Reader& r, const Node& n, V& out) {
  return Codec<V>::read(r, n, out);
}

template <class V>
DirectRead codec_read_direct(TextCursor& c, V& out) {
  return json::read_direct<V>(c, out);
}

/// The direct form of a node reader `Read` that has none of its own.
template <class V, auto Read>
DirectRead node_read_direct(TextCursor& c, V& out) {
  return read_via_node(c, [&](Reader& r, const Node& n) { return Read(r, n, out); });
}

/// Operations for a plain member of type V whose value is read with `Read` (from a node) and `Direct`
/// (from the text).
template <class V, auto Read, auto Direct>
const FieldOps* plain_ops() {
  static constexpr auto absent = [] {
    if constexpr (HasIsEmpty<V>) {
      return +[](const void* m) { return Codec<V>::is_empty(*static_cast<const V*>(m)); };
    } else {
      return static_cast<bool (*)(const void*)>(nullptr);
    }
  }();
  static constexpr FieldOps ops{absent, [](Writer& w, const void* m) { Codec<V>::write(w, *static_cast<const V*>(m)); },
                                &read_plain<V, Read>, nullptr, &read_plain_direct<V, Direct>};
  return &ops;
}

/// Operations for a std::optional<Inner> member whose present value is read with `Read` and `Direct`.
template <class Inner, auto Read, auto Direct>
const FieldOps* optional_ops() {
  static constexpr FieldOps ops{
      [](const void* m) { return !static_cast<const std::optional<Inner>*>(m)->has_value(); },
      [](Writer& w, const void* m) { Codec<Inner>::write(w, **static_cast<const std::optional<Inner>*>(m)); },
      &read_optional<Inner, Read>, [](void* m) { static_cast<std::optional<Inner>*>(m)->reset(); },
      &read_optional_direct<Inner, Direct>};
  return &ops;
}

/// Builds a field, checking its flags against the member type: a wrong combination is a programming
/// error, reported (and the program stopped) when the schema is first built. Out of line, so each
/// declared field only instantiates `member_of`.
Field make_field(std::string_view key, Flags flags, void* (*member)(void*), const FieldOps* ops, bool optional_member);

template <auto M>
void* member_of(void* obj) {
  return &(static_cast<typename MemberPointer<decltype(M)>::Class*>(obj)->*M);
}

template <class V, auto Read, auto Direct>
const FieldOps* ops_for() {
  if constexpr (IsOptional<V>::value) {
    return optional_ops<typename IsOptional<V>::Inner, Read, Direct>();
  } else {
    return plain_ops<V, Read, Direct>();
  }
}

template <class V>
using ValueOf = typename std::conditional_t<IsOptional<V>::value, IsOptional<V>, std::type_identity<V>>::type;

template <class... A>
std::variant<A...>& as_variant(std::variant<A...>& v) {
  return v;
}
template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
  return v;
}
template <class U>
using VariantOf = std::remove_cvref_t<decltype(as_variant(std::declval<U&>()))>;

}  // namespace detail

/// Declares one field of a record or union variant: `field<&Message::content>("content")`.
/// - `std::optional<V>` member: may be absent or null (reads as absent); left out when absent unless
///   `null_when_absent`.
/// - other members: required unless `defaulted` or `omit_empty`.
template <auto M>
Field field(std::string_view key, Flags flags = {}) {
  using V = typename detail::MemberPointer<decltype(M)>::Value;
  using Inner = detail::ValueOf<V>;
  return detail::make_field(key, flags, &detail::member_of<M>,
                            detail::ops_for<V, &detail::codec_read<Inner>, &detail::codec_read_direct<Inner>>(),
                            detail::IsOptional<V>::value);
}

/// As `field`, reading the value with `Read`, a function `bool(Reader&, const Node&, V&)` where V is
/// the member type or the type inside its std::optional; writing is unchanged. For alternative input
/// forms such as "a string, or any other JSON value as its compact text". `Direct`, a function
/// `DirectRead(TextCursor&, V&)`, may read the same straight from the text; without it the direct
/// readers go through a node and `Read`.
template <auto M, auto Read, auto Direct = nullptr>
Field field_with(std::string_view key, Flags flags = {}) {
  using V = typename detail::MemberPointer<decltype(M)>::Value;
  using Inner = detail::ValueOf<V>;
  if constexpr (std::is_null_pointer_v<decltype(Direct)>) {
    return detail::make_field(key, flags, &detail::member_of<M>,
                              detail::ops_for<V, Read, &detail::node_read_direct<Inner, Read>>(),
                              detail::IsOptional<V>::value);
  } else {
    return detail::make_field(key, flags, &detail::member_of<M>, detail::ops_for<V, Read, Direct>(),
                              detail::IsOptional<V>::value);
  }
}

/// A record: an object whose keys are the fields in declared (= written) order, also readable from
/// the positional array form. See json.hpp for the reading rules.
class RecordSchema final : public Schema {
 public:
  RecordSchema(std::string expecting, std::vector<Field> fields, Flags flags, void (*reset)(void*));

  void write(Writer& w, const void* value) const override;
  bool read(Reader& r, const Node& node, void* value) const override;
  DirectRead read_direct(TextCursor& c, void* value) const override;
  [[nodiscard]] std::string_view expecting() const override { return expecting_; }
  /// An object that lacks a required key.
  [[nodiscard]] bool cannot_read(const Node& node) const override;
  [[nodiscard]] bool cannot_read_keys(std::span<const std::string_view> keys) const override;

  /// The fields as members of an object that is already open (for tagged variants).
  void write_fields(Writer& w, const void* value) const;
  /// Reads an object's members, skipping `skip_key` (a union's tag), then checks required fields.
  bool read_object(Reader& r, const Node& object, void* value, std::string_view skip_key = {}) const;
  /// As `read_object`, straight from the text. With `tag_read` the object is open and its first
  /// member, the union's tag `skip_key`, was read; a second tag does not match.
  DirectRead read_object_direct(TextCursor& c, void* value, std::string_view skip_key = {},
                                bool tag_read = false) const;
  /// Reads the positional form from `array.items[first]` on. `variant_style` selects the union form
  /// of the too-long error ("N elements in sequence" instead of "fewer elements in array").
  bool read_array(Reader& r, const Node& array, std::size_t first, void* value, bool variant_style) const;

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  void set_expecting(std::string expecting) { expecting_ = std::move(expecting); }

 private:
  bool read_member_value(Reader& r, const Field& f, const Node& n, void* value) const;
  DirectRead read_member_direct(TextCursor& c, const Field& f, void* value) const;

  std::string expecting_;
  std::vector<Field> fields_;
  std::vector<std::string_view> keys_;
  Flags flags_;
  void (*reset_)(void*);
};

/// Declares a record: `record<Message>("Message", {field<&Message::role>("role"), ...})`.
/// Type errors name it "struct Message"; the positional form "struct Message with N elements".
template <class T>
RecordSchema record(std::string_view name, std::vector<Field> fields, Flags flags = {}) {
  return RecordSchema("struct " + std::string(name), std::move(fields), flags,
                      [](void* obj) { *static_cast<T*>(obj) = T{}; });
}

/// One variant of a tagged union. Made by `variant<A>(tag, name, {fields...})` or, for a variant that
/// is an existing declared record, `variant<A>(tag, name)` (its fields sit beside the tag).
struct Variant {
  std::string_view tag;
  std::string_view name;
  std::vector<std::string_view> aliases;
  std::type_index type;
  std::shared_ptr<RecordSchema> own;     // fields declared inline
  const RecordSchema* shared = nullptr;  // or the record's own schema
  [[nodiscard]] const RecordSchema& schema() const { return own ? *own : *shared; }
};

template <class A>
Variant variant(std::string_view tag, std::string_view name, std::vector<Field> fields, Flags flags = {},
                std::vector<std::string_view> aliases = {}) {
  return Variant{tag,
                 name,
                 std::move(aliases),
                 std::type_index(typeid(A)),
                 std::make_shared<RecordSchema>(std::string(name), std::move(fields), flags,
                                                [](void* obj) { *static_cast<A*>(obj) = A{}; }),
                 nullptr};
}

template <Declared A>
Variant variant(std::string_view tag, std::string_view name, std::vector<std::string_view> aliases = {}) {
  const auto* record = dynamic_cast<const RecordSchema*>(&json_schema(Tag<A>{}));
  return Variant{tag, name, std::move(aliases), std::type_index(typeid(A)), nullptr, record};
}

/// Type-erased access to the alternatives of a std::variant (or a type derived from one).
struct VariantOps {
  std::type_index type;
  void* (*emplace)(void* u);          // makes this alternative current (default-constructed)
  const void* (*get)(const void* u);  // the held value when this alternative is current, else null
};

namespace detail {
template <class U, std::size_t... I>
std::vector<VariantOps> variant_ops(std::index_sequence<I...>) {
  using Var = VariantOf<U>;
  return {VariantOps{std::type_index(typeid(std::variant_alternative_t<I, Var>)),
                     [](void* u) -> void* { return &as_variant(*static_cast<U*>(u)).template emplace<I>(); },
                     [](const void* u) -> const void* {
                       const Var& v = as_variant(*static_cast<const U*>(u));
                       return v.index() == I ? &std::get<I>(v) : nullptr;
                     }}...};
}
template <class U>
std::size_t variant_index(const void* u) {
  return as_variant(*static_cast<const U*>(u)).index();
}
}  // namespace detail

/// An internally tagged union: one object holding the tag key and the variant's fields. The C++ type
/// is a std::variant (or derives from one) whose alternatives are the variants in declaration order.
class TaggedUnionSchema final : public Schema {
 public:
  TaggedUnionSchema(std::string name, std::string_view tag_key, std::vector<Variant> variants, Flags flags,
                    std::vector<VariantOps> ops, std::size_t (*index)(const void*));

  void write(Writer& w, const void* value) const override;
  bool read(Reader& r, const Node& node, void* value) const override;
  /// Straight from the text when the tag is the object's first key, as written; else through a node.
  DirectRead read_direct(TextCursor& c, void* value) const override;
  [[nodiscard]] std::string_view expecting() const override { return expecting_; }
  /// An object without the tag key.
  [[nodiscard]] bool cannot_read(const Node& node) const override;
  [[nodiscard]] bool cannot_read_keys(std::span<const std::string_view> keys) const override;
  /// The tag written for the variant `value` holds.
  [[nodiscard]] std::string_view tag_of(const void* value) const { return variants_[index_(value)].tag; }

 private:
  bool select(Reader& r, const Node& tag, std::size_t& which) const;

  std::string name_;
  std::string expecting_;
  std::string_view tag_key_;
  std::vector<Variant> variants_;
  std::vector<std::string_view> accepted_;  // every tag and alias, in the order of the error texts
  Flags flags_;
  std::vector<VariantOps> ops_;
  std::size_t (*index_)(const void*);
};

namespace detail {
template <class U>
concept VariantLike = requires(U& u) {
  as_variant(u);
};

template <class T>
std::vector<VariantOps> single_kind_ops() {
  return {VariantOps{std::type_index(typeid(T)),
                     [](void* u) -> void* {
                       *static_cast<T*>(u) = T{};
                       return u;
                     },
                     [](const void* u) -> const void* { return u; }}};
}
inline std::size_t single_kind_index(const void*) { return 0; }
}  // namespace detail

/// Declares an internally tagged union on `tag_key` ("type", "kind", "event_type"). `U` is a
/// std::variant (or derives from one); a plain record type `U` with exactly one variant declared for it
/// is a tagged record of a single kind ({"kind":"artifact",...}).
template <class U>
TaggedUnionSchema tagged_union(std::string_view name, std::string_view tag_key, std::vector<Variant> variants,
                               Flags flags = {}) {
  if constexpr (detail::VariantLike<U>) {
    using Var = detail::VariantOf<U>;
    return TaggedUnionSchema(std::string(name), tag_key, std::move(variants), flags,
                             detail::variant_ops<U>(std::make_index_sequence<std::variant_size_v<Var>>{}),
                             &detail::variant_index<U>);
  } else {
    return TaggedUnionSchema(std::string(name), tag_key, std::move(variants), flags, detail::single_kind_ops<U>(),
                             &detail::single_kind_index);
  }
}

/// An untagged union: the value is the chosen alternative's own JSON. Reading tries the alternatives
/// in the std::variant's order; the first that reads wins; when none does the error is exactly
/// "data did not match any variant of untagged enum NAME" (the alternatives' own errors are dropped).
class UntaggedUnionSchema final : public Schema {
 public:
  struct Alternative {
    void (*write)(Writer& w, const void* u);  // writes when current, else returns without writing
    bool (*try_read)(Reader& r, const Node& n, void* u);
    bool (*cannot_read)(const Node& n);  // the alternative surely does not read `n`
    DirectRead (*try_read_direct)(TextCursor& c, void* u);
    bool (*cannot_read_keys)(std::span<const std::string_view> keys);
  };
  UntaggedUnionSchema(std::string name, std::vector<Alternative> alternatives, std::size_t (*index)(const void*));

  void write(Writer& w, const void* value) const override;
  bool read(Reader& r, const Node& node, void* value) const override;
  DirectRead read_direct(TextCursor& c, void* value) const override;
  [[nodiscard]] std::string_view expecting() const override { return name_; }

 private:
  std::string name_;
  std::vector<Alternative> alternatives_;
  std::size_t (*index_)(const void*);
};

namespace detail {
template <class U, std::size_t I>
UntaggedUnionSchema::Alternative untagged_alternative() {
  using Var = VariantOf<U>;
  using A = std::variant_alternative_t<I, Var>;
  return {[](Writer& w, const void* u) { Codec<A>::write(w, std::get<I>(as_variant(*static_cast<const U*>(u)))); },
          [](Reader& r, const Node& n, void* u) {
            A candidate{};
            if (!Codec<A>::read(r, n, candidate)) return false;
            as_variant(*static_cast<U*>(u)).template emplace<I>(std::move(candidate));
            return true;
          },
          [](const Node& n) {
            if constexpr (Declared<A>) {
              return Codec<A>::schema().cannot_read(n);
            } else {
              return false;
            }
          },
          [](TextCursor& c, void* u) {
            A candidate{};
            const DirectRead got = json::read_direct<A>(c, candidate);
            if (got == DirectRead::kRead) as_variant(*static_cast<U*>(u)).template emplace<I>(std::move(candidate));
            return got;
          },
          [](std::span<const std::string_view> keys) {
            if constexpr (Declared<A>) {
              return Codec<A>::schema().cannot_read_keys(keys);
            } else {
              return false;
            }
          }};
}
template <class U, std::size_t... I>
std::vector<UntaggedUnionSchema::Alternative> untagged_alternatives(std::index_sequence<I...>) {
  return {untagged_alternative<U, I>()...};
}
}  // namespace detail

/// Declares an untagged union over the alternatives of std::variant `U`, tried in variant order.
template <class U>
UntaggedUnionSchema untagged_union(std::string_view name) {
  using Var = detail::VariantOf<U>;
  return UntaggedUnionSchema(std::string(name),
                             detail::untagged_alternatives<U>(std::make_index_sequence<std::variant_size_v<Var>>{}),
                             &detail::variant_index<U>);
}

/// An enumeration written as one of its names. Reads a name, an object with that name as its single key
/// and null as its value, and with `accept_index` the declaration index.
class EnumSchema final : public Schema {
 public:
  EnumSchema(std::string name, std::vector<std::string_view> names, Flags flags, int (*get)(const void*),
             void (*set)(void*, int));

  void write(Writer& w, const void* value) const override;
  bool read(Reader& r, const Node& node, void* value) const override;
  [[nodiscard]] std::string_view expecting() const override { return expecting_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::string_view name_of(int index) const { return names_[static_cast<std::size_t>(index)]; }
  /// The index of `name`, or -1.
  [[nodiscard]] int index_of(std::string_view name) const;

 private:
  std::string name_;
  std::string expecting_;
  std::vector<std::string_view> names_;
  Flags flags_;
  int (*get_)(const void*);
  void (*set_)(void*, int);
};

/// Declares an enumeration whose enumerators are 0, 1, 2, ... in the order of `names`.
template <class E>
requires std::is_enum_v<E> EnumSchema enumeration(std::string_view name, std::vector<std::string_view> names,
                                                  Flags flags = {}) {
  return EnumSchema(
      std::string(name), std::move(names), flags,
      [](const void* v) { return static_cast<int>(*static_cast<const E*>(v)); },
      [](void* v, int i) { *static_cast<E*>(v) = static_cast<E>(i); });
}

/// The written name of an enumerator of a declared enumeration.
template <Declared E>
requires std::is_enum_v<E> std::string_view enum_name(E value) {
  return static_cast<const EnumSchema&>(json_schema(Tag<E>{})).name_of(static_cast<int>(value));
}

}  // namespace mirvak::kernel::json
