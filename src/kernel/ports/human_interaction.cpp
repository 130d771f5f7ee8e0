// Checks of question forms, their answers, MCP elicitation requests and accepted content.
#include "kernel/ports/human_interaction.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "kernel/model/value_text.hpp"
#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/ports/mcp_client.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::kernel::ports {
namespace {

// Decides whether a form may be put to a person and whether the reply fits it, for question forms
// and for MCP elicitation requests alike. Each pair has one check for the request and one for the
// reply, and both checks read the same request object, so the reply is measured against the ids or
// schema names that were shown. The checks stop at the first failure and hand back a tool error.
// Single texts go through the shared helpers first, and the size of the whole JSON text is tested
// apart from them. The record schemas at the end fix the JSON keys of the request types.
constexpr std::size_t kMaxTextBytes = 4096;
constexpr std::size_t kMaxFormBytes = 32768;
constexpr std::size_t kMaxQuestions = 3;
constexpr std::size_t kMaxOptions = 3;
constexpr std::size_t kMaxAnswers = 3;
constexpr std::size_t kMaxSchemaProperties = 16;

using Check = std::expected<void, error::Error>;

// The result holds only the error, so it converts to an expected of any value type; the void
// checks and the properties lookup both return it directly.
std::unexpected<error::Error> refuse(std::string_view message) { return std::unexpected(error::Error::tool(message)); }

// Refuses C0 controls except line feed, DEL, and the C1 controls U+0080..U+009F (C2 80..C2 9F).
bool has_forbidden_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20, so
    // without the cast all non-ASCII text would be refused.
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
    // Only the pair is tested: C2 85 is refused, while C2 A0 (no-break space) passes. The bound on
    // i + 1 keeps a C2 in last place from reading past the end.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_valid_text(std::string_view text) {
  // The limit counts bytes, not characters: 2048 two-byte characters fill it. Testing the size
  // first keeps the two scans off oversized text. Tab and carriage return fail the control test,
  // line feed does not.
  return text.size() <= kMaxTextBytes && !text::is_blank(text) && !has_forbidden_control(text);
}

Check check_identity(std::string_view text, std::string_view label) {
  // Question ids and MCP names follow one identity rule.
  if (!is_mcp_identity(text)) return refuse(std::string(label) + " identity is invalid");
  return {};
}

Check check_text(std::string_view text, std::string_view label) {
  if (!is_valid_text(text)) return refuse(std::string(label) + " is invalid");
  return {};
}

Check check_optional_text(const std::optional<std::string>& text, std::string_view label) {
  // An absent text passes, but one that is present must meet the full text rule, so a blank title
  // is refused rather than taken as none.
  if (!text) return {};
  return check_text(*text, label);
}

bool within_form_limit(const nlohmann::json& value) {
  auto text = model::value_tree_text(value);
  // A value that cannot be turned into text counts as too large. The size is that of the
  // serialised form, so keys, quotes and escapes use up the limit too.
  return text && text->size() <= kMaxFormBytes;
}

// The schema's properties object, or the refusal of the shared schema checks.
std::expected<const nlohmann::json*, error::Error> schema_properties(const nlohmann::json& schema) {
  if (!schema.is_object()) return refuse("MCP elicitation schema must be an object");
  auto it = schema.find("properties");
  if (it == schema.end() || !it->is_object()) {
    return refuse("MCP elicitation schema properties are missing");
  }
  // Points into the caller's schema without copying, so the schema must outlive the result.
  return &*it;
}

}  // namespace

