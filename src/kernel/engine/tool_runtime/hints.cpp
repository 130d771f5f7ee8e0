// Repair hints and previews.
#include "kernel/engine/tool_runtime/hints.hpp"

#include "kernel/text/utf8.hpp"

namespace mirvak::kernel::engine::tool_runtime {

// Turns a failed call's error kind into advice the model can act on, and cuts long text to a
// bounded preview. The hint is chosen by kind first, then for some kinds by the wording of the
// message, so rewording those messages changes which hint appears. Kinds without advice give no
// hint.
std::optional<std::string> hint_for(const error::Error& error, const nlohmann::json* schema) {
  using error::ErrorKind;
  switch (error.kind()) {
    case ErrorKind::Json: {
      std::string hint =
          "Argument JSON is malformed or does not match the tool schema. Re-emit the tool call with field names "
          "EXACTLY as defined in `schema`. Common causes: camelCase vs snake_case, missing required field, wrong "
          "type.";
      // The schema may be null, so that is tested before it is used. Without the phrase "missing
      // field" the general hint stands alone.
      if (schema != nullptr && error.message().find("missing field") != std::string::npos && schema->is_object()) {
        const auto required = schema->find("required");
        if (required != schema->end() && required->is_array()) {
          std::string names;
          for (const auto& item : *required) {
            // Non-string entries are skipped: `["path", 3, "text"]` adds " Required fields: path,
            // text."
            if (!item.is_string()) continue;
            if (!names.empty()) names += ", ";
            names += item.get<std::string>();
          }
          if (!names.empty()) hint += " Required fields: " + names + ".";
        }
      }
      return hint;
    }
    case ErrorKind::Tool:
      if (error.message().starts_with("unknown tool")) {
        return std::string("Tool name not registered. Check the system prompt's `Available tools` list.");
      }
      return std::nullopt;
    case ErrorKind::ToolNotExecuted:
      return std::string(
          "No modification was executed. Use the diagnostic to correct the arguments; for a stale edit, read the "
          "current file and submit matching old_text.");
    // Listed one by one without a default, so a compiler that warns about unhandled enumerators
    // can point out a new kind.
    case ErrorKind::Config:
    case ErrorKind::Io:
    case ErrorKind::Http:
    case ErrorKind::Yaml:
    case ErrorKind::Provider:
    case ErrorKind::TodoInvariant:
    case ErrorKind::Session:
    case ErrorKind::Permission:
    case ErrorKind::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string preview(std::string_view text, std::size_t max_chars) {
  // Counts Unicode scalars, not bytes, so a cut never splits a UTF-8 sequence. The marker comes on
  // top of the limit: "abcd" with a limit of 3 becomes "abc" plus the 12-character marker.
  if (text::scalar_count(text) <= max_chars) return std::string(text);
  std::string out(text::truncate_scalars(text, max_chars));
  out += "\u2026(truncated)";
  return out;
}

}  // namespace mirvak::kernel::engine::tool_runtime
