// The compact JSON of a declared record with the writer's failure as plain text, for the validators
// and digests whose messages wrap that text ("encode ...: {}").
#pragma once

#include "kernel/json/json.hpp"

#include <expected>
#include <string>

namespace mirvak::kernel::model {

template <class T>
[[nodiscard]] std::expected<std::string, std::string> compact_json(const T& value) {
  auto text = json::to_json(value);
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

}  // namespace mirvak::kernel::model