Check StructuredUserInputRequest::validate(const StructuredUserInputRequest& request) {
  if (request.questions.empty() || request.questions.size() > kMaxQuestions) {
    return refuse("structured user input requires one to three questions");
  }
  if (auto ok = check_optional_text(request.title, "structured user input title"); !ok) return ok;
  // The views refer to strings inside the request, which stays unchanged for the whole call, so no
  // id is copied.
  std::set<std::string_view> ids;
  for (const UserInputQuestion& question : request.questions) {
    if (auto ok = check_identity(question.id, "structured user input question"); !ok) return ok;
    // Answers are looked up by id, so two questions with one id could not be told apart in the
    // reply.
    if (!ids.insert(question.id).second) {
      return refuse("structured user input question IDs must be unique");
    }
    if (auto ok = check_optional_text(question.header, "structured user input header"); !ok) {
      return ok;
    }
    if (auto ok = check_text(question.question, "structured user input question"); !ok) return ok;
    if (question.options.size() > kMaxOptions) {
      return refuse("structured user input accepts at most three options");
    }
    // A new set for each question: labels must differ within one question, but two questions may
    // both offer "Yes".
    std::set<std::string_view> labels;
    for (const UserInputOption& option : question.options) {
      if (auto ok = check_text(option.label, "structured user input option label"); !ok) {
        return ok;
      }
      if (auto ok = check_text(option.description, "structured user input option description"); !ok) {
        return ok;
      }
      if (!labels.insert(option.label).second) {
        return refuse("structured user input option labels must be unique");
      }
    }
  }
  // The per-text limits do not bound the form. One question with its header, text and three full
  // options at 4096 bytes each holds 8 × 4096 = 32768 bytes, and the JSON keys then take it over.
  auto text = json::to_json(request);
  if (!text || text->size() > kMaxFormBytes) {
    return refuse("structured user input request is too large");
  }
  return {};
}

Check StructuredUserInputRequest::validate_answers(const StructuredUserInputRequest& request,
                                                   const nlohmann::json& answers) {
  if (!answers.is_object()) return refuse("structured user input answers must be an object");
  // Equal counts, together with the lookup of every id below, leave no room for extra keys as long
  // as the ids are unique, which validate ensures. For questions a and b, the answers a and c pass
  // here and fail when b is looked up.
  if (answers.size() != request.questions.size() || !within_form_limit(answers)) {
    return refuse("structured user input answers do not match the request");
  }
  for (const UserInputQuestion& question : request.questions) {
    auto it = answers.find(question.id);
    if (it == answers.end() || !it->is_array()) {
      return refuse("structured user input answer is missing");
    }
    // An empty list is refused, so a question cannot be skipped by sending its id alone.
    if (it->empty() || it->size() > kMaxAnswers) {
      return refuse("structured user input answer count is invalid");
    }
    for (const nlohmann::json& answer : *it) {
      if (!answer.is_string()) return refuse("structured user input answer must be text");
      if (auto ok = check_text(answer.get_ref<const std::string&>(), "structured user input answer"); !ok) {
        return ok;
      }
    }
  }
  return {};
}

Check McpElicitationRequest::validate(const McpElicitationRequest& request) {
  if (auto ok = check_identity(request.server_name, "MCP server"); !ok) return ok;
  if (request.mode != "form") return refuse("only MCP form elicitation is mobile actionable");
  if (auto ok = check_text(request.message, "MCP elicitation message"); !ok) return ok;

  const nlohmann::json& schema = request.requested_schema;
  if (!schema.is_object()) return refuse("MCP elicitation schema must be an object");
  auto type = schema.find("type");
  // The type must be the plain string; a list such as ["object", "null"] is refused.
  if (type == schema.end() || !type->is_string() || *type != "object") {
    return refuse("MCP elicitation schema must describe an object");
  }
  auto properties = schema_properties(schema);
  if (!properties) return std::unexpected(std::move(properties.error()));
  const nlohmann::json& props = **properties;
  if (props.empty() || props.size() > kMaxSchemaProperties) {
    return refuse("MCP elicitation schema property count is invalid");
  }
  // The value tree iterates its members in ascending order of the names.
  for (const auto& [name, property] : props.items()) {
    if (auto ok = check_identity(name, "MCP elicitation property"); !ok) return ok;
    if (!property.is_object()) return refuse("MCP elicitation property must be an object");
    auto property_type = property.find("type");
    if (property_type == property.end() || !property_type->is_string() || *property_type != "string") {
      return refuse("mobile MCP elicitation properties must be strings");
    }
    auto title = property.find("title");
    if (title != property.end() && title->is_string()) {
      if (auto ok = check_text(title->get_ref<const std::string&>(), "MCP elicitation property title"); !ok) {
        return ok;
      }
    }
  }
  if (auto required = schema.find("required"); required != schema.end()) {
    if (!required->is_array()) return refuse("MCP elicitation required keys must be an array");
    // More keys than properties must include a repeat or an unknown name, so this ends early. The
    // loop still has to look at each key: with properties a and b, the list [a, a] passes here and
    // fails at the second insert.
    if (required->size() > props.size()) return refuse("MCP elicitation required keys are invalid");
    std::set<std::string> seen;
    for (const nlohmann::json& key : *required) {
      if (!key.is_string()) return refuse("MCP elicitation required key must be text");
      const auto& name = key.get_ref<const std::string&>();
      if (!props.contains(name) || !seen.insert(name).second) {
        return refuse("MCP elicitation required keys are invalid");
      }
    }
  }
  // Measures the whole schema, including members that no check above reads, such as a property's
  // description.
  if (!within_form_limit(schema)) return refuse("MCP elicitation schema is too large");
  return {};
}

