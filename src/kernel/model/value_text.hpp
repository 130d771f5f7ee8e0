// Compact JSON texts for the digests of kernel records, with writing failures as kernel errors.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kernel/error/error.hpp"
#include "kernel/json/json.hpp"

namespace mirvak::kernel::model {

/// Compact JSON of a value tree (keys sorted); invalid UTF-8 is a JSON error.
[[nodiscard]] std::expected<std::string, error::Error> value_tree_text(const nlohmann::json& value);

/// Compact JSON of a declared record in its own key order; invalid UTF-8 is a JSON error.
template <class T>
[[nodiscard]] std::expected<std::string, error::Error> record_text(const T& value) {
  auto text = json::to_json(value);
  if (!text) return std::unexpected(error::Error::json(text.error().message));
  return std::move(*text);
}

}  // namespace mirvak::kernel::model
