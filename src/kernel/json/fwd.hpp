// Light declarations for headers that declare JSON records: no templates, no nlohmann.
#pragma once

namespace mirvak::kernel::json {

/// Names a type in `json_schema` overloads, which are found by argument-dependent lookup.
template <class T>
struct Tag {};

class Schema;

}  // namespace mirvak::kernel::json

/// Declares (in a header, in the namespace of `Type`) or starts the definition of (in the .cpp) the
/// schema function of a record, union or enumeration:
///   header:  MIRVAK_JSON_DECLARE(Message);
///   source:  MIRVAK_JSON_DECLARE(Message) { static const auto s = json::record<Message>(...); return s; }
#define MIRVAK_JSON_DECLARE(Type) const ::mirvak::kernel::json::Schema& json_schema(::mirvak::kernel::json::Tag<Type>)
