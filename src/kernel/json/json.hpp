// The JSON layer: canonical compact writing and strict declarative reading of records.
//
// ---------------------------------------------------------------------------------------------------
// Usage guide
//
// 1. Declare the C++ type in its header, and its schema function beside it (fwd.hpp is all it needs):
//
//      #include "kernel/json/fwd.hpp"
//      namespace mirvak::kernel::model {
//      struct Message {
//        std::string role;
//        std::optional<std::string> content;
//        std::optional<std::vector<ToolCall>> tool_calls;
//      };
//      MIRVAK_JSON_DECLARE(Message);
//      }
//
// 2. Define the schema once in the .cpp (include "kernel/json/record.hpp"). Fields are listed in the
//    order they are written; that order is also the positional (array) form:
//
//      MIRVAK_JSON_DECLARE(Message) {
//        static const auto schema = json::record<Message>("Message", {
//            json::field<&Message::role>("role"),                 // required
//            json::field<&Message::content>("content"),           // optional: left out when absent
//            json::field<&Message::tool_calls>("tool_calls"),
//        });
//        return schema;
//      }
//
//    Field rules, by member type and flags (flags combine with |):
//      T (not optional)        required: "missing field `k`" when absent; null is a type error
//      T + defaulted           absent reads as the member's initializer in the struct
//      T + omit_empty          written only when non-zero / true / non-empty; absent reads as default
//      std::optional<T>        absent or null read as absent; left out when absent
//        + null_when_absent    written as null when absent (and required in the positional form)
//        + null_is_error       null is a type error instead of absent
//        + array_required      the positional form must still carry it
//    Record flags (last argument of record<T>): deny_unknown_fields. Otherwise unknown keys are skipped.
//    Other input forms for one field: field_with<&T::m, &reader>("k") with a reader
//    `bool(Reader&, const Node&, V&)`, e.g. read_text_or_json (value_tree.hpp). UUIDs: a util::Uuid
//    member is a plain field (include uuid_field.hpp); a std::string member holding a UUID uses
//    uuid_field<&T::m>("k"). Any own type can join by declaring, next to it, `json_write(Writer&,
//    const X&)`, `json_read(Reader&, const Node&, X&)` and `json_expecting(json::Tag<X>)`.
//    Integer members are checked against their width (u8..u64, i32, i64); float is written from its
//    own shortest form; nlohmann::json members (include value_tree.hpp) are free-form value trees
//    written with keys in byte order. Nested records, vectors, std::map<std::string, V> and declared
//    enumerations and unions can be members.
//
// 3. Enumerations (enumerators 0, 1, 2, ... in name order):
//      MIRVAK_JSON_DECLARE(GoalStatus) {
//        static const auto s = json::enumeration<GoalStatus>(
//            "GoalStatus", {"active", "paused", "blocked", "complete", "budget_limited"}, json::accept_index);
//        return s;
//      }
//    json::enum_name(GoalStatus::kPaused) == "paused".
//
// 4. Internally tagged unions: the C++ type is a std::variant (or derives from one) whose alternatives are
//    declared in the same order. Each variant lists its fields, or names a declared record:
//      using MetaRecord = std::variant<SessionStart, TurnEnd, EpochCommitted>;
//      MIRVAK_JSON_DECLARE(MetaRecord) {
//        static const auto s = json::tagged_union<MetaRecord>("JournalMetaFull", "type", {
//            json::variant<SessionStart>("session_start", "SessionStart", {
//                json::field<&SessionStart::ts>("ts"),               // this kind writes ts first
//                json::field<&SessionStart::workspace>("workspace")}),
//            json::variant<TurnEnd>("turn_end", "TurnEnd", {
//                json::field<&TurnEnd::turn>("turn"), json::field<&TurnEnd::ts>("ts")}),
//            json::variant<EpochCommitted>("epoch_committed", "EpochCommitted", {...}, {},
//                                          /*aliases=*/{"context_epoch_checkpoint"}),
//        });
//        return s;
//      }
//    json::variant<A>(tag, name, fields, flags, aliases): flags as for records (deny_unknown_fields; the
//    tag key never counts as unknown). A tagged record of one kind is tagged_union<T> over a plain
//    struct T with the single json::variant<T>(...).
//    Written as {"type":"session_start","ts":...,"workspace":...}. Reading finds the tag anywhere,
//    refuses a repeated tag ("duplicate field `type`"), a missing one ("missing field `type`") and an
//    unknown one ("unknown variant `x`, expected one of ..."); with accept_index the tag may be the
//    variant's index. The positional form is [tag, field1, field2, ...]; its length errors name
//    "struct variant JournalMetaFull::TurnEnd with 2 elements".
//
// 5. Untagged unions: the alternatives of the std::variant are tried in order; the first that reads wins:
//      using EntryPayload = std::variant<Message, AssistantToolCalls, MetaRecord, InteractionFact, AuditEvent>;
//      MIRVAK_JSON_DECLARE(EntryPayload) {
//        static const auto s = json::untagged_union<EntryPayload>("EntryPayload");
//        return s;
//      }
//    When none reads: "data did not match any variant of untagged enum EntryPayload".
//
// 6. Writing and reading:
//      std::expected<std::string, WriteError> text = json::to_json(message);   // compact, canonical
//      std::expected<Message, ReadError> m = json::from_json<Message>(line);
//      json::from_node<Message>(node)      // from a parsed Node (no position suffix)
//      json::from_value<Message>(tree)     // from an nlohmann::json value tree (value_tree.hpp)
//      json::from_json_direct<Message>(line)   // as from_json, without the node tree where it can
//    Writing fails only for a string that is not valid UTF-8 (WriteError); convert outside text with
//    text::utf8_lossy where it enters a record. to_json_lossy writes such strings with U+FFFD instead and
//    never fails; use it only where the bytes are not digested or stored.
//
// Schemas are built on first use (function-local statics) and are immutable afterwards, so reading and
// writing are safe from any thread. A declaration error (a flag that does not fit the member, a key
// declared twice, variants not in std::variant order) stops the program at first use with a message.
//
// Error positions: reading from JSON text appends " at line L column C" to every error, at the place the
// original reader put it (the last byte of the offending scalar or key; for a whole object or array -
// missing field, invalid length - its closing bracket; for a union that matched nothing, the end of its
// value). Reading from a Node without text or from a value tree adds no suffix. ReadError also carries
// line and column separately.
// ---------------------------------------------------------------------------------------------------
#pragma once

