// Names of scaffold operation purposes, in TOML and JSON alike.
#include "kernel/model/workflow/scaffold/scaffold_operation_purpose.hpp"

#include "kernel/json/record.hpp"

#include <array>

namespace mirvak::kernel::model::scaffold {

namespace json = kernel::json;

namespace {
// One table serves both directions between the purpose enumeration and its text, and the JSON
// schema is built from it too. A purpose's numeric value is its index here, so the order must
// follow the enumerators: Check, value 1, reads as "check".
constexpr std::array<std::string_view, 3> kNames{"prepare", "check", "serve"};
}  // namespace

std::string_view scaffold_operation_purpose_name(ScaffoldOperationPurpose purpose) {
  return kNames[static_cast<std::size_t>(purpose)];
}

// The match is exact, so "Check" yields nothing.
std::optional<ScaffoldOperationPurpose> parse_scaffold_operation_purpose(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<ScaffoldOperationPurpose>(i);
  }
  return std::nullopt;
}

MIRVAK_JSON_DECLARE(ScaffoldOperationPurpose) {
  static const auto schema =
      json::enumeration<ScaffoldOperationPurpose>("ScaffoldOperationPurpose", {kNames.begin(), kNames.end()});
  return schema;
}

}  // namespace mirvak::kernel::model::scaffold
