// Checks of the engine context that the turn loop runs before it writes anything.
#include "kernel/engine/engine_context.hpp"

namespace mirvak::kernel::engine {

std::expected<void, std::string> EngineContext::validate_content_projection() const {
  const bool has_policy = content_projection_policy.has_value();
  const bool has_store = content_blob_store != nullptr;
  if (has_policy != has_store) {
    return std::unexpected(std::string("content projection requires both policy and blob store"));
  }
  if (!has_policy) return {};
  if (auto valid = content_projection_policy->validate(); !valid) {
    return std::unexpected(valid.error().to_string());
  }
  if (content_projection_policy->inline_max_bytes > tool_output_cap_bytes) {
    return std::unexpected(std::string("content projection inline maximum exceeds the Tool output cap"));
  }
  return {};
}

}  // namespace mirvak::kernel::engine
