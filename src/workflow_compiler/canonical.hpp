// The canonical JSON of a workflow IR and the digests the compiler, approval and verification share.
#pragma once

#include "kernel/model/workflow/workflow_ir.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace mirvak::workflow_compiler {

using kernel::model::workflow::WorkflowIR;

/// `text` as a JSON string in the canonical escaping (quotes and backslash escaped, \b \f \n \r \t,
/// \u00XX in lower-case hex for other controls, everything else as its bytes).
[[nodiscard]] std::string json_string(std::string_view text);

/// The IR with both digest fields emptied, written compactly with object keys in byte order.
/// Strings that are not valid UTF-8 are written with U+FFFD (records read from JSON never hold any).
[[nodiscard]] std::string canonical_bytes(const WorkflowIR& ir);

/// SHA-256 as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

/// `sha256_hex(canonical_bytes(ir))`: independent of the stored digests, the key order and the layout.
[[nodiscard]] std::string ir_sha256(const WorkflowIR& ir);

/// The IR's JSON form with two-space indentation and no line end after the closing brace; fails
/// with the writer's message when a string is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> pretty_ir(const WorkflowIR& ir);

}  // namespace mirvak::workflow_compiler
