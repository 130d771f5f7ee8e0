// Checks of the engine context that the turn loop runs before it writes anything.
#include "kernel/engine/turn/engine_context.hpp"

namespace mirvak::kernel::engine {

// Compares settings that only make sense together, and hands out the parts of the context that
// other code works with. No method here changes the context. The validation stops at the first
// mismatch, and a context with neither policy nor store passes.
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
  // Equal values pass: with a cap of 16384, an inline maximum of 16384 is accepted and 16385
  // refused.
  if (content_projection_policy->inline_max_bytes > tool_output_cap_bytes) {
    return std::unexpected(std::string("content projection inline maximum exceeds the Tool output cap"));
  }
  return {};
}

LoopWriteContext EngineContext::write_context() const {
  LoopWriteContext out;
  out.wal = wal;
  out.hub = hub;
  out.clock = clock;
  out.content_projection_policy = content_projection_policy;
  out.content_blob_store = content_blob_store;
  out.output_sink = output_sink;
  return out;
}

std::shared_ptr<async::MonotonicClock> EngineContext::monotonic_clock() const {
  if (monotonic) return monotonic;
  // Built on first use and then shared by every context without a clock of its own.
  static const std::shared_ptr<async::MonotonicClock> steady = async::make_steady_clock();
  return steady;
}

}  // namespace mirvak::kernel::engine
