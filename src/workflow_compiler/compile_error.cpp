// Display texts of the compiler's errors.
#include "workflow_compiler/compile_error.hpp"

namespace mirvak::workflow_compiler {

// Prefixes the detail with the kind's name; a declined error is the bare word, because its factory
// leaves the detail empty.
std::string CompileError::to_string() const {
  switch (kind) {
    case CompileErrorKind::io:
      return "io: " + detail;
    case CompileErrorKind::llm:
      return "llm: " + detail;
    case CompileErrorKind::parse:
      return "parse: " + detail;
    case CompileErrorKind::schema:
      return "schema: " + detail;
    case CompileErrorKind::declined:
      return "declined";
    case CompileErrorKind::tampered:
      return "tampered: " + detail;
  }
  // Reached only for a value outside the enumerators, since each named case returns.
  return detail;
}

}  // namespace mirvak::workflow_compiler
