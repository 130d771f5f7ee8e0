// Small readers shared by the failure diagnostics: JSON members of a given type, ASCII case and
// blank trimming. Evidence comes from files the project wrote, so every accessor tolerates any shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirvak::kernel::tools::playwright::diagnostics {

/// The member `key` of an object, or null when `value` is not an object or lacks it.
[[nodiscard]] inline const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

[[nodiscard]] inline const std::string* json_string(const nlohmann::json& value, std::string_view key) {
  const auto* m = json_member(value, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

[[nodiscard]] inline const nlohmann::json* json_object(const nlohmann::json& value, std::string_view key) {
  const auto* m = json_member(value, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

[[nodiscard]] inline const nlohmann::json* json_array(const nlohmann::json& value, std::string_view key) {
  const auto* m = json_member(value, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

/// A whole number that is not negative, however the value stores it.
[[nodiscard]] inline std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

/// A whole number of either sign.
[[nodiscard]] inline std::optional<std::int64_t> json_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

[[nodiscard]] inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

[[nodiscard]] inline std::string ascii_uppered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

[[nodiscard]] inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowered(a) == ascii_lowered(b);
}

/// Without leading and trailing ASCII white space.
[[nodiscard]] inline std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

[[nodiscard]] inline bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

/// "{path}:{line}:{column}" split at its last two ":"; line and column must be unsigned integers.
struct SplitLocation {
  std::string_view path;
  std::string_view line;
  std::string_view column;
};
[[nodiscard]] inline std::optional<SplitLocation> split_location(std::string_view text) {
  const auto c2 = text.rfind(':');
  if (c2 == std::string_view::npos || c2 == 0) return std::nullopt;
  const auto c1 = text.rfind(':', c2 - 1);
  if (c1 == std::string_view::npos) return std::nullopt;
  SplitLocation out{text.substr(0, c1), text.substr(c1 + 1, c2 - c1 - 1), text.substr(c2 + 1)};
  if (!is_digits(out.line) || !is_digits(out.column)) return std::nullopt;
  return out;
}

}  // namespace mirvak::kernel::tools::playwright::diagnostics
