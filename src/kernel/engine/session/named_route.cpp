// Reading the route a tool result names.
#include "kernel/engine/session/named_route.hpp"

#include <cstring>
#include <string_view>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/hex.hpp"

namespace mirvak::kernel::engine {

namespace {

constexpr std::string_view kRouteWord = "tool_route_required";
constexpr std::string_view kPolicyWord = "executor_policy";

/// Whether some \u escape of `text` stands for a letter of the two words. JSON writes a letter as itself
/// or as such an escape, so a text whose escapes stand for anything else (ESC, BEL, accented letters)
/// holds the words only as they stand.
bool escapes_a_word_letter(std::string_view text) {
  for (auto at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
    if (at + 6 > text.size()) return false;
    int code = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const int digit = util::hex_digit_value(text[k]);
      if (digit < 0) {
        code = -1;
        break;
      }
      code = code * 16 + digit;
    }
    if (code <= 0 || code > 0x7f) continue;
    const char letter = static_cast<char>(code);
    if (kRouteWord.find(letter) != std::string_view::npos || kPolicyWord.find(letter) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

/// Whether `text` holds `word`: memmem skips ahead where find tries every place its first letter stands,
/// a cost each tool result paid as it joined the history.
bool holds(std::string_view text, std::string_view word) {
  return ::memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
}

/// A non-blank text member, else empty.
std::string text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  std::string value = it->get<std::string>();
  return text::is_blank(value) ? std::string() : value;
}

std::optional<NamedRoute> complete(NamedRoute route) {
  for (const std::string* text : {&route.kind, &route.owner_tool, &route.required_tool, &route.forbidden_tool,
                                  &route.rejected_action, &route.instruction}) {
    if (text::is_blank(*text)) return std::nullopt;
  }
  if (route.required_tool == route.forbidden_tool) return std::nullopt;
  return route;
}

}  // namespace

bool may_name_route(const model::Message& message) {
  if (message.role != "tool" || !message.name || !message.content) return false;
  const std::string_view text = *message.content;
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || text[first] != '{') return false;
  return holds(text, kRouteWord) || holds(text, kPolicyWord) || escapes_a_word_letter(text);
}

std::optional<NamedRoute> named_route(const model::Message& message) {
  if (!may_name_route(message)) return std::nullopt;
  const auto parsed = json::parse_value(*message.content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& content = *parsed;
  const std::string& name = *message.name;
  const auto category = content.find("category");
  if (category != content.end() && category->is_string() && category->get<std::string>() == kRouteWord) {
    const std::string rejected = text_member(content, "rejected_tool");
    std::string forbidden = text_member(content, "forbidden_tool");
    if (rejected != name || forbidden != name) return std::nullopt;
    return complete({text_member(content, "code"), text_member(content, "owner_tool"),
                     text_member(content, "required_tool"), std::move(forbidden),
                     text_member(content, "rejected_action"), text_member(content, "instruction")});
  }
  const std::string status = text_member(content, "status");
  if (status.empty() || status == "passed" || status == "tests_passed") return std::nullopt;
  const auto policy = content.find(kPolicyWord);
  if (policy == content.end() || !policy->is_object()) return std::nullopt;
  std::string owner = text_member(*policy, "tool");
  if (owner.empty() || owner != name) return std::nullopt;
  std::string code;
  // The JSON pointer "/primary_diagnostic/code": only an object member can be named "code".
  const auto diagnostic = content.find("primary_diagnostic");
  if (diagnostic != content.end() && diagnostic->is_object()) {
    const auto found = diagnostic->find("code");
    if (found != diagnostic->end() && found->is_string()) code = std::string(text::trim(found->get<std::string>()));
  }
  if (code.empty()) code = "owner_tool_follow_up";
  return complete({"exclusive_tool_required", std::move(owner), text_member(*policy, "required_tool"),
                   text_member(*policy, "forbidden_tool"), std::move(code), text_member(*policy, "instruction")});
}

}  // namespace mirvak::kernel::engine
