// Why a declared scaffold operation exists; shared by the scaffold contract and workflow gates.
#pragma once

#include <optional>
#include <string_view>

#include "kernel/json/fwd.hpp"

namespace mirvak::kernel::model::scaffold {

/// Written "prepare", "check", "serve". Only check operations may serve as gates.
enum class ScaffoldOperationPurpose { Prepare, Check, Serve };

[[nodiscard]] std::string_view scaffold_operation_purpose_name(ScaffoldOperationPurpose purpose);
/// The purpose written as `name`, or nothing for any other text.
[[nodiscard]] std::optional<ScaffoldOperationPurpose> parse_scaffold_operation_purpose(std::string_view name);

MIRVAK_JSON_DECLARE(ScaffoldOperationPurpose);

}  // namespace mirvak::kernel::model::scaffold