Check McpElicitationRequest::validate_content(const McpElicitationRequest& request, const nlohmann::json& content) {
  if (!content.is_object()) return refuse("accepted MCP elicitation content must be an object");
  auto properties = schema_properties(request.requested_schema);
  if (!properties) return std::unexpected(std::move(properties.error()));
  const nlohmann::json& props = **properties;
  for (const auto& [name, value] : content.items()) {
    // Names outside the requested properties are refused before any value is read.
    if (!props.contains(name)) return refuse("MCP elicitation content contains an unknown field");
  }
  auto required = request.requested_schema.find("required");
  if (required != request.requested_schema.end() && required->is_array()) {
    for (const nlohmann::json& key : *required) {
      if (!key.is_string()) return refuse("MCP elicitation required keys are invalid");
      auto value = content.find(key.get_ref<const std::string&>());
      // A required field must hold a string that also passes the text rule, so a blank value does
      // not satisfy it.
      if (value == content.end() || !value->is_string()) {
        return refuse("MCP elicitation content is missing a required field");
      }
      if (auto ok = check_text(value->get_ref<const std::string&>(), "MCP elicitation content"); !ok) {
        return ok;
      }
    }
  }
  // Full-length fields can exceed this together: eight texts of 4096 bytes make 32768 before any
  // key or quote is added.
  if (!within_form_limit(content)) return refuse("MCP elicitation content is too large");
  return {};
}

// Person-facing records refuse keys they do not know.
MIRVAK_JSON_DECLARE(UserInputOption) {
  // Built on the first call and kept; the language makes the initialisation of a local static safe
  // between threads.
  static const auto schema = json::record<UserInputOption>(
      "UserInputOption",
      {json::field<&UserInputOption::label>("label"), json::field<&UserInputOption::description>("description")},
      json::deny_unknown_fields);
  return schema;
}

MIRVAK_JSON_DECLARE(UserInputQuestion) {
  using Q = UserInputQuestion;
  // Only the options are marked as defaulted. A question without them is a valid form, since
  // validate sets a maximum for their number but no minimum.
  static const auto schema =
      json::record<Q>("UserInputQuestion",
                      {json::field<&Q::id>("id"), json::field<&Q::header>("header"),
                       json::field<&Q::question>("question"), json::field<&Q::options>("options", json::defaulted)},
                      json::deny_unknown_fields);
  return schema;
}

MIRVAK_JSON_DECLARE(StructuredUserInputRequest) {
  using R = StructuredUserInputRequest;
  static const auto schema = json::record<R>("StructuredUserInputRequest",
                                             {json::field<&R::title>("title"), json::field<&R::questions>("questions")},
                                             json::deny_unknown_fields);
  return schema;
}

MIRVAK_JSON_DECLARE(McpElicitationRequest) {
  using R = McpElicitationRequest;
  // Two keys differ from their member names, so a member can be renamed freely, while changing a
  // key string changes the JSON format.
  static const auto schema =
      json::record<R>("McpElicitationRequest",
                      {json::field<&R::server_name>("serverName"), json::field<&R::mode>("mode"),
                       json::field<&R::message>("message"), json::field<&R::requested_schema>("requestedSchema")},
                      json::deny_unknown_fields);
  return schema;
}

}  // namespace mirvak::kernel::ports
