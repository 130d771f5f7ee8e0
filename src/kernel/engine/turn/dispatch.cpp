// Previews and repair hints: counted in characters, never splitting one.
#include "kernel/engine/turn/dispatch.hpp"

#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::kernel::engine {

namespace {

// Shortens text by counting characters instead of bytes, and picks a repair hint from an error's
// kind and the wording of its message. The functions keep no state and do not call one another, so
// they may be used in any order. The two previews spend their limit differently: one folds
// whitespace first and fits the ellipsis inside the limit, the other leaves the text as it is and
// adds its marker on top.
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kThinkEnd = "</think>";

}  // namespace

std::string preview_for_turn_input(std::string_view text, std::size_t max_chars) {
  std::string joined;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    const auto scalar = text::decode_utf8(text, pos);
    const std::string_view piece = text.substr(pos, scalar.length);
    pos += scalar.length;
    // Bytes that do not decode are never taken for whitespace; they are copied through like any
    // visible character.
    if (scalar.valid && text::is_unicode_whitespace(scalar.code_point)) {
      // A run of whitespace is only remembered here and written before the next visible piece, so
      // "  a \n b " becomes "a b" with nothing at either end.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.append(piece);
  }
  if (text::scalar_count(joined) <= max_chars) return joined;
  // One character is kept back for the ellipsis: "abcdefg" with a limit of 5 gives "abcd…". Zero
  // is tested first because 0 - 1 would wrap to the largest size and cut nothing.
  std::string out(text::truncate_scalars(joined, max_chars == 0 ? 0 : max_chars - 1));
  out.append(kEllipsis);
  return out;
}

std::string visible_assistant_text(std::string_view text) {
  if (const auto at = text.find(kThinkEnd); at != std::string_view::npos) {
    return std::string(text::trim(text.substr(at + kThinkEnd.size())));
  }
  return std::string(text::trim(text));
}

namespace dispatch {

std::string preview(std::string_view text, std::size_t max_chars) {
  if (text::scalar_count(text) <= max_chars) return std::string(text);
  // The marker comes on top of the limit: "abcd" with a limit of 3 gives "abc…(truncated)".
  std::string out(text::truncate_scalars(text, max_chars));
  out.append(kEllipsis);
  out.append("(truncated)");
  return out;
}

std::optional<std::string> hint_for(const error::Error& error, const nlohmann::json* schema) {
  switch (error.kind()) {
    case error::ErrorKind::Json: {
      std::string hint =
          "Argument JSON is malformed or does not match the tool schema. Re-emit the tool call with field "
          "names EXACTLY as defined in `schema`. Common causes: camelCase vs snake_case, missing required "
          "field, wrong type.";
      // The field names are added only when the message speaks of a missing field and a schema
      // object is at hand. Entries that are not strings are passed over, so a `required` of
      // ["path", 3, "text"] adds "Required fields: path, text."
      if (error.message().find("missing field") != std::string::npos && schema != nullptr && schema->is_object()) {
        const auto required = schema->find("required");
        if (required != schema->end() && required->is_array()) {
          std::string names;
          for (const auto& item : *required) {
            if (!item.is_string()) continue;
            if (!names.empty()) names += ", ";
            names += item.get<std::string>();
          }
          if (!names.empty()) hint += " Required fields: " + names + ".";
        }
      }
      return hint;
    }
    case error::ErrorKind::Tool:
      // Only the unknown-tool error itself: "unknown tool argument: x" names a registered tool.
      if (error.message().starts_with("unknown tool: ")) {
        return std::string("Tool name not registered. Check the system prompt's `Available tools` list.");
      }
      return std::nullopt;
    case error::ErrorKind::ToolNotExecuted:
      // A command that cannot be confined is no argument to correct: it runs nowhere else either.
      if (error.message().starts_with(error::kConfinementUnavailable)) {
        return std::string(
            "No command was run: commands run here only inside their confinement, which cannot be set up. "
            "Changing the command will not help; tell the user what the diagnostic says.");
      }
      return std::string(
          "No modification was executed. Use the diagnostic to correct the arguments; for a stale edit, read "
          "the current file and submit matching old_text.");
    default:
      return std::nullopt;
  }
}

}  // namespace dispatch

}  // namespace mirvak::kernel::engine