#include "kernel/json/codec.hpp"
#include "kernel/json/document.hpp"
#include "kernel/json/fwd.hpp"
#include "kernel/json/reader.hpp"
#include "kernel/json/writer.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace mirvak::kernel::json {

/// Writes `value` into an open writer (for composing larger documents by hand).
template <class T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

/// Reads `out` (freshly default-constructed) from `node`, reporting through `r`.
template <class T>
[[nodiscard]] bool read(Reader& r, const Node& node, T& out) {
  return Codec<T>::read(r, node, out);
}

[[nodiscard]] inline WriteError invalid_utf8_error() { return WriteError{"string is not valid UTF-8"}; }

/// The canonical compact JSON of `value`. Fails only when a string is not valid UTF-8.
template <class T>
[[nodiscard]] std::expected<std::string, WriteError> to_json(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  if (w.saw_invalid_utf8()) return std::unexpected(invalid_utf8_error());
  return w.take();
}

/// As `to_json`, but strings that are not valid UTF-8 are written with U+FFFD replacements.
template <class T>
[[nodiscard]] std::string to_json_lossy(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

/// Reads a `T` from a node tree (errors carry a position only when `doc` holds the source text).
template <class T>
[[nodiscard]] std::expected<T, ReadError> from_node(const Node& node, const Document* doc = nullptr) {
  Reader r(doc);
  T value{};
  if (!Codec<T>::read(r, node, value)) return std::unexpected(r.take_error());
  return value;
}

/// Parses JSON text and reads a `T` from it; errors end with " at line L column C".
template <class T>
[[nodiscard]] std::expected<T, ReadError> from_json(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return from_node<T>(doc->root, &*doc);
}

/// As `from_json`, reading straight from the text (no node tree) as far as the declared readers allow:
/// the same value; on any failure `from_json` reads the text again and gives its error.
template <class T>
[[nodiscard]] std::expected<T, ReadError> from_json_direct(std::string_view text) {
  if (text.size() < std::numeric_limits<std::uint32_t>::max()) {
    TextCursor c(text);
    T value{};
    if (read_direct<T>(c, value) == DirectRead::kRead && c.at_end()) return value;
  }
  return from_json<T>(text);
}

}  // namespace mirvak::kernel::json
