// Compact text of JSON value trees.
#include "kernel/model/value_text.hpp"

#include "kernel/json/value_tree.hpp"

namespace mirvak::kernel::model {

std::expected<std::string, error::Error> value_tree_text(const nlohmann::json& value) {
  auto text = json::value_text(value);
  if (!text) return std::unexpected(error::Error::json(text.error().message));
  return std::move(*text);
}

}  // namespace mirvak::kernel::model
